/*
 * Tests AgentConfigBootstrap::ValidateAndLoad against a temporary host and a test CA, plus the
 * custody recorder's line rewrite. The fixture writes agent.conf under etc/ with a relative
 * IdentityPath and the host's install secret. On request it seals a software identity into etc/id,
 * and it turns a validation failure into its InvalidStateError message. The tests cover path
 * resolution, ServerUrl checks, each missing or unreadable identity and trust file, the one-time
 * fallback to software_sealed custody with its file rewrite, and the errors of TPM custody.
 */
#include "agent/configuration/agent_config_bootstrap.h"
#include "agent/configuration/agent_config_custody_recorder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/configuration/test_configuration_host.h"
#include "shared/configuration/client_config_loader.h"
#include "shared/diagnostics/errors.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_pki.h"

namespace Varnel::Agent::Configuration {
namespace {

namespace fs = std::filesystem;
using Shared::Configuration::ClientConfig;
using Shared::Diagnostics::FormatError;
using Shared::Diagnostics::InvalidStateError;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

// Prefix of every file the custody fallback rewrites.
constexpr char kBom[] = "\xEF\xBB\xBF";

class AgentConfigBootstrapTest : public ::testing::Test {
 protected:
  AgentConfigBootstrapTest()
      : test_(MakeTestConfigurationHost(dir_.Path())), ca_(Testing::TestCertificateAuthority::CreateRoot("Platform CA")) {}

  fs::path ConfPath() const { return dir_ / "etc/agent.conf"; }
  fs::path IdentityDir() const { return dir_ / "etc/id"; }

  // agent.conf in dir_/etc with a relative IdentityPath ("id") and the test
  // install secret; `extra` lines are appended.
  void WriteConf(const std::string& server_url, const std::string& extra) {
    WriteFile(ConfPath(), "ServerUrl " + server_url + "\nIdentityPath id\nIdentityInstallSecretPath " +
                              test_->InstallSecretPath().string() + "\n" + extra);
  }

  // A sealed identity in IdentityDir().
  void WriteIdentity() {
    ClientConfig config;
    config.IdentityPath = IdentityDir().string();
    config.IdentityInstallSecretPath = test_->InstallSecretPath().string();
    WriteSoftwareSealedIdentity(config, test_->host.key_host, ca_);
  }

  // Builds a new bootstrap for each call.
  ClientConfig Validate() const { return AgentConfigBootstrap(test_->host).ValidateAndLoad(ConfPath().string()); }

  std::string ValidationError() const {
    try {
      Validate();
    } catch (const InvalidStateError& error) {
      return error.Message();
    }
    // A successful validation returns this text, so a case that expects an error fails with a
    // readable mismatch.
    return "(no InvalidStateError)";
  }

  TempDir dir_;
  std::unique_ptr<TestConfigurationHost> test_;
  Testing::TestCertificateAuthority ca_;
};

TEST_F(AgentConfigBootstrapTest, ValidSealedIdentityLoadsWithAbsolutePaths) {
  // The scheme check ignores case. The relative CertificateStoragePath and TpmPkcs11Store resolve
  // against the config file's directory, etc/.
  WriteConf("HTTPS://varnel.test", "KeyCustody software_sealed\nCertificateStoragePath keys\nTpmPkcs11Store store\n");
  WriteIdentity();
  const ClientConfig config = Validate();
  EXPECT_EQ(config.IdentityPath, IdentityDir().string());
  EXPECT_EQ(config.CertificateStoragePath, (dir_ / "etc/keys").string());
  EXPECT_EQ(config.TpmPkcs11Store, (dir_ / "etc/store").string());
  EXPECT_EQ(test_->console.Error(), "");

  // A relative path counts from the executable's directory.
  fs::create_directories(test_->ExecutableDirectory() / "conf");
  // Copies the config and all three identity files, so the same relative IdentityPath id finds a
  // complete identity under bin/conf.
  fs::copy_file(ConfPath(), test_->ExecutableDirectory() / "conf/agent.conf");
  fs::create_directories(test_->ExecutableDirectory() / "conf/id");
  for (const char* name : {"agent.crt", "agent.key.enc", "varnel-ca.crt"}) {
    fs::copy_file(IdentityDir() / name, test_->ExecutableDirectory() / "conf/id" / name);
  }
  // A relative config path resolves against the fake executable directory, not the working
  // directory.
  const ClientConfig relative = AgentConfigBootstrap(test_->host).ValidateAndLoad("conf/agent.conf");
  EXPECT_EQ(relative.IdentityPath, (test_->ExecutableDirectory() / "conf/id").string());
}

TEST_F(AgentConfigBootstrapTest, ServerUrlChecks) {
  const std::string https_required(AgentConfigBootstrap::kHttpsRequired);
  struct Case {
    std::string server_url;
    std::string expected;
  };
  // Cases that pass the URL check reach the identity check, which fails because no identity is
  // written in this test.
  const std::string no_cert =
      "Agent identity certificate not found at " + (IdentityDir() / "agent.crt").string() +
      ". Run 'varnel-agent help enroll' to enroll this agent.";
  const Case cases[] = {
      {"\"\"", "ServerUrl is required in the agent config file."},
      {"http://varnel.test", https_required},
      {"https:/varnel.test", https_required},
      {"HTTPS://h", no_cert},
      {"https://", no_cert},
      {"hTTpS://varnel.test:5443/", no_cert},
  };
  for (const Case& c : cases) {
    WriteConf(c.server_url, "KeyCustody software_sealed\n");
    EXPECT_EQ(ValidationError(), c.expected) << c.server_url;
  }
  EXPECT_FALSE(AgentConfigBootstrap::IsHttpsServerUrl("https:/"));
}

TEST_F(AgentConfigBootstrapTest, PathAndFileFailures) {
  AgentConfigBootstrap bootstrap(test_->host);
  try {
    bootstrap.ValidateAndLoad("  ");
    FAIL();
  } catch (const InvalidStateError& error) {
    EXPECT_EQ(error.Message(), "Config path is required.");
  }
  try {
    bootstrap.ValidateAndLoad((dir_ / "missing.conf").string());
    FAIL();
  } catch (const InvalidStateError& error) {
    EXPECT_EQ(error.Message(), "Config file not found: " + (dir_ / "missing.conf").string());
  }
  WriteFile(ConfPath(), "ServerUrl https://h\nBogusDirective 1\n");
  // An unknown directive surfaces as a FormatError from the loader, not an InvalidStateError.
  EXPECT_THROW(Validate(), FormatError);

  WriteConf("https://varnel.test", "KeyCustody software_sealed\n");
  WriteIdentity();
  const std::string cert = (IdentityDir() / "agent.crt").string();
  const std::string key = (IdentityDir() / "agent.key.enc").string();
  const std::string trust = (IdentityDir() / "varnel-ca.crt").string();
  // Kept so the legacy case below can append the CA to a valid leaf.
  const std::string cert_pem = ReadFile(cert);

  // A trust file that does not parse.
  WriteFile(trust, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  // A trust file with a certificate header but an unparsable body is reported as invalid, not
  // missing.
  EXPECT_EQ(ValidationError(), "Platform CA file at " + trust + " is invalid or unreadable.");

  // No trust file, no CA block in agent.crt.
  fs::remove(trust);
  EXPECT_EQ(ValidationError(),
            "Platform CA file not found at " + trust + ". Run 'varnel-agent help enroll' to obtain varnel-ca.crt.");

  // The legacy layout: the CA after the leaf in agent.crt; every validation warns.
  WriteFile(cert, cert_pem + ca_.CertificatePem());
  // Two validations print the warning twice, so the legacy fallback is not remembered between
  // calls.
  EXPECT_NO_THROW(Validate());
  EXPECT_NO_THROW(Validate());
  const std::string warning = "Warning: trust CA not found at " + trust + ". Using legacy CA block from " + cert +
                              ". Re-run enroll to write varnel-ca.crt.\n";
  EXPECT_EQ(test_->console.Error(), warning + warning);

  // A certificate that cannot be read names both files.
  WriteFile(cert, "not a certificate\n");
  // An unparsable certificate with the key present yields one message naming both paths.
  EXPECT_EQ(ValidationError(), "Agent identity certificate or key at " + cert + " / " + key + " is invalid or unreadable.");

  // Missing files are reported one at a time: first the removed key, then the certificate.
  fs::remove(key);
  EXPECT_EQ(ValidationError(),
            "Identity sealed key not found at " + key + ". Run 'varnel-agent help enroll' to enroll this agent.");
  fs::remove(cert);
  EXPECT_EQ(ValidationError(), "Agent identity certificate not found at " + cert +
                                   ". Run 'varnel-agent help enroll' to enroll this agent.");
}

TEST_F(AgentConfigBootstrapTest, UnsetCustodyWithoutTpmFallsBackOnceAndRecordsIt) {
  // KeyCustody appears only inside a certificate block, so the global custody counts as unset.
  // With no TPM device the validation falls back to software_sealed.
  WriteConf("https://varnel.test/", "CertificateStoragePath keys\n<Certificate \"a.test\">\nKeyCustody tpm\n</Certificate>\n");
  WriteIdentity();
  const ClientConfig config = Validate();
  EXPECT_EQ(config.KeyCustody, "software_sealed");
  const std::string rewritten = ReadFile(ConfPath());
  // The rewrite drops ServerUrl's trailing slash and makes IdentityPath and CertificateStoragePath
  // absolute. It inserts the global KeyCustody before the first block, while the block's own line
  // stays tpm.
  EXPECT_EQ(rewritten, std::string(kBom) + "ServerUrl https://varnel.test\nIdentityPath " + IdentityDir().string() +
                           "\nIdentityInstallSecretPath " + test_->InstallSecretPath().string() +
                           "\nCertificateStoragePath " + (dir_ / "etc/keys").string() +
                           "\nKeyCustody software_sealed\n<Certificate \"a.test\">\nKeyCustody tpm\n</Certificate>\n");
  // The next validation finds the setting and leaves the file alone.
  const auto written_at = fs::last_write_time(ConfPath());
  EXPECT_NO_THROW(Validate());
  EXPECT_EQ(ReadFile(ConfPath()), rewritten);
  EXPECT_EQ(fs::last_write_time(ConfPath()), written_at);
}

TEST_F(AgentConfigBootstrapTest, FallbackWithDefaultStoragePathRecordsOnlyTheCustody) {
  WriteConf("https://varnel.test", "# keep me\n");
  WriteIdentity();
  EXPECT_EQ(Validate().KeyCustody, "software_sealed");
  // Without CertificateStoragePath only the KeyCustody line is appended at the end. IdentityPath
  // stays relative and the comment line is kept.
  EXPECT_EQ(ReadFile(ConfPath()), std::string(kBom) + "ServerUrl https://varnel.test\nIdentityPath id\n" +
                                      "IdentityInstallSecretPath " + test_->InstallSecretPath().string() +
                                      "\n# keep me\nKeyCustody software_sealed\n");
}

TEST_F(AgentConfigBootstrapTest, TpmIdentityIsNeverSwitchedToSealedCustody) {
  WriteConf("https://varnel.test", "CertificateStoragePath keys\n");
  WriteIdentity();
  // A client.keyref in the identity directory marks a TPM-held key. Unset custody without a device
  // therefore fails instead of falling back, and the file stays unchanged.
  WriteFile(IdentityDir() / "client.keyref", "{}\n");
  const std::string before = ReadFile(ConfPath());
  EXPECT_EQ(ValidationError(), Tpm::kTpmDeviceMissingSentence);
  EXPECT_EQ(ReadFile(ConfPath()), before);
}

TEST_F(AgentConfigBootstrapTest, ExplicitTpmCustody) {
  WriteConf("https://varnel.test", "KeyCustody tpm\nCertificateStoragePath keys\n");
  WriteIdentity();
  const std::string before = ReadFile(ConfPath());
  // No device: the device text, and the file stays as it is.
  EXPECT_EQ(ValidationError(), Tpm::kTpmDeviceMissingSentence);
  EXPECT_EQ(ReadFile(ConfPath()), before);

  // A device, but no key reference; then a reference, but no token store.
  test_->SetTpmPresent(true);
  const fs::path keyref = IdentityDir() / "client.keyref";
  EXPECT_EQ(ValidationError(), "Identity key reference not found at " + keyref.string() +
                                   ". Run 'varnel-agent help enroll' to enroll this agent.");
  WriteFile(keyref, "{}\n");
  EXPECT_EQ(ValidationError(), Tpm::kTpmToolsMissingSentence);
}

// Lines match KeyCustody ignoring case and any trailing comment. Global lines before and after a
// block are replaced, while lines inside a block are kept. When no global line exists, one is
// inserted before the first block, whose opening tag is also matched ignoring case.
TEST(AgentConfigCustodyRecorderTest, ReplacesGlobalLinesAndInsertsBeforeFirstBlock) {
  const std::vector<std::string> with_line = {"ServerUrl x", "keycustody tpm # old", "<Certificate \"a\">",
                                              "KeyCustody tpm", "</Certificate> # end", "KeyCustody tpm_wrapped_disk"};
  EXPECT_EQ(AgentConfigCustodyRecorder::WithKeyCustody(with_line, "software_sealed"),
            (std::vector<std::string>{"ServerUrl x", "KeyCustody software_sealed", "<Certificate \"a\">",
                                      "KeyCustody tpm", "</Certificate> # end", "KeyCustody software_sealed"}));
  const std::vector<std::string> without = {"ServerUrl x", "<certificate \"a\">", "Requested true", "</Certificate>"};
  EXPECT_EQ(AgentConfigCustodyRecorder::WithKeyCustody(without, "software_sealed"),
            (std::vector<std::string>{"ServerUrl x", "KeyCustody software_sealed", "<certificate \"a\">",
                                      "Requested true", "</Certificate>"}));
}

}  // namespace
}  // namespace Varnel::Agent::Configuration
