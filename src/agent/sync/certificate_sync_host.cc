/*
 * Assembles the production CertificateSyncHost: the configuration bootstrap as validator, a
 * mutual-TLS client factory, the system clock, the process-wide status registry and the real
 * SIGHUP registration. Fields not set here keep their declared defaults, so key_host comes from
 * Keys::AgentKeyStoreHost::System() and the replacement steps stay null.
 */
#include "agent/sync/certificate_sync_host.h"

#include "agent/http/agent_varnel_http_client.h"

namespace Varnel::Agent::Sync {

CertificateSyncHost CertificateSyncHost::System() {
  CertificateSyncHost host;
  host.validator = std::make_shared<Configuration::AgentConfigBootstrap>();
  host.create_client = [](const Shared::Configuration::ClientConfig& config, std::string_view agent_id) {
    // No timeout of its own: the client's default request timeout applies.
    return Http::AgentVarnelHttpClient::CreateForMutualTls(config, agent_id, config.ServerUrl);
  };
  host.utc_now = [] { return std::chrono::system_clock::now(); };
  host.registry = &Shared::Hosting::AgentServiceStatusRegistryAccess::Instance();
  host.register_sighup = [](std::function<void()> handler) {
    return Shared::Hosting::SighupHandlers::Register(std::move(handler));
  };
  return host;
}

}  // namespace Varnel::Agent::Sync
