/*
 * Measures a command's length the way a UTF-16 string would count it and turns a blank or
 * over-long command into an error text. SequenceLength checks one UTF-8 sequence at a time, and
 * Utf16Length walks the text with it.
 */
#include "shared/api/terminal/terminal_limits.h"

namespace Varnel::Shared::Api::Terminal {
namespace {

bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at `at`, or 0 when it is not one.
std::size_t SequenceLength(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length;
  if (lead < 0x80) return 1;
  // 0xC0, 0xC1 and anything above 0xF4 are not accepted as lead bytes, and a continuation byte
  // used as a lead also returns 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if (!IsContinuation(static_cast<unsigned char>(text[at + i]))) return 0;
  }
  // Reading the second byte is in bounds because length is at least 2 here and the bounds check
  // above passed; these checks reject forms the lead byte alone would allow, so ED A0 80 returns
  // 0.
  const auto second = static_cast<unsigned char>(text[at + 1]);
  if (lead == 0xE0 && second < 0xA0) return 0;  // overlong
  if (lead == 0xED && second > 0x9F) return 0;  // surrogate
  if (lead == 0xF0 && second < 0x90) return 0;  // overlong
  if (lead == 0xF4 && second > 0x8F) return 0;  // above U+10FFFF
  return length;
}

}  // namespace

std::size_t TerminalLimits::Utf16Length(std::string_view text) {
  std::size_t units = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = SequenceLength(text, at);
    if (length == 0) {
      // A rejected byte counts as one unit and the walk restarts at the next byte, so a cut-short
      // F0 9F counts 2.
      units += 1;
      at += 1;
      continue;
    }
    // A four-byte sequence needs a surrogate pair in UTF-16, hence 2 units.
    units += length == 4 ? 2 : 1;
    at += length;
  }
  return units;
}

std::optional<std::string> TerminalLimits::ValidateCommand(std::optional<std::string_view> command) {
  // Blankness is checked first, so even a very long command made only of whitespace gets the
  // required message.
  if (!command || IsBlank(*command)) return std::string("Command is required.");
  if (Utf16Length(*command) > kMaxCommandLength) {
    return "Command must be at most " + std::to_string(kMaxCommandLength) + " characters.";
  }
  return std::nullopt;
}

}  // namespace Varnel::Shared::Api::Terminal
