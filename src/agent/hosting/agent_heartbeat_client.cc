/*
 * Builds the agent's status report and sends it to the server. BuildRequest combines the
 * capability probe's TPM flags with a snapshot of the service-status registry. PostAsync
 * serializes that request, posts it through the caller's HTTP client, and turns the reply into the
 * list of enabled services. Each failure becomes a typed error for the heartbeat worker to handle.
 */
#include "agent/hosting/agent_heartbeat_client.h"

#include <string>
#include <utility>

#include "agent/hosting/agent_heartbeat_json.h"
#include "shared/api/varnel_api_routes.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Hosting {
AgentHeartbeatClient::AgentHeartbeatClient(std::shared_ptr<IAgentHostCapabilityProbe> capability_probe)
    : capability_probe_(std::move(capability_probe)) {}

Shared::Hosting::ReportAgentStatusRequest AgentHeartbeatClient::BuildRequest(
    const Shared::Configuration::ClientConfig& config,
    const Shared::Hosting::AgentServiceStatusRegistry& registry) const {
  // With no probe, the report carries default-constructed capabilities instead of probed ones.
  const AgentHostCapabilities capabilities =
      capability_probe_ ? capability_probe_->Probe(config) : AgentHostCapabilities{};
  return Shared::Hosting::ReportAgentStatusRequest{capabilities.TpmPkcs11Available, capabilities.TpmSealAvailable,
                                                   registry.BuildServicesSnapshot()};
}

Shared::Hosting::ReportAgentStatusResponse AgentHeartbeatClient::PostAsync(
    Shared::Http::IHttpClient& http_client, const Shared::Configuration::ClientConfig& config,
    const Shared::Hosting::ReportAgentStatusRequest& request, std::stop_token stop_token) {
  Shared::Http::HttpRequest post;
  post.method = "POST";
  post.url = Shared::Api::VarnelApiRoutes::Url(config.ServerUrl, Shared::Api::VarnelApiRoutes::kStatus);
  post.body = AgentHeartbeatJsonContext::SerializeRequest(request);
  post.content_type = "application/json";

  const Shared::Http::HttpResponse response = http_client.Send(post, std::move(stop_token));
  // A 503 with reason "Service Unavailable" reads "Response status code does not indicate success:
  // 503 (Service Unavailable)."; with an empty reason it ends "...: 503.".
  if (!response.IsSuccess()) {
    std::string message = "Response status code does not indicate success: " + std::to_string(response.status);
    if (!response.reason.empty()) message += " (" + response.reason + ")";
    message += ".";
    throw Shared::Diagnostics::HttpRequestError(std::move(message), response.status);
  }
  // An empty result, meaning a null body or no "enabled_services", is reported as a state error
  // rather than an empty list.
  auto enabled = AgentHeartbeatJsonContext::ReadEnabledServices(response.body);
  if (!enabled.has_value()) throw Shared::Diagnostics::InvalidStateError(std::string(kMissingEnabledServices));
  return Shared::Hosting::ReportAgentStatusResponse{std::move(*enabled)};
}

}  // namespace Varnel::Agent::Hosting
