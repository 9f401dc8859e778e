/*
 * Exercises both commands against a TestConfigurationHost in a temporary directory. Each test
 * writes agent.conf through Conf, runs a command with that host and compares the recorded console
 * output. TPM custody is checked on the in-memory token selected by UseMock, or without it to
 * reach the not-ready path. The migration tests give the enrollment runner an HTTP factory that
 * returns no client.
 */
#include "agent/identity/tpm_commands.h"

#include <gtest/gtest.h>

#include "agent/configuration/testing/test_configuration_host.h"
#include "agent/keys/tpm/shared_pkcs11_module.h"
#include "agent/keys/tpm/tpm_pkcs11_availability.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Agent::Tpm {
namespace {

class TpmStatusCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { test_ = Configuration::MakeTestConfigurationHost(dir_.Path()); }

  std::string Conf(const std::string& body) {
    const auto path = dir_ / "conf/agent.conf";
    // IdentityPath id is relative, so the expected lines show it resolved against the conf
    // directory.
    Varnel::Testing::WriteFile(path, "ServerUrl https://varnel.test\nIdentityPath id\n" + body);
    return path.string();
  }
  int Run(std::vector<std::string> args) { return TpmStatusCommand::Run(args, test_->host); }
  // These are the eight lines printed before any TPM check; the store is expected under conf/
  // because every test configures TpmPkcs11Store store.
  std::string Lines(const std::string& custody) const {
    const std::string id = (dir_ / "conf/id").string();
    return "IdentityPath: " + id + "\nAgentCertPath: " + id + "/agent.crt\nAgentKeyRefPath: " + id +
           "/client.keyref\nAgentKeyEncPath: " + id + "/agent.key.enc\nKeyCustody: " + custody +
           "\nTpmPkcs11Module: module.so\nTpmPkcs11Store: " +  // the module path is left as written
           (dir_ / "conf/store").string() + "\nTpmTokenLabel: varnel-agent\n";
  }
  // The in-memory token selected through the environment.
  void UseMock() {
    // Only VARNEL_PKCS11_MOCK is set, to 1; every other name reads as unset.
    const Shared::Configuration::EnvironmentLookup mock = [](std::string_view name) -> std::optional<std::string> {
      if (name == "VARNEL_PKCS11_MOCK") return "1";
      return std::nullopt;
    };
    test_->host.key_host.Identity = Shared::Keys::MachineIdentity((dir_ / "machine-id").string(), mock);
    TpmPkcs11Host host;
    host.UseMockModule = [](const Shared::Configuration::ClientConfig&) { return true; };
    auto readiness = std::make_shared<TpmPkcs11Availability>(host);
    test_->host.tpm_readiness = readiness;
    // A slot of its own: an in-memory token no earlier test filled.
    test_->host.key_host.Pkcs11 = std::make_shared<SharedPkcs11Module>(readiness);
  }

  Varnel::Testing::TempDir dir_;
  std::unique_ptr<Configuration::TestConfigurationHost> test_;
};

TEST_F(TpmStatusCommandTest, SoftwareSealedPrintsThePathsOnly) {
  const std::string conf =
      Conf("KeyCustody software_sealed\nTpmPkcs11Module module.so\nTpmPkcs11Store store\n");
  // An option without a value at the end is ignored; a later one wins.
  EXPECT_EQ(Run({"--config-path", "/nowhere/agent.conf", "--config-path", conf, "--ConfigPath"}), 0);
  EXPECT_EQ(test_->console.Out(), Lines("softwaresealed"));
  EXPECT_EQ(test_->console.Error(), "");
}

TEST_F(TpmStatusCommandTest, TpmCustodyOnTheInMemoryToken) {
  UseMock();
  const std::string conf = Conf("KeyCustody tpm\nTpmPkcs11Module module.so\nTpmPkcs11Store store\n");
  EXPECT_EQ(Run({"--config-path", conf}), 0);
  // A fresh slot holds no key objects, and used memory is total minus free, 100000 - 80000 =
  // 20000. module.so does not exist, so the module line says missing, and no warning line follows
  // the capacity block.
  EXPECT_EQ(test_->console.Out(), Lines("tpm") +
                                      "TPM store: ready\nPKCS#11 backend: mock (VARNEL_PKCS11_MOCK=1)\n"
                                      "PKCS#11 module: missing\nCapacity:\n  Private key objects: 0\n"
                                      "  Free private memory (bytes): 80000\n  Total private memory (bytes): 100000\n"
                                      "  Used private memory (bytes): 20000\n  Measurement source: pkcs11_token_info\n");
}

TEST_F(TpmStatusCommandTest, NotReadyStoreAndUnreadableConfig) {
  const std::string conf = Conf("KeyCustody tpm\nTpmPkcs11Module module.so\nTpmPkcs11Store store\n");
  // With a TPM reported present but no UseMock, readiness reports the not-ready sentence and the
  // command exits 1.
  test_->SetTpmPresent(true);
  EXPECT_EQ(Run({"--config-path", conf}), 1);
  EXPECT_TRUE(test_->console.Out().ends_with("TPM store: not ready (" + std::string(kTpmStoreNotReadySentence) + ")\n"))
      << test_->console.Out();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "conf/store"));  // nothing created

  // Overwrites the same agent.conf with an unknown setting, so loading fails with an error kind
  // the command catches and reports.
  Varnel::Testing::WriteFile(dir_ / "conf/agent.conf", "NotASetting\n");
  EXPECT_EQ(Run({"--config-path", conf}), 1);
  EXPECT_TRUE(test_->console.Error().starts_with("Could not read agent config: ")) << test_->console.Error();
}

TEST_F(TpmStatusCommandTest, MigrationNeedsServerAndToken) {
  bool contacted = false;
  const Identity::AgentEnrollmentRunner runner(
      test_->host,
      [&contacted](std::string_view) -> std::unique_ptr<Shared::Http::IHttpClient> {
        contacted = true;
        return nullptr;
      },
      {});
  // --token sits last with no value, so Token stays unset and the command fails before the runner
  // could call the factory.
  const std::vector<std::string> args = {"--server", "https://varnel.test", "--token"};
  EXPECT_EQ(MigrateToTpmCommand::RunAsync(args, runner, test_->host), 1);
  EXPECT_EQ(test_->console.Error(), "migrate-to-tpm requires --server and --token for re-enrollment.\n");
  EXPECT_EQ(test_->console.Out(), "");
  EXPECT_FALSE(contacted);
}

// The options are read in one pass: a word taken as an option's value is not
// an option as well.
TEST_F(TpmStatusCommandTest, MigrationOptionValuesAreNotOptions) {
  const std::string required = "migrate-to-tpm requires --server and --token for re-enrollment.\n";
  const struct {
    std::vector<std::string> args;
    bool enrolls;
  } cases[] = {
      {{"--server", "--token", "x"}, false},
      {{"--token", "--server", "https://varnel.test"}, false},
      {{"--ConfigPath", "--server", "https://varnel.test", "--token", "t"}, false},
      {{"--server", "https://varnel.test", "--token", "--config-path"}, true},
      {{"--server", "https://varnel.test", "--token", "t"}, true},
  };
  // Traces: {--server, --token, x} stops before x; {--token, --server, url} gives Token the value
  // --server and leaves Server unset; {--ConfigPath, --server, url, --token, t} takes --server as
  // the config path. In the two enrolling cases Token is --config-path or t.
  for (const auto& c : cases) {
    const std::string label = c.args[0] + " " + c.args[1] + " " + c.args[2];
    Configuration::RecordingConsole console;
    // A copy of the host with its own recording console keeps each case's output apart from the
    // fixture's console and from the other cases.
    auto host = test_->host;
    host.console = console.Console();
    const Identity::AgentEnrollmentRunner runner(
        host, [](std::string_view) -> std::unique_ptr<Shared::Http::IHttpClient> { return nullptr; }, {});
    // The exit code is 1 in every case, so the enrolling cases are told apart from the rejected
    // ones by their output, not by the code.
    EXPECT_EQ(MigrateToTpmCommand::RunAsync(c.args, runner, host), 1) << label;
    if (c.enrolls) {
      // No TPM here: the enrollment itself ends with the TPM failure text.
      EXPECT_EQ(console.Out(), "Generating a new TPM identity key and re-enrolling...\n") << label;
      EXPECT_NE(console.Error(), required) << label;
    } else {
      EXPECT_EQ(console.Error(), required) << label;
      EXPECT_EQ(console.Out(), "") << label;
    }
  }
}

}  // namespace
}  // namespace Varnel::Agent::Tpm
