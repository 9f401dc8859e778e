/*
 * Tests AgentConfigBootstrapEnrollment against a fake host. The fixture's Make supplies two stubs:
 * one says whether the existing identity is usable, and the other records each argument list
 * instead of enrolling. The first test checks the argument order, path resolution against the
 * config file's directory and how the key custody word is chosen. The second covers the cases
 * where nothing runs, the token removal when an identity already exists, and the failure code for
 * a malformed file.
 */
#include "agent/configuration/agent_config_bootstrap_enrollment.h"

#include <gtest/gtest.h>

#include "agent/configuration/testing/test_configuration_host.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Agent::Configuration {
namespace {

using Shared::Configuration::ClientConfig;
using Testing::ReadFile;
using Testing::WriteFile;

class AgentConfigBootstrapEnrollmentTest : public ::testing::Test {
 protected:
  AgentConfigBootstrapEnrollmentTest() : test_(MakeTestConfigurationHost(dir_.Path())) {}

  // Records the arguments of each enrollment run and answers `result`.
  AgentConfigBootstrapEnrollment Make(bool identity_usable, int result = 0) {
    return AgentConfigBootstrapEnrollment(
        test_->host, [identity_usable](const ClientConfig&) { return identity_usable; },
        [this, result](std::span<const std::string> args, std::stop_token) {
          // Copies the span so the recorded arguments outlive the call.
          runs_.emplace_back(args.begin(), args.end());
          return result;
        });
  }

  Testing::TempDir dir_;
  std::unique_ptr<TestConfigurationHost> test_;
  std::vector<std::vector<std::string>> runs_;
};

TEST_F(AgentConfigBootstrapEnrollmentTest, HandsTheEnrollmentItsArgumentsInOrder) {
  const std::string conf = (dir_ / "etc/agent.conf").string();
  WriteFile(conf, "ServerUrl  https://varnel.test/ \nEnrollmentToken  tok \nIdentityPath id\nTpmPkcs11Store st\n");
  // Trailing spaces after the URL and token are trimmed, and IdentityPath id resolves against
  // etc/. The runner's result 7 comes back unchanged.
  EXPECT_EQ(Make(false, 7).EnsureIdentityAsync(conf), 7);
  ASSERT_EQ(runs_.size(), 1u);
  // TpmPkcs11Store is not handed on, and the storage path is the fixed default because the file
  // sets none.
  EXPECT_EQ(runs_[0], (std::vector<std::string>{"--server", "https://varnel.test/", "--token", "tok",
                                                "--identity-path", (dir_ / "etc/id").string(),
                                                "--certificate-storage-path", "/var/lib/varnel-agent/keys",
                                                "--config-path", conf, "--key-custody", "software_sealed"}));
  EXPECT_EQ(test_->console.Out(), std::string(AgentConfigBootstrapEnrollment::kRunningLine) + "\n");

  // Custody: explicit words, and the TPM tried when unset and the device opens.
  const auto custody_of = [&](const std::string& key_custody, bool device) {
    ClientConfig config;
    config.ServerUrl = "https://h";
    config.EnrollmentToken = "t";
    config.KeyCustody = key_custody;
    test_->SetTpmPresent(device);
    const auto args = Make(false).BuildEnrollmentArguments(config, conf);
    // Twelve entries means the custody pair was appended last, so index 11 is its word. With ten
    // entries the pair was left out, and this reports (none).
    return args.size() == 12 ? args[11] : std::string("(none)");
  };
  const struct {
    std::string key_custody;
    bool device;
    std::string handed;
  } cases[] = {
      {"tpm", false, "tpm"},
      {"tpm", true, "tpm"},
      {"tpm_wrapped_disk", true, "tpm_wrapped_disk"},
      {"tpm_wrapped_disk", false, "tpm_wrapped_disk"},
      {"software_sealed", true, "software_sealed"},
      {"", true, "(none)"},
      {"", false, "software_sealed"},
  };
  // An explicit word passes through whatever the device state. Only unset custody depends on the
  // device: with a device the flag is left out so enrollment chooses, and without one
  // software_sealed is handed.
  for (const auto& c : cases) {
    EXPECT_EQ(custody_of(c.key_custody, c.device), c.handed) << c.key_custody << " device " << c.device;
  }
}

TEST_F(AgentConfigBootstrapEnrollmentTest, NothingToDoOrTokenScrubbed) {
  const std::string conf = (dir_ / "agent.conf").string();
  // A blank path, a missing file and a file without EnrollmentToken each return 0 and never start
  // the runner.
  EXPECT_EQ(Make(false).EnsureIdentityAsync("  "), 0);
  EXPECT_EQ(Make(false).EnsureIdentityAsync(conf), 0);  // no file
  WriteFile(conf, "ServerUrl https://h\n");
  EXPECT_EQ(Make(false).EnsureIdentityAsync(conf), 0);  // no token
  EXPECT_TRUE(runs_.empty());

  WriteFile(conf, "ServerUrl https://h\nEnrollmentToken t\n");
  // With a usable identity the token line is removed instead of enrolling, and the rewritten file
  // begins with the byte-order mark.
  EXPECT_EQ(Make(true).EnsureIdentityAsync(conf), 0);
  EXPECT_TRUE(runs_.empty());
  EXPECT_EQ(test_->console.Out(), "Removed EnrollmentToken from " + conf + " (identity already present).\n");
  EXPECT_EQ(ReadFile(conf), "\xEF\xBB\xBFServerUrl https://h\n");

  WriteFile(conf, "ServerUrl https://h\nEnrollmentToken t\nUnknownThing 1\n");
  EXPECT_EQ(Make(false).EnsureIdentityAsync(conf), 1);
  EXPECT_TRUE(test_->console.Error().starts_with("Startup failed: " + conf + ":3")) << test_->console.Error();
}

}  // namespace
}  // namespace Varnel::Agent::Configuration
