// The single entry point that turns the path of agent.conf into a validated
// ClientConfig: it loads the file, makes the configured directories absolute,
// checks the server URL, chooses or confirms the agent-wide key custody
// (falling back to "software_sealed" on a host without a usable TPM when
// agent.conf leaves the custody unset, and recording that in agent.conf), and
// checks that the identity certificate with its key and the platform CA
// trust file exist and can be used.
//
// Start-up runs it once before the service host is built; the heartbeat,
// identity renewal, certificate sync, cloud-host provisioning and terminal
// channel run it per cycle or connection. Every failure is an
// InvalidStateError with one operator sentence, or the loader's FormatError.
//
// Stateless apart from its host seams; calls may overlap on several threads
// (each works on its own model; the custody rewrite replaces agent.conf
// through a temporary file and a rename).
#ifndef VARNEL_AGENT_CONFIGURATION_AGENT_CONFIG_BOOTSTRAP_H_
#define VARNEL_AGENT_CONFIGURATION_AGENT_CONFIG_BOOTSTRAP_H_

#include <string_view>

#include "agent/configuration/agent_configuration_host.h"
#include "shared/configuration/client_config.h"

namespace Varnel::Agent::Configuration {

// The validation entry point as the workers see it; tests substitute fakes.
class IAgentConfigValidator {
 public:
  virtual ~IAgentConfigValidator() = default;
  virtual Shared::Configuration::ClientConfig ValidateAndLoad(std::string_view config_path) const = 0;
};

class AgentConfigBootstrap final : public IAgentConfigValidator {
 public:
  static constexpr std::string_view kHttpsRequired =
      "ServerUrl must use https:// (Varnel agent HTTPS listener). Set ServerUrl to AgentPublicServerUrl from "
      "varnel.conf, not the management HTTP URL.";

  explicit AgentConfigBootstrap(AgentConfigurationHost host = AgentConfigurationHost::System());

  Shared::Configuration::ClientConfig ValidateAndLoad(std::string_view config_path) const override;

  // Replaces IdentityPath, CertificateStoragePath and TpmPkcs11Store, each
  // when not blank, by the path resolved against agent.conf's directory.
  static void ResolveConfiguredPaths(Shared::Configuration::ClientConfig& config, std::string_view resolved_config_path,
                                     const Shared::Configuration::IHostDirectories& directories);

  // At least 8 characters beginning "https://" (scheme letters in any case).
  static bool IsHttpsServerUrl(std::string_view server_url);

  const AgentConfigurationHost& Host() const { return host_; }

 private:
  // Writes the fallback custody into agent.conf.
  void RecordFallbackCustody(const std::string& resolved_config_path,
                             const Shared::Configuration::ClientConfig& config) const;

  AgentConfigurationHost host_;
};

}  // namespace Varnel::Agent::Configuration

#endif  // VARNEL_AGENT_CONFIGURATION_AGENT_CONFIG_BOOTSTRAP_H_
