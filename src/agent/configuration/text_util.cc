/*
 * ASCII-only text helpers. The trimming functions return views into the caller's own text. The
 * comparisons lower only the letters A to Z, so every other byte must match exactly.
 */
#include "agent/configuration/text_util.h"

#include <algorithm>

namespace Varnel::Agent::Configuration {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The mapping does not depend on locale. Bytes outside A to Z, including non-ASCII UTF-8 bytes,
// pass through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// An empty view counts as blank, since all_of over no characters is true.
bool IsBlank(std::string_view text) { return std::all_of(text.begin(), text.end(), IsSpace); }

// The result points into the same storage as text, so the caller must keep that storage alive
// while the view is in use.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Strips from the end only, removing any byte listed in characters; e.g. "a//" with "/" gives "a".
std::string_view TrimEnd(std::string_view text, std::string_view characters) {
  while (!text.empty() && characters.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return Lower(x) == Lower(y);
         });
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool ContainsIgnoreCase(std::string_view text, std::string_view fragment) {
  return ToLowerAscii(text).find(ToLowerAscii(fragment)) != std::string::npos;
}

std::string ToLowerAscii(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), Lower);
  return result;
}

}  // namespace Varnel::Agent::Configuration
