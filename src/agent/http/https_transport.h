// The connection stage of every HTTPS client: HTTP/1.1 over TLS with a
// caller-supplied server-certificate check, an optional client certificate,
// one kept-alive connection that is reused for the next request (and
// re-established when the server has closed it), a connect timeout, a
// whole-request timeout, stop-token cancellation and a bounded answer size.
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

#include "shared/http/http_client.h"
#include "shared/crypto/x509_certificate.h"

namespace Varnel::Agent::Http {

// The answer of a server-certificate check. A refusal's reason becomes the
// TLS failure's message, so it says "remote certificate" (and "PartialChain"
// for a chain that could not be completed).
struct ServerCertificateVerdict {
  bool accepted = false;
  std::string reason;
};

// Called from the handshake with the server's certificate, the certificates
// the server presented (leaf first) and a function that runs the TLS layer's
// own verification (the system's trusted roots and the host-name rules) on
// demand. An exception thrown here refuses the certificate.
using ServerCertificateCheck = std::function<ServerCertificateVerdict(
    const Shared::Crypto::X509Certificate& certificate, std::span<const Shared::Crypto::X509Certificate> chain,
    const std::function<bool()>& default_verdict)>;

struct HttpsTransportOptions {
  // The client certificate with its private key, then further chain
  // certificates to send; empty for no client certificate.
  std::vector<Shared::Crypto::X509Certificate> client_certificates;
  ServerCertificateCheck server_check;  // required
  // Load the system's trusted roots for the default verdict (honours
  // SSL_CERT_FILE / SSL_CERT_DIR).
  bool use_system_roots = false;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::chrono::milliseconds request_timeout{10000};
  std::size_t max_response_body_bytes = 16 * 1024 * 1024;
};

// Counters for tests and benchmarks.
struct HttpsTransportStats {
  int handshakes = 0;
  int requests = 0;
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
