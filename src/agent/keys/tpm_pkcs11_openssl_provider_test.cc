/*
 * Checks the OpenSSL configuration that TpmPkcs11OpenSslProvider::ApplyIfNeeded writes and the
 * variable it sets to point at that file. The fixture clears the variable and lays out two
 * provider candidates and two tpm2-pkcs11 candidates under a temporary directory, none of which
 * exist until a test writes them. One test writes different sets of those files and checks which
 * candidates land in the generated file and that the file is 0600. Another checks that a value
 * already set is left alone, that failures throw nothing, and when shipped files are used; the
 * last checks that the mock switch makes the engine signer unavailable.
 */
#include "agent/keys/tpm_pkcs11_openssl_provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "agent/keys/tpm_pkcs11_openssl_engine.h"
#include "agent/keys/testing/key_store_test_host.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Agent::Keys {
namespace {

namespace fs = std::filesystem;
using Varnel::Testing::ReadFile;
using Varnel::Testing::WriteFile;

// Each test runs in a process of its own, so OPENSSL_CONF is this test's.
class OpenSslProviderConfigTest : public ::testing::Test {
 protected:
  // Clearing the variable first matters because ApplyIfNeeded leaves a value that is already set
  // untouched, so a leftover value would hide every result.
  OpenSslProviderConfigTest() {
    ::unsetenv(TpmPkcs11OpenSslProvider::kConfigVariable);
    // Candidate order counts: when both provider files exist, the first one ("pkcs11.so") is
    // written, as the second case below shows.
    layout_.ProviderModules = {(dir_ / "ossl/pkcs11.so").string(), (dir_ / "ossl/pkcs11prov.so").string()};
    layout_.Pkcs11Modules = {(dir_ / "p11/libtpm2_pkcs11.so").string(), (dir_ / "p11/libtpm2_pkcs11.so.1").string()};
    // The generated file goes into this directory, so making "bin" a plain file later stops it
    // from being created.
    layout_.ConfigDirectory = (dir_ / "bin/tpm").string();
  }
  // "<unset>" stands in for a missing variable so that EXPECT_EQ can compare plain strings.
  static std::string ConfigVariable() {
    const char* value = std::getenv(TpmPkcs11OpenSslProvider::kConfigVariable);
    return value == nullptr ? "<unset>" : value;
  }
  // The path where ApplyIfNeeded writes the file, used both to read it back and to compare it with
  // the variable.
  fs::path Generated() const { return fs::path(layout_.ConfigDirectory) / TpmPkcs11OpenSslProvider::kGeneratedFile; }

  Varnel::Testing::TempDir dir_;
  TpmOpenSslLayout layout_;
  Shared::Configuration::ClientConfig config_;
};

TEST_F(OpenSslProviderConfigTest, WritesTheProviderAndModuleItFinds) {
  // This path takes precedence only when the file exists, so it is written by the third case
  // alone.
  config_.TpmPkcs11Module = (dir_ / "custom/tpm2.so").string();
  struct Case {
    std::vector<std::string> files;
    std::string provider_line;
    std::string module_line;
  };
  // Expected lines are built from the absolute temporary path, because the generated file holds
  // full paths.
  const std::string d = dir_.Path().string();
  for (const Case& c : {
           // Provider present only as pkcs11prov.so; no tpm2-pkcs11 anywhere:
           // the first candidate is written anyway.
           Case{{"ossl/pkcs11prov.so"}, "module = " + d + "/ossl/pkcs11prov.so", "pkcs11-module-path = " + d + "/p11/libtpm2_pkcs11.so"},
           Case{{"ossl/pkcs11.so", "ossl/pkcs11prov.so", "p11/libtpm2_pkcs11.so.1"}, "module = " + d + "/ossl/pkcs11.so",
                "pkcs11-module-path = " + d + "/p11/libtpm2_pkcs11.so.1"},
           // The configured module wins when it exists.
           Case{{"ossl/pkcs11.so", "p11/libtpm2_pkcs11.so", "custom/tpm2.so"}, "module = " + d + "/ossl/pkcs11.so",
                "pkcs11-module-path = " + d + "/custom/tpm2.so"},
       }) {
    // Each case starts from an empty tree so that files written for an earlier case cannot change
    // which candidate is found.
    fs::remove_all(dir_ / "ossl");
    fs::remove_all(dir_ / "p11");
    fs::remove_all(dir_ / "custom");
    // Empty files are enough, because only whether a candidate exists decides the choice.
    for (const std::string& file : c.files) WriteFile(dir_ / file, "");
    ::unsetenv(TpmPkcs11OpenSslProvider::kConfigVariable);
    // With the variable unset, this call writes the file and sets the variable to the file's path.
    TpmPkcs11OpenSslProvider::ApplyIfNeeded(config_, layout_);
    EXPECT_EQ(ConfigVariable(), Generated().string());
    // The whole file text is compared, so any change to section names, key order or line breaks
    // fails here; the last line has no trailing newline.
    EXPECT_EQ(ReadFile(Generated()),
              "openssl_conf = openssl_init\n\n[openssl_init]\nproviders = provider_sect\n\n[provider_sect]\n"
              "default = default_sect\npkcs11 = pkcs11_sect\n\n[default_sect]\nactivate = 1\n\n[pkcs11_sect]\n" +
                  c.provider_line + "\n" + c.module_line + "\nactivate = 1");
    struct stat st {};
    ASSERT_EQ(::stat(Generated().c_str(), &st), 0);
    // The file is created owner read/write only (0600), whatever the process umask is.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A blank module path leaves the pkcs11-module-path line out of the generated text entirely.
  EXPECT_EQ(TpmPkcs11OpenSslProvider::BuildProviderConf("p.so", " ").find("pkcs11-module-path"), std::string::npos);
}

// Covers the cases where nothing should be generated: an operator's value, a directory that cannot
// be made, and a directory that cannot be written.
TEST_F(OpenSslProviderConfigTest, LeavesAnOperatorsSettingAndNeverFails) {
  WriteFile(dir_ / "ossl/pkcs11.so", "");
  ::setenv(TpmPkcs11OpenSslProvider::kConfigVariable, "/etc/ssl/operator.cnf", 1);
  TpmPkcs11OpenSslProvider::ApplyIfNeeded(config_, layout_);
  // The engine's ApplyIfNeeded reads the same variable and likewise keeps the operator's value.
  TpmPkcs11OpenSslEngine::ApplyIfNeeded(layout_);
  EXPECT_EQ(ConfigVariable(), "/etc/ssl/operator.cnf");
  // No file is written when the variable was already set.
  EXPECT_FALSE(fs::exists(Generated()));

  // The "tpm" directory cannot be made (a file is in the way): the shipped
  // file when there is one, else nothing.
  ::unsetenv(TpmPkcs11OpenSslProvider::kConfigVariable);
  WriteFile(dir_ / "bin", "not a directory");
  // Creating "bin/tpm" fails because "bin" is a file, yet the call throws nothing and leaves the
  // variable unset, since no shipped file exists there either.
  EXPECT_NO_THROW(TpmPkcs11OpenSslProvider::ApplyIfNeeded(config_, layout_));
  EXPECT_EQ(ConfigVariable(), "<unset>");
  layout_.ConfigDirectory = (dir_ / "shipped/tpm").string();
  WriteFile(dir_ / "shipped/tpm/openssl-pkcs11-provider.cnf", "");
  // Removing write permission makes generation impossible, so the shipped provider file in that
  // directory is chosen instead.
  fs::permissions(dir_ / "shipped/tpm", fs::perms::owner_read | fs::perms::owner_exec);
  // The check only runs for a user that the permission actually blocks.
  if (::access((dir_ / "shipped/tpm").c_str(), W_OK) != 0) {  // root writes anyway
    TpmPkcs11OpenSslProvider::ApplyIfNeeded(config_, layout_);
    EXPECT_EQ(ConfigVariable(), (dir_ / "shipped/tpm/openssl-pkcs11-provider.cnf").string());
  }
  // Write permission is restored so the temporary directory can be cleaned up and the next file
  // written.
  fs::permissions(dir_ / "shipped/tpm", fs::perms::owner_all);

  // The engine's shipped configuration is used only when nothing is set.
  ::unsetenv(TpmPkcs11OpenSslProvider::kConfigVariable);
  WriteFile(dir_ / "shipped/tpm/openssl-pkcs11-engine.cnf", "");
  TpmPkcs11OpenSslEngine::ApplyIfNeeded(layout_);
  // With the variable unset, the engine points it at its own shipped file in the configuration
  // directory.
  EXPECT_EQ(ConfigVariable(), (dir_ / "shipped/tpm/openssl-pkcs11-engine.cnf").string());
}

// With an engine module present the signer is available; setting VARNEL_PKCS11_MOCK to "1" in the
// test environment turns it off.
TEST(AgentTpmEngineIdentitySignerTest, MockSwitchMakesTheEngineUnavailable) {
  KeyStoreTestHost test;
  AgentKeyStoreHost host = test.Host();
  auto layout = std::make_shared<TpmOpenSslLayout>();
  Varnel::Testing::TempDir dir;
  WriteFile(dir / "engines-3/pkcs11.so", "");
  layout->EngineModules = {(dir / "engines-3/pkcs11.so").string()};
  host.OpenSsl = layout;
  EXPECT_TRUE(AgentTpmEngineIdentitySigner::IsAvailable(test.Config(), host));
  test.Environment()["VARNEL_PKCS11_MOCK"] = "1";
  EXPECT_FALSE(AgentTpmEngineIdentitySigner::IsAvailable(test.Config(), test.Host()));
}

}  // namespace
}  // namespace Varnel::Agent::Keys
