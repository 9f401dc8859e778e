/*
 * Maps each kind enumeration to and from its snake_case text through fixed arrays whose order
 * matches the enumerator values, so the index SnakeEnum::Read returns is cast straight to the enum
 * and Write indexes the same array. Three-or-more-member kinds write through TextOf with a
 * fallback index for values outside the array; two-member kinds choose between two texts directly.
 * Every function is stateless.
 */
#include "tovrin/contracts/tovrin_kinds.h"

#include <array>

#include "shared/configuration/case_insensitive.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Tovrin::Contracts {
namespace {

using Shared::Diagnostics::JsonError;

// Array order must follow the enumerator values; reordering would change which kind each text
// parses to.
constexpr std::array<std::string_view, 8> kProtocolTexts = {"icmp", "tcp", "dns", "http",
                                                            "https", "tls", "udp", "traceroute"};
constexpr std::array<std::string_view, 2> kIpVersionTexts = {"ipv4", "ipv6"};
constexpr std::array<std::string_view, 6> kStatusTexts = {"success", "timeout", "unreachable",
                                                          "dns_failure", "tls_failure", "error"};
constexpr std::array<std::string_view, 2> kDirectionTexts = {"outbound", "return"};

template <typename Kind, std::size_t N>
std::string_view TextOf(Kind kind, const std::array<std::string_view, N>& texts, std::size_t fallback) {
  // Widening to a signed 64-bit index lets negative values fail the range check too; a status
  // value of 9 falls back to index 5, "error".
  const auto index = static_cast<std::int64_t>(kind);
  if (index < 0 || static_cast<std::size_t>(index) >= N) return texts[fallback];
  return texts[static_cast<std::size_t>(index)];
}

}  // namespace

int SnakeEnum::Read(const std::optional<std::string_view>& text, std::string_view label,
                    std::span<const std::string_view> texts) {
  // An absent text becomes empty, so it fails the same "required" check as a blank one; "  TCP "
  // normalizes to "tcp" and returns index 1.
  const std::string normalized =
      text ? Shared::Configuration::ToLowerAscii(Shared::Configuration::TrimBlanks(*text)) : std::string();
  if (normalized.empty()) throw JsonError(std::string(label) + " is required.");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == normalized) return static_cast<int>(i);
  }
  // E.g. "ip version must be one of: ipv4, ipv6."
  std::string message = std::string(label) + " must be one of: ";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) message += ", ";
    message += texts[i];
  }
  message += ".";
  throw JsonError(std::move(message));
}

std::string SnakeEnum::PascalFromSnake(std::string_view text) {
  std::string result;
  bool start_of_part = true;
  for (const char c : text) {
    if (c == '_') {
      start_of_part = true;
      continue;
    }
    // Only ASCII lower-case letters change; digits and other characters pass as they are, so
    // "ipv6" gives "Ipv6".
    result += start_of_part && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    start_of_part = false;
  }
  return result;
}

TovrinProtocolKind TovrinProtocolKindJsonConverter::Read(const std::optional<std::string_view>& text) {
  return static_cast<TovrinProtocolKind>(SnakeEnum::Read(text, kLabel, kProtocolTexts));
}

std::string_view TovrinProtocolKindJsonConverter::Write(TovrinProtocolKind kind) {
  return TextOf(kind, kProtocolTexts, 0);
}

TovrinIpVersionKind TovrinIpVersionKindJsonConverter::Read(const std::optional<std::string_view>& text) {
  return static_cast<TovrinIpVersionKind>(SnakeEnum::Read(text, kLabel, kIpVersionTexts));
}

std::string_view TovrinIpVersionKindJsonConverter::Write(TovrinIpVersionKind kind) {
  // Any value other than Ipv6 writes "ipv4".
  return kind == TovrinIpVersionKind::Ipv6 ? kIpVersionTexts[1] : kIpVersionTexts[0];
}

TovrinProbeStatusKind TovrinProbeStatusKindJsonConverter::Read(const std::optional<std::string_view>& text) {
  return static_cast<TovrinProbeStatusKind>(SnakeEnum::Read(text, kLabel, kStatusTexts));
}

std::string_view TovrinProbeStatusKindJsonConverter::Write(TovrinProbeStatusKind kind) {
  return TextOf(kind, kStatusTexts, kStatusTexts.size() - 1);
}

TovrinPathDirectionKind TovrinPathDirectionKindJsonConverter::Read(const std::optional<std::string_view>& text) {
  return static_cast<TovrinPathDirectionKind>(SnakeEnum::Read(text, kLabel, kDirectionTexts));
}

std::string_view TovrinPathDirectionKindJsonConverter::Write(TovrinPathDirectionKind kind) {
  // Any value other than Return writes "outbound".
  return kind == TovrinPathDirectionKind::Return ? kDirectionTexts[1] : kDirectionTexts[0];
}

}  // namespace Varnel::Tovrin::Contracts
