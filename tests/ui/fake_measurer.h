#pragma once
// A measurer with fixed widths per unit, for the layout core without a font:
// "i" 4 px, space and tab 5, CJK and other units from U+0080 20, each surrogate half 10
// (a pair 20), everything else 10. Calls can be made to fail from a given call on.
#include "ui/text_layout.h"

struct FakeMeasurer {
    int32_t height = 16;
    int32_t leading = 2;
    bool metrics_fail = false;
    int fit_calls = 0;
    int fit_fail_at = -1;     // fit call number (0-based) from which fit fails
    int extent_calls = 0;
    int extent_fail_at = -1;  // extent call number from which extent fails
    TextMeasurer seam;
};

inline int fake_unit_width(ui_utf16 unit)
{
    uint32_t c = (uint32_t)unit;
    if (c == 'i') return 4;
    if (c == ' ' || c == '\t') return 5;
    if (c >= 0xD800 && c <= 0xDFFF) return 10;
    if (c >= 0x80) return 20;
    return 10;
}

inline int fake_metrics(void *context, int32_t *height, int32_t *leading)
{
    FakeMeasurer *m = (FakeMeasurer *)context;
    if (m->metrics_fail) return 0;
    *height = m->height;
    *leading = m->leading;
    return 1;
}

inline int fake_fit(void *context, const ui_utf16 *text, int count, int max_width, int *fit_count)
{
    FakeMeasurer *m = (FakeMeasurer *)context;
    int call = m->fit_calls++;
    if (m->fit_fail_at >= 0 && call >= m->fit_fail_at) return 0;
    int width = 0, fit = 0;
    while (fit < count && width + fake_unit_width(text[fit]) <= max_width) width += fake_unit_width(text[fit++]);
    *fit_count = fit;
    return 1;
}

inline int fake_extent(void *context, const ui_utf16 *text, int count, int *width)
{
    FakeMeasurer *m = (FakeMeasurer *)context;
    int call = m->extent_calls++;
    if (m->extent_fail_at >= 0 && call >= m->extent_fail_at) return 0;
    int w = 0;
    for (int i = 0; i < count; ++i) w += fake_unit_width(text[i]);
    *width = w;
    return 1;
}

inline TextMeasurer *fake_seam(FakeMeasurer *m)
{
    m->seam.context = m;
    m->seam.metrics = fake_metrics;
    m->seam.fit = fake_fit;
    m->seam.extent = fake_extent;
    return &m->seam;
}
