/*
 * Builds the real host, then wires the TPM token-store readiness to the same device probe and key
 * host.
 */
#include "agent/configuration/agent_configuration_host.h"

#include "agent/keys/agent_private_key_store_factory.h"

namespace Varnel::Agent::Configuration {

AgentConfigurationHost AgentConfigurationHost::System() {
  AgentConfigurationHost host{
      .directories = std::shared_ptr<const Shared::Configuration::IHostDirectories>(
          &Shared::Configuration::ProcessHostDirectories(), [](const Shared::Configuration::IHostDirectories*) {}),
      .system_config_path = std::string(AgentConfigPathResolver::kSystemConfigPath),
      .tpm_device = std::make_shared<Tpm::TpmDeviceProbe>(),
      .tpm_readiness = nullptr,
      .key_host = Keys::AgentKeyStoreHost::System(),
      .console = CommandConsole(),
      .load_options = {},
  };
  // Copied so the lambda holds its own key host rather than a reference into host, which is
  // returned by value.
  const Keys::AgentKeyStoreHost key_host = host.key_host;
  Tpm::TpmPkcs11Host tpm_host =
      Tpm::TpmPkcs11Availability::SystemHost([key_host](const Shared::Configuration::ClientConfig& config) {
        return Keys::AgentPrivateKeyStoreFactory::ShouldUseMockModule(config, key_host);
      });
  // The host and the readiness check share one device probe.
  tpm_host.Device = host.tpm_device;
  host.tpm_readiness = std::make_shared<Tpm::TpmPkcs11Availability>(std::move(tpm_host));
  return host;
}

}  // namespace Varnel::Agent::Configuration
