/*
 * Generates a CSR and private key through TlsCsrGenerator and returns the CSR PEM with the key
 * converted from PEM to PKCS#8 DER in SecretBytes. It also maps an algorithm kind to its reference
 * word.
 */
#include "agent/keys/client_supplied_key_generation.h"

#include "shared/certificate/tls_csr_generator.h"
#include "shared/keys/pem_bytes.h"

namespace Varnel::Agent::Keys {

using Shared::Keys::CertificateKeyAlgorithmKind;

CsrAndPkcs8 ClientSuppliedKeyGeneration::GenerateCsrAndPkcs8(
    std::string_view primary_dns_name, const std::vector<std::string>& dns_names,
    CertificateKeyAlgorithmKind algorithm, const Shared::Certificate::ClientCsrSubjectOptions& subject) {
  // Either names no single key type, so generation uses RSA2048 for it.
  if (algorithm == CertificateKeyAlgorithmKind::Either) algorithm = CertificateKeyAlgorithmKind::RSA2048;
  Shared::Certificate::TlsCsrGenerationResult generated =
      Shared::Certificate::TlsCsrGenerator::Generate(primary_dns_name, dns_names, algorithm, subject);
  CsrAndPkcs8 result;
  result.CsrPem = std::move(generated.CsrPem);
  // Only the DER form of the key is kept; the PEM text from the generator is not copied into the
  // result.
  result.Pkcs8Der = Shared::Keys::PemBytes::FromPkcs8PrivateKey(generated.PrivateKeyPem.view());
  return result;
}

CsrAndPkcs8 ClientSuppliedKeyGeneration::GenerateRsa2048ForSubjectText(std::string_view subject_dn) {
  Shared::Certificate::TlsCsrGenerationResult generated =
      Shared::Certificate::TlsCsrGenerator::GenerateWithSubjectText(subject_dn, 2048);
  CsrAndPkcs8 result;
  result.CsrPem = std::move(generated.CsrPem);
  result.Pkcs8Der = Shared::Keys::PemBytes::FromPkcs8PrivateKey(generated.PrivateKeyPem.view());
  return result;
}

std::string ClientSuppliedKeyGeneration::ToReferenceAlgorithm(CertificateKeyAlgorithmKind algorithm) {
  using Shared::Keys::CertificateKeyAlgorithmFormatting;
  // Either, and a value outside the enum, name no key type of their own: the
  // key generated for them is RSA 2048.
  const std::string_view word = CertificateKeyAlgorithmFormatting::ToSnakeCase(algorithm);
  // When the snake-case word equals the word for Either, RSA2048's word is returned instead,
  // matching the key that GenerateCsrAndPkcs8 makes for Either.
  if (word == CertificateKeyAlgorithmFormatting::ToSnakeCase(CertificateKeyAlgorithmKind::Either)) {
    return std::string(CertificateKeyAlgorithmFormatting::ToSnakeCase(CertificateKeyAlgorithmKind::RSA2048));
  }
  return std::string(word);
}

}  // namespace Varnel::Agent::Keys
