// The connection stage of every HTTPS client: HTTP/1.1 over TLS (set up by
// TlsClientSetup) with a caller-supplied server-certificate check, an
// optional client certificate,
// one kept-alive connection that is reused for the next request (and
// re-established when the server has closed it), a connect timeout, a
// whole-request timeout, stop-token cancellation and a bounded answer size.
//
// GETs announced through SendAhead() are pipelined: up to 16 in flight on
// the connection, written in batches of one write each, answers read in
// order and kept for the Send() that claims them. Other requests never
// share the wire: they go out alone once everything before them is
// answered. A server that closes the connection with requests unanswered
// gets those again on a new connection, and the transport sends one request
// at a time from then on.
// No proxy is taken from the environment and redirects are not followed.
//
// Built by AgentVarnelHttpClient; owned by whoever owns the client. Send() may
// be called from any thread; requests of one transport are serialised.
#ifndef VARNEL_AGENT_HTTP_HTTPS_TRANSPORT_H_
#define VARNEL_AGENT_HTTP_HTTPS_TRANSPORT_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/http/tls_client_setup.h"
#include "shared/http/http_client.h"

namespace Varnel::Agent::Http {

// The TLS options (server check, client certificate, time-outs) and the
// answer bound. With `discard_response_body` every answer's body is read to
// its end and dropped whatever its size (only the time-out bounds it), and
// the response's body is empty.
struct HttpsTransportOptions : TlsClientOptions {
  std::size_t max_response_body_bytes = 16 * 1024 * 1024;
  bool discard_response_body = false;
};

// Counters for tests and benchmarks.
struct HttpsTransportStats {
  int handshakes = 0;
  int requests = 0;
  int writes = 0;  // batches written: pipelined requests share one
};

class HttpsTransport : public Shared::Http::IHttpClient {
 public:
  ~HttpsTransport() override = default;
  virtual HttpsTransportStats Stats() const = 0;
};

// Throws ArgumentError when the options are unusable (no check, a client
// certificate without its private key).
std::unique_ptr<HttpsTransport> CreateHttpsTransport(HttpsTransportOptions options);

}  // namespace Varnel::Agent::Http

#endif  // VARNEL_AGENT_HTTP_HTTPS_TRANSPORT_H_
