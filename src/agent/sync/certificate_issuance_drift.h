// Whether an issued certificate has drifted from the wanted subject or key
// algorithm and must be issued again. Stateless; any thread.
#ifndef VARNEL_AGENT_SYNC_CERTIFICATE_ISSUANCE_DRIFT_H_
#define VARNEL_AGENT_SYNC_CERTIFICATE_ISSUANCE_DRIFT_H_

#include <optional>

#include "shared/certificate/csr_subject.h"
#include "shared/keys/certificate_key_algorithm_kind.h"

namespace Varnel::Agent::Sync {

class CertificateIssuanceDrift {
 public:
  // Drift when both algorithms are known and differ; otherwise, when an issued
  // subject is known, when a non-blank desired O, OU, L, ST or C differs from
  // the issued value (trimmed, ignoring case). CN and e-mail never count.
  static bool HasSubjectOrAlgorithmDrift(const Shared::Certificate::ClientCsrSubjectOptions& desired,
                                         Shared::Keys::CertificateKeyAlgorithmKind desired_algorithm,
                                         const std::optional<Shared::Certificate::CsrSubjectFields>& issued_subject,
                                         Shared::Keys::CertificateKeyAlgorithmKind issued_algorithm);
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_CERTIFICATE_ISSUANCE_DRIFT_H_
