// The server-certificate check of every connection to the server: the
// server's certificate must chain to the platform CA (the one and only trust
// anchor; the system's trust store is not consulted), may carry an
// extended-key-usage extension only if it includes serverAuth, and must name
// the expected host.
//
// The TLS layer calls ValidateServerCertificate from its handshake with the
// chain it assembled from the server's certificates. Stateless; any thread.
#ifndef VARNEL_SHARED_CRYPTO_PLATFORM_CA_CHAIN_VALIDATOR_H_
#define VARNEL_SHARED_CRYPTO_PLATFORM_CA_CHAIN_VALIDATOR_H_

#include <span>
#include <string_view>

#include "shared/crypto/x509_certificate.h"

namespace Varnel::Shared::Crypto {

class PlatformCaChainValidator {
 public:
  PlatformCaChainValidator() = delete;

  // True when a valid chain from `leaf` to `platform_ca` exists, using the
  // certificates of `chain` (in order) as untrusted intermediates, except any
  // whose subject equals the platform CA's subject. Validity periods,
  // signatures and CA constraints apply; revocation is not checked; no
  // extended key usage is required. An empty `leaf` or `platform_ca` throws
  // ArgumentError naming "leaf" / "platformCa".
  static bool ValidateCertificateChainsToCa(const X509Certificate& leaf, const X509Certificate& platform_ca,
                                            std::span<const X509Certificate> chain = {});

  // The full server check: chain to the platform CA, serverAuth when the
  // certificate restricts its usage, then HostMatchesCertificate on the
  // trimmed host. A blank host throws ArgumentError "expectedHost is required.".
  static bool ValidateServerCertificate(const X509Certificate& server_certificate, const X509Certificate& platform_ca,
                                        std::string_view expected_host, std::span<const X509Certificate> chain = {});

  // Whether the certificate names `host`: SAN DNS names (ASCII
  // case-insensitive, no wildcard expansion) and, for an IP literal (IPv6
  // brackets allowed), SAN IP addresses; the subject's common name only when
  // the certificate has no subject-alternative-name extension.
  static bool HostMatchesCertificate(const X509Certificate& certificate, std::string_view host);

  // Whether the certificate may serve as a TLS server certificate: it has no
  // extended-key-usage extension, or that extension lists serverAuth.
  static bool AllowsServerAuthentication(const X509Certificate& certificate);
};

}  // namespace Varnel::Shared::Crypto

#endif  // VARNEL_SHARED_CRYPTO_PLATFORM_CA_CHAIN_VALIDATOR_H_
