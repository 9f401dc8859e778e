// Generates a key pair in process memory with its PKCS#10 request, for keys
// that are not held in the TPM: RSA 2048/4096 or ECDSA P-256/P-384/P-521,
// the merged subject, one non-critical subject-alternative-name extension
// with the DNS names, signed with SHA-256. Stateless; any thread.
#ifndef VARNEL_SHARED_CERTIFICATE_TLS_CSR_GENERATOR_H_
#define VARNEL_SHARED_CERTIFICATE_TLS_CSR_GENERATOR_H_

#include <string>
#include <string_view>
#include <vector>

#include "shared/certificate/csr_subject.h"
#include "shared/keys/certificate_key_algorithm_kind.h"
#include "shared/keys/secret_buffer.h"

namespace Varnel::Shared::Certificate {

struct TlsCsrGenerationResult {
  // "CERTIFICATE REQUEST" PEM.
  std::string CsrPem;
  // Unencrypted PKCS#8 "PRIVATE KEY" PEM; wiped when the result is destroyed.
  Keys::SecretString PrivateKeyPem;
};

class TlsCsrGenerator {
 public:
  // A blank primary DNS name: ArgumentError "Primary DNS name is required.";
  // subject errors as ClientCsrSubjectDnBuilder::Build, raised before any
  // key is generated. Either means RSA 2048. OpenSSL failures throw
  // Crypto::CryptographicError.
  static TlsCsrGenerationResult Generate(std::string_view primary_dns_name, const std::vector<std::string>& dns_names,
                                         Keys::CertificateKeyAlgorithmKind key_algorithm,
                                         const ClientCsrSubjectOptions& subject);

  // A new RSA key of `rsa_bits` with a plain request: the subject is the
  // distinguished-name text `subject_dn` (RFC 4514 order, see
  // DistinguishedNameText), no extensions or attributes, SHA-256 with RSA
  // PKCS#1 v1.5. Used for identity keys.
  static TlsCsrGenerationResult GenerateWithSubjectText(std::string_view subject_dn, int rsa_bits = 2048);

  // The SAN list: given names trimmed, blanks dropped, duplicates removed
  // ignoring case (first spelling kept, order kept); when none remain, the
  // trimmed primary DNS name alone.
  static std::vector<std::string> NormalizeDnsNames(std::string_view primary_dns_name,
                                                    const std::vector<std::string>& dns_names);
};

}  // namespace Varnel::Shared::Certificate

#endif  // VARNEL_SHARED_CERTIFICATE_TLS_CSR_GENERATOR_H_
