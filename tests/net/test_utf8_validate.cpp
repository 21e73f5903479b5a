/*
 * Checks the UTF-8 text validator with a table of short byte strings, where accepted rows also
 * give the length in UTF-16 units, and then at its 1 MiB size limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/utf8_validate.h"

TEST(Utf8Validate, Table)
{
    struct { const char *label; std::string bytes; int ok; uint32_t units; } cases[] = {
        {"ascii", "hi", 1, 2},
        {"letter then control", std::string("a\x01", 2), 1, 2},
        {"cjk", "\xE4\xBD\xA0", 1, 1},
        {"astral counts two", "\xF0\x9F\x98\x80", 1, 2},
        {"largest", "\xF4\x8F\xBF\xBF", 1, 2},
        {"overlong nul", std::string("\xC0\x80", 2), 0, 0},
        {"surrogate", "\xED\xA0\x80", 0, 0},
        {"above max", "\xF4\x90\x80\x80", 0, 0},
        {"lone continuation", "\x80", 0, 0},
        {"truncated", "a\xE4\xBD", 0, 0},
        {"nul", std::string("a\0b", 3), 0, 0},
        {"empty", "", 0, 0},
        {"blank only", " \t\xE3\x80\x80\xC2\xA0", 0, 0},
        {"overlong three", "\xE0\x80\xAF", 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.label);
        uint32_t units = 0;
        EXPECT_EQ(text_validate_utf8(c.bytes.data(), c.bytes.size(), &units), c.ok);
        // Units are compared for accepted rows only; the zeros in refused rows are placeholders.
        if (c.ok) {
            EXPECT_EQ(units, c.units);
        }
    }
    // 0x100000 is 1,048,576 bytes, the longest text accepted; the null third argument shows that
    // the count is optional.
    std::string big(0x100000, 'a');
    EXPECT_EQ(text_validate_utf8(big.data(), big.size(), nullptr), 1);
    big.push_back('a');
    EXPECT_EQ(text_validate_utf8(big.data(), big.size(), nullptr), 0);
}
