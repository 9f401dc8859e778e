// Server URLs of the certificate sync: `ServerUrl` without its trailing "/"
// characters followed by the API route, and the escaping of certificate
// names and download types inside a URL.
//
// Stateless; any thread.
#ifndef VARNEL_AGENT_SYNC_SYNC_URLS_H_
#define VARNEL_AGENT_SYNC_SYNC_URLS_H_

#include <string>
#include <string_view>

namespace Varnel::Agent::Sync {

class SyncUrls {
 public:
  // `server_url` without trailing "/" + "/v1/api" + `route_suffix`.
  static std::string Api(std::string_view server_url, std::string_view route_suffix);

  // Every byte outside the unreserved set (letters, digits, "-", ".", "_",
  // "~") as "%XX" with upper-case hex digits.
  static std::string EscapeDataString(std::string_view text);
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_SYNC_URLS_H_
