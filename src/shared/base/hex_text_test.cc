/*
 * Checks that ToLowerHex and ToUpperHex write each byte as two hex digits, and that PercentEncode
 * keeps only letters, digits and - . _ ~ and escapes every other byte as upper-case %XX.
 */
#include "shared/base/hex_text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace Varnel::Shared::Base {
namespace {

TEST(HexTextTest, WritesTwoDigitsPerByteInEitherCase) {
  const std::array<std::uint8_t, 4> bytes{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(ToLowerHex(bytes), "000fa5ff");
  EXPECT_EQ(ToUpperHex(bytes), "000FA5FF");
  EXPECT_EQ(ToLowerHex({}), "");
}

TEST(HexTextTest, PercentEncodesEverythingButUnreservedCharacters) {
  EXPECT_EQ(PercentEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(PercentEncode("a b/c%d;e"), "a%20b%2Fc%25d%3Be");
  // The length argument keeps the embedded NUL; a string built from the literal alone would stop
  // at the first byte.
  EXPECT_EQ(PercentEncode(std::string("\x00\xff", 2)), "%00%FF");
}

}  // namespace
}  // namespace Varnel::Shared::Base
