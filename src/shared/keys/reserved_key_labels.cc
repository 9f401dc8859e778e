#include "shared/keys/reserved_key_labels.h"

#include <string>

#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Keys {

bool ReservedKeyLabels::IsRotationLabel(std::string_view label) noexcept {
  return label.starts_with(kRotationLabelPrefix);
}

bool ReservedKeyLabels::IsReservedLabel(std::string_view label) noexcept {
  return label == kIdentityLabel || label == kDekWrapLabel || IsRotationLabel(label);
}

void ReservedKeyLabels::EnsureCertificateLabel(std::string_view label) {
  if (!IsReservedLabel(label)) return;
  throw Diagnostics::ArgumentError("The key label '" + std::string(label) +
                                   "' is reserved for the agent's own keys and cannot be used for a certificate.");
}

void ReservedKeyLabels::EnsureRotationLabel(std::string_view label) {
  if (IsRotationLabel(label)) return;
  throw Diagnostics::ArgumentError("The key label '" + std::string(label) + "' is not an identity rotation label.");
}

}  // namespace Varnel::Shared::Keys
