/*
 * Normalizes GUID text written in several forms to one canonical string of 36 lower-case
 * hyphenated characters, and creates random version-4 GUIDs. Each parser reduces its input to 32
 * hex digits in written order and hands them to Canonical, which lowers their case and inserts the
 * hyphens. TryParseGuid chooses parsers by the outer delimiters, trying the plain and hyphenated
 * forms before the braced list of hex fields. No state is kept between calls.
 */
#include "shared/crypto/guid_text.h"

#include <array>
#include <cctype>
#include <cstdint>

#include <openssl/rand.h>

#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Crypto {
namespace {

// Returns the digit value 0..15, or -1 for any other character; every parser uses a negative
// result as its rejection test.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// 32 hex digits (in GUID byte order as written) to the canonical text.
std::string Canonical(std::string_view digits) {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < digits.size(); ++i) {
    // Hyphens go before digit indexes 8, 12, 16 and 20, giving the 8-4-4-4-12 grouping, so 32
    // digits become 36 characters. Every caller passes exactly 32 digits.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(digits[i]))));
  }
  return out;
}

std::optional<std::string> ParsePlain(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  for (char c : text) {
    if (HexValue(c) < 0) return std::nullopt;
  }
  return Canonical(text);
}

std::optional<std::string> ParseHyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  for (size_t i = 0; i < text.size(); ++i) {
    // These are the hyphen positions of 8-4-4-4-12 once the earlier hyphens are counted. For
    // example, the second hyphen is at 8 + 1 + 4 = 13.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    if (HexValue(text[i]) < 0) return std::nullopt;
    digits.push_back(text[i]);
  }
  return Canonical(digits);
}

std::optional<std::string> ParseDigitsOrHyphenated(std::string_view text) {
  if (auto plain = ParsePlain(text)) return plain;
  return ParseHyphenated(text);
}

// "0x" followed by 1..max_digits hex digits, left-padded to max_digits.
bool ReadHexField(std::string_view& rest, size_t max_digits, std::string& digits) {
  // The size check needs at least one character after "0x", so a bare "0x" fails before the prefix
  // is dropped.
  if (rest.size() < 3 || rest[0] != '0' || (rest[1] != 'x' && rest[1] != 'X')) return false;
  rest.remove_prefix(2);
  size_t count = 0;
  while (count < rest.size() && HexValue(rest[count]) >= 0) ++count;
  if (count == 0 || count > max_digits) return false;
  // Left-padding keeps each field at its fixed canonical width. For example, "0x1" read with
  // max_digits 4 appends "0001".
  digits.append(max_digits - count, '0');
  digits.append(rest.substr(0, count));
  rest.remove_prefix(count);
  return true;
}

bool Expect(std::string_view& rest, char c) {
  if (rest.empty() || rest.front() != c) return false;
  rest.remove_prefix(1);
  return true;
}

// {0xhhhhhhhh,0xhhhh,0xhhhh,{0xhh,0xhh,0xhh,0xhh,0xhh,0xhh,0xhh,0xhh}}
std::optional<std::string> ParseHexFields(std::string_view text) {
  std::string compact;
  // White space is removed everywhere, not only around the text, so "{ 0x1 , 0x2 ...}" parses like
  // its compact form.
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) compact.push_back(c);
  }
  std::string_view rest = compact;
  std::string digits;
  if (!Expect(rest, '{') || !ReadHexField(rest, 8, digits) || !Expect(rest, ',') || !ReadHexField(rest, 4, digits) ||
      !Expect(rest, ',') || !ReadHexField(rest, 4, digits) || !Expect(rest, ',') || !Expect(rest, '{')) {
    return std::nullopt;
  }
  for (int i = 0; i < 8; ++i) {
    if (i > 0 && !Expect(rest, ',')) return std::nullopt;
    if (!ReadHexField(rest, 2, digits)) return std::nullopt;
  }
  if (!Expect(rest, '}') || !Expect(rest, '}') || !rest.empty()) return std::nullopt;
  return Canonical(digits);
}

}  // namespace

std::optional<std::string> TryParseGuid(std::string_view text) {
  const std::string_view trimmed = Trim(text);
  // A wrapped form needs a matching pair of delimiters. "{...)" is not unwrapped; it falls through
  // to the plain parsers and fails there.
  if (trimmed.size() >= 2) {
    const char first = trimmed.front();
    const char last = trimmed.back();
    if ((first == '{' && last == '}') || (first == '(' && last == ')')) {
      if (auto inner = ParseDigitsOrHyphenated(trimmed.substr(1, trimmed.size() - 2))) return inner;
      // Only braces can hold the hex-field list. That list is parsed from the whole trimmed text,
      // because its outer brace is part of the list's own grammar.
      if (first == '{') return ParseHexFields(trimmed);
      return std::nullopt;
    }
  }
  return ParseDigitsOrHyphenated(trimmed);
}

std::optional<std::string> TryParseGuidDigits(std::string_view text) { return ParsePlain(text); }

std::optional<std::string> TryParseHyphenatedGuid(std::string_view text) { return ParseHyphenated(text); }

std::string NewRandomGuid() {
  std::array<std::uint8_t, 16> bytes{};
  // A generator failure throws instead of returning a GUID built from unfilled bytes.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw Diagnostics::InvalidStateError("The random number generator failed.");
  }
  // This sets the version nibble of byte 6 to 4 and the top two bits of byte 8 to binary 10, as
  // version-4 random GUIDs require. The remaining 122 bits stay random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  for (const std::uint8_t byte : bytes) {
    digits.push_back(kHex[byte >> 4]);
    digits.push_back(kHex[byte & 0x0F]);
  }
  return Canonical(digits);
}

}  // namespace Varnel::Shared::Crypto
