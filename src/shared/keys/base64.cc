#include "shared/keys/base64.h"

namespace Varnel::Shared::Keys {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64::Encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | unsigned{bytes[i + 2]};
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (bytes.size() - i == 1) {
    const unsigned v = unsigned{bytes[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (bytes.size() - i == 2) {
    const unsigned v = (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<SecretBytes> Base64::Decode(std::string_view text) {
  SecretBytes out(text.size() / 4 * 3 + 3);
  std::size_t written = 0;
  unsigned group = 0;
  int count = 0;
  int padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      ++count;
      if (padding > 2 || count < 3) return std::nullopt;
    } else {
      const int v = Value(c);
      if (v < 0 || padding > 0) return std::nullopt;
      group = (group << 6) | static_cast<unsigned>(v);
      ++count;
    }
    if (count == 4) {
      group <<= 6 * padding;
      out.data()[written++] = static_cast<std::uint8_t>(group >> 16);
      if (padding < 2) out.data()[written++] = static_cast<std::uint8_t>(group >> 8);
      if (padding < 1) out.data()[written++] = static_cast<std::uint8_t>(group);
      group = 0;
      count = 0;
      if (padding > 0) padding = 3;  // Nothing may follow a padded group.
    }
  }
  if (count != 0) return std::nullopt;
  out.Truncate(written);
  return out;
}

}  // namespace Varnel::Shared::Keys
