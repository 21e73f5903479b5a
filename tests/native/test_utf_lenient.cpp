/*
 * Converts text between UTF-16 and UTF-8 and checks the lenient rules: valid text survives a round
 * trip, malformed input turns into U+FFFD, and an output buffer that is too small gives 0.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/utf_lenient.h"

TEST(UtfLenient, RoundTripsValidTextAndReplacesTheRest)
{
    const std::u16string wide = u"a\u00E9\u4F60\U0001F600";
    char utf8[32];
    // 1 + 2 + 3 + 4 bytes and the terminator.
    ASSERT_EQ(utf16_to_utf8_lenient(reinterpret_cast<const uint16_t *>(wide.c_str()), utf8, sizeof(utf8)), 11u);
    EXPECT_STREQ(utf8, "a\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80");
    uint16_t back[16];
    // The last character takes two units, so 5 and the terminator.
    ASSERT_EQ(utf8_to_utf16_lenient(utf8, back, 16), 6u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(back)), wide);

    const uint16_t lone[] = {0xD83D, 'x', 0};
    ASSERT_GT(utf16_to_utf8_lenient(lone, utf8, sizeof(utf8)), 0u);
    EXPECT_STREQ(utf8, "\xEF\xBF\xBDx");
    // a lead byte right before the terminator must not read past it
    ASSERT_EQ(utf8_to_utf16_lenient("\xF0", back, 16), 2u);
    EXPECT_EQ(back[0], 0xFFFD);
    EXPECT_EQ(back[1], 0);
}

TEST(UtfLenient, ShortOutputFails)
{
    char utf8[3];
    const uint16_t text[] = {0x4F60, 0};
    EXPECT_EQ(utf16_to_utf8_lenient(text, utf8, sizeof(utf8)), 0u);
    uint16_t wide[1];
    EXPECT_EQ(utf8_to_utf16_lenient("ab", wide, 1), 0u);
}
