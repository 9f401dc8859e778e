// The seam for issuance with a key generated on this host (a client-supplied
// key): the sync's issuance pass hands a certificate to it when the key
// source plan asks for a local key, and falls back to a server-generated key
// or records a denial when it fails.
//
// IssueSubmission is the argument set of one certificate's submission.
// Implementations run on the sync worker thread.
#ifndef VARNEL_AGENT_SYNC_CLIENT_SUPPLIED_ISSUANCE_H_
#define VARNEL_AGENT_SYNC_CLIENT_SUPPLIED_ISSUANCE_H_

#include <optional>
#include <stop_token>
#include <string>

#include "shared/certificate/csr_subject.h"
#include "shared/configuration/client_config.h"
#include "shared/keys/certificate_key_algorithm_kind.h"
#include "shared/keys/certificate_key_custody_kind.h"

namespace Varnel::Agent::Sync {

// One certificate to issue: its name, its rule (may be null) and what the
// manifest says about it (all absent for a requested name the manifest lacks).
struct IssueSubmission {
  std::string PrimaryDNSName;
  const Shared::Configuration::ClientCertificateRule* Rule = nullptr;
  std::optional<std::string> ManifestKeySource;
  std::optional<Shared::Keys::CertificateKeyCustodyKind> ManifestKeyCustody;
  std::optional<Shared::Keys::CertificateKeyAlgorithmKind> ManifestKeyAlgorithm;
  std::optional<Shared::Certificate::CsrSubjectDefaults> PolicySubjectDefaults;
};

struct ClientSuppliedIssueResult {
  bool Succeeded = false;
  std::optional<std::string> FailureReason;
  std::optional<std::string> RequestId;
};

class IClientSuppliedIssuance {
 public:
  virtual ~IClientSuppliedIssuance() = default;

  // Generates the key in the first custody tier that policy and host allow,
  // submits its CSR and follows the request.
  virtual ClientSuppliedIssueResult TrySubmitIssueRequestClientSuppliedAsync(
      const IssueSubmission& submission, Shared::Keys::CertificateKeyAlgorithmKind algorithm, std::stop_token stop) = 0;
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_CLIENT_SUPPLIED_ISSUANCE_H_
