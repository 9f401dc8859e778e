// The mesh's only channel to the server, over the mesh's mutual-TLS client:
// a conditional GET of the measurement plan with a one-plan cache, the PUT
// of the network inventory and the (signed) POST of probe results.
//
// Every answer outside 2xx becomes HttpRequestError with the status code;
// a 304 is only an answer when a plan is cached. A plan whose `plan_hash`
// could not be sent back between double quotes in If-None-Match (a quote,
// backslash, control character or byte outside printable ASCII) is refused
// with JsonError when read and never cached, so nothing from the server
// can reach a request header. Nothing is retried or logged here.
//
// Owned by the mesh runtime; the client is borrowed. Only the mesh worker's
// thread calls it, one request at a time.
#ifndef VARNEL_TOVRIN_MESH_TOVRIN_MESH_VARNEL_TRANSPORT_H_
#define VARNEL_TOVRIN_MESH_TOVRIN_MESH_VARNEL_TRANSPORT_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/http/http_client.h"
#include "tovrin/mesh/tovrin_mesh_interfaces.h"

namespace Varnel::Tovrin::Mesh {

class TovrinMeshVarnelTransport final : public ITovrinMeshTransport {
 public:
  static constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

  TovrinMeshVarnelTransport(std::shared_ptr<Shared::Http::IHttpClient> http, std::string server_url);

  std::shared_ptr<const Contracts::TovrinMeasurementPlanResponse> FetchMeasurementPlanAsync(
      std::stop_token stop) override;
  void PublishProbeResultsAsync(const Contracts::TovrinProbeResultBatchRequest& batch, std::stop_token stop) override;
  void PublishNetworkInventoryAsync(const Contracts::TovrinNetworkInventoryRequest& inventory,
                                    std::stop_token stop) override;

  std::string ApiUrl(std::string_view route) const;
  static Contracts::TovrinMeasurementPlanResponse NormalizeMeasurementPlan(
      std::optional<Contracts::TovrinMeasurementPlanResponse> plan);
  // Throws HttpRequestError for a status outside 2xx.
  static void EnsureSuccessOrThrow(const Shared::Http::HttpResponse& response, std::string_view operation);
  static std::optional<std::string> TryReadApiError(std::string_view body);
  // "NotFound" for 404; the number for a code without a standard name.
  static std::string StatusName(int status);
  // Whether `hash` can stand between double quotes in an entity tag.
  static bool IsQuotableEntityTag(std::string_view hash);

 private:
  void Send(const std::string& method, std::string_view route, std::string body, std::string_view operation,
            std::stop_token stop);

  std::shared_ptr<Shared::Http::IHttpClient> http_;
  std::string server_url_;
  std::optional<std::string> cached_plan_hash_;
  std::shared_ptr<const Contracts::TovrinMeasurementPlanResponse> cached_plan_;
};

}  // namespace Varnel::Tovrin::Mesh

#endif  // VARNEL_TOVRIN_MESH_TOVRIN_MESH_VARNEL_TRANSPORT_H_
