/*
 * Checks the command limit at its 8192-unit edge with one-byte, two-byte and four-byte characters,
 * and checks that Utf16Length counts each invalid byte as one unit.
 */
#include "shared/api/terminal/terminal_limits.h"

#include <gtest/gtest.h>

namespace Varnel::Shared::Api::Terminal {
namespace {

TEST(TerminalLimitsTest, ValidateCommand) {
  const std::string too_long_message = "Command must be at most 8192 characters.";
  // 8188 one-byte characters plus two four-byte sequences worth 2 units each reach exactly 8192
  // units in 8196 bytes.
  std::string emoji_4094 = std::string(8188, 'a');
  for (int i = 0; i < 2; ++i) emoji_4094 += "\xF0\x9F\x98\x80";  // 2 UTF-16 units each: 8192 in all
  struct Case {
    std::optional<std::string> command;
    std::optional<std::string> error;
  } cases[] = {
      {std::nullopt, "Command is required."},
      {"", "Command is required."},
      {" \t\r\n", "Command is required."},
      {"ls -l", std::nullopt},
      {std::string(8192, 'x'), std::nullopt},
      {std::string(8193, 'x'), too_long_message},
      // Multi-byte characters count in UTF-16 units, not bytes.
      {std::string(8192, 'x').replace(0, 1, "\xC3\xA9"), std::nullopt},
      {emoji_4094, std::nullopt},
      {emoji_4094 + "b", too_long_message},
  };
  for (const auto& c : cases) {
    // ValidateCommand takes an optional view, so the owning optional string is converted and
    // nullopt is kept for the absent case.
    std::optional<std::string_view> view;
    if (c.command) view = *c.command;
    EXPECT_EQ(TerminalLimits::ValidateCommand(view), c.error) << (c.command ? c.command->substr(0, 20) : "(none)");
  }
}

TEST(TerminalLimitsTest, Utf16LengthCountsInvalidBytesOnce) {
  EXPECT_EQ(TerminalLimits::Utf16Length("abc"), 3u);
  EXPECT_EQ(TerminalLimits::Utf16Length("\xE2\x82\xAC"), 1u);        // euro sign
  EXPECT_EQ(TerminalLimits::Utf16Length("\xF0\x9F\x98\x80"), 2u);    // surrogate pair
  EXPECT_EQ(TerminalLimits::Utf16Length("\xFF\xC3"), 2u);            // invalid lead, cut sequence
  // ED A0 80 fails the second-byte check, so each of its three bytes counts as one unit.
  EXPECT_EQ(TerminalLimits::Utf16Length("\xED\xA0\x80"), 3u);        // encoded surrogate is invalid
}

}  // namespace
}  // namespace Varnel::Shared::Api::Terminal
