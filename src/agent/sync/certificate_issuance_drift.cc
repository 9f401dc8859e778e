/*
 * Decides whether an issued certificate must be issued again because its key algorithm or subject
 * no longer matches what is wanted. HasSubjectOrAlgorithmDrift checks the algorithms first and,
 * when the issued subject is known, passes each of the five compared subject fields through
 * Differs.
 */
#include "agent/sync/certificate_issuance_drift.h"

#include "shared/base/ascii_text.h"

namespace Varnel::Agent::Sync {
namespace {

using Shared::Certificate::ClientCsrSubjectOptions;
using Shared::Certificate::CsrSubjectFields;
using Shared::Keys::CertificateKeyAlgorithmKind;

// A field counts only when the desired value is set and not blank. A desired value with no issued
// value is drift. Otherwise both are trimmed and compared ignoring case, so "acme" against " ACME
// " is not drift.
bool Differs(const std::optional<std::string>& desired, const std::optional<std::string>& issued) {
  if (!desired || Shared::Base::IsBlank(*desired)) return false;
  if (!issued) return true;
  return !Shared::Base::EqualsIgnoreCase(Shared::Base::Trim(*desired), Shared::Base::Trim(*issued));
}

}  // namespace

bool CertificateIssuanceDrift::HasSubjectOrAlgorithmDrift(const ClientCsrSubjectOptions& desired,
                                                          CertificateKeyAlgorithmKind desired_algorithm,
                                                          const std::optional<CsrSubjectFields>& issued_subject,
                                                          CertificateKeyAlgorithmKind issued_algorithm) {
  // Either on either side acts as a wildcard. Desired RSA4096 against issued RSA2048 is drift, but
  // Either against ECDSAP256 is not.
  if (desired_algorithm != CertificateKeyAlgorithmKind::Either &&
      issued_algorithm != CertificateKeyAlgorithmKind::Either && desired_algorithm != issued_algorithm) {
    return true;
  }
  // With no issued subject, only the algorithm check above can report drift.
  if (!issued_subject) return false;
  return Differs(desired.Organization, issued_subject->Organization) ||
         Differs(desired.OrganizationalUnit, issued_subject->OrganizationalUnit) ||
         Differs(desired.Locality, issued_subject->Locality) ||
         Differs(desired.State, issued_subject->StateOrProvince) ||
         Differs(desired.Country, issued_subject->Country);
}

}  // namespace Varnel::Agent::Sync
