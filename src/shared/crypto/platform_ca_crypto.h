// The agent id carried in the identity certificate's client-ID extension, and
// the public-key fingerprint of a certificate signing request.
//
// Stateless; every function may be called from any thread at once.
#ifndef VARNEL_SHARED_CRYPTO_PLATFORM_CA_CRYPTO_H_
#define VARNEL_SHARED_CRYPTO_PLATFORM_CA_CRYPTO_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shared/crypto/x509_certificate.h"

namespace Varnel::Shared::Crypto {

// OID of the client-ID extension; its value is a DER UTF8String with a GUID.
inline constexpr std::string_view kClientIdExtensionOid = "1.3.6.1.4.1.32473.1.1";

class PlatformCaCrypto {
 public:
  PlatformCaCrypto() = delete;

  // The GUID of the first client-ID extension whose value is a UTF8String
  // holding a GUID text, as 36 lower-case hyphenated characters; extensions
  // that do not decode or parse are skipped. None: nothing (never an error).
  static std::optional<std::string> TryGetClientIdFromCertificate(const X509Certificate& certificate);

  // SHA-256 of the DER SubjectPublicKeyInfo of a PKCS#10 request, as 64
  // lower-case hex characters. The request must be exactly one DER request
  // whose own signature verifies; otherwise CryptographicError.
  static std::string ComputePublicKeyFingerprintSha256FromCsr(std::span<const std::uint8_t> csr_der);
};

}  // namespace Varnel::Shared::Crypto

#endif  // VARNEL_SHARED_CRYPTO_PLATFORM_CA_CRYPTO_H_
