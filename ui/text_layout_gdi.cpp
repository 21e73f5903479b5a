// The layout core measured with the font selected into a device context.
#include "ui/text_layout.h"

namespace {

// Adapts GDI text measuring to the TextMeasurer interface, so that the layout core needs no
// knowledge of device contexts. The public functions build a measurer on the stack, put the device
// context in it as an opaque pointer and hand it to the measured variant, which calls back into
// the adapters here. The adapters go through one shared call table, which can be swapped. Results
// hold for the font selected in the device context at that moment, so wrapping, hit testing and
// width need the same font to agree.
const TextLayoutGdiCalls k_system_calls = {GetTextMetricsW, GetTextExtentExPointW, GetTextExtentPoint32W};
const TextLayoutGdiCalls *volatile g_calls = &k_system_calls;

int gdi_metrics(void *context, int32_t *height, int32_t *external_leading)
{
    TEXTMETRICW metrics;
    if (!g_calls->metrics((HDC)context, &metrics)) return 0;
    *height = metrics.tmHeight;
    *external_leading = metrics.tmExternalLeading;
    return 1;
}

// On failure 0 is returned and fit_count is left as it was, so the caller must test the result
// before using it.
int gdi_fit(void *context, const ui_utf16 *text, int count, int max_width, int *fit_count)
{
    SIZE size;
    INT fit = 0;
    if (!g_calls->fit((HDC)context, text, count, max_width, &fit, NULL, &size)) return 0;
    *fit_count = fit;
    return 1;
}

int gdi_extent(void *context, const ui_utf16 *text, int count, int *width)
{
    SIZE size;
    if (!g_calls->extent((HDC)context, text, count, &size)) return 0;
    *width = size.cx;
    return 1;
}

}  // namespace

void textlayout_set_gdi_calls(const TextLayoutGdiCalls *calls) { g_calls = calls != NULL ? calls : &k_system_calls; }

void textlayout_gdi_measurer(HDC dc, TextMeasurer *out)
{
    out->context = (void *)dc;
    out->metrics = gdi_metrics;
    out->fit = gdi_fit;
    out->extent = gdi_extent;
}

int ui_textlayout_wrap(HDC dc, const wchar_t *text, int max_width, TextLayout *out)
{
    TextMeasurer measurer;
    textlayout_gdi_measurer(dc, &measurer);
    return textlayout_wrap_measured(&measurer, text, max_width, out);
}

uint32_t ui_textlayout_hit_test(HDC dc, const wchar_t *text, const TextLayout *layout, int x, int y,
                                int *inside)
{
    TextMeasurer measurer;
    textlayout_gdi_measurer(dc, &measurer);
    return textlayout_hit_test_measured(&measurer, text, layout, x, y, inside);
}

int ui_textlayout_width(HDC dc, const wchar_t *text, int count)
{
    TextMeasurer measurer;
    textlayout_gdi_measurer(dc, &measurer);
    return textlayout_width_measured(&measurer, text, count);
}
