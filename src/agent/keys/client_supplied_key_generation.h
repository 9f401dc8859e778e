// Key and CSR generation shared by the sealed stores and the client-supplied
// issuance. Stateless; any thread.
#ifndef VARNEL_AGENT_KEYS_CLIENT_SUPPLIED_KEY_GENERATION_H_
#define VARNEL_AGENT_KEYS_CLIENT_SUPPLIED_KEY_GENERATION_H_

#include <string>
#include <string_view>
#include <vector>

#include "shared/certificate/csr_subject.h"
#include "shared/keys/certificate_key_algorithm_kind.h"
#include "shared/keys/secret_buffer.h"

namespace Varnel::Agent::Keys {

struct CsrAndPkcs8 {
  std::string CsrPem;
  // PKCS#8 PrivateKeyInfo DER; wiped when destroyed.
  Shared::Keys::SecretBytes Pkcs8Der;
};

class ClientSuppliedKeyGeneration {
 public:
  // TlsCsrGenerator::Generate (Either = RSA 2048), the key as PKCS#8 DER.
  static CsrAndPkcs8 GenerateCsrAndPkcs8(std::string_view primary_dns_name, const std::vector<std::string>& dns_names,
                                         Shared::Keys::CertificateKeyAlgorithmKind algorithm,
                                         const Shared::Certificate::ClientCsrSubjectOptions& subject);

  // TlsCsrGenerator::GenerateWithSubjectText with an RSA 2048 key (the
  // identity's and a plain sealed key's CSR), the key as PKCS#8 DER.
  static CsrAndPkcs8 GenerateRsa2048ForSubjectText(std::string_view subject_dn);

  // "rsa_4096", "ecdsa_p256", "ecdsa_p384", "ecdsa_p521", else "rsa_2048".
  static std::string ToReferenceAlgorithm(Shared::Keys::CertificateKeyAlgorithmKind algorithm);
};

}  // namespace Varnel::Agent::Keys

#endif  // VARNEL_AGENT_KEYS_CLIENT_SUPPLIED_KEY_GENERATION_H_
