// Small text helpers shared by the key-format readers and the agent.conf
// code: ASCII white-space trimming, blank checks, ASCII case folding
// (culture-independent, like every word match of the key formats) and
// lower-case hex. Stateless; any thread.
#ifndef VARNEL_SHARED_KEYS_KEY_TEXT_H_
#define VARNEL_SHARED_KEYS_KEY_TEXT_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "shared/crypto/hex_text.h"

namespace Varnel::Shared::Keys {

class KeyText {
 public:
  // Space, tab, line feed, carriage return, vertical tab and form feed.
  static constexpr bool IsSpace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  }
  static std::string_view Trim(std::string_view text) noexcept {
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    return text;
  }
  static bool IsBlank(std::string_view text) noexcept { return Trim(text).empty(); }
  static std::string ToLowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  static bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  }
  static bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) noexcept {
    return text.size() >= suffix.size() && EqualsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
  }
  static bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
  }
  static bool ContainsIgnoreCase(std::string_view text, std::string_view needle) noexcept {
    if (needle.empty()) return true;
    for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
      if (EqualsIgnoreCase(text.substr(i, needle.size()), needle)) return true;
    }
    return false;
  }
  // Two lower-case hex digits per byte.
  static std::string ToLowerHex(std::span<const std::uint8_t> bytes) { return Crypto::ToLowerHex(bytes); }
};

}  // namespace Varnel::Shared::Keys

#endif  // VARNEL_SHARED_KEYS_KEY_TEXT_H_
