#pragma once
// Evidence bitmaps of the conversation list and the checks of painted pixels against
// references derived apart from the painters: fixed theme colours, the preview bitmap's known
// rectangle, and text found where GDI measures it.
#include <windows.h>
#include <stdint.h>

struct AppState;

// Pixels of a 32-bit top-down image (blue, green, red, unused per pixel).
struct PaintImage {
    int width, height;
    const uint8_t *bits;
    int stride;  // bytes per row
};

// The colour at a point as a COLORREF, or CLR_INVALID outside the image.
COLORREF paint_pixel(const PaintImage *image, int x, int y);
// Pixels in the rectangle whose colour differs from the background.
long paint_count_ink(const PaintImage *image, RECT area, COLORREF background);
// A one-line text of count units measured with GetTextExtentPoint32W in the font, drawn from
// the top-left of area over the background: ink inside its measured extent, none right of it
// (when the line fits the area). 1 when it holds; what it found into detail.
int paint_text_present(const PaintImage *image, HDC measure_dc, HFONT font, const wchar_t *text, int count, RECT area,
                       COLORREF background, char *detail, size_t detail_size);

// Writes "%s\xp-text-%s.bmp" of the conversation list when QUORVESTI_UI_EVIDENCE_DIR is set and
// checks the written file; 1 when written and checked or not asked for, 0 on failure.
int selftest_ui_write_evidence_bmp(AppState *app, int dark);
int selftest_clipboard_equals(HWND window, const wchar_t *text);
