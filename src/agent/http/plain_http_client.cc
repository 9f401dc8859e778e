#include "agent/http/plain_http_client.h"

#include <mutex>

#include "agent/http/https_transport.h"
#include "agent/http/https_url.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Http {
namespace {

using Shared::Http::HttpRequest;
using Shared::Http::HttpResponse;

class PlainHttpClient final : public Shared::Http::IHttpClient {
 public:
  explicit PlainHttpClient(PlainHttpClientOptions options) : options_(options) {}

  HttpResponse Send(const HttpRequest& request, std::stop_token stop) override {
    std::lock_guard lock(mutex_);
    const std::optional<HttpsUrl> url = ParseHttpUrl(request.url);
    if (!url) throw Shared::Diagnostics::ArgumentError("The request URL is not an absolute http or https URL.");
    Shared::Http::IHttpClient& stage = url->secure ? Tls() : Plain();
    return stage.Send(request, std::move(stop));
  }

 private:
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

std::unique_ptr<Shared::Http::IHttpClient> CreatePlainHttpClient(PlainHttpClientOptions options) {
  return std::make_unique<PlainHttpClient>(options);
}

}  // namespace Varnel::Agent::Http
