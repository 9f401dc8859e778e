// Parsing of the absolute "https://" URLs the agent sends requests to.
//
// A small value type; stateless functions, any thread.
#ifndef VARNEL_AGENT_HTTP_HTTPS_URL_H_
#define VARNEL_AGENT_HTTP_HTTPS_URL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Varnel::Agent::Http {

struct HttpsUrl {
  std::string host;         // without IPv6 brackets: "127.0.0.1", "::1", "varnel.example"
  std::uint16_t port = 443;
  std::string target;       // path and query as written, "/" when the path is empty
  bool host_is_ip = false;  // an IPv4 or IPv6 literal
  bool host_is_ipv6 = false;
  bool secure = true;       // "https"; false for a plain "http" URL (ParseHttpUrl)

  // The Host header: IPv6 literals keep their brackets; the port is added
  // when it is not the scheme's default (443, or 80 for "http").
  std::string HostHeader() const;
  // "host:port" (IPv6 bracketed), for messages and connection reuse.
  std::string Authority() const;
};

// Parses an absolute URL with the scheme "https" (any letter case). Returns
// nullopt for anything else: another scheme, user information, an empty host,
// a bad port or a bracketed host that is not an IPv6 literal. A fragment is
// dropped.
std::optional<HttpsUrl> ParseHttpsUrl(std::string_view url);

// Parses an absolute URL with the scheme "http" or "https" (any letter case)
// under the same rules; the port defaults to 80 for "http".
std::optional<HttpsUrl> ParseHttpUrl(std::string_view url);

// Parses an absolute URL of any scheme and returns its host without IPv6
// brackets, or nullopt.
std::optional<std::string> ParseUrlHost(std::string_view url);

}  // namespace Varnel::Agent::Http

#endif  // VARNEL_AGENT_HTTP_HTTPS_URL_H_
