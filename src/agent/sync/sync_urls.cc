/*
 * Forwards server URL building and percent-encoding to the shared API route and hex text helpers.
 */
#include "agent/sync/sync_urls.h"

#include "shared/api/varnel_api_routes.h"
#include "shared/base/hex_text.h"

namespace Varnel::Agent::Sync {

std::string SyncUrls::Api(std::string_view server_url, std::string_view route_suffix) {
  return Shared::Api::VarnelApiRoutes::Url(server_url, route_suffix);
}

std::string SyncUrls::EscapeDataString(std::string_view text) { return Shared::Base::PercentEncode(text); }

}  // namespace Varnel::Agent::Sync
