// ASCII case-insensitive text helpers used by the agent.conf code: ordinal
// comparison ignoring ASCII case, lower-casing and white-space trimming (the
// same rules as the key formats' KeyText, which does the work). Stateless;
// any thread.
#ifndef VARNEL_SHARED_CONFIGURATION_CASE_INSENSITIVE_H_
#define VARNEL_SHARED_CONFIGURATION_CASE_INSENSITIVE_H_

#include <string>
#include <string_view>

#include "shared/keys/key_text.h"

namespace Varnel::Shared::Configuration {

// Orders texts by their ASCII-lower-cased bytes (ordinal otherwise).
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept;
std::string ToLowerAscii(std::string_view text);

// True for space, tab, line feed, vertical tab, form feed and carriage return.
constexpr bool IsBlankChar(char c) noexcept { return Keys::KeyText::IsSpace(c); }
std::string_view TrimBlanks(std::string_view text) noexcept;
bool IsBlank(std::string_view text) noexcept;

}  // namespace Varnel::Shared::Configuration

#endif  // VARNEL_SHARED_CONFIGURATION_CASE_INSENSITIVE_H_
