/*
 * Case-insensitive text helpers: the ordering is done here, and the other functions forward to
 * KeyText.
 */
#include "shared/configuration/case_insensitive.h"

#include <algorithm>

namespace Varnel::Shared::Configuration {
namespace {

constexpr char LowerAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Compares lower-cased bytes as unsigned, so non-ASCII bytes sort after ASCII. When one text is a
// prefix of the other, the shorter sorts first, so "ab" sorts before "ABC".
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const noexcept {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<unsigned char>(LowerAscii(a[i]));
    const auto cb = static_cast<unsigned char>(LowerAscii(b[i]));
    if (ca != cb) return ca < cb;
  }
  return a.size() < b.size();
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept { return Keys::KeyText::EqualsIgnoreCase(a, b); }

std::string ToLowerAscii(std::string_view text) { return Keys::KeyText::ToLowerAscii(text); }

std::string_view TrimBlanks(std::string_view text) noexcept { return Keys::KeyText::Trim(text); }

bool IsBlank(std::string_view text) noexcept { return Keys::KeyText::IsBlank(text); }

}  // namespace Varnel::Shared::Configuration
