// The agent's plain HTTP client: no client certificate, no request signing,
// the system's trusted roots and host-name rules for "https://" URLs and
// plain HTTP/1.1 for "http://" URLs. The mesh's probes (a fresh client per
// probe) and its public-egress lookup use it.
//
// "https://" requests go through the agent's TLS transport; "http://"
// requests open one connection per request. Both bound the whole request by
// the time-out (TimeoutError inside HttpRequestError), the answer's body by
// the size limit, and end with CanceledError when the stop token fires.
// Redirects are not followed and no proxy is taken from the environment.
// Send() may be called from any thread; requests are serialised.
#ifndef VARNEL_AGENT_HTTP_PLAIN_HTTP_CLIENT_H_
#define VARNEL_AGENT_HTTP_PLAIN_HTTP_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <memory>

#include "shared/http/http_client.h"

namespace Varnel::Agent::Http {

struct PlainHttpClientOptions {
  std::chrono::milliseconds request_timeout{10'000};
  std::size_t max_response_body_bytes = 1024 * 1024;
};

std::unique_ptr<Shared::Http::IHttpClient> CreatePlainHttpClient(PlainHttpClientOptions options = {});

// The plain "http://" stage alone (CreatePlainHttpClient dispatches to it).
std::unique_ptr<Shared::Http::IHttpClient> CreatePlainHttpTransport(PlainHttpClientOptions options);

}  // namespace Varnel::Agent::Http

#endif  // VARNEL_AGENT_HTTP_PLAIN_HTTP_CLIENT_H_
