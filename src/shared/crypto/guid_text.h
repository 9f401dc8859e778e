// Reading GUID texts (the agent id) in the five usual textual forms, and
// making new random ones.
//
// Stateless; any thread.
#ifndef VARNEL_SHARED_CRYPTO_GUID_TEXT_H_
#define VARNEL_SHARED_CRYPTO_GUID_TEXT_H_

#include <optional>
#include <string>
#include <string_view>

namespace Varnel::Shared::Crypto {

// Parses a GUID written as 36 hyphenated hex characters, 32 plain hex
// digits, either of these inside braces or parentheses, or the braced list of
// hex fields ("{0x00000000,0x0000,0x0000,{0x00,...}}"). Hex digits in any
// case; surrounding white space ignored. Returns the canonical form: 36
// lower-case hyphenated characters. Anything else: nothing.
std::optional<std::string> TryParseGuid(std::string_view text);

// Exactly 32 hex digits (any case), nothing around them: the canonical form.
std::optional<std::string> TryParseGuidDigits(std::string_view text);
// Exactly the 36-character hyphenated form (hex digits in any case), nothing
// around it: the canonical form.
std::optional<std::string> TryParseHyphenatedGuid(std::string_view text);

// A new random (version 4) GUID in the canonical form, from the
// cryptographic random generator.
std::string NewRandomGuid();

}  // namespace Varnel::Shared::Crypto

#endif  // VARNEL_SHARED_CRYPTO_GUID_TEXT_H_
