/*
 * Parses a trimmed, strict dotted quad into four octets and tells non-public ranges from public
 * ones. The public checks combine these two steps, and Format writes the canonical form.
 */
#include "tovrin/mesh/ipv4_network_classification.h"

#include <fmt/format.h>

namespace Varnel::Tovrin::Mesh {

std::optional<Ipv4NetworkClassification::Octets> Ipv4NetworkClassification::TryParseIpv4(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return std::nullopt;
  // Only the surrounding ASCII whitespace is cut; whitespace inside the text fails the parse.
  text = text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
  Octets octets{};
  std::size_t part = 0;
  std::size_t digits = 0;
  unsigned value = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      // A fourth digit fails the parse, so `value` never exceeds 999 and cannot overflow.
      if (++digits > 3) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
      continue;
    }
    // A dot must follow at least one digit, at most three dots are allowed, and the finished part
    // must be at most 255; "1..2.3" fails at the second dot.
    if (c != '.' || digits == 0 || part >= 3 || value > 255) return std::nullopt;
    octets[part++] = static_cast<std::uint8_t>(value);
    digits = 0;
    value = 0;
  }
  // Exactly three dots and a non-empty last part: "1.2.3" and "1.2.3.4." both fail.
  if (part != 3 || digits == 0 || value > 255) return std::nullopt;
  octets[3] = static_cast<std::uint8_t>(value);
  return octets;
}

bool Ipv4NetworkClassification::IsNonPublicIpv4(const Octets& octets) {
  const unsigned a = octets[0];
  const unsigned b = octets[1];
  // `a >= 224` covers both 224/4 and 240/4; 100.64/10 means a second octet from 64 to 127.
  return a == 0 || a == 10 || a == 127 || a >= 224 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
         (a == 169 && b == 254) || (a == 100 && b >= 64 && b <= 127);
}

bool Ipv4NetworkClassification::IsValidPublicIpv4(std::string_view text) {
  const std::optional<Octets> octets = TryParseIpv4(text);
  return octets && !IsNonPublicIpv4(*octets);
}

std::optional<std::string> Ipv4NetworkClassification::CanonicalPublicIpv4(std::string_view text) {
  const std::optional<Octets> octets = TryParseIpv4(text);
  if (!octets || IsNonPublicIpv4(*octets)) return std::nullopt;
  return Format(*octets);
}

std::string Ipv4NetworkClassification::Format(const Octets& octets) {
  return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

}  // namespace Varnel::Tovrin::Mesh
