#include "shared/keys/certificate_key_custody_kind.h"

namespace Varnel::Shared::Keys {

int CertificateKeyCustodyResolution::RequirementStrictness(CertificateKeyCustodyKind requirement) noexcept {
  switch (requirement) {
    case CertificateKeyCustodyKind::TpmRequired:
      return 5;
    case CertificateKeyCustodyKind::TpmPreferred:
      return 4;
    case CertificateKeyCustodyKind::TpmWrappedDisk:
      return 3;
    case CertificateKeyCustodyKind::SoftwareSealed:
      return 2;
    default:
      return 0;
  }
}

CertificateKeyCustodyKind CertificateKeyCustodyResolution::MergeKeyCustodyRequirements(
    CertificateKeyCustodyKind catalogue, CertificateKeyCustodyKind policy) noexcept {
  if (catalogue == CertificateKeyCustodyKind::Either) {
    return policy == CertificateKeyCustodyKind::Either ? CertificateKeyCustodyKind::TpmPreferred : policy;
  }
  if (policy == CertificateKeyCustodyKind::Either) return catalogue;
  return RequirementStrictness(policy) > RequirementStrictness(catalogue) ? policy : catalogue;
}

bool CertificateKeyCustodyResolution::AgentTierSatisfiesRequirement(AgentKeyCustodyKind tier,
                                                                    CertificateKeyCustodyKind requirement) noexcept {
  switch (requirement) {
    case CertificateKeyCustodyKind::TpmRequired:
      return tier == AgentKeyCustodyKind::Tpm;
    case CertificateKeyCustodyKind::TpmWrappedDisk:
      return tier == AgentKeyCustodyKind::TpmWrappedDisk || tier == AgentKeyCustodyKind::Tpm;
    default:
      return true;
  }
}

bool CertificateKeyCustodyResolution::TpmPkcs11ObjectTierSupportsKeyAlgorithm(
    CertificateKeyAlgorithmKind algorithm) noexcept {
  return static_cast<int>(algorithm) < 3;
}

std::string_view CertificateKeyCustodyToJsonWord(CertificateKeyCustodyKind kind) noexcept {
  switch (kind) {
    case CertificateKeyCustodyKind::TpmRequired:
      return "tpm_required";
    case CertificateKeyCustodyKind::TpmWrappedDisk:
      return "tpm_wrapped_disk";
    case CertificateKeyCustodyKind::SoftwareSealed:
      return "software_sealed";
    case CertificateKeyCustodyKind::Either:
      return "either";
    default:
      return "tpm_preferred";
  }
}

}  // namespace Varnel::Shared::Keys
