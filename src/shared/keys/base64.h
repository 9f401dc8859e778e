// Standard Base64 (RFC 4648 alphabet with "=" padding), as the key formats
// and the install-secret variable use it. Stateless; any thread.
#ifndef VARNEL_SHARED_KEYS_BASE64_H_
#define VARNEL_SHARED_KEYS_BASE64_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shared/keys/secret_buffer.h"

namespace Varnel::Shared::Keys {

class Base64 {
 public:
  static std::string Encode(std::span<const std::uint8_t> bytes);
  // Space, tab, CR and LF are skipped; otherwise the text must be whole
  // groups of four with at most two "=" at the end. nullopt when it is not.
  static std::optional<SecretBytes> Decode(std::string_view text);
};

}  // namespace Varnel::Shared::Keys

#endif  // VARNEL_SHARED_KEYS_BASE64_H_
