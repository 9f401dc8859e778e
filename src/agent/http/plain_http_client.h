// The agent's plain HTTP client: no client certificate, no request signing,
// the system's trusted roots and host-name rules for "https://" URLs and
// plain HTTP/1.1 for "http://" URLs. The mesh's probes (a fresh client per
// probe) and its public-egress lookup use it.
//
// "https://" requests go through the agent's TLS transport; "http://"
// requests open one connection per request. Both bound the whole request by
// the time-out (TimeoutError inside HttpRequestError), the answer's body by
// the size limit, and end with CanceledError when the stop token fires.
// Redirects (301, 302, 303, 307, 308) to "http://" or "https://" URLs are
// followed up to `max_redirects` times, as a usual HTTP client does, but never
// from "https://" down to "http://"; a 303 (and a 301 or 302 after a POST)
// continues as a GET without body. No proxy is taken from the environment.
// Send() may be called from any thread; requests are serialised.
#ifndef VARNEL_AGENT_HTTP_PLAIN_HTTP_CLIENT_H_
#define VARNEL_AGENT_HTTP_PLAIN_HTTP_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/http/http_client.h"

namespace Varnel::Agent::Http {

struct PlainHttpClientOptions {
  std::chrono::milliseconds request_timeout{10'000};
  std::size_t max_response_body_bytes = 1024 * 1024;
  int max_redirects = 10;
  // The answer's body is read to its end and dropped, whatever its size
  // (only the time-out bounds it); the response's body is empty.
  bool discard_response_body = false;
};

// The absolute URL a redirect's Location names, seen from `base`: an
// absolute "http(s)://" URL as it is, "//host/..." with the base's scheme,
// "/path" on the base's authority, anything else relative to the base's
// directory. Nothing when `location` is blank or `base` not http(s).
std::optional<std::string> ResolveRedirectUrl(std::string_view base, std::string_view location);

std::unique_ptr<Shared::Http::IHttpClient> CreatePlainHttpClient(PlainHttpClientOptions options = {});

// The client of one HTTP(S) probe: the defaults, but the answer's body is
// read to its end and dropped, so a page of any size times as a success.
std::unique_ptr<Shared::Http::IHttpClient> CreateProbeHttpClient();

// The plain "http://" stage alone (CreatePlainHttpClient dispatches to it).
std::unique_ptr<Shared::Http::IHttpClient> CreatePlainHttpTransport(PlainHttpClientOptions options);

}  // namespace Varnel::Agent::Http

#endif  // VARNEL_AGENT_HTTP_PLAIN_HTTP_CLIENT_H_
