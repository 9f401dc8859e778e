/*
 * Loads what a worker needs for one cycle: the validated configuration, the resolved identity
 * directory, the parsed "agent.crt" and the agent id. Each step depends on the one before it. A
 * validation failure logs the caller's warning line and returns nothing, a missing certificate
 * returns nothing silently, and any later failure throws.
 */
#include "agent/identity/agent_worker_identity.h"

#include <filesystem>
#include <system_error>

#include "agent/identity/agent_identity_renewal_cycle_service.h"
#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/crypto/pem_file_reader.h"

namespace Varnel::Agent::Identity {

std::optional<AgentWorkerIdentity> AgentWorkerIdentity::Load(const Configuration::IAgentConfigValidator& validator,
                                                             std::string_view config_path,
                                                             Shared::Diagnostics::ILogger& logger,
                                                             std::string_view not_ready_line) {
  Shared::Configuration::ClientConfig config;
  try {
    // Any exception from validation, whatever its kind, is reduced to the caller's warning line.
    config = validator.ValidateAndLoad(config_path);
  } catch (const std::exception&) {
    logger.LogWarning(not_ready_line);
    return std::nullopt;
  }
  std::string identity_directory = Shared::Configuration::AgentIdentityPathResolver::ResolveIdentityPath(config);
  const std::filesystem::path certificate_path = std::filesystem::path(identity_directory) / "agent.crt";
  std::error_code exists_error;
  // With the error_code overload, an error while checking also counts as missing, so an unreadable
  // directory returns nothing without a log line.
  if (!std::filesystem::exists(certificate_path, exists_error)) return std::nullopt;
  auto certificate = Shared::Crypto::X509Certificate::FromPem(Shared::Crypto::ReadPemFile(certificate_path));
  // The agent id comes from the renewal cycle's resolver, given the configuration, the parsed
  // certificate and the identity directory.
  std::string agent_id = AgentIdentityRenewalCycleService::ResolveAgentId(config, certificate, identity_directory);
  return AgentWorkerIdentity{std::move(config), std::move(identity_directory), std::move(certificate),
                             std::move(agent_id)};
}

}  // namespace Varnel::Agent::Identity
