// The layout core over a measurer with fixed unit widths. Input: two bytes of width, one byte
// of measurement faults, then the text's UTF-16 units (little-endian). A wrap either refuses or
// gives lines in order that cover the text; a hit test always lands on a caret place.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "ui/text_layout.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

struct Fake {
    int fail_metrics;
    int fit_fail_at;     // the fit call that fails, 0 for none
    int fit_calls;
};

int unit_width(ui_utf16 u) { return (int)(u % 11); }  // zero widths too, as combining marks have

int fake_metrics(void *context, int32_t *height, int32_t *leading)
{
    Fake *f = (Fake *)context;
    if (f->fail_metrics) return 0;
    *height = 13;
    *leading = 2;
    return 1;
}

int fake_fit(void *context, const ui_utf16 *text, int count, int max_width, int *fit_count)
{
    Fake *f = (Fake *)context;
    if (++f->fit_calls == f->fit_fail_at) return 0;
    int width = 0, n = 0;
    while (n < count && width + unit_width(text[n]) <= max_width) width += unit_width(text[n++]);
    *fit_count = n;
    return 1;
}

int fake_extent(void *, const ui_utf16 *text, int count, int *width)
{
    int w = 0;
    for (int i = 0; i < count; ++i) w += unit_width(text[i]);
    *width = w;
    return 1;
}

bool is_break(ui_utf16 u) { return u == '\r' || u == '\n'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3 || size > 3 + 2 * 600) return 0;
    int max_width = (int)(data[0] | (data[1] << 8)) - 8;  // a few widths below 1 as well
    Fake fake = {data[2] & 1, (data[2] >> 1) & 7, 0};
    std::vector<ui_utf16> text;
    for (size_t i = 3; i + 1 < size; i += 2) {
        ui_utf16 u = (ui_utf16)(data[i] | (data[i + 1] << 8));
        if (u == 0) break;
        text.push_back(u);
    }
    uint32_t n = (uint32_t)text.size();
    text.push_back(0);
    TextMeasurer measurer = {&fake, fake_metrics, fake_fit, fake_extent};
    static TextLayout layout;
    memset(&layout, 0xCC, sizeof(layout));
    int ok = textlayout_wrap_measured(&measurer, text.data(), max_width, &layout);
    bool refusable = n > TEXT_LAYOUT_MAX_UNITS || max_width < 1 || fake.fail_metrics || fake.fit_fail_at != 0;
    if (!refusable) FUZZ_CHECK(ok == 1);
    if (!ok) return 0;
    FUZZ_CHECK(n <= TEXT_LAYOUT_MAX_UNITS && max_width >= 1);
    FUZZ_CHECK(layout.text_length == n && layout.line_height == 15);
    FUZZ_CHECK(layout.line_count >= 1 && layout.line_count <= TEXT_LAYOUT_MAX_LINES);

    // lines in order; between two lines only the line break; all units covered
    uint32_t at = 0;
    for (uint32_t l = 0; l < layout.line_count; ++l) {
        const TextLayoutLine &line = layout.lines[l];
        FUZZ_CHECK(line.start >= at && line.start <= n && line.length <= n - line.start);
        if (l == 0) FUZZ_CHECK(line.start == 0);
        for (uint32_t i = at; i < line.start; ++i) FUZZ_CHECK(is_break(text[i]));
        FUZZ_CHECK(line.start - at <= 2);
        for (uint32_t i = line.start; i < line.start + line.length; ++i) FUZZ_CHECK(!is_break(text[i]));
        int width = 0;
        fake_extent(nullptr, text.data() + line.start, (int)line.length, &width);
        FUZZ_CHECK(line.width == width);
        // a line wider than the room holds one character only
        if (line.width > max_width)
            FUZZ_CHECK(line.length == 1 || (line.length == 2 && text[line.start] >= 0xD800 && text[line.start] <= 0xDBFF));
        at = line.start + line.length;
    }
    for (uint32_t i = at; i < n; ++i) FUZZ_CHECK(is_break(text[i]));
    FUZZ_CHECK(n - at <= 2);

    int total = textlayout_width_measured(&measurer, text.data(), (int)n);
    int expect = 0;
    fake_extent(nullptr, text.data(), (int)n, &expect);
    FUZZ_CHECK(total == expect);

    // hit tests across and beyond the text
    int ys[] = {-5, 0, 7, 14, 15, 40, 15 * (int)layout.line_count + 3};
    int xs[] = {-3, 0, 1, max_width / 2, max_width, max_width + 50};
    for (int y : ys) {
        for (int x : xs) {
            int inside = -1;
            uint32_t index = textlayout_hit_test_measured(&measurer, text.data(), &layout, x, y, &inside);
            FUZZ_CHECK(index <= n && (inside == 0 || inside == 1));
            if (index > 0 && index < n) {
                FUZZ_CHECK(!(text[index - 1] >= 0xD800 && text[index - 1] <= 0xDBFF && text[index] >= 0xDC00 &&
                             text[index] <= 0xDFFF));
                FUZZ_CHECK(!(text[index - 1] == '\r' && text[index] == '\n'));
            }
        }
    }
    return 0;
}
