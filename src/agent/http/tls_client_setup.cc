/*
 * Applies one transport's TLS client options to OpenSSL objects and turns the caller's
 * server-certificate check into OpenSSL's verification callback. ConfigureContext registers
 * VerifyThunk with this instance as its argument, so each handshake calls Verify, which runs the
 * check and stores its verdict in last_verdict_. ConfigureConnection clears that verdict before a
 * handshake, and HandshakeFailure reads it afterwards so the check's own refusal is reported in
 * place of a generic TLS error. The calls therefore run in the order configure connection,
 * handshake, report failure, one handshake at a time.
 */
#include "agent/http/tls_client_setup.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace Varnel::Agent::Http {
namespace {

using Shared::Crypto::X509Certificate;
using Shared::Diagnostics::ArgumentError;
using Shared::Diagnostics::TlsError;

// ALPN protocol list in wire format: each name is preceded by its length byte, here 8 for the
// eight characters of http/1.1.
constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

}  // namespace

TlsClientSetup::TlsClientSetup(TlsClientOptions options) : options_(std::move(options)) {
  // Checked here so a missing check is refused when the set-up is built, not at the first
  // handshake.
  if (!options_.server_check) throw ArgumentError("A server-certificate check is required.");
  // Only the first certificate needs a key, because ConfigureContext pairs only index 0 with the
  // private key; later entries are chain certificates.
  if (!options_.client_certificates.empty() && !options_.client_certificates.front().HasPrivateKey()) {
    throw ArgumentError("The client certificate has no private key.");
  }
}

TlsClientSetup::~TlsClientSetup() = default;

void TlsClientSetup::ConfigureContext(SSL_CTX* context) {
  // With SSL_VERIFY_PEER a refusal from the verification callback aborts the handshake instead of
  // being recorded and ignored.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // Replaces OpenSSL's chain verification with Verify; `this` travels as the callback argument, so
  // this object must stay at its address while the context is in use.
  SSL_CTX_set_cert_verify_callback(context, &TlsClientSetup::VerifyThunk, this);
  // The roots matter only to the default verdict, which the check may or may not call.
  if (options_.use_system_roots) SSL_CTX_set_default_verify_paths(context);
  SSL_CTX_set_alpn_protos(context, kAlpnHttp11, sizeof kAlpnHttp11);
  // No session resumption: every new connection checks the server anew.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  // Turns off session tickets as well as the session cache, the other way a session could be
  // resumed.
  SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
  // A kept-alive connection waits minutes between requests (heartbeat, sync,
  // the terminal channel): its record buffers go back to the heap meanwhile.
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
  // OpenSSL may ask a token-held key for its public half here.
  const std::unique_lock key_hold = HoldClientKey();
  // Index 0 is the client certificate and is paired with the private key; later entries are sent
  // as chain certificates. With an empty list the loop does nothing and the key lock is taken and
  // released with no work under it.
  for (std::size_t i = 0; i < options_.client_certificates.size(); ++i) {
    const X509Certificate& cert = options_.client_certificates[i];
    if (i == 0) {
      if (SSL_CTX_use_certificate(context, cert.NativeHandle()) != 1 ||
          SSL_CTX_use_PrivateKey(context, cert.NativePrivateKey()) != 1) {
        throw TlsError("The client certificate could not be set up for TLS.");
      }
    } else if (SSL_CTX_add1_chain_cert(context, cert.NativeHandle()) != 1) {
      throw TlsError("The client certificate chain could not be set up for TLS.");
    }
  }
}

// Returns a unique_lock that owns nothing when no lock is configured, so callers can hold the
// result the same way in both cases.
std::unique_lock<IClientKeyLock> TlsClientSetup::HoldClientKey() const {
  if (!options_.client_key_lock) return {};
  return std::unique_lock(*options_.client_key_lock);
}

void TlsClientSetup::ConfigureConnection(SSL* connection, const std::string& host, bool host_is_ip) {
  // A name gets SNI and host-name matching; an IP address gets address matching only and no SNI.
  if (!host_is_ip) {
    // SSL_set_tlsext_host_name without its C cast.
    SSL_ctrl(connection, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
    // Makes the default verdict also require the certificate to match this host name.
    SSL_set1_host(connection, host.c_str());
  } else {
    // Sets the address the default verdict matches against the certificate's address entries.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection), host.c_str());
  }
  // Clears the earlier handshake's verdict so HandshakeFailure never reports a refusal from a
  // previous connection.
  last_verdict_.reset();
}

std::shared_ptr<const Shared::Diagnostics::Error> TlsClientSetup::HandshakeFailure(std::string_view authority,
                                                                                   bool tls_level,
                                                                                   std::string_view detail) const {
  // A refusal by the check wins even when tls_level is false; its reason becomes the TlsError
  // message unchanged, e.g. "The remote certificate is missing."
  if (last_verdict_ && !last_verdict_->accepted) return std::make_shared<TlsError>(last_verdict_->reason);
  if (!tls_level) return nullptr;
  return std::make_shared<TlsError>("The TLS handshake with " + std::string(authority) + " failed: " +
                                    std::string(detail) + ".");
}

std::string TlsClientSetup::DescribeDuration(std::chrono::milliseconds duration) {
  // Whole seconds print as seconds and anything else as milliseconds: 10000 gives "10 seconds",
  // 1500 gives "1500 ms", and 0 gives "0 seconds".
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " seconds";
  return std::to_string(duration.count()) + " ms";
}

int TlsClientSetup::VerifyThunk(X509_STORE_CTX* store, void* self) {
  // Static trampoline: OpenSSL calls a plain function, and the instance comes back as the void*
  // registered in ConfigureContext.
  return static_cast<TlsClientSetup*>(self)->Verify(store);
}

// Returns 1 to accept and 0 to refuse, and records the verdict for HandshakeFailure. Any
// std::exception from the check or from wrapping the certificates becomes a refusal, so none
// reaches OpenSSL's C code.
int TlsClientSetup::Verify(X509_STORE_CTX* store) {
  ServerCertificateVerdict verdict;
  try {
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf == nullptr) {
      verdict.reason = "The remote certificate is missing.";
    } else {
      std::vector<X509Certificate> chain;
      // The untrusted stack holds the certificates the peer sent; when it is absent the check gets
      // an empty chain.
      if (STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(store)) {
        for (int i = 0; i < sk_X509_num(untrusted); ++i) {
          chain.push_back(X509Certificate::FromNative(sk_X509_value(untrusted, i)));
        }
      }
      // OpenSSL's own verification runs on this store only if the check calls it, and then applies
      // the roots and host or address rules set earlier.
      std::function<bool()> default_verdict = [store] { return X509_verify_cert(store) == 1; };
      verdict = options_.server_check(X509Certificate::FromNative(leaf), chain, default_verdict);
    }
  } catch (const std::exception& e) {
    verdict.accepted = false;
    verdict.reason = std::string("The remote certificate could not be checked: ") + e.what();
  }
  // Gives every refusal a message, so a check that refuses without a reason still yields a
  // readable TlsError.
  if (!verdict.accepted && verdict.reason.empty()) {
    verdict.reason = "The remote certificate was rejected by the server-certificate check.";
  }
  last_verdict_ = verdict;
  // Sets the store's error to match the verdict, overriding whatever the default verdict may have
  // left there.
  X509_STORE_CTX_set_error(store, verdict.accepted ? X509_V_OK : X509_V_ERR_APPLICATION_VERIFICATION);
  return verdict.accepted ? 1 : 0;
}

}  // namespace Varnel::Agent::Http
