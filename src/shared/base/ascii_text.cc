/*
 * Implements the locale-free helpers declared in the header. Trimming narrows a string_view and
 * copies nothing. The starts-with, ends-with and contains checks all call EqualsIgnoreCase on
 * substrings, which folds only A to Z through the single-character ToLowerAscii.
 * CaseInsensitiveLess folds and compares the bytes itself.
 */
#include "shared/base/ascii_text.h"

#include <algorithm>
#include <cstddef>

namespace Varnel::Shared::Base {

std::string_view Trim(std::string_view text) noexcept {
  while (!text.empty() && IsAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view TrimEnd(std::string_view text, std::string_view characters) noexcept {
  while (!text.empty() && characters.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

bool IsBlank(std::string_view text) noexcept { return std::all_of(text.begin(), text.end(), IsAsciiSpace); }

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ToLowerAscii(x) == ToLowerAscii(y); });
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) noexcept {
  return text.size() >= suffix.size() && EqualsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

bool ContainsIgnoreCase(std::string_view text, std::string_view fragment) noexcept {
  if (fragment.size() > text.size()) return false;
  // Slides a window the size of the fragment across the text, so the cost grows with both lengths.
  // With an empty fragment the window at i = 0 already matches, so the result is true.
  for (std::size_t i = 0; i + fragment.size() <= text.size(); ++i) {
    if (EqualsIgnoreCase(text.substr(i, fragment.size()), fragment)) return true;
  }
  return false;
}

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The bytes are cast to unsigned char so that bytes of 0x80 and above sort after all of ASCII
    // rather than as negative values.
    const auto x = static_cast<unsigned char>(ToLowerAscii(a[i]));
    const auto y = static_cast<unsigned char>(ToLowerAscii(b[i]));
    if (x != y) return x < y;
  }
  // When every shared byte is equal, the shorter text is the lesser. Equal lengths give false in
  // both directions, which makes all spellings of a key one map key.
  return a.size() < b.size();
}

}  // namespace Varnel::Shared::Base
