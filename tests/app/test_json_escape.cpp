/*
 * Checks JSON string escaping through a table of accepted texts, then the inputs that must be
 * refused: control characters without a short escape, and results that do not fit the buffer with
 * their NUL.
 */
#include <gtest/gtest.h>

#include "app/json_escape.h"

TEST(JsonEscape, Table)
{
    struct { const char *in; const char *out; } ok[] = {
        {"plain", "plain"},
        {"tab\tnl\ncr\r", "tab\\tnl\\ncr\\r"},
        {"q\"b\\", "q\\\"b\\\\"},
        {"\xC3\xA9\x7F", "\xC3\xA9\x7F"},
        {"", ""},
    };
    for (auto &c : ok) {
        char out[64];
        ASSERT_EQ(json_escape_string(c.in, out, sizeof(out)), 1) << c.in;
        EXPECT_STREQ(out, c.out);
    }
    char out[64];
    EXPECT_EQ(json_escape_string("a\x01", out, sizeof(out)), 0);
    EXPECT_EQ(json_escape_string("a\x1f", out, sizeof(out)), 0);
    // room for the text but not its NUL
    EXPECT_EQ(json_escape_string("abcd", out, 4), 0);
    EXPECT_EQ(json_escape_string("abc", out, 4), 1);
    // One input character grows to two, backslash and quote, so with the NUL it needs 3 places;
    // capacity is judged on the escaped length.
    EXPECT_EQ(json_escape_string("\"", out, 2), 0);
}
