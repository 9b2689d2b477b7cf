/*
 * Checks decoding, character counting, trimming and classification of UTF-8 text, with inputs
 * given as raw bytes so that broken sequences can be written down.
 */
#include "support/Utf8.hpp"

#include <gtest/gtest.h>

namespace vantry {
namespace {

// A broken sequence gives one U+FFFD as a whole, not one per byte: the three bytes of the
// surrogate become a single one. Literals are split after an escape such as \xFF because a
// following "b" would be read as another hex digit.
TEST(Utf8Test, InvalidSequencesBecomeReplacementCharacters) {
  const struct {
    std::string input;
    std::u32string scalars;
  } cases[] = {
      {"abc", U"abc"},
      {"\xC3\xA9", U"\u00E9"},
      {"a\xFF" "b", U"a\uFFFDb"},
      {"\xE2\x82", U"\uFFFD"},             // truncated at the end
      {"\xE2\x82" "A", U"\uFFFDA"},        // truncated before an ASCII letter
      {"\xED\xA0\x80", U"\uFFFD"},         // an encoded surrogate
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
      {std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(utf8::decode(c.input), c.scalars);
  }
  EXPECT_EQ(utf8::sanitize("ok\x80"), "ok\xEF\xBF\xBD");
}

TEST(Utf8Test, CharactersAreGraphemeClusters) {
  // Three emoji held together by two zero-width joiners: 18 bytes and five scalars, but one
  // character.
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
  const std::string accented = "e\xCC\x81";  // e + combining acute
  EXPECT_EQ(utf8::characterCount(family), 1u);
  // Flags are pairs of regional indicators, so four in a row must count as two characters.
  EXPECT_EQ(utf8::characterCount(flag + flag), 2u);
  EXPECT_EQ(utf8::characterCount(accented + "x"), 2u);
  EXPECT_EQ(utf8::characterCount("\r\n"), 1u);
  EXPECT_EQ(utf8::prefixCharacters(accented + family + "z", 2), accented + family);
  EXPECT_EQ(utf8::prefixCharacters("ab", 5), "ab");
  EXPECT_EQ(utf8::characterCount(""), 0u);
}

TEST(Utf8Test, TrimRemovesUnicodeWhiteSpaceAndLineBreaksAtBothEnds) {
  EXPECT_EQ(utf8::trimWhitespace(" \t\r\n x y \xE2\x80\xA8\xC2\xA0\xE3\x80\x80"), "x y");
  EXPECT_EQ(utf8::trimWhitespace("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not white space
  EXPECT_EQ(utf8::trimWhitespace("   "), "");
}

TEST(Utf8Test, GeneralCategories) {
  EXPECT_EQ(utf8::category(U'A'), utf8::Category::letterUppercase);
  EXPECT_EQ(utf8::category(U'7'), utf8::Category::numberDecimal);
  EXPECT_EQ(utf8::category(0x200B), utf8::Category::format);
  EXPECT_EQ(utf8::category(0x0A), utf8::Category::control);
  EXPECT_EQ(utf8::category(0x2028), utf8::Category::separatorLine);
  EXPECT_EQ(utf8::category(0xE000), utf8::Category::privateUse);
  // One past the last code point, U+10FFFF.
  EXPECT_EQ(utf8::category(0x110000), utf8::Category::unassigned);
}

}  // namespace
}  // namespace vantry
