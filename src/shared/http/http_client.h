// The HTTP client interface every component that talks to a server uses:
// the agent's channel to the Varnel server and the mesh's probes and lookups.
//
// The agent's implementations live in agent/http (the enrollment client, the
// mutual-TLS client and the plain client); tests may substitute fakes. A
// client keeps its connection alive between requests. Send() may be called
// from any thread; a client serialises its own requests.
#ifndef VARNEL_SHARED_HTTP_HTTP_CLIENT_H_
#define VARNEL_SHARED_HTTP_HTTP_CLIENT_H_

#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel::Shared::Http {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", "PUT"
  std::string url;             // absolute "https://host[:port]/path?query"
  std::vector<HttpHeader> headers;
  // The body; absent for requests without one. A request with a body sets
  // content_type ("application/json" over mutual TLS).
  std::optional<std::string> body;
  std::string content_type;
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<HttpHeader> headers;
  std::string body;

  // The first header of that name (ASCII case-insensitive), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  bool IsSuccess() const { return status >= 200 && status <= 299; }
};

class IHttpClient {
 public:
  virtual ~IHttpClient() = default;

  // Sends one request and returns the server's answer, whatever its status.
  // A request that gets no answer throws Shared::Diagnostics::HttpRequestError
  // whose inner error says why (SocketError, TlsError, TimeoutError, IoError);
  // a stop requested on `stop` ends it with CanceledError.
  virtual HttpResponse Send(const HttpRequest& request, std::stop_token stop = {}) = 0;

  // Announces GET requests (no body) that the caller will Send() in this
  // order, after those of earlier calls. A client that can pipeline them
  // sends them ahead on its connection; a later Send() of an equal request
  // (method, URL, headers) then takes its answer, and announced requests
  // the caller passes over are dropped. The requests of one call form a
  // chain: each goes out only once the one before it was answered with a
  // success or 304 status, since otherwise the caller would not ask for it.
  // Purely an optimisation: a client may ignore it, and every answer still
  // reaches the caller through Send() alone.
  virtual void SendAhead(std::span<const HttpRequest> requests) { (void)requests; }
};

}  // namespace Varnel::Shared::Http

#endif  // VARNEL_SHARED_HTTP_HTTP_CLIENT_H_
