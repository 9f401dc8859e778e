/*
 * Compiles an Include file-name pattern into tokens once, then matches names with a
 * dynamic-programming pass over the tokens from last to first. Each pass fills one row of flags
 * per name position, saying whether the remaining tokens match the rest of the name from there.
 */
#include "shared/configuration/include_pattern.h"

namespace Varnel::Shared::Configuration {

IncludePattern::IncludePattern(std::string_view pattern) {
  // These patterns match every name, so they compile to a single star.
  if (pattern.empty() || pattern == "*" || pattern == "." || pattern == "*.*") {
    tokens_.push_back({Kind::kStar, 0});
    return;
  }
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*') {
      tokens_.push_back({Kind::kStar, 0});
    } else if (c == '?') {
      tokens_.push_back({Kind::kDosQuestion, 0});
    } else if (c == '.') {
      // A '*' just before a final '.' becomes a DOS star and the dot adds no token, so "*."
      // matches "readme" but not "a.txt".
      if (i >= 1 && i == pattern.size() - 1 && pattern[i - 1] == '*') {
        tokens_.back().kind = Kind::kDosStar;  // a trailing "*." : names without an extension
      } else if (i + 1 < pattern.size() && (pattern[i + 1] == '?' || pattern[i + 1] == '*')) {
        tokens_.push_back({Kind::kDosDot, 0});
      } else {
        tokens_.push_back({Kind::kLiteral, '.'});
      }
    } else {
      tokens_.push_back({Kind::kLiteral, c});
    }
  }
}

bool IncludePattern::Matches(std::string_view name) const {
  // match[j] after processing token i from the back: tokens i.. match name j..
  const size_t n = name.size();
  std::vector<char> next(n + 1, 0);
  std::vector<char> current(n + 1, 0);
  next[n] = 1;  // the empty pattern matches the empty rest
  // Position of the last dot in the name, for the DOS star.
  size_t last_dot = std::string_view::npos;
  for (size_t j = 0; j < n; ++j) {
    if (name[j] == '.') last_dot = j;
  }
  for (size_t t = tokens_.size(); t-- > 0;) {
    const Token& token = tokens_[t];
    for (size_t j = n + 1; j-- > 0;) {
      bool ok = false;
      const bool at_end = j == n;
      switch (token.kind) {
        case Kind::kLiteral:
          ok = !at_end && name[j] == token.literal && next[j + 1];
          break;
        case Kind::kStar:
          // Because j runs downward, current[j+1] already holds this token's result one character
          // on, so the star absorbs characters one at a time.
          ok = next[j] || (!at_end && current[j + 1]);
          break;
        case Kind::kQuestion:
          ok = !at_end && next[j + 1];
          break;
        case Kind::kDosQuestion:
          // Before a '.' or at the end, a DOS '?' matches nothing; elsewhere it matches one
          // character, so "a?" matches both "a" and "ab".
          ok = (at_end || name[j] == '.') ? next[j] : next[j + 1];
          break;
        case Kind::kDosDot:
          ok = at_end ? next[j] : (name[j] == '.' && next[j + 1]);
          break;
        case Kind::kDosStar:
          // A DOS star never consumes the name's last dot, which keeps an extension out of its
          // reach.
          ok = next[j] || (!at_end && j != last_dot && current[j + 1]);
          break;
      }
      current[j] = ok ? 1 : 0;
    }
    next.swap(current);
  }
  // After the final swap, next holds the first token's row, and its entry 0 tells whether the
  // whole name matches.
  return next[0] != 0;
}

}  // namespace Varnel::Shared::Configuration
