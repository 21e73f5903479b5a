// The layout core with fixed-width fake measurements: wrap points, limits, refusals and hits.
#include <gtest/gtest.h>

#include <stdint.h>

#include <memory>
#include <vector>

#include "tests/ui/fake_measurer.h"
#include "tests/ui/utf16_literal.h"

namespace {

// Runs the wrap, hit-test and width functions on a fake measurer whose unit widths are fixed, so
// the expected numbers can be worked out by hand. Each test hands the fake to the core through
// fake_seam; the wrap fills a TextLayout, and the hit test then reads that layout together with
// the same text. The fake also counts fit calls and can be told which call fails, which is how the
// tests reach the failure paths. Positions and lengths are in UTF-16 units, so an emoji counts as
// two.
struct Line {
    uint32_t start;
    uint32_t length;
};

struct WrapCase {
    const char *name;
    const ui_utf16 *text;
    int width;
    // Expected lines in order. The units of a line break belong to no line and show up as a gap:
    // {0, 4} followed by {6, 6} skips the CR and LF at 4 and 5.
    std::vector<Line> lines;
};

// Adds up the unit widths without going through the measurer, trailing blanks included, as the
// expected value for a line's recorded width.
int fake_width_of(const ui_utf16 *text, uint32_t count)
{
    int w = 0;
    for (uint32_t i = 0; i < count; ++i) w += fake_unit_width(text[i]);
    return w;
}

TEST(TextLayoutWrap, TableOfWrapPoints)
{
    // Letters such as a and b are 10 px wide, a space 4, a CJK character 20 and each half of a
    // pair 10. At 70 px "hello w" fits with 64, but the cut goes back to just after the space,
    // giving {0, 6}. At 30 px "ab" and half the emoji fit, so the cut moves back to 2. At 15 px
    // moving back would leave an empty line, so the pair is taken whole although it is too wide.
    const WrapCase cases[] = {
        {"sample: break, blank cut, word cut", U16("Copy\r\n中文 😀 https://sample.net/path"), 120,
         {{0, 4}, {6, 6}, {12, 12}, {24, 11}}},
        {"cut after the last space that fits", U16("hello world"), 70, {{0, 6}, {6, 5}}},
        {"long word cut at the fitting count", U16("abcdefghjk"), 35, {{0, 3}, {3, 3}, {6, 3}, {9, 1}}},
        {"fitting count inside a pair snaps back", U16("ab😀cd"), 30, {{0, 2}, {2, 3}, {5, 1}}},
        {"half a pair fits: the pair is taken whole", U16("😀x"), 15, {{0, 2}, {2, 1}}},
        {"pair, CR LF, x at one pixel", U16("😀\r\nx"), 1, {{0, 2}, {4, 1}}},
        {"nothing fits: one unit per line", U16("abc"), 1, {{0, 1}, {1, 1}, {2, 1}}},
        {"a word cut before its space", U16("a b"), 12, {{0, 1}, {1, 1}, {2, 1}}},
        {"tab ends a line and stays on it", U16("ab\tcd ef"), 45, {{0, 3}, {3, 5}}},
        {"trailing blanks stay on the line", U16("ab   "), 1000, {{0, 5}}},
        {"text ending with LF", U16("a\n"), 100, {{0, 1}, {2, 0}}},
        {"text ending with CR", U16("a\r"), 100, {{0, 1}, {2, 0}}},
        {"text ending with CR LF", U16("x\r\n"), 100, {{0, 1}, {3, 0}}},
        {"empty text", U16(""), 100, {{0, 0}}},
        {"one LF", U16("\n"), 100, {{0, 0}, {1, 0}}},
        {"two CR LF", U16("\r\n\r\n"), 100, {{0, 0}, {2, 0}, {4, 0}}},
        {"CR CR is two breaks", U16("\r\r"), 100, {{0, 0}, {1, 0}, {2, 0}}},
        {"LF CR is two breaks", U16("\n\r"), 100, {{0, 0}, {1, 0}, {2, 0}}},
        {"empty line between", U16("a\n\nb"), 100, {{0, 1}, {2, 0}, {3, 1}}},
        {"wrapped line then break", U16("abcd\nef"), 25, {{0, 2}, {2, 2}, {5, 2}}},
        {"CJK at 45 px", U16("中文中文中"), 45, {{0, 2}, {2, 2}, {4, 1}}},
    };
    for (const WrapCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each case, so that fit_calls starts from zero for the count at the end.
        FakeMeasurer fake;
        std::unique_ptr<TextLayout> layout(new TextLayout);
        ASSERT_EQ(textlayout_wrap_measured(fake_seam(&fake), c.text, c.width, layout.get()), 1);
        EXPECT_EQ(layout->text_length, u16_count(c.text));
        EXPECT_EQ(layout->line_height, 18);
        ASSERT_EQ(layout->line_count, c.lines.size());
        uint32_t non_empty = 0;
        for (size_t i = 0; i < c.lines.size(); ++i) {
            SCOPED_TRACE(i);
            const TextLayoutLine &line = layout->lines[i];
            EXPECT_EQ(line.start, c.lines[i].start);
            EXPECT_EQ(line.length, c.lines[i].length);
            EXPECT_EQ(line.width, fake_width_of(c.text + line.start, line.length));
            // no line starts or ends inside a pair or between CR and LF
            uint32_t n = layout->text_length;
            // text_snap_caret leaves an index alone when it is already a valid caret position, so
            // getting the same value back shows that the line edge is one.
            EXPECT_EQ(text_snap_caret(c.text, n, line.start, 0), line.start);
            EXPECT_EQ(text_snap_caret(c.text, n, line.start + line.length, 0), line.start + line.length);
            if (line.length) ++non_empty;
        }
        // one fit measurement per line that holds text
        EXPECT_EQ((uint32_t)fake.fit_calls, non_empty);
    }
}

TEST(TextLayoutWrap, Limits)
{
    FakeMeasurer fake;
    std::unique_ptr<TextLayout> layout(new TextLayout);

    // 513 line breaks: 514 empty lines, the last at the end
    u16text breaks(513, (ui_utf16)'\n');
    ASSERT_EQ(textlayout_wrap_measured(fake_seam(&fake), breaks.c_str(), 100, layout.get()), 1);
    EXPECT_EQ(layout->line_count, 514u);
    EXPECT_EQ(layout->text_length, 513u);
    for (uint32_t i = 0; i < 514; ++i) {
        EXPECT_EQ(layout->lines[i].start, i);
        EXPECT_EQ(layout->lines[i].length, 0u);
    }

    // 513 units, one per line at one pixel
    u16text longest(513, (ui_utf16)'x');
    ASSERT_EQ(textlayout_wrap_measured(fake_seam(&fake), longest.c_str(), 1, layout.get()), 1);
    EXPECT_EQ(layout->line_count, 513u);
    EXPECT_EQ(layout->lines[512].start, 512u);
    EXPECT_EQ(layout->lines[512].length, 1u);
    // The same layout is filled again without being reset, so the 513 lines from the call before
    // must give way to a single one.
    ASSERT_EQ(textlayout_wrap_measured(fake_seam(&fake), longest.c_str(), 100000, layout.get()), 1);
    EXPECT_EQ(layout->line_count, 1u);
    EXPECT_EQ(layout->lines[0].length, 513u);

    // 256 pairs and one unit at one pixel: pairs stay whole
    u16text pairs;
    // 256 pairs are 512 units, and the x brings the text to exactly 513. With one line per pair
    // and one for the x, that makes 257 lines.
    for (int i = 0; i < 256; ++i) pairs += U16("😀");
    pairs += U16("x");
    ASSERT_EQ(pairs.size(), 513u);
    ASSERT_EQ(textlayout_wrap_measured(fake_seam(&fake), pairs.c_str(), 1, layout.get()), 1);
    ASSERT_EQ(layout->line_count, 257u);
    for (uint32_t i = 0; i < 256; ++i) {
        EXPECT_EQ(layout->lines[i].start, 2 * i);
        EXPECT_EQ(layout->lines[i].length, 2u);
    }
    EXPECT_EQ(layout->lines[256].length, 1u);

    // 514 units are refused, whatever they hold
    u16text too_long(514, (ui_utf16)'x');
    EXPECT_EQ(textlayout_wrap_measured(fake_seam(&fake), too_long.c_str(), 100, layout.get()), 0);
    // 514 breaks would need 515 lines, one more than the longest accepted text can produce.
    u16text too_long_breaks(514, (ui_utf16)'\n');
    EXPECT_EQ(textlayout_wrap_measured(fake_seam(&fake), too_long_breaks.c_str(), 100, layout.get()),
              0);
}

TEST(TextLayoutWrap, RefusalsAndMeasurementFailures)
{
    std::unique_ptr<TextLayout> layout(new TextLayout);
    const ui_utf16 *text = U16("one two three four");
    {
        // One bad argument at a time: no layout, no text, no measurer, then a zero and a negative
        // width. Each is answered with 0.
        FakeMeasurer fake;
        EXPECT_EQ(textlayout_wrap_measured(fake_seam(&fake), text, 100, nullptr), 0);
        EXPECT_EQ(textlayout_wrap_measured(fake_seam(&fake), nullptr, 100, layout.get()), 0);
        EXPECT_EQ(textlayout_wrap_measured(nullptr, text, 100, layout.get()), 0);
        EXPECT_EQ(textlayout_wrap_measured(fake_seam(&fake), text, 0, layout.get()), 0);
        EXPECT_EQ(textlayout_wrap_measured(fake_seam(&fake), text, -7, layout.get()), 0);
    }
    {
        FakeMeasurer fake;
        fake.metrics_fail = true;
        EXPECT_EQ(textlayout_wrap_measured(fake_seam(&fake), text, 100, layout.get()), 0);
    }
    // a fit that fails on the first or a later line refuses the whole wrap
    for (int fail_at : {0, 1, 2}) {
        SCOPED_TRACE(fail_at);
        FakeMeasurer fake;
        // Fit calls are numbered from 0 and there is one per line with text, so 2 lets two lines
        // succeed before the failure.
        fake.fit_fail_at = fail_at;
        EXPECT_EQ(textlayout_wrap_measured(fake_seam(&fake), text, 40, layout.get()), 0);
        // Lines fitted before the failure must not stay visible in the layout, so the count goes
        // back to 0.
        EXPECT_EQ(layout->line_count, 0u);
    }
    // a failed width only records 0
    {
        FakeMeasurer fake;
        // The first line is measured before the failure and keeps its real width. The wrap points
        // do not depend on this measurement, so the call still succeeds.
        fake.extent_fail_at = 1;
        ASSERT_EQ(textlayout_wrap_measured(fake_seam(&fake), text, 40, layout.get()), 1);
        ASSERT_GE(layout->line_count, 3u);
        EXPECT_EQ(layout->lines[0].width, fake_width_of(text, layout->lines[0].length));
        EXPECT_EQ(layout->lines[1].width, 0);
        EXPECT_EQ(layout->lines[2].width, 0);
    }
}

// The height is height plus leading, held between 1 and INT32_MAX. 10 - 20 gives 1, not -10;
// INT32_MAX + 5 stays at INT32_MAX instead of turning negative, and INT32_MIN - 5 gives 1 instead
// of turning positive. The lower bound matters to the hit test, which does not follow a layout
// whose line height is 0.
TEST(TextLayoutWrap, LineHeightIsAtLeastOne)
{
    struct Case {
        int32_t height, leading, expected;
    } cases[] = {{16, 2, 18}, {13, 0, 13}, {0, 0, 1}, {-5, 0, 1}, {10, -20, 1},
                   {INT32_MAX, 5, INT32_MAX}, {INT32_MIN, -5, 1}};
    std::unique_ptr<TextLayout> layout(new TextLayout);
    for (const Case &c : cases) {
        FakeMeasurer fake;
        fake.height = c.height;
        fake.leading = c.leading;
        ASSERT_EQ(textlayout_wrap_measured(fake_seam(&fake), U16("a"), 10, layout.get()), 1);
        EXPECT_EQ(layout->line_height, c.expected) << c.height << " " << c.leading;
    }
}

struct HitCase {
    int x, y;
    // A position in the whole text, not within the line that was hit.
    uint32_t index;
    // 1 when the point lies over a line's own text, 0 when the index was only pulled to the
    // nearest end.
    int inside;
};

void check_hits(const ui_utf16 *text, int width, const std::vector<HitCase> &hits)
{
    FakeMeasurer fake;
    std::unique_ptr<TextLayout> layout(new TextLayout);
    ASSERT_EQ(textlayout_wrap_measured(fake_seam(&fake), text, width, layout.get()), 1);
    for (const HitCase &h : hits) {
        SCOPED_TRACE(testing::Message() << "x " << h.x << " y " << h.y);
        // Neither valid answer, so a hit test that fails to set the flag is caught.
        int inside = -1;
        EXPECT_EQ(textlayout_hit_test_measured(fake_seam(&fake), text, layout.get(), h.x, h.y, &inside),
                  h.index);
        EXPECT_EQ(inside, h.inside);
    }
}

// y divided by the line height picks the line, and x goes to the nearest boundary, with a midpoint
// counting for the later one. Between 0 and 10, x = 4 gives 0 and x = 5 gives 1; across the pair
// from 20 to 40, 29 gives 2 and 30 gives 4. Left or right of a line gives that line's start or
// end, above the text gives 0 and below it the text's end, all with inside 0.
TEST(TextLayoutHitTest, TableOfPoints)
{
    // lines "ab😀c" (boundaries at 0, 10, 20, 40, 50 px) and "xyz"; line height 18
    check_hits(U16("ab😀c\nxyz"), 1000,
               {{-3, 0, 0, 0},   {0, 0, 0, 1},    {4, 0, 0, 1},    {5, 0, 1, 1},
                {14, 0, 1, 1},   {15, 0, 2, 1},   {29, 0, 2, 1},   {30, 0, 4, 1},
                {44, 0, 4, 1},   {45, 0, 5, 1},   {49, 17, 5, 1},  {50, 0, 5, 0},
                {500, 17, 5, 0}, {0, 18, 6, 1},   {16, 18, 8, 1},  {29, 35, 9, 1},
                {-100, 20, 6, 0}, {5, 36, 9, 0},  {5, 100000, 9, 0}, {5, -1, 0, 0}});
    // the end of a line before CR LF is before the CR
    check_hits(U16("ab\r\ncd"), 1000, {{100, 0, 2, 0}, {100, 18, 6, 0}, {0, 18, 4, 1}});
    // a wrapped line keeps its trailing space; its end is the next line's start
    check_hits(U16("hello world"), 70,
               {{51, 0, 5, 1}, {52, 0, 6, 1}, {54, 0, 6, 1}, {200, 0, 6, 0}, {0, 18, 6, 1},
                {60, 18, 11, 0}});
    // a pair at a line start is one step
    check_hits(U16("😀😀"), 1000, {{9, 0, 0, 1}, {10, 0, 2, 1}, {29, 0, 2, 1}, {30, 0, 4, 1}});
    // the empty text
    check_hits(U16(""), 100, {{0, 0, 0, 0}, {10, 0, 0, 0}, {10, 18, 0, 0}});
}

TEST(TextLayoutHitTest, LayoutsThatDoNotFitTheTextAreNotFollowed)
{
    const ui_utf16 *text = U16("abc def");
    FakeMeasurer fake;
    std::unique_ptr<TextLayout> good(new TextLayout);
    ASSERT_EQ(textlayout_wrap_measured(fake_seam(&fake), text, 40, good.get()), 1);
    ASSERT_EQ(good->line_count, 2u);

    struct Case {
        const char *name;
        void (*spoil)(TextLayout *);
        // Damage to the counts or the line height gives 0, while a line that reaches outside the
        // text gives 7, the length of "abc def".
        uint32_t expected;
    } cases[] = {
        {"line count beyond the array", [](TextLayout *l) { l->line_count = 515; }, 0},
        {"text length beyond the limit", [](TextLayout *l) { l->text_length = 514; }, 0},
        {"text length beyond the text", [](TextLayout *l) { l->text_length = 20; }, 0},
        {"line height 0", [](TextLayout *l) { l->line_height = 0; }, 0},
        {"line beyond the text", [](TextLayout *l) { l->lines[0].start = 8; }, 7},
        {"line length beyond the text", [](TextLayout *l) { l->lines[0].length = 9; }, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case spoils its own copy, so one kind of damage is tested at a time and the good
        // layout stays usable for the checks below.
        std::unique_ptr<TextLayout> bad(new TextLayout(*good));
        c.spoil(bad.get());
        int inside = -1;
        // In the undamaged layout this point gives 2, as the last check shows, so neither 0 nor 7
        // could come from following the lines as usual.
        EXPECT_EQ(textlayout_hit_test_measured(fake_seam(&fake), text, bad.get(), 15, 5, &inside),
                  c.expected);
        EXPECT_EQ(inside, 0);
    }
    int inside = -1;
    EXPECT_EQ(textlayout_hit_test_measured(fake_seam(&fake), nullptr, good.get(), 5, 5, &inside), 0u);
    EXPECT_EQ(inside, 0);
    inside = -1;
    EXPECT_EQ(textlayout_hit_test_measured(fake_seam(&fake), text, nullptr, 5, 5, &inside), 0u);
    EXPECT_EQ(inside, 0);
    // the inside flag is optional
    EXPECT_EQ(textlayout_hit_test_measured(fake_seam(&fake), text, good.get(), 15, 5, nullptr), 2u);
}

TEST(TextLayoutWidth, CountsAndFailures)
{
    const ui_utf16 *text = U16("ab😀 i");
    FakeMeasurer fake;
    EXPECT_EQ(textlayout_width_measured(fake_seam(&fake), text, 0), 0);
    EXPECT_EQ(textlayout_width_measured(fake_seam(&fake), text, -3), 0);
    EXPECT_EQ(textlayout_width_measured(fake_seam(&fake), text, 2), 20);
    // Two letters, the pair, a space and the narrow i: 10 + 10 + 20 + 4 + 5 = 49.
    EXPECT_EQ(textlayout_width_measured(fake_seam(&fake), text, 6), 49);
    EXPECT_EQ(textlayout_width_measured(fake_seam(&fake), nullptr, 2), 0);
    EXPECT_EQ(textlayout_width_measured(nullptr, text, 2), 0);
    // From here the measurement fails, and the same two units that gave 20 above now give 0.
    fake.extent_fail_at = 0;
    EXPECT_EQ(textlayout_width_measured(fake_seam(&fake), text, 2), 0);
}

}  // namespace
