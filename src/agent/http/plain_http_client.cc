/*
 * Sends each request through one of two transports chosen by the URL's scheme, and follows
 * redirects between them. Send holds a mutex for the whole exchange, so each call runs alone,
 * including all of its redirect hops. The TLS and plain transports are created on first use and
 * kept for later calls. On each hop the current URL is parsed again and its stage is picked; then
 * the answer is either returned or the request is rewritten from its Location through
 * ResolveRedirectUrl. ResolveRedirectUrl turns a Location value into an absolute http(s) URL, or
 * into nothing.
 */
#include "agent/http/plain_http_client.h"

#include <mutex>

#include "agent/http/https_transport.h"
#include "agent/http/https_url.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Http {
namespace {

using Shared::Http::HttpRequest;
using Shared::Http::HttpResponse;

// Only these five codes are followed; any other status, 300 and 304 among them, goes back to the
// caller unchanged.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class PlainHttpClient final : public Shared::Http::IHttpClient {
 public:
  explicit PlainHttpClient(PlainHttpClientOptions options) : options_(options) {}

  // The first hop counts as redirects 0. With max_redirects 3, at most four requests are sent, and
  // the fourth answer is returned even when it is a redirect.
  HttpResponse Send(const HttpRequest& request, std::stop_token stop) override {
    std::lock_guard lock(mutex_);
    HttpRequest current = request;
    for (int redirects = 0;; ++redirects) {
      const std::optional<HttpsUrl> url = ParseHttpUrl(current.url);
      // A Location is adopted only after ParseHttpUrl accepts it, so in practice this throws only
      // for the caller's own URL on the first hop.
      if (!url) throw Shared::Diagnostics::ArgumentError("The request URL is not an absolute http or https URL.");
      Shared::Http::IHttpClient& stage = url->secure ? Tls() : Plain();
      HttpResponse response = stage.Send(current, stop);
      if (!IsRedirect(response.status) || redirects >= options_.max_redirects) return response;
      const std::optional<std::string> location = response.Header("Location");
      std::optional<std::string> next = location ? ResolveRedirectUrl(current.url, *location) : std::nullopt;
      const std::optional<HttpsUrl> next_url = next ? ParseHttpUrl(*next) : std::nullopt;
      // A missing or unresolvable Location, or a step from https down to http, ends the chain and
      // returns the redirect itself, not an error.
      if (!next_url || (url->secure && !next_url->secure)) return response;
      current.url = std::move(*next);
      // A 303 always, and a 301 or 302 only after a POST, becomes a GET without body or content
      // type. A 307 or 308 resends the same method and body. Headers are kept on every hop.
      if (response.status == 303 || ((response.status == 301 || response.status == 302) && current.method == "POST")) {
        current.method = "GET";
        current.body.reset();
        current.content_type.clear();
      }
    }
  }

 private:
  // The check accepts exactly what the system's default verification accepts and only adds a
  // reason to rejections. The time-out and body options are the same ones the plain stage gets.
  Shared::Http::IHttpClient& Tls() {
    if (!tls_) {
      HttpsTransportOptions options;
      options.use_system_roots = true;
      options.server_check = [](const Shared::Crypto::X509Certificate&, std::span<const Shared::Crypto::X509Certificate>,
                                const std::function<bool()>& default_verdict) {
        ServerCertificateVerdict verdict;
        verdict.accepted = default_verdict();
        if (!verdict.accepted) verdict.reason = "The remote certificate was rejected by the system's trust rules.";
        return verdict;
      };
      options.request_timeout = options_.request_timeout;
      options.max_response_body_bytes = options_.max_response_body_bytes;
      options.discard_response_body = options_.discard_response_body;
      tls_ = CreateHttpsTransport(std::move(options));
    }
    return *tls_;
  }

  Shared::Http::IHttpClient& Plain() {
    if (!plain_) plain_ = CreatePlainHttpTransport(options_);
    return *plain_;
  }

  const PlainHttpClientOptions options_;
  std::mutex mutex_;
  std::unique_ptr<Shared::Http::IHttpClient> tls_;
  std::unique_ptr<Shared::Http::IHttpClient> plain_;
};

}  // namespace

// Spaces and tabs around the Location are trimmed first, so a Location of blanks only gives
// nothing.
std::optional<std::string> ResolveRedirectUrl(std::string_view base, std::string_view location) {
  const std::optional<HttpsUrl> from = ParseHttpUrl(base);
  if (!from) return std::nullopt;
  while (!location.empty() && (location.front() == ' ' || location.front() == '\t')) location.remove_prefix(1);
  while (!location.empty() && (location.back() == ' ' || location.back() == '\t')) location.remove_suffix(1);
  if (location.empty()) return std::nullopt;
  if (ParseHttpUrl(location)) return std::string(location);
  // Another scheme ("ftp:", "file:") is never followed.
  const std::size_t colon = location.find(':');
  if (colon != std::string_view::npos && colon < location.find_first_of("/?#")) return std::nullopt;
  const std::string scheme = from->secure ? "https:" : "http:";
  if (location.starts_with("//")) return scheme + std::string(location);
  const std::string origin = scheme + "//" + from->Authority();
  if (location.front() == '/') return origin + std::string(location);
  // The query is cut off before the search for the last '/', so a '/' inside the query cannot move
  // the directory. A target of '/x/y?q=/w' gives '/x/', and a Location of 'z' then gives '/x/z'.
  // Dot segments are kept as written.
  std::string directory = from->target.substr(0, from->target.find('?'));
  directory = directory.substr(0, directory.rfind('/') + 1);
  return origin + directory + std::string(location);
}

std::unique_ptr<Shared::Http::IHttpClient> CreatePlainHttpClient(PlainHttpClientOptions options) {
  return std::make_unique<PlainHttpClient>(options);
}

std::unique_ptr<Shared::Http::IHttpClient> CreateProbeHttpClient() {
  PlainHttpClientOptions options;
  options.discard_response_body = true;
  return CreatePlainHttpClient(options);
}

}  // namespace Varnel::Agent::Http
