#include "agent/keys/material/agent_tpm_privkey_importer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "agent/keys/testing/key_test_material.h"
#include "agent/keys/tpm/mock_pkcs11_library.h"
#include "agent/keys/tpm/pkcs11_native_library.h"
#include "agent/keys/tpm/testing/pkcs11_test_rig.h"
#include "agent/keys/tpm_pkcs11_key_store.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_private_key_reference_file.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Tpm {
namespace {

namespace fs = std::filesystem;
using Importer = AgentTpmPrivkeyImporter;
using Result = Importer::Result;

std::string NewRsaPem() { return Keys::Testing::NewKeyPem(); }

std::vector<std::string> Files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AgentTpmPrivkeyImporterTest, SanitizedLabels) {
  const std::pair<const char*, const char*> cases[] = {
      {"app.example.test", "app-example-test"},
      {"*.example.test", "example-test"},
      {"a..b", "a--b"},
      {"\xC3\xA9.example", "\xC3\xA9-example"},
      {"web_host-1", "web-host-1"},
      {"-.-.", ""},
      {"x\xF0\x9F\x98\x80y", "x--y"},
      {"\xF0\x9F\x98\x80x", "x"},
      {"bad\xFFname", "bad-name"},
  };
  for (const auto& [name, label] : cases) EXPECT_EQ(Importer::SanitizeTpmObjectLabel(name), label) << name;
}

class ImporterTest : public ::testing::Test {
 protected:
  ImporterTest() {
    config_.KeyCustody = "tpm";
    token_->Initialize();
  }
  Result Import(std::string_view pem, const Shared::Configuration::ClientCertificateRule* rule = nullptr,
                std::string_view name = "web.example.test") {
    Importer::Host host;
    host.CreateStore = [this](const auto& config, const auto*) {
      return std::make_unique<Keys::TpmPkcs11KeyStore>(config, token_, nullptr);
    };
    host.EnsureCanCreateKey = [this](const auto&) {
      if (full_) throw Shared::Diagnostics::NotSupportedError("TPM storage is full. Free space before creating or importing a private key.");
    };
    return Importer::ImportDownloadedPrivateKey(config_, rule, name, deploy_, pem, *log_.Logger(), error_,
                                                std::nullopt, host);
  }
  std::vector<std::uint8_t> TokenKey(const std::string& label) {
    Keys::TpmPkcs11KeyStore store(config_, token_, nullptr);
    Shared::Keys::AgentPrivateKeyReference reference;
    reference.ObjectLabel = label;
    return store.CreateRsaSigner(reference)->PublicKeySpkiDer();
  }

  Varnel::Testing::TempDir dir_;
  fs::path deploy_ = dir_ / "deploy";
  Shared::Configuration::ClientConfig config_;
  std::shared_ptr<MockPkcs11Library> token_ = std::make_shared<MockPkcs11Library>();
  Varnel::Testing::LogCapture log_;
  std::optional<std::string> error_;
  bool full_ = false;
};

TEST_F(ImporterTest, OtherCustodiesAreLeftAlone) {
  for (const char* custody : {"software_sealed", "tpm_wrapped_disk"}) {
    Shared::Configuration::ClientCertificateRule rule;
    rule.KeyCustody = custody;
    EXPECT_EQ(Import(NewRsaPem(), &rule), Result::kNotTpmCustody);
    EXPECT_FALSE(error_.has_value());
  }
  EXPECT_FALSE(fs::exists(deploy_));
  EXPECT_EQ(token_->CountPrivateKeyObjects(1), 0u);
}

// The reference takes the PEM's place; only the private-key files this
// certificate's downloads deploy are swept, and an unchanged key is not
// imported again.
TEST_F(ImporterTest, ImportWritesTheReferenceSweepsAndSkipsAnUnchangedKey) {
  fs::create_directories(deploy_);
  for (const char* name : {"privkey.pem", "concat.pem", "server.KEY.PEM", "private.pem.bak", "cert.pem",
                           "fullchain.pem", "operator-key.pem"}) {
    Varnel::Testing::WriteFile(deploy_ / name, "x");
  }
  const std::string pem = NewRsaPem();
  EXPECT_EQ(Import(pem), Result::kImported);
  EXPECT_FALSE(error_.has_value());
  EXPECT_EQ(Files(deploy_), (std::vector<std::string>{"cert.pem", "fullchain.pem", "operator-key.pem",
                                                      "private.pem.bak", "privkey.keyref", "server.KEY.PEM"}));
  const auto reference = Shared::Keys::AgentPrivateKeyReferenceFile::Read((deploy_ / "privkey.keyref").string());
  EXPECT_EQ(reference.ObjectLabel, "web-example-test");
  EXPECT_EQ(reference.Storage, Shared::Keys::AgentKeyCustodyKind::Tpm);
  EXPECT_EQ(log_.Count("sync: web.example.test imported server-generated private key into TPM (web-example-test)"), 1u);

  EXPECT_EQ(Import(pem), Result::kUnchanged);
  EXPECT_EQ(log_.Count("imported server-generated"), 1u);
  const std::string next = NewRsaPem();
  EXPECT_EQ(Import(next), Result::kImported);
  EXPECT_EQ(token_->ListPrivateKeyLabels(1), std::vector<std::string>{"web-example-test"});
}

TEST_F(ImporterTest, RuleLabelAndFileNames) {
  Shared::Configuration::ClientCertificateRule rule;
  rule.TpmObjectLabel = "web-key \t";
  rule.FileNames["privkey"] = "site.key";
  fs::create_directories(deploy_);
  Varnel::Testing::WriteFile(deploy_ / "site.key", "x");
  EXPECT_EQ(Import(NewRsaPem(), &rule, "anything.example"), Result::kImported);
  EXPECT_EQ(Files(deploy_), std::vector<std::string>{"site.keyref"});
  EXPECT_EQ(Shared::Keys::AgentPrivateKeyReferenceFile::Read((deploy_ / "site.keyref").string()).ObjectLabel, "web-key");
}

// A failed import is a failure: the previous object and reference stay.
TEST_F(ImporterTest, FailuresKeepThePreviousKey) {
  const std::string pem = NewRsaPem();
  ASSERT_EQ(Import(pem), Result::kImported);
  const auto previous = TokenKey("web-example-test");
  const std::string reference = Varnel::Testing::ReadFile(deploy_ / "privkey.keyref");

  EXPECT_EQ(Import("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"), Result::kFailed);
  EXPECT_EQ(error_, "Could not import private key into TPM.");
  EXPECT_TRUE(log_.Contains("sync: web.example.test could not import private key into TPM"));
  EXPECT_EQ(TokenKey("web-example-test"), previous);
  EXPECT_EQ(Varnel::Testing::ReadFile(deploy_ / "privkey.keyref"), reference);

  full_ = true;
  EXPECT_EQ(Import(NewRsaPem()), Result::kFailed);
  EXPECT_EQ(error_, "TPM storage is full. Free space before creating or importing a private key.");
  EXPECT_TRUE(log_.Contains("sync: web.example.test could not import private key into TPM (TPM storage is full."));
  EXPECT_EQ(TokenKey("web-example-test"), previous);
  // A full token does not turn an unchanged key into a failure.
  EXPECT_EQ(Import(pem), Result::kUnchanged);

  full_ = false;
  EXPECT_EQ(Import(pem, nullptr, "-..-"), Result::kFailed);
  EXPECT_EQ(error_, "Could not import private key into TPM.");
}

// A downloaded key into swtpm: the reference is written, the PEM files go,
// and a second cycle imports nothing.
TEST(AgentTpmPrivkeyImporterSwtpmTest, ImportIntoTheToken) {
  Varnel::Testing::TempDir dir;
  TestRigs::Pkcs11TestRig rig(dir / "rig");
  ASSERT_EQ(rig.StartTpm(), "");
  Varnel::Testing::WriteFile(dir / "tpmrm0", "");
  TpmPkcs11Host tpm_host = TpmPkcs11Availability::SystemHost([](const Shared::Configuration::ClientConfig&) { return false; });
  tpm_host.Device = std::make_shared<TpmDeviceProbe>(std::vector<std::string>{(dir / "tpmrm0").string()});
  tpm_host.ShortRunTimeout = tpm_host.AddTokenTimeout = Varnel::Testing::Scaled(std::chrono::seconds(60));
  auto availability = std::make_shared<TpmPkcs11Availability>(tpm_host);
  Shared::Configuration::ClientConfig config;
  config.KeyCustody = "tpm";
  config.TpmPkcs11Store = (dir / "store").string();
  config.TpmPkcs11Module = TestRigs::kTpm2Pkcs11Module;
  std::string error;
  ASSERT_TRUE(availability->TryPrepare(config, error)) << error;
  auto library = std::make_shared<Pkcs11NativeLibrary>(config.TpmPkcs11Module, config.TpmPkcs11Store);
  Importer::Host host;
  host.CreateStore = [&](const auto& c, const auto*) {
    return std::make_unique<Keys::TpmPkcs11KeyStore>(c, library, availability);
  };
  host.EnsureCanCreateKey = [](const auto&) {};
  const fs::path deploy = dir / "deploy";
  fs::create_directories(deploy);
  Varnel::Testing::WriteFile(deploy / "privkey.pem", "stale clear key");
  Varnel::Testing::WriteFile(deploy / "cert.pem", "x");
  Varnel::Testing::LogCapture log;
  std::optional<std::string> failure;
  const std::string pem = NewRsaPem();
  ASSERT_EQ(Importer::ImportDownloadedPrivateKey(config, nullptr, "app.example.test", deploy, pem, *log.Logger(),
                                                 failure, std::nullopt, host),
            Result::kImported)
      << failure.value_or("") << log.Joined();
  EXPECT_EQ(Files(deploy), (std::vector<std::string>{"cert.pem", "privkey.keyref"}));
  EXPECT_EQ(Importer::ImportDownloadedPrivateKey(config, nullptr, "app.example.test", deploy, pem, *log.Logger(),
                                                 failure, std::nullopt, host),
            Result::kUnchanged);
  Keys::TpmPkcs11KeyStore store(config, library, availability);
  const auto reference = Shared::Keys::AgentPrivateKeyReferenceFile::Read((deploy / "privkey.keyref").string());
  EXPECT_EQ(store.CreateRsaSigner(reference)->SignSha256(std::vector<std::uint8_t>(32, 1)).size(), 256u);
}

}  // namespace
}  // namespace Varnel::Agent::Tpm
