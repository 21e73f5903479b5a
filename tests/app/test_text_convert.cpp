/*
 * Runs the UTF-8 and UTF-16 conversions over tables of valid and malformed text, once for each of
 * two codec paths. The strict path uses the normal Windows calls; for the XP path SetUp installs
 * substitutes that refuse the strict flags, which sends the converter to its lenient road. Each
 * table row therefore holds two expected results, and the parameter picks one. The installed calls
 * are shared state, so TearDown has to reset them before the next test.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/text_convert.h"

namespace {

// Takes the XP road: the strict flags are refused the way XP refuses WC_ERR_INVALID_CHARS.
int WINAPI xp_wide_to_multi(UINT cp, DWORD flags, LPCWCH text, int n, LPSTR out, int cap, LPCCH def, LPBOOL used)
{
    // Only calls that carry the strict flag fail; a repeated call without it reaches the real
    // function, which replaces bad input.
    if (flags & WC_ERR_INVALID_CHARS) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    return WideCharToMultiByte(cp, flags, text, n, out, cap, def, used);
}
int WINAPI xp_multi_to_wide(UINT cp, DWORD flags, LPCCH text, int n, LPWSTR out, int cap)
{
    if (flags & MB_ERR_INVALID_CHARS) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    return MultiByteToWideChar(cp, flags, text, n, out, cap);
}

// The name becomes part of the test name, where GoogleTest accepts only letters, digits and
// underscores.
struct CodecPath {
    const char *name;
    bool xp;
};

class TextConvert : public ::testing::TestWithParam<CodecPath> {
protected:
    void SetUp() override
    {
        if (GetParam().xp) {
            TextCodecCalls calls = {xp_wide_to_multi, xp_multi_to_wide};
            text_set_codec_calls(&calls);
        }
    }
    // Runs for both parameters; without it a strict test that follows an XP one would still get
    // the substitutes.
    void TearDown() override { text_set_codec_calls(nullptr); }
};

struct Utf8Case {
    const char *label;
    const char *utf8;
    std::u16string wide;  // expected on the strict path; empty means refused
    std::u16string lenient;  // expected on the XP path
};

// In the malformed rows each bad byte becomes one U+FFFD on the lenient path: the four bytes F4 90
// 80 80 give four of them, and "a" with two bytes of a cut character gives "a" and two.
const Utf8Case k_utf8_cases[] = {
    {"ascii", "hello", u"hello", u"hello"},
    {"two-byte", "\xC3\xA9", u"\u00E9", u"\u00E9"},
    {"three-byte", "\xE4\xBD\xA0\xE5\xA5\xBD", u"\u4F60\u597D", u"\u4F60\u597D"},
    {"largest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF", u"\U0010FFFF"},
    {"one past the largest", "\xF4\x90\x80\x80", u"", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"overlong slash", "\xC0\xAF", u"", u"\uFFFD\uFFFD"},
    {"overlong three-byte", "\xE0\x80\xAF", u"", u"\uFFFD\uFFFD\uFFFD"},
    {"encoded surrogate", "\xED\xA0\x80", u"", u"\uFFFD\uFFFD\uFFFD"},
    {"truncated", "a\xE4\xBD", u"", u"a\uFFFD\uFFFD"},
    {"lone continuation", "\x80z", u"", u"\uFFFDz"},
};

TEST_P(TextConvert, Utf8ToWideTable)
{
    for (const Utf8Case &c : k_utf8_cases) {
        SCOPED_TRACE(c.label);
        wchar_t out[64];
        int ok = text_utf8_to_wide(c.utf8, out, 64);
        // Wine and newer systems reject with the strict flag; the XP road replaces instead.
        const std::u16string &want = GetParam().xp ? c.lenient : c.wide;
        // An empty expectation stands for a refusal, so this table cannot hold a row that converts
        // to an empty text.
        if (want.empty()) {
            EXPECT_EQ(ok, 0);
        } else {
            ASSERT_EQ(ok, 1);
            // The cast works because wchar_t has 16 bits on Windows, the same as char16_t.
            EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(out)), want);
        }
    }
}

struct WideCase {
    const char *label;
    std::u16string wide;
    const char *utf8;  // strict result; null means refused
    const char *lenient;
};

const WideCase k_wide_cases[] = {
    {"ascii", u"abc", "abc", "abc"},
    {"cyrillic", u"\u0416", "\xD0\x96", "\xD0\x96"},
    {"pair", u"\U0001F600", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"largest", u"\U0010FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"lone high", std::u16string(1, char16_t(0xD800)) + u"x", nullptr, "\xEF\xBF\xBDx"},
    {"lone low", std::u16string(1, char16_t(0xDC00)), nullptr, "\xEF\xBF\xBD"},
    {"reversed pair", std::u16string{char16_t(0xDC00), char16_t(0xD800)}, nullptr, "\xEF\xBF\xBD\xEF\xBF\xBD"},
};

TEST_P(TextConvert, WideToUtf8Table)
{
    for (const WideCase &c : k_wide_cases) {
        SCOPED_TRACE(c.label);
        char out[64];
        int ok = text_wide_to_utf8(reinterpret_cast<const wchar_t *>(c.wide.c_str()), out, sizeof(out));
        const char *want = GetParam().xp ? c.lenient : c.utf8;
        if (want == nullptr) {
            EXPECT_EQ(ok, 0);
        } else {
            ASSERT_EQ(ok, 1);
            EXPECT_STREQ(out, want);
        }
    }
}

TEST_P(TextConvert, RefusesBadArgumentsAndShortBuffers)
{
    char small[3];
    wchar_t wsmall[2];
    EXPECT_EQ(text_wide_to_utf8(nullptr, small, 3), 0);
    EXPECT_EQ(text_wide_to_utf8(L"x", small, 0), 0);
    EXPECT_EQ(text_wide_to_utf8(L"\u4F60", small, 3), 0);  // 3 bytes and the NUL do not fit
    // Three units and the terminator need four places, and a short buffer is refused instead of
    // being filled with a cut text.
    EXPECT_EQ(text_utf8_to_wide("abc", wsmall, 2), 0);
    EXPECT_EQ(text_utf8_to_wide("a", nullptr, 2), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, TextConvert,
                         ::testing::Values(CodecPath{"strict", false}, CodecPath{"xp", true}),
                         [](const ::testing::TestParamInfo<CodecPath> &info) { return info.param.name; });

}  // namespace
