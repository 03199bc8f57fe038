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

TEST(Text, EmptyInputGivesNothing) {
  EXPECT_FALSE(SFSE::to_utf16("").has_value());
  EXPECT_FALSE(SFSE::to_utf8(L"").has_value());
}

TEST(Text, MalformedUtf8IsReplacedNotRejected) {
  const auto wide = SFSE::to_utf16("a\xFF" "b");
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->front(), L'a');
  EXPECT_EQ(wide->back(), L'b');
}

}  // namespace
