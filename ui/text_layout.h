#pragma once
// Text machinery of the conversation rows: web links in UTF-16 text, caret snapping, word
// wrapping for a pixel width, hit testing and measuring. No state and no allocation.
//
// The link and caret functions and the measured layout core carry no platform calls; the
// HDC entry points (Windows only) measure with the font selected into the caller's DC.
#include <stdint.h>
#ifdef _WIN32
#include <windows.h>
#endif

// One UTF-16 unit: wchar_t on Windows, char16_t on the host build.
#ifdef _WIN32
typedef wchar_t ui_utf16;
#else
typedef char16_t ui_utf16;
#endif

enum {
    TEXT_LAYOUT_MAX_UNITS = 513,  // longest text a wrap accepts
    TEXT_LAYOUT_MAX_LINES = 514,
    LINK_WWW_SCHEME_UNITS = 8,    // "https://" put in front of a "www." link
};

// One link found in a text.
struct LinkRange {
    uint32_t start;     // index of the link's first unit
    uint32_t length;    // units, its "https://", "http://" or "www." beginning included
    uint32_t www_flag;  // 1: began with "www." and has no scheme
};

struct TextLayoutLine {
    uint32_t start;   // index of the line's first unit
    uint32_t length;  // units on the line: a trailing space or tab included, the break excluded
    int32_t width;    // pixels of the line's units
};

// The wrapped lines of one text, filled completely by one wrap.
struct TextLayout {
    TextLayoutLine lines[TEXT_LAYOUT_MAX_LINES];
    uint32_t line_count;   // 1 to 514 after a successful wrap
    uint32_t text_length;  // 0 to 513
    int32_t line_height;   // tmHeight + tmExternalLeading, at least 1
};

// 1 and the first link that begins at or after from, or 0 when there is none. To list all
// links start at 0 and continue at start + length of the previous one.
int links_find_next(const ui_utf16 *text, uint32_t count, uint32_t from, LinkRange *out);
// Units the URL needs with its terminating zero, or 0 when the range is no longer a valid link
// of the text. A null buffer or too small a capacity only returns the size; otherwise the URL
// ("https://" in front of a "www." link) is written and the same number returned.
uint32_t links_copy_url(const ui_utf16 *text, uint32_t count, const LinkRange *range,
                        ui_utf16 *buffer, uint32_t capacity);
// 1 when the text begins with the lower-case ASCII pattern, ASCII letters compared without
// case; 0 when it differs or the text ends first.
int links_match_prefix(const ui_utf16 *text, uint32_t count, const char *pattern);
bool links_is_ascii_alnum(ui_utf16 unit);

// The index moved off the middle of a surrogate pair or of CR LF: forward to after the pair,
// backward to before it. An index beyond count becomes count; any other index is unchanged.
uint32_t text_snap_caret(const ui_utf16 *text, uint32_t count, uint32_t index, int forward);

// The measuring seam of the layout core. Each call returns 1 on success and 0 on failure.
struct TextMeasurer {
    void *context;
    // tmHeight and tmExternalLeading of the font
    int (*metrics)(void *context, int32_t *height, int32_t *external_leading);
    // how many of the count units fit into max_width pixels (GetTextExtentExPointW)
    int (*fit)(void *context, const ui_utf16 *text, int count, int max_width, int *fit_count);
    // pixel width of the count units (GetTextExtentPoint32W)
    int (*extent)(void *context, const ui_utf16 *text, int count, int *width);
};

// The layout core over any measurer; the HDC entry points below call these.
int textlayout_wrap_measured(const TextMeasurer *measurer, const ui_utf16 *text, int max_width,
                             TextLayout *out);
uint32_t textlayout_hit_test_measured(const TextMeasurer *measurer, const ui_utf16 *text,
                                      const TextLayout *layout, int x, int y, int *inside);
int textlayout_width_measured(const TextMeasurer *measurer, const ui_utf16 *text, int count);

#ifdef _WIN32
// 1 laid out, 0 refused (missing layout or text, more than 513 units, width below 1, or a
// failed measurement). The text is zero-terminated.
int ui_textlayout_wrap(HDC dc, const wchar_t *text, int max_width, TextLayout *out);
// The caret index for a point relative to the text's top-left corner, and in *inside whether
// the point lies on the text of its line. text is the text that was wrapped into layout.
uint32_t ui_textlayout_hit_test(HDC dc, const wchar_t *text, const TextLayout *layout, int x, int y,
                                int *inside);
// Pixel width of the first count units; 0 for a count of 0 or a failed measurement.
int ui_textlayout_width(HDC dc, const wchar_t *text, int count);
// The measurer over a DC, for callers that drive the core directly.
void textlayout_gdi_measurer(HDC dc, TextMeasurer *out);
// The GDI calls under that measurer; a test seam (null puts the system's calls back).
struct TextLayoutGdiCalls {
    BOOL(WINAPI *metrics)(HDC dc, LPTEXTMETRICW out);
    BOOL(WINAPI *fit)(HDC dc, LPCWSTR text, int count, int max_width, LPINT fit, LPINT widths, LPSIZE size);
    BOOL(WINAPI *extent)(HDC dc, LPCWSTR text, int count, LPSIZE size);
};
void textlayout_set_gdi_calls(const TextLayoutGdiCalls *calls);
#endif
