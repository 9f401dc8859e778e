// Builds the path of every server route: "/v1/api" joined to a route suffix,
// and the URL with ServerUrl (without trailing "/") in front of it.
//
// Stateless; any thread.
#ifndef VARNEL_SHARED_API_VARNEL_API_ROUTES_H_
#define VARNEL_SHARED_API_VARNEL_API_ROUTES_H_

#include <string>
#include <string_view>

namespace Varnel::Shared::Api {

class VarnelApiRoutes {
 public:
  VarnelApiRoutes() = delete;

  static constexpr std::string_view kApiPrefix = "/v1/api";

  // Route suffixes the agent uses.
  static constexpr std::string_view kEnroll = "/clients/enroll";
  static constexpr std::string_view kCredentialsRenew = "/clients/me/credentials/renew";
  static constexpr std::string_view kCredentialsRotate = "/clients/me/credentials/rotate";
  static constexpr std::string_view kStatus = "/clients/me/status";
  static constexpr std::string_view kMyCertificates = "/clients/me/certificates";
  static constexpr std::string_view kCertificates = "/certificates/";  // + certificate id [+ "/download"]
  static constexpr std::string_view kCertificateRequests = "/certificates/requests";
  static constexpr std::string_view kCertificateRequestPrefix = "/certificates/requests/";  // + request id
  static constexpr std::string_view kCertificateRequestsAgentDenied = "/certificates/requests/agent-denied";
  static constexpr std::string_view kCloud = "/clients/me/cloud";
  static constexpr std::string_view kCloudProvisionClaim = "/clients/me/cloud/provision-claim";
  static constexpr std::string_view kCloudProvisionReport = "/clients/me/cloud/provision-report";
  static constexpr std::string_view kTerminalChannel = "/clients/me/terminal/channel";
  static constexpr std::string_view kTovrinMeasurementPlan = "/clients/me/tovrin/measurement-plan";
  static constexpr std::string_view kTovrinNetworkInventory = "/clients/me/tovrin/network-inventory";
  static constexpr std::string_view kTovrinProbeResults = "/clients/me/tovrin/probe-results";

  // "/v1/api" + suffix, with exactly one "/" between them when the suffix
  // has no leading "/". A blank suffix throws ArgumentError
  // "suffix is required.".
  static std::string Route(std::string_view suffix);

  // The full URL: `server_url` without its trailing "/" characters, then
  // Route(suffix).
  static std::string Url(std::string_view server_url, std::string_view suffix);
};

}  // namespace Varnel::Shared::Api

#endif  // VARNEL_SHARED_API_VARNEL_API_ROUTES_H_
