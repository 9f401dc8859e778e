/*
 * Tests the ASCII helpers at their edges: exactly six space characters, bytes above 0x7f that must
 * pass untouched, the characters next to the letter ranges, and map ordering under
 * CaseInsensitiveLess.
 */
#include "shared/base/ascii_text.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

namespace Varnel::Shared::Base {
namespace {

TEST(AsciiTextTest, TrimsAndDetectsBlanksWithTheSixAsciiSpaces) {
  EXPECT_EQ(Trim(" \t\n\r\v\fa b\f\v\r\n\t "), "a b");
  EXPECT_EQ(Trim(""), "");
  EXPECT_EQ(Trim("\x85x\xa0"), "\x85x\xa0");  // no locale: bytes above 0x7f are text
  EXPECT_EQ(TrimEnd("https://h///", "/"), "https://h");
  EXPECT_EQ(TrimEnd("path\r\n", "\r\n"), "path");
  EXPECT_TRUE(IsBlank(""));
  EXPECT_TRUE(IsBlank(" \t\r\n\v\f"));
  EXPECT_FALSE(IsBlank(" x "));
  // A single NUL byte is not one of the six spaces, so that one-byte text is not blank.
  EXPECT_FALSE(IsBlank(std::string_view("\0", 1)));
}

TEST(AsciiTextTest, ComparesIgnoringAsciiCaseOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // Each row holds two texts and whether they are equal ignoring case. The length check rejects
  // "abc" against "abcd" before any byte is compared.
  const Case cases[] = {
      {"KeyCustody", "keycustody", true}, {"ABC", "abd", false}, {"abc", "abcd", false},
      {"", "", true},                     {"\xc4", "\xe4", false},  // Latin-1 letters are not folded
      {"[", "{", false},                  {"@", "`", false},        // neighbours of the letter ranges
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(ToLowerAscii("HeLLo-Z@[`{"), "hello-z@[`{");
  EXPECT_TRUE(StartsWithIgnoreCase("HTTPS://x", "https"));
  EXPECT_FALSE(StartsWithIgnoreCase("htt", "https"));
  EXPECT_TRUE(EndsWithIgnoreCase("www.Example.TEST", ".test"));
  EXPECT_FALSE(EndsWithIgnoreCase("test", "a.test"));
  EXPECT_TRUE(ContainsIgnoreCase("-----BEGIN Certificate REQUEST-----", "begin certificate request"));
  EXPECT_TRUE(ContainsIgnoreCase("abc", ""));
  EXPECT_TRUE(ContainsIgnoreCase("abC", "C"));
  EXPECT_FALSE(ContainsIgnoreCase("ab", "abc"));
}

TEST(AsciiTextTest, CaseInsensitiveLessMakesOneMapKeyOfEverySpelling) {
  std::map<std::string, int, CaseInsensitiveLess> map;
  map["ConfigPath"] = 1;
  // This matches the previous key ignoring case, so it overwrites 1 with 2 and keeps the stored
  // spelling "ConfigPath".
  map["CONFIGPATH"] = 2;
  map["configpath2"] = 3;
  map["Config"] = 4;
  // The three keys are ConfigPath, configpath2 and Config; the find below succeeds with a
  // string_view because the comparator is transparent.
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map.find(std::string_view("configPATH"))->second, 2);
  // Shorter prefix first, then by lower-cased unsigned bytes.
  EXPECT_EQ(map.begin()->first, "Config");
  const CaseInsensitiveLess less;
  EXPECT_TRUE(less("Z", "\xe4"));
  EXPECT_TRUE(less("a", "B"));
  EXPECT_FALSE(less("B", "a"));
  // The two are equal ignoring case, so neither orders before the other.
  EXPECT_FALSE(less("ab", "AB"));
}

}  // namespace
}  // namespace Varnel::Shared::Base
