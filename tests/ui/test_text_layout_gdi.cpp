// The layout entry points measured by GDI with real fonts in a memory DC: the wrap agrees
// with GDI's own measurements, pairs stay whole, and hits land on the measured boundaries.
#include <gtest/gtest.h>

#include <stdio.h>

#include <memory>
#include <string>

#include "ui/text_layout.h"

namespace {

class GdiLayout : public testing::Test {
protected:
    void SetUp() override
    {
        dc = CreateCompatibleDC(NULL);
        ASSERT_NE(dc, (HDC)NULL);
        previous = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
        ASSERT_NE(previous, (HGDIOBJ)NULL);
        layout.reset(new TextLayout);
    }
    void TearDown() override
    {
        if (dc) {
            SelectObject(dc, previous);
            DeleteDC(dc);
        }
        if (font) DeleteObject(font);
    }
    void select_font(int height, const wchar_t *face)
    {
        font = CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                           OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                           DEFAULT_PITCH | FF_DONTCARE, face);
        ASSERT_NE(font, (HFONT)NULL);
        SelectObject(dc, font);
    }
    int gdi_width(const wchar_t *text, int count)
    {
        SIZE size = {0, 0};
        EXPECT_TRUE(GetTextExtentPoint32W(dc, text, count, &size));
        return size.cx;
    }
    // Every line agrees with GDI: its width, the width limit, and that the next unit of a
    // wrapped segment did not fit.
    void check_against_gdi(const wchar_t *text, int max_width)
    {
        uint32_t n = layout->text_length;
        ASSERT_EQ(n, (uint32_t)wcslen(text));
        for (uint32_t i = 0; i < layout->line_count; ++i) {
            SCOPED_TRACE(i);
            const TextLayoutLine &line = layout->lines[i];
            ASSERT_LE(line.start + line.length, n);
            EXPECT_EQ(line.width, line.length ? gdi_width(text + line.start, (int)line.length) : 0);
            EXPECT_EQ(text_snap_caret(text, n, line.start, 0), line.start);
            EXPECT_EQ(text_snap_caret(text, n, line.start + line.length, 0), line.start + line.length);
            uint32_t end = line.start + line.length;
            bool at_break = end == n || text[end] == L'\r' || text[end] == L'\n';
            bool one_char = line.length == 1 || (line.length == 2 && text[line.start] >= 0xD800 &&
                                                 text[line.start] <= 0xDBFF);
            if (!one_char) {
                EXPECT_LE(line.width, max_width);
            }
            if (!at_break && text[end - 1] != L' ' && text[end - 1] != L'\t') {
                // cut inside a word: one more character would not have fitted
                uint32_t more = text_snap_caret(text, n, end + 1, 1);
                EXPECT_GT(gdi_width(text + line.start, (int)(more - line.start)), max_width);
            }
        }
    }

    HDC dc = NULL;
    HGDIOBJ previous = NULL;
    HFONT font = NULL;
    std::unique_ptr<TextLayout> layout;
};

// "Copy", CR LF, "中文 😀 " and a URL: 35 units.
const wchar_t sample[] = L"Copy\r\n中文 😀 https://sample.net/path";

TEST_F(GdiLayout, SampleWrapsLikeGdiMeasures)
{
    ASSERT_EQ(wcslen(sample), 35u);
    ASSERT_EQ(ui_textlayout_wrap(dc, sample, 120, layout.get()), 1);
    TEXTMETRICW metrics;
    ASSERT_TRUE(GetTextMetricsW(dc, &metrics));
    EXPECT_EQ(layout->line_height, metrics.tmHeight + metrics.tmExternalLeading);
    EXPECT_GE(layout->line_count, 3u);
    EXPECT_EQ(layout->lines[0].start, 0u);
    EXPECT_EQ(layout->lines[0].length, 4u);
    EXPECT_EQ(layout->lines[1].start, 6u);
    check_against_gdi(sample, 120);
    // the wrap points with the real font, for the test log
    for (uint32_t i = 0; i < layout->line_count; ++i)
        printf("sample at 120 px: line %u start %u length %u width %d\n", i, layout->lines[i].start,
               layout->lines[i].length, layout->lines[i].width);
    int inside = -1;
    EXPECT_EQ(ui_textlayout_hit_test(dc, sample, layout.get(), 200, 0, &inside), 4u);
    EXPECT_EQ(inside, 0);
    // links of the wrapped text: the URL starts on a line of its own
    LinkRange link;
    ASSERT_EQ(links_find_next(sample, 35, 0, &link), 1);
    EXPECT_EQ(link.start, 12u);
    EXPECT_EQ(link.length, 23u);
    EXPECT_EQ(layout->lines[2].start, 12u);
}

TEST_F(GdiLayout, PairAndBreakAtOnePixel)
{
    ASSERT_EQ(ui_textlayout_wrap(dc, L"😀\r\nx", 1, layout.get()), 1);
    ASSERT_EQ(layout->line_count, 2u);
    EXPECT_EQ(layout->lines[0].start, 0u);
    EXPECT_EQ(layout->lines[0].length, 2u);
    EXPECT_EQ(layout->lines[1].start, 4u);
    EXPECT_EQ(layout->lines[1].length, 1u);
}

TEST_F(GdiLayout, TextsInSeveralFontsAgreeWithGdi)
{
    struct Case {
        const wchar_t *text;
        int width;
    } cases[] = {
        {L"The quick brown fox jumps over the lazy dog, twice over.", 90},
        {L"WWWWWWWWWWWWWWWWWWWWWWWWWWWWWW", 60},
        {L"iiiiiiiiiiiiiiiiiiiiiiiiiiiiii", 60},
        {L"中文文本的自动换行不需要空格也能在字符之间断开", 70},
        {L"😀😀😀😀😀😀😀😀 emoji 😀😀", 30},
        {L"tabs\tand spaces  between\twords", 50},
        {L"line one\r\nline two\nline three\r", 40},
    };
    const struct {
        int height;
        const wchar_t *face;
    } fonts[] = {{0, NULL}, {-13, L"Tahoma"}, {-24, L"Tahoma"}};
    for (const auto &f : fonts) {
        if (f.face) select_font(f.height, f.face);
        SCOPED_TRACE(f.height);
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.width);
            ASSERT_EQ(ui_textlayout_wrap(dc, c.text, c.width, layout.get()), 1);
            check_against_gdi(c.text, c.width);
        }
    }
}

TEST_F(GdiLayout, RealWidthsDecideTheLines)
{
    // the same number of units wraps into more lines when its glyphs are wider
    ASSERT_EQ(ui_textlayout_wrap(dc, L"WWWWWWWWWWWWWWWWWWWWWWWWWWWWWW", 60, layout.get()), 1);
    uint32_t wide_lines = layout->line_count;
    ASSERT_EQ(ui_textlayout_wrap(dc, L"iiiiiiiiiiiiiiiiiiiiiiiiiiiiii", 60, layout.get()), 1);
    uint32_t narrow_lines = layout->line_count;
    EXPECT_GT(wide_lines, narrow_lines);
    EXPECT_GT(narrow_lines, 0u);
    // a bigger font is a taller line
    ASSERT_EQ(ui_textlayout_wrap(dc, L"x", 60, layout.get()), 1);
    int32_t small = layout->line_height;
    select_font(-30, L"Tahoma");
    ASSERT_EQ(ui_textlayout_wrap(dc, L"x", 60, layout.get()), 1);
    EXPECT_GE(layout->line_height, 30);
    EXPECT_GT(layout->line_height, small);
}

TEST_F(GdiLayout, HitsLandOnMeasuredBoundaries)
{
    const wchar_t *text = L"ab😀cd 中文";
    uint32_t n = (uint32_t)wcslen(text);
    ASSERT_EQ(ui_textlayout_wrap(dc, text, 1000, layout.get()), 1);
    ASSERT_EQ(layout->line_count, 1u);
    // at each boundary's own x the caret is that boundary; a pair is never split
    for (uint32_t b = 0; b <= n; b = text_snap_caret(text, n, b + 1, 1)) {
        SCOPED_TRACE(b);
        int x = ui_textlayout_width(dc, text, (int)b);
        int inside = -1;
        EXPECT_EQ(ui_textlayout_hit_test(dc, text, layout.get(), x, 0, &inside), b);
        EXPECT_EQ(inside, b < n ? 1 : 0);
        if (b == n) break;
    }
    EXPECT_EQ(ui_textlayout_hit_test(dc, text, layout.get(), 0, layout->line_height, nullptr), n);
    EXPECT_EQ(ui_textlayout_hit_test(dc, text, layout.get(), 0, -1, nullptr), 0u);
}

TEST_F(GdiLayout, WidthAndFailures)
{
    EXPECT_EQ(ui_textlayout_width(dc, L"Copy", 4), gdi_width(L"Copy", 4));
    EXPECT_GT(ui_textlayout_width(dc, L"Copy", 4), 0);
    EXPECT_EQ(ui_textlayout_width(dc, L"Copy", 0), 0);
    // a DC that cannot measure: the width is 0 and the wrap is refused
    EXPECT_EQ(ui_textlayout_width(NULL, L"Copy", 4), 0);
    EXPECT_EQ(ui_textlayout_wrap(NULL, L"Copy", 100, layout.get()), 0);
    EXPECT_EQ(ui_textlayout_wrap(dc, L"Copy", 0, layout.get()), 0);
    std::wstring too_long(514, L'x');
    EXPECT_EQ(ui_textlayout_wrap(dc, too_long.c_str(), 100, layout.get()), 0);
    std::wstring longest(513, L'x');
    EXPECT_EQ(ui_textlayout_wrap(dc, longest.c_str(), 100, layout.get()), 1);
    check_against_gdi(longest.c_str(), 100);
}

}  // namespace
