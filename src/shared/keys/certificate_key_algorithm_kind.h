// Key algorithms of certificates, with their text forms.
// Stateless; any thread.
#ifndef VARNEL_SHARED_KEYS_CERTIFICATE_KEY_ALGORITHM_KIND_H_
#define VARNEL_SHARED_KEYS_CERTIFICATE_KEY_ALGORITHM_KIND_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace Varnel::Shared::Keys {

enum class CertificateKeyAlgorithmKind : std::int32_t {
  Either = 0,     // "either"
  RSA2048 = 1,    // "rsa_2048" (also "rsa2048" on input)
  RSA4096 = 2,    // "rsa_4096" (also "rsa4096")
  ECDSAP256 = 3,  // "ecdsa_p256" (also "ecdsap256")
  ECDSAP384 = 4,  // "ecdsa_p384" (also "ecdsap384")
  ECDSAP521 = 5,  // "ecdsa_p521" (also "ecdsap521")
};

class CertificateKeyAlgorithmFormatting {
 public:
  // The canonical word; any value outside 1 to 5 gives "either".
  static std::string_view ToSnakeCase(CertificateKeyAlgorithmKind kind) noexcept;

  // Blank gives Either; otherwise trimmed, lower-cased and matched against the
  // canonical and accepted words; an unknown text also gives Either.
  static CertificateKeyAlgorithmKind Parse(std::string_view text) noexcept;

  // Like Parse, but an unknown (non-blank) text gives nullopt. "either" is a
  // known word.
  static std::optional<CertificateKeyAlgorithmKind> TryParseKnown(std::string_view text) noexcept;
};

}  // namespace Varnel::Shared::Keys

#endif  // VARNEL_SHARED_KEYS_CERTIFICATE_KEY_ALGORITHM_KIND_H_
