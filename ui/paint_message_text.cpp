// A message's wrapped text in its row, with link underlines and the text selection.
#include <windows.h>

#include "app/app_state.h"
#include "ui/main_window.h"
#include "ui/paint.h"
#include "ui/text_layout.h"
#include "ui/theme.h"
#include "ui/window_deps.h"

// Draws a message's text line by line, with underlined links and the selected part highlighted.
// ui_draw_message_text makes the preview text, has it wrapped to the area's width, and then paints
// each line in layers: plain text, link underlines, selection. All offsets (lines, links,
// selection) count units of that preview text, so they can be compared directly. The static
// buffers allow one call at a time.
static void draw_line(HDC dc, int x, int y, const wchar_t *text, const TextLayoutLine &line, int height)
{
    RECT r = {x, y, x + line.width + 1, y + height};
    DrawTextW(dc, text + line.start, (int)line.length, &r, DT_SINGLELINE | DT_NOPREFIX | DT_NOCLIP);
}

void ui_draw_message_text(AppState *app, HDC dc, RECT area, const HistoryRecord *record)
{
    static wchar_t text[514];
    static TextLayout layout;  // UI thread only
    ui_preview_text(record->text, text);
    text[513] = 0;
    if (!ui_textlayout_wrap(dc, text, area.right - area.left, &layout)) {
        // The static text is wiped on this early way out too, as at the end.
        SecureZeroMemory(text, sizeof(text));
        return;
    }
    const uint32_t count = layout.text_length;
    uint32_t sel_start = 0, sel_end = 0;
    int selected = ui_history_selection_range(record, &sel_start, &sel_end);
    // A selection dragged backwards comes with its start after its end, and the overlap test below
    // needs them in order.
    if (selected && sel_start > sel_end) {
        uint32_t t = sel_start;
        sel_start = sel_end;
        sel_end = t;
    }

    int saved = SaveDC(dc);
    IntersectClipRect(dc, area.left, area.top, area.right, area.bottom);
    COLORREF text_color = ui_color_text(app);
    HPEN pen = CreatePen(PS_SOLID, 1, text_color);
    HGDIOBJ old_pen = SelectObject(dc, pen);
    const int height = layout.line_height;
    for (uint32_t i = 0; i < layout.line_count; ++i) {
        const int y = area.top + (int)i * height;
        // Lines that start below the area are skipped; one that is partly inside is cut by the
        // clip region.
        if (y >= area.bottom) break;
        const TextLayoutLine &line = layout.lines[i];
        SetTextColor(dc, text_color);
        draw_line(dc, area.left, y, text, line, height);
        const uint32_t line_end = line.start + line.length;
        LinkRange link;
        // The search runs over the whole text for each line, because a link can wrap. With a line
        // of units 10 to 30 and a link from 25 to 40, this line underlines 25 to 30 and the next
        // one the rest.
        for (uint32_t from = 0; links_find_next(text, count, from, &link); from = link.start + link.length) {
            // A link of length 0 would never move the search forward, so it ends the loop.
            if (link.length == 0) break;
            uint32_t a = link.start > line.start ? link.start : line.start;
            uint32_t b = link.start + link.length < line_end ? link.start + link.length : line_end;
            if (a >= b) continue;
            // Widths are measured from the line's start, so the underline sits under the glyphs as
            // drawn.
            int x0 = area.left + ui_textlayout_width(dc, text + line.start, (int)(a - line.start));
            int x1 = area.left + ui_textlayout_width(dc, text + line.start, (int)(b - line.start));
            MoveToEx(dc, x0, y + height - 2, NULL);
            LineTo(dc, x1, y + height - 2);
        }
        if (selected) {
            uint32_t a = sel_start > line.start ? sel_start : line.start;
            uint32_t b = sel_end < line_end ? sel_end : line_end;
            if (a < b) {
                RECT mark = {area.left + ui_textlayout_width(dc, text + line.start, (int)(a - line.start)), y,
                             area.left + ui_textlayout_width(dc, text + line.start, (int)(b - line.start)),
                             y + height};
                FillRect(dc, &mark, GetSysColorBrush(COLOR_HIGHLIGHT));
                // The whole line is drawn again in the highlight colour, clipped to the mark, so
                // selected glyphs keep their exact positions. Restoring brings back the wider clip
                // for the next line.
                int inner = SaveDC(dc);
                IntersectClipRect(dc, mark.left, mark.top, mark.right, mark.bottom);
                SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
                draw_line(dc, area.left, y, text, line, height);
                RestoreDC(dc, inner);
            }
        }
    }
    // A pen must not be deleted while it is selected, so the old one goes back first.
    SelectObject(dc, old_pen);
    DeleteObject(pen);
    RestoreDC(dc, saved);
    SecureZeroMemory(text, sizeof(text));
}
