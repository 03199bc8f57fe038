#include <gtest/gtest.h>

#include "SFSE/Text.h"

namespace {

TEST(Text, RoundTripsThroughUtf16) {
  for (const std::string text : {"Velstrand", "Spie\xC3\x9F"
                                              "el",
                                 "\xE6\x98\x9F\xE5\x9C\xBA", "\xF0\x9F\x9A\x80 rocket"}) {
    const auto wide = SFSE::to_utf16(text);
    ASSERT_TRUE(wide.has_value()) << text;
    EXPECT_EQ(SFSE::to_utf8(*wide), text);
  }
  EXPECT_EQ(SFSE::to_utf16("\xC3\x9F"), std::wstring(L"\u00DF"));
  EXPECT_EQ(SFSE::to_utf16("\xF0\x9F\x9A\x80")->size(), 2u) << "a surrogate pair";
}

TEST(Text, LongTextsOfEveryCharacterWidthConvertWhole) {
  // Each conversion is one call into room for the longest result: every width
  // of character, many times over, must come back whole either way.
  struct Case {
    const char* character;  // one character in UTF-8
    std::size_t utf16_units;
  };
  const Case cases[] = {{"a", 1}, {"\xC3\x9F", 1}, {"\xE6\x98\x9F", 1}, {"\xF0\x9F\x9A\x80", 2}};
  for (const Case& c : cases) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += c.character;
    const auto wide = SFSE::to_utf16(text);
    ASSERT_TRUE(wide.has_value()) << c.character;
    EXPECT_EQ(wide->size(), 5000 * c.utf16_units) << c.character;
    // Compared whole, and said briefly: the texts are long.
    EXPECT_TRUE(SFSE::to_utf8(*wide) == text) << c.character << " does not come back whole";
  }
  // A lone surrogate becomes the three bytes of the replacement character.
  const auto replaced = SFSE::to_utf8(std::wstring(3000, wchar_t{0xD800}));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->size(), 9000u);
}

TEST(Text, EmptyInputGivesNothing) {
  EXPECT_FALSE(SFSE::to_utf16("").has_value());
  EXPECT_FALSE(SFSE::to_utf8(L"").has_value());
}

TEST(Text, MalformedUtf8IsReplacedNotRejected) {
  const auto wide = SFSE::to_utf16(
      "a\xFF"
      "b");
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->front(), L'a');
  EXPECT_EQ(wide->back(), L'b');
}

}  // namespace
