#include "shared/keys/certificate_key_algorithm_kind.h"

#include <string>

#include "shared/base/ascii_text.h"

namespace Varnel::Shared::Keys {

std::string_view CertificateKeyAlgorithmFormatting::ToSnakeCase(CertificateKeyAlgorithmKind kind) noexcept {
  switch (kind) {
    case CertificateKeyAlgorithmKind::RSA2048:
      return "rsa_2048";
    case CertificateKeyAlgorithmKind::RSA4096:
      return "rsa_4096";
    case CertificateKeyAlgorithmKind::ECDSAP256:
      return "ecdsa_p256";
    case CertificateKeyAlgorithmKind::ECDSAP384:
      return "ecdsa_p384";
    case CertificateKeyAlgorithmKind::ECDSAP521:
      return "ecdsa_p521";
    default:
      return "either";
  }
}

std::optional<CertificateKeyAlgorithmKind> CertificateKeyAlgorithmFormatting::TryParseKnown(
    std::string_view text) noexcept {
  if (Base::IsBlank(text)) return CertificateKeyAlgorithmKind::Either;
  std::string word;
  try {
    word = Base::ToLowerAscii(Base::Trim(text));
  } catch (...) {
    return std::nullopt;
  }
  if (word == "either") return CertificateKeyAlgorithmKind::Either;
  if (word == "rsa_2048" || word == "rsa2048") return CertificateKeyAlgorithmKind::RSA2048;
  if (word == "rsa_4096" || word == "rsa4096") return CertificateKeyAlgorithmKind::RSA4096;
  if (word == "ecdsa_p256" || word == "ecdsap256") return CertificateKeyAlgorithmKind::ECDSAP256;
  if (word == "ecdsa_p384" || word == "ecdsap384") return CertificateKeyAlgorithmKind::ECDSAP384;
  if (word == "ecdsa_p521" || word == "ecdsap521") return CertificateKeyAlgorithmKind::ECDSAP521;
  return std::nullopt;
}

CertificateKeyAlgorithmKind CertificateKeyAlgorithmFormatting::Parse(std::string_view text) noexcept {
  return TryParseKnown(text).value_or(CertificateKeyAlgorithmKind::Either);
}

}  // namespace Varnel::Shared::Keys
