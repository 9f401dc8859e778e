/*
 * Writes each byte as two hex digits, high nibble first, in lower or upper case. The result is
 * exactly twice the input length, and empty for empty input.
 */
#include "shared/crypto/hex_text.h"

namespace Varnel::Shared::Crypto {
namespace {

std::string ToHex(std::span<const std::uint8_t> bytes, const char (&digits)[17]) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0f]);
  }
  return out;
}

}  // namespace

std::string ToLowerHex(std::span<const std::uint8_t> bytes) { return ToHex(bytes, "0123456789abcdef"); }

std::string ToUpperHex(std::span<const std::uint8_t> bytes) { return ToHex(bytes, "0123456789ABCDEF"); }

}  // namespace Varnel::Shared::Crypto
