/*
 * Makes the mesh's three server calls through an injected HTTP client. The plan fetch sends the
 * cached hash as If-None-Match and returns the cached shared plan on a 304. Otherwise it
 * deserializes, normalizes and checks the new plan before replacing both cache fields. The two
 * uploads go through Send, which sets the route, body and JSON content type. Every response passes
 * through EnsureSuccessOrThrow, whose message uses the server's "error" string when there is one,
 * else the status code and its name.
 */
#include "tovrin/mesh/tovrin_mesh_varnel_transport.h"

#include <nlohmann/json.hpp>

#include "shared/api/varnel_api_routes.h"
#include "shared/base/ascii_text.h"
#include "shared/diagnostics/errors.h"
#include "tovrin/contracts/tovrin_mesh_json_context.h"

namespace Varnel::Tovrin::Mesh {
namespace {

using Contracts::TovrinMeasurementPlanResponse;
using Contracts::TovrinMeshJsonContext;
using Shared::Api::VarnelApiRoutes;

std::string Trim(std::string_view text) { return std::string(Shared::Base::Trim(text)); }

}  // namespace

TovrinMeshVarnelTransport::TovrinMeshVarnelTransport(std::shared_ptr<Shared::Http::IHttpClient> http,
                                                     std::string server_url)
    : http_(std::move(http)), server_url_(std::move(server_url)) {}

std::string TovrinMeshVarnelTransport::ApiUrl(std::string_view route) const {
  return VarnelApiRoutes::Url(server_url_, route);
}

bool TovrinMeshVarnelTransport::IsQuotableEntityTag(std::string_view hash) {
  for (char c : hash) {
    const auto byte = static_cast<unsigned char>(c);
    // Only bytes 0x21 to 0x7E pass, minus the quote and the backslash, so a space (0x20), CR, LF,
    // NUL or the UTF-8 bytes of "é" (above 0x7E) are refused; an empty hash is refused too.
    if (byte < 0x21 || byte > 0x7E || c == '"' || c == '\\') return false;
  }
  return !hash.empty();
}

std::shared_ptr<const TovrinMeasurementPlanResponse> TovrinMeshVarnelTransport::FetchMeasurementPlanAsync(
    std::stop_token stop) {
  Shared::Http::HttpRequest request;
  request.method = "GET";
  request.url = ApiUrl(VarnelApiRoutes::kTovrinMeasurementPlan);
  // No header is sent before the first plan has been cached.
  if (cached_plan_hash_ && !cached_plan_hash_->empty()) {
    request.headers.push_back({"If-None-Match", "\"" + *cached_plan_hash_ + "\""});
  }
  const Shared::Http::HttpResponse response = http_->Send(request, stop);
  // A 304 with nothing cached falls through to EnsureSuccessOrThrow, which throws because 304 is
  // not 2xx.
  if (response.status == 304 && cached_plan_) return cached_plan_;
  EnsureSuccessOrThrow(response, "measurement plan");
  auto plan = std::make_shared<const TovrinMeasurementPlanResponse>(
      NormalizeMeasurementPlan(TovrinMeshJsonContext::DeserializeMeasurementPlan(response.body)));
  // NormalizeMeasurementPlan always sets plan_hash, so it has a value here. The check runs before
  // either cache field changes, so a refused plan leaves the previous plan and hash in place.
  if (!IsQuotableEntityTag(*plan->plan_hash)) {
    throw Shared::Diagnostics::JsonError(
        "The measurement plan's plan_hash holds characters that cannot be sent back in If-None-Match.");
  }
  cached_plan_hash_ = plan->plan_hash;
  cached_plan_ = plan;
  return plan;
}

TovrinMeasurementPlanResponse TovrinMeshVarnelTransport::NormalizeMeasurementPlan(
    std::optional<TovrinMeasurementPlanResponse> plan) {
  TovrinMeasurementPlanResponse normalized;
  // These defaults cover a "null" body and missing fields. Such a plan has hash "empty" and no
  // entries, and the next fetch sends If-None-Match "\"empty\"".
  normalized.plan_hash = "empty";
  normalized.entries.emplace();
  if (!plan) return normalized;
  // Only the blankness test uses the trimmed text. A non-blank hash is kept exactly as sent, so
  // any surrounding whitespace stays and is then refused by IsQuotableEntityTag.
  if (plan->plan_hash && !Trim(*plan->plan_hash).empty()) normalized.plan_hash = plan->plan_hash;
  if (plan->entries) normalized.entries = std::move(plan->entries);
  normalized.rejected_entries = std::move(plan->rejected_entries);
  normalized.dropped_entries = plan->dropped_entries;
  return normalized;
}

void TovrinMeshVarnelTransport::PublishProbeResultsAsync(const Contracts::TovrinProbeResultBatchRequest& batch,
                                                         std::stop_token stop) {
  Send("POST", VarnelApiRoutes::kTovrinProbeResults, TovrinMeshJsonContext::Serialize(batch), "probe results", stop);
}

void TovrinMeshVarnelTransport::PublishNetworkInventoryAsync(const Contracts::TovrinNetworkInventoryRequest& inventory,
                                                             std::stop_token stop) {
  Send("PUT", VarnelApiRoutes::kTovrinNetworkInventory, TovrinMeshJsonContext::Serialize(inventory),
       "network inventory", stop);
}

void TovrinMeshVarnelTransport::Send(const std::string& method, std::string_view route, std::string body,
                                     std::string_view operation, std::stop_token stop) {
  Shared::Http::HttpRequest request;
  request.method = method;
  request.url = ApiUrl(route);
  request.body = std::move(body);
  request.content_type = std::string(kJsonContentType);
  EnsureSuccessOrThrow(http_->Send(request, stop), operation);
}

void TovrinMeshVarnelTransport::EnsureSuccessOrThrow(const Shared::Http::HttpResponse& response,
                                                     std::string_view operation) {
  if (response.IsSuccess()) return;
  std::string message = "Tovrin " + std::string(operation);
  // With a 403 and body {"error":"  agent disabled  "}, the message is "Tovrin probe results
  // request failed: agent disabled". Without a usable detail, a 500 gives "… failed with HTTP 500
  // (InternalServerError)."
  if (const std::optional<std::string> detail = TryReadApiError(response.body)) {
    message += " request failed: " + *detail;
  } else {
    message += " request failed with HTTP " + std::to_string(response.status) + " (" + StatusName(response.status) +
               ").";
  }
  throw Shared::Diagnostics::HttpRequestError(std::move(message), response.status);
}

std::optional<std::string> TovrinMeshVarnelTransport::TryReadApiError(std::string_view body) {
  if (Trim(body).empty()) return std::nullopt;
  // With exceptions turned off, parse returns a discarded value instead of throwing, so an HTML or
  // truncated error body only means there is no detail.
  const nlohmann::json root = nlohmann::json::parse(body, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  const auto it = root.find("error");
  // A non-string "error", such as 7, is ignored, and so is one that is blank after trimming.
  if (it == root.end() || !it->is_string()) return std::nullopt;
  std::string detail = Trim(it->get<std::string>());
  if (detail.empty()) return std::nullopt;
  return detail;
}

std::string TovrinMeshVarnelTransport::StatusName(int status) {
  switch (status) {
    case 300: return "MultipleChoices";
    case 301: return "MovedPermanently";
    case 302: return "Found";
    case 303: return "SeeOther";
    case 304: return "NotModified";
    case 307: return "TemporaryRedirect";
    case 308: return "PermanentRedirect";
    case 400: return "BadRequest";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 408: return "RequestTimeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "RequestEntityTooLarge";
    case 415: return "UnsupportedMediaType";
    case 418: return "ImATeapot";
    case 422: return "UnprocessableEntity";
    case 429: return "TooManyRequests";
    case 500: return "InternalServerError";
    case 501: return "NotImplemented";
    case 502: return "BadGateway";
    case 503: return "ServiceUnavailable";
    case 504: return "GatewayTimeout";
    // A status without a listed name shows its number, so 599 reads "HTTP 599 (599)".
    default: return std::to_string(status);
  }
}

}  // namespace Varnel::Tovrin::Mesh
