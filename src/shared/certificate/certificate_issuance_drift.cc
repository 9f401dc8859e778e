/*
 * Decides whether an issued certificate no longer matches the desired subject or key algorithm.
 * Algorithms are compared first, and Either on either side matches anything. Organization, unit,
 * locality, state and country are then compared through Differs; the common name is not compared.
 */
#include "shared/certificate/certificate_issuance_drift.h"

#include "shared/base/ascii_text.h"

namespace Varnel::Shared::Certificate {
namespace {

using Keys::CertificateKeyAlgorithmKind;

// Only a desired, non-blank value can cause drift. Values are trimmed and compared ignoring case,
// so desired "de" matches issued " DE ".
bool Differs(const std::optional<std::string>& desired, const std::optional<std::string>& issued) {
  if (!desired || Base::IsBlank(*desired)) return false;
  if (!issued) return true;
  return !Base::EqualsIgnoreCase(Base::Trim(*desired), Base::Trim(*issued));
}

}  // namespace

bool CertificateIssuanceDrift::HasSubjectOrAlgorithmDrift(const ClientCsrSubjectOptions& desired,
                                                          CertificateKeyAlgorithmKind desired_algorithm,
                                                          const std::optional<CsrSubjectFields>& issued_subject,
                                                          CertificateKeyAlgorithmKind issued_algorithm) {
  if (desired_algorithm != CertificateKeyAlgorithmKind::Either &&
      issued_algorithm != CertificateKeyAlgorithmKind::Either && desired_algorithm != issued_algorithm) {
    return true;
  }
  // Without a reported subject, only the algorithm check above decides.
  if (!issued_subject) return false;
  return Differs(desired.Organization, issued_subject->Organization) ||
         Differs(desired.OrganizationalUnit, issued_subject->OrganizationalUnit) ||
         Differs(desired.Locality, issued_subject->Locality) ||
         Differs(desired.State, issued_subject->StateOrProvince) ||
         Differs(desired.Country, issued_subject->Country);
}

}  // namespace Varnel::Shared::Certificate
