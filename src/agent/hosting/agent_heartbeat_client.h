// Builds the heartbeat's status report and posts it to "/clients/me/status"
// over the agent's mutual-TLS client, returning the server's service list.
//
// Owned by the heartbeat worker; used on its thread. The capability probe it
// holds is borrowed for the worker's lifetime.
#ifndef VARNEL_AGENT_HOSTING_AGENT_HEARTBEAT_CLIENT_H_
#define VARNEL_AGENT_HOSTING_AGENT_HEARTBEAT_CLIENT_H_

#include <memory>
#include <stop_token>

#include "agent/hosting/agent_host_capability_probe.h"
#include "shared/http/http_client.h"
#include "shared/configuration/client_config.h"
#include "shared/hosting/agent_heartbeat_contracts.h"
#include "shared/hosting/agent_service_status_registry.h"

namespace Varnel::Agent::Hosting {

class AgentHeartbeatClient {
 public:
  static constexpr std::string_view kMissingEnabledServices = "Heartbeat response did not include enabled_services.";

  explicit AgentHeartbeatClient(std::shared_ptr<IAgentHostCapabilityProbe> capability_probe);

  // The TPM flags (probed, cached for a few minutes) and the registry's rows.
  Shared::Hosting::ReportAgentStatusRequest BuildRequest(
      const Shared::Configuration::ClientConfig& config,
      const Shared::Hosting::AgentServiceStatusRegistry& registry) const;

  // POSTs the report as JSON to ServerUrl (trailing "/" removed) +
  // "/v1/api/clients/me/status". A status outside 200-299 throws
  // HttpRequestError naming the status; a body that is not the expected JSON
  // throws JsonError; a null body or one without "enabled_services" throws
  // InvalidStateError kMissingEnabledServices. Transport failures pass
  // through unchanged.
  static Shared::Hosting::ReportAgentStatusResponse PostAsync(Shared::Http::IHttpClient& http_client,
                                                              const Shared::Configuration::ClientConfig& config,
                                                              const Shared::Hosting::ReportAgentStatusRequest& request,
                                                              std::stop_token stop_token);

 private:
  std::shared_ptr<IAgentHostCapabilityProbe> capability_probe_;
};

}  // namespace Varnel::Agent::Hosting

#endif  // VARNEL_AGENT_HOSTING_AGENT_HEARTBEAT_CLIENT_H_
