// Word wrap, hit test and width of a short text, measured through a TextMeasurer.
#include <string.h>

#include "ui/text_layout.h"

namespace {

// Length of a zero-terminated text, scanning at most limit + 1 units; limit + 1 means longer.
uint32_t layout_bounded_length(const ui_utf16 *text, uint32_t limit)
{
    uint32_t n = 0;
    while (n <= limit && text[n] != 0) ++n;
    return n;
}

// Whether the text holds count units before any zero, reading no further than that.
bool layout_has_units(const ui_utf16 *text, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        if (text[i] == 0) return false;
    return true;
}

bool layout_is_break(ui_utf16 unit)
{
    return unit == '\r' || unit == '\n';
}

bool layout_is_blank(ui_utf16 unit)
{
    return unit == ' ' || unit == '\t';
}

int layout_measure_width(const TextMeasurer *measurer, const ui_utf16 *text, int count)
{
    if (count <= 0) return 0;
    int width = 0;
    if (!measurer->extent(measurer->context, text, count, &width)) return 0;
    return width;
}

// Units of the line starting at a in the segment [a, b) for the width, at least one character.
// Returns 0 when the measurement fails.
int layout_line_units(const TextMeasurer *measurer, const ui_utf16 *text, uint32_t n, uint32_t a,
                      uint32_t b, int max_width, uint32_t *units)
{
    int fit = 0;
    if (!measurer->fit(measurer->context, text + a, (int)(b - a), max_width, &fit)) return 0;
    if (fit >= (int)(b - a)) {
        *units = b - a;
        return 1;
    }
    if (fit < 0) fit = 0;
    // Snapping back keeps a surrogate pair whole. When not even one character fits, the next line
    // takes the whole first character, so the wrap moves on even at a width of 1.
    uint32_t cut = text_snap_caret(text, n, a + (uint32_t)fit, 0);
    if (cut <= a) cut = text_snap_caret(text, n, a + 1, 1);
    if (cut > b) cut = b;
    // The line ends after the last blank before the cut: in "hello world" with 8 units fitting,
    // the scan back from index 7 finds the space at 5 and returns 6 units, leaving "world" for the
    // next line. Without a blank the word is cut where the width ends.
    for (uint32_t i = cut; i > a; --i) {
        if (layout_is_blank(text[i - 1])) {
            *units = i - a;
            return 1;
        }
    }
    *units = cut - a;
    return 1;
}

bool layout_append_line(const TextMeasurer *measurer, const ui_utf16 *text, TextLayout *out,
                        uint32_t start, uint32_t units)
{
    // The wrap stays within this limit: each line but a final empty one uses up at least one unit,
    // so 513 line feeds give 513 empty lines and one more, 514 in all.
    if (out->line_count >= TEXT_LAYOUT_MAX_LINES) return false;
    TextLayoutLine *line = &out->lines[out->line_count++];
    line->start = start;
    line->length = units;
    line->width = layout_measure_width(measurer, text + start, (int)units);
    return true;
}

}  // namespace

int textlayout_width_measured(const TextMeasurer *measurer, const ui_utf16 *text, int count)
{
    if (!measurer || !measurer->extent || !text) return 0;
    return layout_measure_width(measurer, text, count);
}

int textlayout_wrap_measured(const TextMeasurer *measurer, const ui_utf16 *text, int max_width,
                             TextLayout *out)
{
    if (!out || !text || !measurer || !measurer->metrics || !measurer->fit || !measurer->extent)
        return 0;
    // A result of 514 means longer than 513. Refusals up to the metrics call leave out untouched;
    // a failed fit later clears it.
    uint32_t n = layout_bounded_length(text, TEXT_LAYOUT_MAX_UNITS);
    if (n > TEXT_LAYOUT_MAX_UNITS || max_width < 1) return 0;
    int32_t height = 0, leading = 0;
    if (!measurer->metrics(measurer->context, &height, &leading)) return 0;
    memset(out, 0, sizeof(*out));
    out->text_length = n;
    // Added in 64 bits so the sum can't overflow; the floor of 1 keeps the hit test's division by
    // line_height valid.
    int64_t line_height = (int64_t)height + leading;
    if (line_height > INT32_MAX) line_height = INT32_MAX;
    out->line_height = line_height < 1 ? 1 : (int32_t)line_height;

    uint32_t a = 0;
    while (a < n && out->line_count < TEXT_LAYOUT_MAX_LINES) {
        uint32_t b = a;
        while (b < n && !layout_is_break(text[b])) ++b;
        uint32_t units = 0;
        if (b > a && !layout_line_units(measurer, text, n, a, b, max_width, &units)) {
            memset(out, 0, sizeof(*out));
            return 0;
        }
        layout_append_line(measurer, text, out, a, units);
        if (a + units < b) {
            a += units;
            continue;
        }
        if (b == n) break;
        // CR LF counts as one break. A text ending in a break gets an empty last line: "a\n" gives
        // a line at 0 with one unit and one at 2 with none.
        a = (text[b] == '\r' && b + 1 < n && text[b + 1] == '\n') ? b + 2 : b + 1;
        if (a == n) layout_append_line(measurer, text, out, n, 0);
    }
    if (out->line_count == 0) layout_append_line(measurer, text, out, 0, 0);
    return 1;
}

uint32_t textlayout_hit_test_measured(const TextMeasurer *measurer, const ui_utf16 *text,
                                      const TextLayout *layout, int x, int y, int *inside)
{
    if (inside) *inside = 0;
    if (!measurer || !measurer->extent || !text || !layout) return 0;
    // A layout that no wrap could have produced is not followed into the text.
    if (layout->text_length > TEXT_LAYOUT_MAX_UNITS || layout->line_count > TEXT_LAYOUT_MAX_LINES ||
        layout->line_height < 1)
        return 0;
    uint32_t n = layout->text_length;
    // A text that ends before the layout's length can't be the one that was wrapped, so its units
    // are not measured.
    if (!layout_has_units(text, n)) return 0;
    if (y < 0) return 0;
    uint32_t row = (uint32_t)(y / layout->line_height);
    if (row >= layout->line_count) return n;
    const TextLayoutLine *line = &layout->lines[row];
    if (line->start > n || line->length > n - line->start) return n;
    if (inside) *inside = (x >= 0 && x < line->width) ? 1 : 0;
    uint32_t start = line->start;
    uint32_t end = start + line->length;
    if (x <= 0) return start;
    // The caret goes to the nearer boundary: left of a character's middle, before it.
    int previous_width = 0;
    uint32_t previous = start;
    while (previous < end) {
        // Steps over a surrogate pair as one character; each width is measured from the line
        // start. With widths 10 and 24, x = 16 is past the first middle, 5, but before the second,
        // 17, so the caret lands after the first character.
        uint32_t next = text_snap_caret(text, n, previous + 1, 1);
        if (next > end) next = end;
        int width = layout_measure_width(measurer, text + start, (int)(next - start));
        if (x < (previous_width + width) / 2) return previous;
        previous_width = width;
        previous = next;
    }
    // Right of the last middle the caret goes to the line's end, which on a wrapped line is also
    // the index where the next line starts.
    return end;
}
