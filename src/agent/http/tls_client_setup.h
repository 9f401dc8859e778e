// The TLS side of every connection the agent opens to the server, in one
// place so the HTTPS transport and a later WebSocket transport check the
// server the same way, present the same client certificate and keep the same
// time-outs: the caller's server-certificate check (run inside the
// handshake), the client certificate and its chain, HTTP/1.1 as the ALPN
// protocol, no session resumption (every new connection checks the server
// anew), the SNI name and the host-name or IP-address rule of each
// connection, and the operator sentence of a failed handshake.
//
// The OpenSSL objects are passed as their opaque handles, so this header
// needs no OpenSSL header; only the transports' .cc files touch Asio.
//
// One instance per transport, owned by it, neither copied nor moved (the
// handshake calls back into it). Configure and the handshake helpers run on
// the transport's thread, one handshake at a time.
#ifndef VARNEL_AGENT_HTTP_TLS_CLIENT_SETUP_H_
#define VARNEL_AGENT_HTTP_TLS_CLIENT_SETUP_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/crypto/x509_certificate.h"
#include "shared/diagnostics/errors.h"

struct ssl_ctx_st;
struct ssl_st;
struct x509_store_ctx_st;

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

// Serialises the client key's work with every other user of the device that
// holds it (a TPM-held key: the process-wide PKCS#11 access gate). Locked for
// the length of each handshake, which signs with the key, and while the key
// is set up; locked and unlocked on the same thread, and re-entrant for it.
class IClientKeyLock {
 public:
  virtual ~IClientKeyLock() = default;
  virtual void lock() = 0;
  virtual void unlock() = 0;
};

struct TlsClientOptions {
  // The client certificate with its private key, then further chain
  // certificates to send; empty for no client certificate.
  std::vector<Shared::Crypto::X509Certificate> client_certificates;
  // Null for a key that needs none (a key in this process's memory).
  std::shared_ptr<IClientKeyLock> client_key_lock;
  ServerCertificateCheck server_check;  // required
  // Load the system's trusted roots for the default verdict (honours
  // SSL_CERT_FILE / SSL_CERT_DIR).
  bool use_system_roots = false;
  // How long establishing the TCP connection may take (within the request's
  // own time-out); none: only the request's time-out applies.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // How long one whole request (connection, handshake, exchange) may take.
  std::chrono::milliseconds request_timeout{10000};
};

class TlsClientSetup {
 public:
  // Throws ArgumentError when the options are unusable (no check, a client
  // certificate without its private key).
  explicit TlsClientSetup(TlsClientOptions options);
  TlsClientSetup(const TlsClientSetup&) = delete;
  TlsClientSetup& operator=(const TlsClientSetup&) = delete;
  ~TlsClientSetup();

  const TlsClientOptions& Options() const noexcept { return options_; }

  // Sets up a client context (SSL_CTX): the server check, the trusted roots
  // when asked for, the client certificate and chain, ALPN, no session
  // resumption and record buffers released while a connection is idle.
  // Throws TlsError when OpenSSL refuses the certificate.
  void ConfigureContext(ssl_ctx_st* context);

  // Sets up one connection (SSL) to `host`: SNI and the host-name rule for
  // a name, the address rule for an IP address. Call before each handshake.
  void ConfigureConnection(ssl_st* connection, const std::string& host, bool host_is_ip);

  // The client key's lock, held until the result is released (nothing is
  // held without one). Taken around each handshake.
  std::unique_lock<IClientKeyLock> HoldClientKey() const;

  // The error of a failed handshake with `authority`: the check's refusal
  // when it refused, else a TlsError (a TLS-level failure, `detail` saying
  // why) or null (the connection itself failed; the caller reports it).
  std::shared_ptr<const Shared::Diagnostics::Error> HandshakeFailure(std::string_view authority, bool tls_level,
                                                                     std::string_view detail) const;

  // "10 seconds" or "1500 ms", as the time-out sentences write a duration.
  static std::string DescribeDuration(std::chrono::milliseconds duration);

 private:
  static int VerifyThunk(x509_store_ctx_st* store, void* self);
  int Verify(x509_store_ctx_st* store);

  const TlsClientOptions options_;
  std::optional<ServerCertificateVerdict> last_verdict_;
};

}  // namespace Varnel::Agent::Http

#endif  // VARNEL_AGENT_HTTP_TLS_CLIENT_SETUP_H_
