/*
 * Resolves the public egress address in three steps. A missing or blank primary yields nothing. A
 * primary that is already public is returned in canonical form without any request. Otherwise one
 * GET to the configured URL is made, and its body is accepted only if it canonicalizes to a public
 * IPv4 address.
 */
#include "tovrin/mesh/public_egress_resolver.h"

#include "shared/base/ascii_text.h"
#include "shared/diagnostics/errors.h"
#include "tovrin/mesh/ipv4_network_classification.h"

namespace Varnel::Tovrin::Mesh {
PublicEgressResolver::PublicEgressResolver(std::shared_ptr<Shared::Http::IHttpClient> http_client,
                                           std::string probe_url, std::shared_ptr<Shared::Diagnostics::ILogger> logger)
    : http_client_(std::move(http_client)),
      probe_url_(Shared::Base::Trim(probe_url)),
      logger_(logger ? std::move(logger) : Shared::Diagnostics::NullLogger::Instance()) {}

std::optional<std::string> PublicEgressResolver::ResolveAsync(const std::optional<std::string>& primary,
                                                              std::stop_token stop) {
  // The check uses the trimmed primary, so " " counts as missing and no request is made.
  if (!primary || Shared::Base::Trim(*primary).empty()) return std::nullopt;
  if (std::optional<std::string> own = Ipv4NetworkClassification::CanonicalPublicIpv4(*primary)) return own;
  // A null client is handled the same as an empty URL: one warning and nothing returned.
  if (probe_url_.empty() || !http_client_) {
    logger_->LogWarning("Public egress probe skipped: probe URL is not configured.");
    return std::nullopt;
  }
  try {
    Shared::Http::HttpRequest request;
    request.method = "GET";
    request.url = probe_url_;
    const Shared::Http::HttpResponse response = http_client_->Send(request, stop);
    if (!response.IsSuccess()) {
      logger_->LogWarning("Public egress probe failed: service returned status {StatusCode}.", response.status);
      return std::nullopt;
    }
    if (std::optional<std::string> address = Ipv4NetworkClassification::CanonicalPublicIpv4(response.body)) {
      return address;
    }
    logger_->LogWarning("Public egress probe failed: response was not a valid public IPv4 address.");
    return std::nullopt;
  } catch (const std::exception&) {
    // The exception is passed on only when the stop token has been triggered. Any other failure
    // becomes a warning and an empty result.
    if (stop.stop_requested()) throw;
    logger_->LogWarning("Public egress probe failed: could not reach the configured probe service.");
    return std::nullopt;
  }
}

}  // namespace Varnel::Tovrin::Mesh
