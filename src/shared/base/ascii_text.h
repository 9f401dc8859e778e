// ASCII text helpers: white-space trimming, blank checks and case folding
// that ignore the locale, as every configuration key, option word, header
// name and DNS name of this system is compared. Pure functions; any thread.
#ifndef VARNEL_SHARED_BASE_ASCII_TEXT_H_
#define VARNEL_SHARED_BASE_ASCII_TEXT_H_

#include <string>
#include <string_view>

namespace Varnel::Shared::Base {

// Space, tab, line feed, carriage return, vertical tab and form feed.
constexpr bool IsAsciiSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

constexpr char ToLowerAscii(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` without leading and trailing ASCII white space.
std::string_view Trim(std::string_view text) noexcept;
// `text` without the trailing characters that appear in `characters`.
std::string_view TrimEnd(std::string_view text, std::string_view characters) noexcept;
// True when `text` is empty or white space only.
bool IsBlank(std::string_view text) noexcept;

std::string ToLowerAscii(std::string_view text);
bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept;
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) noexcept;
bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) noexcept;
// True when `fragment` occurs in `text`; an empty fragment always does.
bool ContainsIgnoreCase(std::string_view text, std::string_view fragment) noexcept;

// Orders texts by their ASCII-lower-cased bytes, unsigned (a shorter text
// that is a prefix of a longer one comes first). Usable as a map comparator
// with heterogeneous look-up.
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept;
};

}  // namespace Varnel::Shared::Base

#endif  // VARNEL_SHARED_BASE_ASCII_TEXT_H_
