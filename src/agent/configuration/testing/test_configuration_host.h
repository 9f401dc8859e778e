// For tests only: an AgentConfigurationHost whose every host input lives in a
// temporary directory (executable and home directories, the system
// agent.conf path, the TPM device paths, the machine-id file, an empty
// environment), and a helper that writes a software-sealed identity signed by
// a test CA. Header-only so the test binaries of several areas can share it.
#ifndef VARNEL_AGENT_CONFIGURATION_TESTING_TEST_CONFIGURATION_HOST_H_
#define VARNEL_AGENT_CONFIGURATION_TESTING_TEST_CONFIGURATION_HOST_H_

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "agent/configuration/agent_configuration_host.h"
#include "agent/keys/software_sealed_key_store.h"
#include "shared/configuration/client_config.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_pki.h"

namespace Varnel::Agent::Configuration {

struct TestConfigurationHost {
  std::filesystem::path root;
  RecordingConsole console;
  std::shared_ptr<std::ostringstream> early_errors = std::make_shared<std::ostringstream>();
  AgentConfigurationHost host = AgentConfigurationHost::System();  // replaced by MakeTestConfigurationHost

  std::filesystem::path ExecutableDirectory() const { return root / "bin"; }
  std::filesystem::path SystemConfigPath() const { return root / "etc/varnel/agent.conf"; }
  std::filesystem::path TpmDevicePath() const { return root / "dev/tpm0"; }
  std::filesystem::path InstallSecretPath() const { return root / "secret/agent-identity.secret"; }

  // Makes the fake TPM device exist (an openable file) or vanish.
  void SetTpmPresent(bool present) const {
    std::error_code ignored;
    if (present) {
      Testing::WriteFile(TpmDevicePath(), "");
    } else {
      std::filesystem::remove(TpmDevicePath(), ignored);
    }
  }
};

inline std::unique_ptr<TestConfigurationHost> MakeTestConfigurationHost(const std::filesystem::path& root) {
  auto test = std::make_unique<TestConfigurationHost>();
  test->root = root;
  Testing::WriteFile(root / "machine-id", "5f1e0c2a9b8d4e7f8a6b3c2d1e0f9a8b\n");
  Testing::WriteFile(test->InstallSecretPath(), std::string(48, 's'));
  std::filesystem::create_directories(test->ExecutableDirectory());

  const Shared::Configuration::EnvironmentLookup no_environment = [](std::string_view) {
    return std::optional<std::string>();
  };
  auto directories = std::make_shared<Shared::Configuration::FixedHostDirectories>(
      (root / "home").string(), test->ExecutableDirectory().string());
  auto device = std::make_shared<Tpm::TpmDeviceProbe>(
      std::vector<std::string>{(root / "dev/tpmrm0").string(), test->TpmDevicePath().string()});
  Tpm::TpmPkcs11Host tpm_host;
  tpm_host.Device = device;
  tpm_host.UseMockModule = [](const Shared::Configuration::ClientConfig&) { return false; };
  tpm_host.Environment = no_environment;  // no PATH: tpm2_ptool is never found
  tpm_host.OsReleasePath = (root / "os-release").string();
  test->host = AgentConfigurationHost{
      .directories = directories,
      .system_config_path = test->SystemConfigPath().string(),
      .tpm_device = device,
      .tpm_readiness = std::make_shared<Tpm::TpmPkcs11Availability>(tpm_host),
      .key_host =
          Keys::AgentKeyStoreHost{
              Shared::Keys::MachineIdentity((root / "machine-id").string(), no_environment),
              test->early_errors.get(),
              [](const Shared::Configuration::ClientConfig&) { return false; },
              nullptr,
              nullptr,
          },
      .console = test->console.Console(),
      .load_options = {.environment = no_environment, .standard_error = test->early_errors.get()},
  };
  return test;
}

// Writes agent.crt (signed by `ca`) and agent.key.enc into the config's
// identity directory, and `ca`'s certificate as varnel-ca.crt.
inline void WriteSoftwareSealedIdentity(const Shared::Configuration::ClientConfig& config,
                                        const Keys::AgentKeyStoreHost& key_host,
                                        const Testing::TestCertificateAuthority& ca) {
  Keys::SoftwareSealedKeyStore store(config, key_host.Identity);
  const auto generated = store.GenerateAndSeal("CN=varnel-agent", "agent-identity", true);
  store.PromoteStagedKey(generated.Reference());
  const std::filesystem::path dir(store.IdentityPath());
  Testing::WriteFile(dir / "agent.crt",
                     ca.SignCsr(generated.CsrPem(), Testing::TestCertificateOptions::Client(
                                                        "6f9619ff-8b86-d011-b42d-00c04fc964ff")));
  Testing::WriteFile(dir / "varnel-ca.crt", ca.CertificatePem());
}

}  // namespace Varnel::Agent::Configuration

#endif  // VARNEL_AGENT_CONFIGURATION_TESTING_TEST_CONFIGURATION_HOST_H_
