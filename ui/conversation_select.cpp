// Text selection in message rows: hit testing, mouse drag, keys, copying and link clicks.
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windowsx.h>

#include "app/app_state.h"
#include "store/history.h"
#include "ui/conversation.h"
#include "ui/main_window.h"
#include "ui/paint.h"
#include "ui/menus.h"
#include "ui/text_layout.h"

// Handles the mouse and keys for selecting text inside message rows. A press finds the row and
// character, stores a copy of the record with anchor and caret, and captures the mouse; moves then
// shift the caret until the release, which may open a link. Keys and copying work on the list's
// current row, which the press has set. Offsets count units of the preview text the row shows, and
// the shared selection is matched against the record again before it is used with a row.
static void repaint(AppState *app)
{
    if (app->history_list != NULL) InvalidateRect(app->history_list, NULL, FALSE);
}

// The dragging flag is cleared before the capture is released, because ReleaseCapture sends
// WM_CAPTURECHANGED back to the list while it runs.
void ui_clear_text_selection(AppState *app)
{
    SecureZeroMemory(&g_ui_selection.record, sizeof(g_ui_selection.record));
    g_ui_selection.set = 0;
    if (g_ui_selection.dragging) {
        g_ui_selection.dragging = 0;
        ReleaseCapture();
    }
    repaint(app);
}

// Has two modes. Without clamp the point itself picks the row and must lie in its text. With
// clamp, used during a drag, the row is the current one and must still hold the selection, so the
// pointer may leave the text and the caret still follows it.
int ui_history_hit_test(AppState *app, int x, int y, int clamp, HistoryRecord *out, uint32_t *index, int *on_text)
{
    HWND list = app->history_list;
    if (list == NULL || out == NULL) return 0;
    int row;
    if (clamp) {
        row = (int)SendMessageW(list, LB_GETCURSEL, 0, 0);
    } else {
        LRESULT hit = SendMessageW(list, LB_ITEMFROMPOINT, 0, MAKELPARAM(x, y));
        // The high word is nonzero when the point is outside the list's client area; the low word
        // then names the nearest row, which was not clicked.
        if (HIWORD(hit) != 0) return 0;
        row = (int)LOWORD(hit);
    }
    if (row < 0) return 0;
    RECT item;
    if (SendMessageW(list, LB_GETITEMRECT, (WPARAM)row, (LPARAM)&item) == LB_ERR) return 0;
    HistoryRecord *record = out;
    if (ui_get_selected_row_copy(app, row, record) < 0 || record->kind != HISTORY_KIND_TEXT) return 0;
    if (clamp && !ui_is_selection_item(record)) return 0;
    RECT text = ui_message_text_rect(app, item, record);
    if (clamp) {
        // The y position is held to the text's first and last pixel rows, so dragging above or
        // below it stays in the first or last line.
        if (y < text.top) y = text.top;
        if (y >= text.bottom) y = text.bottom - 1;
    } else {
        POINT p = {x, y};
        if (!PtInRect(&text, p)) return 0;
    }
    wchar_t preview[UI_PREVIEW_CAPACITY];
    // The layout is made from the preview, with the same font and width as the row's text, so the
    // offset fits what is on screen.
    ui_preview_text(record->text, preview);
    static TextLayout layout;
    int ok = 0;
    HDC dc = GetDC(list);
    if (dc != NULL) {
        HGDIOBJ old = app->ui_font != NULL ? SelectObject(dc, app->ui_font) : NULL;
        if (ui_textlayout_wrap(dc, preview, text.right - text.left, &layout)) {
            int inside = 0;
            uint32_t at = ui_textlayout_hit_test(dc, preview, &layout, x - text.left, y - text.top, &inside);
            *index = text_snap_caret(preview, layout.text_length, at, 0);
            if (on_text != NULL) *on_text = inside;
            ok = 1;
        }
        if (old != NULL) SelectObject(dc, old);
        ReleaseDC(list, dc);
    }
    SecureZeroMemory(preview, sizeof(preview));
    // A press makes its row current. The clamped calls of the drag and the copy keys find the row
    // through this.
    if (ok && !clamp) SendMessageW(list, LB_SETCURSEL, (WPARAM)row, 0);
    return ok;
}

static uint32_t text_units(const HistoryRecord *r)
{
    return (uint32_t)wcsnlen(r->text, APP_CHAT_TEXT_UNITS);
}

// The link whose range holds the caret (its end included), opened or, in test modes, counted.
static void open_link_at(AppState *app, const HistoryRecord *r, uint32_t caret)
{
    uint32_t count = text_units(r);
    LinkRange link;
    uint32_t from = 0;
    // The scan covers the full text, so a link that runs past the preview's cut is still found
    // whole. A link at 5 with length 10 takes carets 5 to 15. Each link has two command numbers,
    // so the third (k = 2) uses the first number plus 4.
    for (uint32_t k = 0; k < UI_LINK_MENUS_MAX && links_find_next(r->text, count, from, &link); ++k) {
        if (caret >= link.start && caret <= link.start + link.length) {
            if (app->start_mode != 0) ++g_ui_selection.link_clicks;
            else ui_link_command(app, UI_LINK_COMMAND_FIRST + 2 * k, r->text);
            return;
        }
        from = link.start + link.length;
    }
}

int ui_history_mouse_select(AppState *app, UINT message, LPARAM point)
{
    HWND list = app->history_list;
    int x = GET_X_LPARAM(point), y = GET_Y_LPARAM(point);
    static HistoryRecord hit;
    uint32_t index = 0;
    int on_text = 0;
    if (message == WM_LBUTTONDOWN) {
        if (ui_history_hit_test(app, x, y, 0, &hit, &index, &on_text)) {
            g_ui_selection.record = hit;
            g_ui_selection.set = 1;
            g_ui_selection.anchor = g_ui_selection.caret = index;
            g_ui_selection.dragging = 1;
            g_ui_selection.moved = 0;
            g_ui_selection.press_x = (int16_t)x;
            g_ui_selection.press_y = (int16_t)y;
            SetFocus(list);
            SetCapture(list);
            repaint(app);
            SecureZeroMemory(&hit, sizeof(hit));
            return 1;
        }
        // A press outside message text drops the selection and returns 0, so the list box still
        // handles the click.
        if (g_ui_selection.set) ui_clear_text_selection(app);
        return 0;
    }
    if ((message != WM_MOUSEMOVE && message != WM_LBUTTONUP) || !g_ui_selection.dragging) return 0;
    // Once set, moved stays set until the next press, so a drag that returns to its start does not
    // count as a click. With a drag metric of 4, a shift of 4 pixels is still a click and 5 is a
    // drag.
    if (!g_ui_selection.moved &&
        (abs(x - g_ui_selection.press_x) > GetSystemMetrics(SM_CXDRAG) ||
         abs(y - g_ui_selection.press_y) > GetSystemMetrics(SM_CYDRAG)))
        g_ui_selection.moved = 1;
    int hit_ok = ui_history_hit_test(app, x, y, 1, &hit, &index, &on_text);
    // A failed hit test, for example when the row's record has changed, leaves the caret where it
    // was.
    if (hit_ok) g_ui_selection.caret = index;
    if (message == WM_LBUTTONUP) {
        g_ui_selection.dragging = 0;
        ReleaseCapture();
        // A link opens only for a plain click: the release is on the text, the pointer has not
        // moved beyond the drag distance and the range is empty.
        if (hit_ok && on_text && !g_ui_selection.moved && g_ui_selection.caret == g_ui_selection.anchor)
            open_link_at(app, &g_ui_selection.record, g_ui_selection.caret);
    }
    SecureZeroMemory(&hit, sizeof(hit));
    repaint(app);
    return 1;
}

static bool key_down(int key)
{
    return (GetKeyState(key) & 0x8000) != 0;
}

// Copies the selected range if this row holds one, otherwise the whole message, including what the
// preview cuts off.
static void copy_selected_row(AppState *app, HWND list)
{
    static HistoryRecord record;
    int row = (int)SendMessageW(list, LB_GETCURSEL, 0, 0);
    if (row < 0 || ui_get_selected_row_copy(app, row, &record) < 0 || record.kind != HISTORY_KIND_TEXT) return;
    uint32_t count = text_units(&record);
    uint32_t from = 0, to = count;
    if (ui_is_selection_item(&record) && g_ui_selection.anchor != g_ui_selection.caret) {
        from = g_ui_selection.anchor < g_ui_selection.caret ? g_ui_selection.anchor : g_ui_selection.caret;
        to = g_ui_selection.anchor < g_ui_selection.caret ? g_ui_selection.caret : g_ui_selection.anchor;
        // Both ends are held to the text's length, so the pointer and count given to the clipboard
        // stay inside the record.
        if (to > count) to = count;
        if (from > to) from = to;
    }
    ui_copy_text_to_clipboard(app->main_window != NULL ? app->main_window : list, record.text + from, to - from);
    SecureZeroMemory(&record, sizeof(record));
}

static int handle_key(AppState *app, HWND list, WPARAM key)
{
    bool ctrl = key_down(VK_CONTROL);
    if (key == VK_ESCAPE) {
        ui_clear_text_selection(app);
        return 1;
    }
    // Selects the full stored text, not just the preview: for a message of 2000 units the range is
    // 0 to 2000, and Ctrl+C then copies all of it. The key is consumed even when the current row
    // is no message.
    if (ctrl && key == 'A') {
        static HistoryRecord record;
        int row = (int)SendMessageW(list, LB_GETCURSEL, 0, 0);
        if (row >= 0 && ui_get_selected_row_copy(app, row, &record) >= 0 && record.kind == HISTORY_KIND_TEXT) {
            g_ui_selection.record = record;
            g_ui_selection.set = 1;
            g_ui_selection.anchor = 0;
            g_ui_selection.caret = text_units(&record);
            repaint(app);
        }
        SecureZeroMemory(&record, sizeof(record));
        return 1;
    }
    if (ctrl && key == 'C') {
        copy_selected_row(app, list);
        return 1;
    }
    if (key != VK_HOME && key != VK_END && key != VK_LEFT && key != VK_RIGHT) return 0;
    if (!g_ui_selection.set) return 0;
    static HistoryRecord record;
    int row = (int)SendMessageW(list, LB_GETCURSEL, 0, 0);
    if (row < 0 || ui_get_selected_row_copy(app, row, &record) < 0 || !ui_is_selection_item(&record)) return 0;
    // the caret moves within what the row shows
    wchar_t preview[UI_PREVIEW_CAPACITY];
    ui_preview_text(record.text, preview);
    uint32_t count = (uint32_t)wcslen(preview);
    uint32_t units = text_units(&record);
    if (count > units) count = units;
    // After Ctrl+A the caret may lie beyond the preview. For 2000 units the preview has 513 with
    // its ellipsis, so the caret starts from 513 here.
    uint32_t caret = g_ui_selection.caret > count ? count : g_ui_selection.caret;
    if (key == VK_HOME) caret = 0;
    else if (key == VK_END) caret = count;
    else if (key == VK_LEFT) caret = caret > 0 ? text_snap_caret(preview, count, caret - 1, 0) : 0;
    else caret = caret < count ? text_snap_caret(preview, count, caret + 1, 1) : count;
    g_ui_selection.caret = caret;
    // With Shift held the anchor stays and the range grows or shrinks; without it both ends meet
    // and only a caret is left.
    if (!key_down(VK_SHIFT)) g_ui_selection.anchor = caret;
    SecureZeroMemory(preview, sizeof(preview));
    SecureZeroMemory(&record, sizeof(record));
    repaint(app);
    return 1;
}

int ui_history_list_message(AppState *app, HWND list, UINT message, WPARAM wparam, LPARAM lparam, LRESULT *result)
{
    *result = 0;
    switch (message) {
    case WM_LBUTTONDOWN:
    case WM_MOUSEMOVE:
    case WM_LBUTTONUP:
        return ui_history_mouse_select(app, message, lparam);
    case WM_CAPTURECHANGED:
        // The capture can be lost to another window in the middle of a drag. Without this, later
        // moves with no button down would go on selecting.
        g_ui_selection.dragging = 0;
        return 0;
    case WM_KEYDOWN:
        return handle_key(app, list, wparam);
    case WM_COPY:
        copy_selected_row(app, list);
        return 1;
    default:
        return 0;
    }
}
