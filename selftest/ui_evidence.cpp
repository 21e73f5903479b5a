// Evidence bitmaps of the conversation list, and the checks of what the window painted. The
// references come from outside the painters: the theme's fixed colours written down here, the
// preview bitmap's own rectangle, and text extents measured with GDI.
#include <winsock2.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "selftest/selftest.h"
#include "selftest/ui_evidence.h"
#include "selftest/ui_samples.h"
#include "store/history.h"
#include "ui/main_window.h"
#include "ui/paint.h"
#include "ui/window_batteries.h"

// The bubble of an incoming message and the list's panel, light and dark.
static const COLORREF k_bubble_in[2] = {RGB(241, 243, 246), RGB(58, 62, 70)};
// Both tables take 0 for light and 1 for dark, so a theme flag has to be reduced to 0 or 1 before
// it is used as the index.
static const COLORREF k_panel[2] = {RGB(255, 255, 255), RGB(39, 42, 48)};

// Pixels lie in memory as blue, green, red and a spare byte, hence the reversed order into RGB. A
// point outside the image gives CLR_INVALID, which no RGB value equals, so callers may probe near
// an edge without checking the range first.
COLORREF paint_pixel(const PaintImage *image, int x, int y)
{
    if (x < 0 || y < 0 || x >= image->width || y >= image->height) return CLR_INVALID;
    const uint8_t *p = image->bits + (size_t)y * image->stride + (size_t)x * 4;
    return RGB(p[2], p[1], p[0]);
}

// Counts every pixel that differs from the background at all, so the soft edges of smoothed glyphs
// count too. Right and bottom are exclusive, and the part of the area outside the image adds
// nothing.
long paint_count_ink(const PaintImage *image, RECT area, COLORREF background)
{
    long ink = 0;
    for (int y = area.top; y < area.bottom; ++y)
        for (int x = area.left; x < area.right; ++x) {
            COLORREF c = paint_pixel(image, x, y);
            if (c != CLR_INVALID && c != background) ++ink;
        }
    return ink;
}

int paint_text_present(const PaintImage *image, HDC measure_dc, HFONT font, const wchar_t *text, int count, RECT area,
                       COLORREF background, char *detail, size_t detail_size)
{
    HGDIOBJ old = SelectObject(measure_dc, font);
    SIZE extent = {0, 0};
    int fit = 0;
    int width = area.right - area.left;
    // GDI reports two things here: fit is how many characters go into the width, while extent
    // covers the whole string even when it is wider. That is why the span below is cut to the
    // width.
    int measured = GetTextExtentExPointW(measure_dc, text, count, width, &fit, NULL, &extent);
    SelectObject(measure_dc, old);
    if (!measured || extent.cx <= 0 || extent.cy <= 0) {
        snprintf(detail, detail_size, "the text could not be measured");
        return 0;
    }
    int span = extent.cx < width ? extent.cx : width;
    RECT inside = {area.left, area.top, area.left + span, area.top + extent.cy};
    long ink = paint_count_ink(image, inside, background);
    // Stays at -1 when the line fills the width and there is no strip to look at; the final test
    // accepts that the same as 0.
    long beyond = -1;
    // a line that fits must leave everything right of its extent to the background
    if (fit == count && extent.cx + 3 < width) {
        // The three pixels of slack allow for glyph edges that reach slightly past the measured
        // extent.
        RECT right = {area.left + extent.cx + 3, area.top, area.right, area.top + extent.cy};
        beyond = paint_count_ink(image, right, background);
    }
    snprintf(detail, detail_size, "extent %ldx%ld ink %ld beyond %ld", (long)extent.cx, (long)extent.cy, ink, beyond);
    // At least one pixel in forty of the text box must be ink. For an extent of 200x16 in a width
    // of 300, that is 80 of 3200 pixels, and the strip from 203 to 300 must hold none.
    return ink * 40 >= (long)span * extent.cy && beyond <= 0;
}

// A 32-bit top-down DIB section selected into a memory DC.
struct Canvas {
    HDC dc;
    HBITMAP bitmap;
    // The bitmap the DC was created with. It has to go back into the DC before ours can be
    // deleted.
    HGDIOBJ old;
    // Its bits point into the DIB section's own memory, so the image is valid only until
    // canvas_close.
    PaintImage image;
};

// On failure nothing stays allocated and dc is NULL, which makes a later canvas_close do nothing.
// On success the caller has to close the canvas.
static int canvas_open(Canvas *c, HDC like, int width, int height)
{
    memset(c, 0, sizeof(*c));
    BITMAPINFO info;
    memset(&info, 0, sizeof(info));
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    // A negative height puts the top row first in memory, so row y starts at y * stride as
    // paint_pixel expects.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void *bits = NULL;
    c->dc = CreateCompatibleDC(like);
    c->bitmap = c->dc != NULL ? CreateDIBSection(c->dc, &info, DIB_RGB_COLORS, &bits, NULL, 0) : NULL;
    if (c->bitmap == NULL) {
        if (c->dc != NULL) DeleteDC(c->dc);
        c->dc = NULL;
        return 0;
    }
    c->old = SelectObject(c->dc, c->bitmap);
    c->image.width = width;
    c->image.height = height;
    c->image.bits = (const uint8_t *)bits;
    // Four bytes a pixel already meet the DIB rule of rows aligned to four bytes, so there is no
    // padding to add.
    c->image.stride = width * 4;
    return 1;
}

static void canvas_close(Canvas *c)
{
    if (c->dc == NULL) return;
    SelectObject(c->dc, c->old);
    DeleteObject(c->bitmap);
    DeleteDC(c->dc);
    c->dc = NULL;
}

// Returns 0 only for a folder that is too long. An unset or empty variable returns 1 with asked at
// 0 and leaves out unfilled, so the caller must look at asked before using the path.
static int evidence_path(wchar_t *out, size_t capacity, int dark, int *asked)
{
    wchar_t folder[260];
    DWORD n = GetEnvironmentVariableW(L"QUORVESTI_UI_EVIDENCE_DIR", folder, 260);
    *asked = n > 0;
    if (n == 0) return 1;
    // When the folder does not fit, the call returns the size it needs, which is over 230 as well,
    // so this one test also covers a buffer that was not filled. The longest accepted folder, 229
    // units, plus the 18 of the light file name makes 247.
    if (n >= 230) return 0;
    _snwprintf(out, capacity - 1, L"%ls\\xp-text-%ls.bmp", folder, dark ? L"dark" : L"light");
    // _snwprintf writes no terminator when the text fills the space it was given.
    out[capacity - 1] = 0;
    return 1;
}

// A write that succeeds but stores fewer bytes, as on a full disk, counts as a failure.
static int write_all(HANDLE file, const void *data, DWORD length)
{
    DWORD written = 0;
    return WriteFile(file, data, length, &written, NULL) && written == length;
}

// Writes the low byte first, as BMP headers need, and byte by byte because some fields are not
// aligned. The header size 54 becomes 36 00 00 00 in hex.
static void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

static uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Copies the list's client area into a 24-bit bottom-up DIB and writes it with its headers.
static int write_list_bitmap(HWND list, const wchar_t *path, int *out_width, int *out_height)
{
    RECT client;
    GetClientRect(list, &client);
    int width = client.right, height = client.bottom;
    // A list without a client area fails here, before anything is allocated and with the two out
    // sizes left as they were.
    if (width <= 0 || height <= 0) return 0;
    // Rows of a 24-bit DIB are padded to a multiple of four bytes: a width of 101 needs 303 bytes
    // and gets 304.
    int stride = (width * 3 + 3) & ~3;
    DWORD pixel_bytes = (DWORD)stride * (DWORD)height;
    uint8_t *pixels = (uint8_t *)malloc(pixel_bytes);
    HDC window_dc = GetDC(list);
    HDC memory = window_dc != NULL ? CreateCompatibleDC(window_dc) : NULL;
    HBITMAP bitmap = window_dc != NULL ? CreateCompatibleBitmap(window_dc, width, height) : NULL;
    int ok = pixels != NULL && memory != NULL && bitmap != NULL;
    if (ok) {
        HGDIOBJ old = SelectObject(memory, bitmap);
        // Copies what the window already shows. Nothing here asks for a repaint, so the list has
        // to be painted before the call.
        ok = BitBlt(memory, 0, 0, width, height, window_dc, 0, 0, SRCCOPY) != 0;
        // GetDIBits requires that the bitmap is not selected into a DC, so it comes out before the
        // read below.
        SelectObject(memory, old);
    }
    BITMAPINFO info;
    memset(&info, 0, sizeof(info));
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    // The result is the number of rows copied; fewer than height would leave part of the buffer
    // unset. The positive height in the header gives rows from the bottom up, the order the file
    // stores.
    ok = ok && GetDIBits(memory, bitmap, 0, (UINT)height, pixels, &info, DIB_RGB_COLORS) == height;
    if (ok) {
        uint8_t header[54];
        memset(header, 0, sizeof(header));
        header[0] = 'B';
        header[1] = 'M';
        put32(header + 2, pixel_bytes + 54);
        // Pixels start after the 14-byte file header and the 40-byte info header. Fields left out
        // here keep the zero from memset, including the compression that read_back checks.
        put32(header + 10, 54);
        put32(header + 14, 40);
        put32(header + 18, (uint32_t)width);
        put32(header + 22, (uint32_t)height);
        header[26] = 1;
        header[28] = 24;
        HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        ok = file != INVALID_HANDLE_VALUE;
        if (ok) {
            ok = write_all(file, header, 14) && write_all(file, header + 14, 40) && write_all(file, pixels, pixel_bytes);
            // A failed close also fails the write, even though all the bytes were accepted.
            if (!CloseHandle(file)) ok = 0;
        }
    }
    // Every path past the size check comes through here, so each handle is tested before it is
    // released.
    if (bitmap != NULL) DeleteObject(bitmap);
    if (memory != NULL) DeleteDC(memory);
    if (window_dc != NULL) ReleaseDC(list, window_dc);
    free(pixels);
    *out_width = width;
    *out_height = height;
    return ok;
}

// Reads the written file back into a top-down 32-bit image: what a viewer of the evidence sees.
static uint8_t *read_back(const wchar_t *path, int width, int height, PaintImage *image)
{
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return NULL;
    int stride = (width * 3 + 3) & ~3;
    DWORD size = 54 + (DWORD)stride * (DWORD)height;
    // The one extra byte exposes a file that is too long: the read then returns size + 1 bytes and
    // the comparison with size fails, just as it does for a short file.
    uint8_t *bytes = (uint8_t *)malloc(size + 1);
    uint8_t *top_down = (uint8_t *)malloc((size_t)width * height * 4);
    DWORD got = 0;
    int ok = bytes != NULL && top_down != NULL && ReadFile(file, bytes, size + 1, &got, NULL) && got == size;
    CloseHandle(file);
    // Width, height and offsets must match exactly what was written, so the loops below stay
    // inside both buffers.
    ok = ok && bytes[0] == 'B' && bytes[1] == 'M' && get32(bytes + 2) == size && get32(bytes + 10) == 54 &&
         get32(bytes + 14) == 40 && get32(bytes + 18) == (uint32_t)width && get32(bytes + 22) == (uint32_t)height &&
         bytes[26] == 1 && bytes[28] == 24 && get32(bytes + 30) == 0;
    if (ok) {
        for (int y = 0; y < height; ++y) {
            // The file holds the bottom row first. With a height of 100, row 0 of the image comes
            // from file row 99.
            const uint8_t *row = bytes + 54 + (size_t)(height - 1 - y) * stride;
            for (int x = 0; x < width; ++x) {
                uint8_t *p = top_down + ((size_t)y * width + x) * 4;
                p[0] = row[x * 3];
                p[1] = row[x * 3 + 1];
                p[2] = row[x * 3 + 2];
                p[3] = 0;
            }
        }
        image->width = width;
        image->height = height;
        // The image borrows the returned buffer. The caller frees that buffer and must not use the
        // image afterwards.
        image->bits = top_down;
        image->stride = width * 4;
    }
    free(bytes);
    if (!ok) {
        free(top_down);
        return NULL;
    }
    return top_down;
}

// Row 0 of the list is the incoming sample message at the top: its bubble and panel have the
// theme's fixed colours, and its first line (the link) lies where GDI measures it.
static int check_evidence(AppState *app, const PaintImage *image, int dark)
{
    HWND list = app->history_list;
    RECT item;
    // The rectangle is in client coordinates, and the bitmap covers the client area from 0,0, so
    // the two agree without conversion.
    if (SendMessageW(list, LB_GETITEMRECT, 0, (LPARAM)&item) == LB_ERR) return 0;
    int ok = 1;
    // Two probes at the same height: this one a little inside the bubble's corner, the next in the
    // strip to its left. With scaled values of 12 and 6 and an item at 0,0, they read 15,9 and
    // 2,9.
    COLORREF bubble = paint_pixel(image, item.left + ui_scale(app, 12) + 3, item.top + ui_scale(app, 6) + 3);
    COLORREF panel = paint_pixel(image, item.left + 2, item.top + ui_scale(app, 6) + 3);
    if (!app->high_contrast && (bubble != k_bubble_in[dark != 0] || panel != k_panel[dark != 0])) {
        fprintf(stderr, "evidence: bubble %06lx and panel %06lx, want %06lx and %06lx\n", (unsigned long)bubble,
                (unsigned long)panel, (unsigned long)k_bubble_in[dark != 0], (unsigned long)k_panel[dark != 0]);
        ok = 0;
    }
    if (app->high_contrast) fprintf(stderr, "SKIP evidence colours (%s): high contrast is on\n", dark ? "dark" : "light");
    static HistoryRecord record;
    // Relies on row 0 showing record 0. The copy is static, which keeps the record off the stack,
    // but its text would then outlive the call, hence the wipe at the end.
    record = *history_at(app, 0);
    RECT text = ui_message_text_rect(app, item, &record);
    const wchar_t *newline = wcschr(record.text, L'\n');
    // The extent call measures a single line, so the text handed over ends before the first
    // newline.
    int first_line = newline != NULL ? (int)(newline - record.text) : (int)wcslen(record.text);
    HDC dc = GetDC(list);
    char detail[128] = "";
    // The background is the bubble colour just read from the image, not the fixed one, so this
    // check also works in high contrast.
    if (dc == NULL || !paint_text_present(image, dc, app->ui_font, record.text, first_line, text, bubble, detail,
                                          sizeof(detail))) {
        fprintf(stderr, "evidence: the link line is not where GDI measures it (%s)\n", detail);
        ok = 0;
    }
    if (dc != NULL) ReleaseDC(list, dc);
    SecureZeroMemory(&record, sizeof(record));
    return ok;
}

// Writes the list to a file, reads that file back and checks the pixels it holds, so a damaged
// file fails just as a wrong painting does. Without a folder it returns 1 and checks nothing.
int selftest_ui_write_evidence_bmp(AppState *app, int dark)
{
    wchar_t path[512];
    int asked = 0;
    if (!evidence_path(path, 512, dark, &asked)) {
        fprintf(stderr, "evidence: QUORVESTI_UI_EVIDENCE_DIR is 230 units or longer\n");
        return 0;
    }
    if (!asked) {
        // the round passes without files, but never silently
        fprintf(stderr, "SKIP evidence bitmap (%s): QUORVESTI_UI_EVIDENCE_DIR is not set\n", dark ? "dark" : "light");
        return 1;
    }
    int width = 0, height = 0;
    if (!write_list_bitmap(app->history_list, path, &width, &height)) {
        fprintf(stderr, "evidence: %ls could not be written\n", path);
        return 0;
    }
    PaintImage image;
    uint8_t *pixels = read_back(path, width, height, &image);
    if (pixels == NULL) {
        fprintf(stderr, "evidence: %ls does not read back as the %dx%d bitmap written\n", path, width, height);
        return 0;
    }
    int ok = check_evidence(app, &image, dark);
    free(pixels);
    return ok;
}

// The preview's still life, each row painted by the window's own painter into a bitmap of ours.
static int draw_row(AppState *app, int row, Canvas *canvas, RECT *out_item)
{
    HWND list = app->history_list;
    RECT client;
    GetClientRect(list, &client);
    // The canvas takes the row's full height, so a row that is scrolled partly or wholly out of
    // view is still painted complete.
    int height = (int)SendMessageW(list, LB_GETITEMHEIGHT, (WPARAM)row, 0);
    LRESULT data = SendMessageW(list, LB_GETITEMDATA, (WPARAM)row, 0);
    if (client.right <= 0 || height <= 0 || data == LB_ERR) return 0;
    HDC like = GetDC(list);
    int ok = canvas_open(canvas, like, client.right, height);
    ReleaseDC(list, like);
    if (!ok) return 0;
    DRAWITEMSTRUCT item;
    memset(&item, 0, sizeof(item));
    item.CtlType = ODT_LISTBOX;
    item.CtlID = UI_ID_HISTORY_LIST;
    item.itemID = (UINT)row;
    item.itemAction = ODA_DRAWENTIRE;
    item.hwndItem = list;
    item.hDC = canvas->dc;
    // The row starts at 0,0 of the canvas, so positions read from the image are relative to the
    // row.
    SetRect(&item.rcItem, 0, 0, client.right, height);
    // The painter gets the value stored with the row, as it would in a WM_DRAWITEM from the list
    // itself.
    item.itemData = (ULONG_PTR)data;
    // SendMessageW returns after the handler has run, so the drawing calls are all made by the
    // next line.
    SendMessageW(app->main_window, WM_DRAWITEM, UI_ID_HISTORY_LIST, (LPARAM)&item);
    // GDI may hold drawing calls back in a batch. Without the flush, reading the DIB section's
    // bits directly could miss the last of them.
    GdiFlush();
    *out_item = item.rcItem;
    return 1;
}

// Returns the first incoming row of the kind, or -1. A row's item data is used as an index into
// the history, and a row whose value is out of range is passed over.
static int find_row(AppState *app, uint32_t kind)
{
    int count = (int)SendMessageW(app->history_list, LB_GETCOUNT, 0, 0);
    for (int row = 0; row < count; ++row) {
        LRESULT index = SendMessageW(app->history_list, LB_GETITEMDATA, (WPARAM)row, 0);
        if (index != LB_ERR && (uint32_t)index < app->history_count && history_at(app, index)->kind == kind &&
            !history_at(app, index)->outgoing)
            return row;
    }
    return -1;
}

// The bitmap's light rectangle, fitted into the row: one solid block of its exact colour with
// the rectangle's proportions, the gradient of the bitmap just left of it.
static int check_preview_picture(const PaintImage *image, char *detail, size_t size)
{
    const COLORREF light = RGB(255, 246, 238);
    long count = 0;
    // The bounds start inside out, so the first matching pixel sets all four.
    int left = image->width, right = -1, top = image->height, bottom = -1;
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x)
            if (paint_pixel(image, x, y) == light) {
                ++count;
                if (x < left) left = x;
                if (x > right) right = x;
                if (y < top) top = y;
                if (y > bottom) bottom = y;
            }
    if (count == 0) {
        snprintf(detail, size, "no pixel of the picture's rectangle");
        return 0;
    }
    long w = right - left + 1, h = bottom - top + 1;
    // 169 x 129 in the bitmap; the fit may round each side by a pixel
    long ratio = w * 1000 / h, want = 169 * 1000 / 129;
    // If the block touches the left edge, this probe falls outside the image. CLR_INVALID then
    // reads as red 255, which is over the limit below, and the check fails.
    COLORREF beside = paint_pixel(image, left - 3, (top + bottom) / 2);
    int red = GetRValue(beside), blue = GetBValue(beside);
    snprintf(detail, size, "rectangle %ldx%ld at %d,%d, %ld pixels, left of it %06lx", w, h, left, top, count,
             (unsigned long)beside);
    // The wanted ratio is 1310, and the limits work out at 1152 and 1467, both excluded. A block
    // of 84x64 has 1312 and passes, provided at least 5215 of its 5376 pixels have the exact
    // colour; stray pixels elsewhere would stretch the box and lower that share.
    return w >= 20 && h >= 15 && count * 100 >= w * h * 97 && ratio > want * 88 / 100 && ratio < want * 112 / 100 &&
           red >= 165 && red <= 200 && blue >= 40 && blue <= 70;
}

// Checks a text row and a picture row independently: a failure clears ok but the other check still
// runs, so one run reports both. The canvas serves both rows in turn and is closed in between.
int selftest_ui_preview_paint(AppState *app)
{
    int ok = 1;
    char detail[160] = "";
    Canvas canvas;
    RECT item;
    int text_row = find_row(app, HISTORY_KIND_TEXT), picture_row = find_row(app, HISTORY_KIND_TRANSFER);
    // draw_row opens the canvas only when it succeeds, so this failing branch has nothing to
    // close.
    if (text_row < 0 || !draw_row(app, text_row, &canvas, &item)) {
        fprintf(stderr, "UI preview: no incoming message row to check\n");
        ok = 0;
    } else {
        LRESULT index = SendMessageW(app->history_list, LB_GETITEMDATA, (WPARAM)text_row, 0);
        static HistoryRecord record;
        record = *history_at(app, index);
        // No item offset is needed here, unlike in check_evidence, because the row is drawn at the
        // canvas origin.
        COLORREF bubble = paint_pixel(&canvas.image, ui_scale(app, 12) + 3, ui_scale(app, 6) + 3);
        int dark = app->settings.dark_theme != 0;
        if (!app->high_contrast && bubble != k_bubble_in[dark]) {
            fprintf(stderr, "UI preview: the message bubble is %06lx, want %06lx\n", (unsigned long)bubble,
                    (unsigned long)k_bubble_in[dark]);
            ok = 0;
        }
        if (app->high_contrast) fprintf(stderr, "SKIP UI preview bubble colour: high contrast is on\n");
        RECT text = ui_message_text_rect(app, item, &record);
        const wchar_t *sample = selftest_preview_sample(app->settings.language, 0);
        HDC dc = GetDC(app->history_list);
        int fits = 0;
        if (dc != NULL) {
            // the part of the sample on the first line: what GDI says fits the text width
            HGDIOBJ old = SelectObject(dc, app->ui_font);
            SIZE extent;
            // A sample wider than the text area gives a smaller fits, and only those characters
            // are then looked for on the first line.
            GetTextExtentExPointW(dc, sample, (int)wcslen(sample), text.right - text.left, &fits, NULL, &extent);
            SelectObject(dc, old);
        }
        // The record must hold the sample itself; otherwise the measured text and the painted text
        // would be different strings.
        if (dc == NULL || wcscmp(record.text, sample) != 0 || fits <= 0 ||
            !paint_text_present(&canvas.image, dc, app->ui_font, sample, fits, text, bubble, detail, sizeof(detail))) {
            fprintf(stderr, "UI preview: sample text 1 is not where GDI measures it (%s)\n", detail);
            ok = 0;
        }
        if (dc != NULL) ReleaseDC(app->history_list, dc);
        canvas_close(&canvas);
    }
    if (picture_row < 0 || !draw_row(app, picture_row, &canvas, &item)) {
        fprintf(stderr, "UI preview: no received picture row to check\n");
        ok = 0;
    } else {
        if (!check_preview_picture(&canvas.image, detail, sizeof(detail))) {
            fprintf(stderr, "UI preview: the received picture is not shown (%s)\n", detail);
            ok = 0;
        }
        canvas_close(&canvas);
    }
    RECT list;
    GetWindowRect(app->history_list, &list);
    // Printed on success and failure alike, with the settings that decide the colours and sizes,
    // so a result can be matched to its round.
    fprintf(stderr,
            "UI preview paint okay=%d language=%u dark=%u contrast=%u dpi=%u history=%ld,%ld,%ld,%ld records=%u\n", ok,
            app->settings.language, app->settings.dark_theme, app->high_contrast, app->ui_dpi, list.left, list.top,
            list.right, list.bottom, app->history_count);
    fflush(stderr);
    return ok;
}
