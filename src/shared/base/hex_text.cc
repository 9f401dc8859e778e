/*
 * Hex encoding splits each byte into its high and low four bits and indexes a 16-digit table.
 * Percent-encoding passes unreserved bytes through and writes every other byte as % followed by
 * two upper-case digits.
 */
#include "shared/base/hex_text.h"

namespace Varnel::Shared::Base {
namespace {

std::string ToHex(std::span<const std::uint8_t> bytes, const char (&digits)[17]) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // For example, 0xa5 gives digits[10] and then digits[5], which is "a5" in the lower-case
    // table.
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0f]);
  }
  return out;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string ToLowerHex(std::span<const std::uint8_t> bytes) { return ToHex(bytes, "0123456789abcdef"); }

std::string ToUpperHex(std::span<const std::uint8_t> bytes) { return ToHex(bytes, "0123456789ABCDEF"); }

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // The byte is cast to unsigned so that bytes above 0x7f index the table by their 0 to 255
    // value; 0xe4, for example, becomes %E4.
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

}  // namespace Varnel::Shared::Base
