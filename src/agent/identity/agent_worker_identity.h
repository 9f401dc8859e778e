// What a worker that talks to the server reads at the start of each cycle
// (cloud-host provisioning, the terminal channel): agent.conf through the
// validation entry point, then the identity certificate "agent.crt" and the
// agent id (the "agent-id" file, else the certificate's client-ID
// extension).
//
// Stateless; any thread.
#ifndef VARNEL_AGENT_IDENTITY_AGENT_WORKER_IDENTITY_H_
#define VARNEL_AGENT_IDENTITY_AGENT_WORKER_IDENTITY_H_

#include <optional>
#include <string>
#include <string_view>

#include "agent/configuration/agent_config_bootstrap.h"
#include "shared/configuration/client_config.h"
#include "shared/crypto/x509_certificate.h"
#include "shared/diagnostics/logger.h"

namespace Varnel::Agent::Identity {

struct AgentWorkerIdentity {
  Shared::Configuration::ClientConfig config;
  std::string identity_directory;
  Shared::Crypto::X509Certificate certificate;
  std::string agent_id;

  // Nothing, after `not_ready_line` as a warning, when agent.conf does not
  // load or validate; nothing, without a line, while "agent.crt" is missing.
  // A certificate that cannot be read or an identity without an agent id
  // propagates its error.
  static std::optional<AgentWorkerIdentity> Load(const Configuration::IAgentConfigValidator& validator,
                                                 std::string_view config_path, Shared::Diagnostics::ILogger& logger,
                                                 std::string_view not_ready_line);
};

}  // namespace Varnel::Agent::Identity

#endif  // VARNEL_AGENT_IDENTITY_AGENT_WORKER_IDENTITY_H_
