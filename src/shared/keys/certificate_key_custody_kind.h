// The custody the server requires for a certificate's key, and the small pure
// rules that combine requirements with the agent's custody tiers.
// Stateless; any thread.
#ifndef VARNEL_SHARED_KEYS_CERTIFICATE_KEY_CUSTODY_KIND_H_
#define VARNEL_SHARED_KEYS_CERTIFICATE_KEY_CUSTODY_KIND_H_

#include <cstdint>
#include <string_view>

#include "shared/keys/agent_key_custody_kind.h"
#include "shared/keys/certificate_key_algorithm_kind.h"

namespace Varnel::Shared::Keys {

enum class CertificateKeyCustodyKind : std::int32_t {
  TpmRequired = 0,     // "tpm_required", strictness 5
  TpmPreferred = 1,    // "tpm_preferred", strictness 4
  TpmWrappedDisk = 2,  // "tpm_wrapped_disk", strictness 3
  SoftwareSealed = 3,  // "software_sealed", strictness 2
  Either = 4,          // "either", strictness 0
};

class CertificateKeyCustodyResolution {
 public:
  // The strictness rank above; 0 for Either and any value outside the table.
  static int RequirementStrictness(CertificateKeyCustodyKind requirement) noexcept;

  // The stricter of two requirements; Either defers to the other side, and
  // two Either values give TpmPreferred. On equal strictness `catalogue`.
  static CertificateKeyCustodyKind MergeKeyCustodyRequirements(CertificateKeyCustodyKind catalogue,
                                                               CertificateKeyCustodyKind policy) noexcept;

  // TpmRequired is met only by Tpm; TpmWrappedDisk by TpmWrappedDisk or Tpm;
  // everything else by every tier.
  static bool AgentTierSatisfiesRequirement(AgentKeyCustodyKind tier,
                                            CertificateKeyCustodyKind requirement) noexcept;

  // A key held as a TPM object through PKCS#11 is always RSA: true for
  // Either, RSA2048 and RSA4096.
  static bool TpmPkcs11ObjectTierSupportsKeyAlgorithm(CertificateKeyAlgorithmKind algorithm) noexcept;
};

// The JSON word of the table; a value outside it gives "tpm_preferred".
std::string_view CertificateKeyCustodyToJsonWord(CertificateKeyCustodyKind kind) noexcept;

}  // namespace Varnel::Shared::Keys

#endif  // VARNEL_SHARED_KEYS_CERTIFICATE_KEY_CUSTODY_KIND_H_
