// The object labels that name the agent's own keys: "agent-identity" (the
// identity key), labels beginning "agent-rotate-" (the new identity key of a
// rotation) and "varnel-dek-wrap" (the TPM wrap key pair). A certificate's key
// never uses one of them, and certificate code never generates, imports or
// destroys a key under one. Every key store and the label resolver ask this
// one place. Stateless; any thread.
#ifndef VARNEL_SHARED_KEYS_RESERVED_KEY_LABELS_H_
#define VARNEL_SHARED_KEYS_RESERVED_KEY_LABELS_H_

#include <string_view>

namespace Varnel::Shared::Keys {

class ReservedKeyLabels {
 public:
  static constexpr std::string_view kIdentityLabel = "agent-identity";
  static constexpr std::string_view kRotationLabelPrefix = "agent-rotate-";
  static constexpr std::string_view kDekWrapLabel = "varnel-dek-wrap";

  // Exact, case-sensitive comparison (labels are case-sensitive names).
  static bool IsReservedLabel(std::string_view label) noexcept;
  static bool IsRotationLabel(std::string_view label) noexcept;

  // Throws ArgumentError "The key label '<label>' is reserved for the
  // agent's own keys and cannot be used for a certificate." when `label` is
  // reserved.
  static void EnsureCertificateLabel(std::string_view label);

  // Throws ArgumentError "The key label '<label>' is not an identity
  // rotation label." unless `label` begins with "agent-rotate-".
  static void EnsureRotationLabel(std::string_view label);
};

}  // namespace Varnel::Shared::Keys

#endif  // VARNEL_SHARED_KEYS_RESERVED_KEY_LABELS_H_
