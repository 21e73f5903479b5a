// The conversation list's own text handling driven as a user would, in the five languages and
// both themes: copy, a link click, a drag that must not open the link, Ctrl+C of the selection,
// a live rebuild keeping it, the link menu, Ctrl+A, and the caret across a surrogate pair. For
// the first language the list is saved as evidence bitmaps when the environment asks for them;
// each saved bitmap is read back and checked against what the round drew.
#include <winsock2.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/ui_text.h"
#include "selftest/ui_battery_util.h"
#include "selftest/ui_evidence.h"
#include "store/history.h"
#include "ui/conversation.h"
#include "ui/main_window.h"
#include "ui/menus.h"
#include "ui/paint.h"
#include "ui/text_layout.h"
#include "ui/theme.h"
#include "ui/window_batteries.h"
#include "ui/window_deps.h"

// "https://example.test/a?q=1&x=2", "\n", "中文 😀 copy", "\n", "Second line": 53 units
static const wchar_t k_sample[] = L"https://example.test/a?q=1&x=2\n\x4e2d\x6587 \xd83d\xde00 copy\nSecond line";
// Counts UTF-16 units, so the emoji takes two: 30 for the link, 1, 10 for the middle line, 1, and
// 11. The battery compares this with the real length first and runs no round if they differ.
enum { SAMPLE_UNITS = 53 };

int selftest_clipboard_equals(HWND window, const wchar_t *text)
{
    return battery_clipboard_equals_units(window, text, wcslen(text));
}

static int clipboard_holds(AppState *app, const wchar_t *text, size_t count)
{
    return battery_clipboard_equals_units(app->main_window, text, count);
}

// A sent key message does not change the thread's key state, so Ctrl is put into it for the
// duration of the key and taken out afterwards. With a NULL ctrl_state the key goes out plain and
// the state is left alone.
static void send_key(AppState *app, WPARAM key, const BYTE *ctrl_state, const BYTE *plain_state)
{
    if (ctrl_state != NULL) SetKeyboardState((BYTE *)ctrl_state);
    SendMessageW(app->history_list, WM_KEYDOWN, key, 1);
    SendMessageW(app->history_list, WM_KEYUP, key, (LPARAM)0xC0000001);
    if (ctrl_state != NULL) SetKeyboardState((BYTE *)plain_state);
}

// The coordinates are relative to the list's client area, and the real pointer does not move.
static void mouse(AppState *app, UINT message, WPARAM keys, int x, int y)
{
    SendMessageW(app->history_list, message, keys, MAKELPARAM(x, y));
}

// The steps build on each other: the drag makes the selection that Ctrl+C, the rebuild and the
// evidence bitmap then use. Most failures are noted and the round goes on; it returns at once when
// the row's rectangle or a usable selection is missing.
static int round_checks(AppState *app, const BYTE *ctrl, const BYTE *plain, uint32_t language, uint32_t dark)
{
    HWND list = app->history_list;
    SendMessageW(list, LB_SETCURSEL, 0, 0);
    SendMessageW(list, LB_SETTOPINDEX, 0, 0);
    SetForegroundWindow(app->main_window);
    SetFocus(list);
    RedrawWindow(app->main_window, NULL, NULL, RDW_UPDATENOW | RDW_ALLCHILDREN);
    int ok = 1;

    // Escape drops any selection left from an earlier step or round, so the copy that follows must
    // fall back to the whole message.
    send_key(app, VK_ESCAPE, NULL, NULL);
    SendMessageW(list, WM_COPY, 0, 0);
    if (!clipboard_holds(app, k_sample, SAMPLE_UNITS)) {
        fprintf(stderr, "native text: without a selection the copy is not the whole message\n");
        ok = 0;
    }
    RECT item;
    if (SendMessageW(list, LB_GETITEMRECT, 0, (LPARAM)&item) == LB_ERR) return 0;
    static HistoryRecord record;
    record = *history_at(app, 0);
    RECT text = ui_message_text_rect(app, item, &record);
    int width = 0;
    HDC dc = GetDC(list);
    if (dc != NULL) {
        // The width depends on the font selected into the device context, so the list's font goes
        // in before measuring and the old one back before release.
        HGDIOBJ old = SelectObject(dc, app->ui_font);
        width = ui_textlayout_width(dc, k_sample, 10);
        SelectObject(dc, old);
        ReleaseDC(list, dc);
    }
    int dpi = app->ui_dpi != 0 ? (int)app->ui_dpi : 96;
    int y = text.top + MulDiv(5, dpi, 96), x1 = text.left + 1, x2 = text.left + width;

    // The counter runs on over all rounds, so the checks compare with its value just before the
    // click.
    uint32_t clicks = g_ui_selection.link_clicks;
    mouse(app, WM_LBUTTONDOWN, MK_LBUTTON, x1, y);
    mouse(app, WM_LBUTTONUP, 0, x1, y);
    if (g_ui_selection.link_clicks != clicks + 1) {
        fprintf(stderr, "native text: a click on the link counted %u opens\n", g_ui_selection.link_clicks - clicks);
        ok = 0;
    }
    clicks = g_ui_selection.link_clicks;
    mouse(app, WM_LBUTTONDOWN, MK_LBUTTON, x1, y);
    mouse(app, WM_MOUSEMOVE, MK_LBUTTON, x2, y);
    mouse(app, WM_LBUTTONUP, 0, x2, y);
    // Equal anchor and caret mean an empty selection, so the drag must leave them apart and the
    // click count unchanged.
    if (g_ui_selection.link_clicks != clicks || g_ui_selection.anchor == g_ui_selection.caret) {
        fprintf(stderr, "native text: a drag over the link opened it or selected nothing\n");
        ok = 0;
    }
    // The caret lies before the anchor when a selection runs backwards, so the ends are sorted
    // before they serve as a range.
    uint32_t from = g_ui_selection.anchor < g_ui_selection.caret ? g_ui_selection.anchor : g_ui_selection.caret;
    uint32_t to = g_ui_selection.anchor < g_ui_selection.caret ? g_ui_selection.caret : g_ui_selection.anchor;
    // Guards the pointer arithmetic on k_sample below: an end beyond 53 would read past the text.
    if (to > SAMPLE_UNITS || to - from > 4095) return 0;
    send_key(app, 'C', ctrl, plain);
    if (!clipboard_holds(app, k_sample + from, to - from)) {
        fprintf(stderr, "native text: Ctrl+C did not copy the selected units %u to %u\n", from, to);
        ok = 0;
    }
    // The rebuild must keep both the selected row and the unit range, so the same copy is asked
    // for again.
    ui_refresh(app, 1);
    SendMessageW(list, WM_COPY, 0, 0);
    if (SendMessageW(list, LB_GETCURSEL, 0, 0) != 0 || !clipboard_holds(app, k_sample + from, to - from)) {
        fprintf(stderr, "native text: a live rebuild lost the row or the text selection\n");
        ok = 0;
    }
    // The menu is never shown; its entries are read by command id. The buffers start empty, so a
    // missing entry fails the comparison.
    HMENU menu = CreatePopupMenu();
    if (menu != NULL) {
        ui_append_link_menus(app, menu, k_sample);
        HMENU sub = GetMenuItemCount(menu) == 1 ? GetSubMenu(menu, 0) : NULL;
        wchar_t open[256] = L"", copy[256] = L"";
        if (sub != NULL) {
            GetMenuStringW(sub, UI_LINK_COMMAND_FIRST, open, 256, MF_BYCOMMAND);
            GetMenuStringW(sub, UI_LINK_COMMAND_FIRST + 1, copy, 256, MF_BYCOMMAND);
        }
        if (sub == NULL || wcscmp(open, ui_text(app, UI_TEXT_OPEN_LINK)) != 0 ||
            wcscmp(copy, ui_text(app, UI_TEXT_COPY_LINK)) != 0) {
            fprintf(stderr, "native text: the link menu is not one submenu with Open link and Copy link\n");
            ok = 0;
        }
        DestroyMenu(menu);
    } else {
        ok = 0;
    }
    // Comes before Ctrl+A, while the dragged part is still what is selected. The forced repaint
    // brings the window up to date before the picture is taken.
    if (language == 0) {
        RedrawWindow(app->main_window, NULL, NULL, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        Sleep(100);
        if (!selftest_ui_write_evidence_bmp(app, (int)dark)) {
            fprintf(stderr, "native text: the evidence bitmap of the %s theme failed\n", dark ? "dark" : "light");
            ok = 0;
        }
    }
    send_key(app, 'A', ctrl, plain);
    send_key(app, 'C', ctrl, plain);
    if (!clipboard_holds(app, k_sample, SAMPLE_UNITS)) {
        fprintf(stderr, "native text: Ctrl+A, Ctrl+C did not copy the whole message\n");
        ok = 0;
    }
    const wchar_t *pair = wcschr(k_sample, 0xD83D);
    uint32_t at = (uint32_t)(pair - k_sample);
    // Both ends are set behind the pair, at 36, so nothing is selected. Left must then go to 34;
    // stopping at 35 would split the emoji's two units.
    g_ui_selection.caret = at + 2;
    g_ui_selection.anchor = at + 2;
    send_key(app, VK_LEFT, NULL, NULL);
    if (g_ui_selection.caret != at) {
        fprintf(stderr, "native text: Left from after the emoji reached %u, want %u\n", g_ui_selection.caret, at);
        ok = 0;
    }
    return ok;
}

// Borrows cached record 0 for the sample text and puts the record, language, theme and keyboard
// state back at the end, whether or not a round failed. Record 0 must exist. Unlike the history
// battery, it stops at the first failed round.
int selftest_ui_native_text(AppState *app)
{
    static BYTE plain[256], ctrl[256];
    if (!GetKeyboardState(plain)) return 0;
    memcpy(ctrl, plain, sizeof(ctrl));
    // The high bit of an entry marks the key as held down.
    ctrl[VK_CONTROL] |= 0x80;
    uint32_t language = app->settings.language, dark = app->settings.dark_theme;
    static HistoryRecord saved;
    saved = *history_at(app, 0);
    EnterCriticalSection(&app->lock);
    HistoryRecord *r = history_at(app, 0);
    r->kind = HISTORY_KIND_TEXT;
    r->outgoing = 0;
    memset(r->id, 0x71, 16);
    r->local_path[0] = 0;
    lstrcpyW(r->text, k_sample);
    LeaveCriticalSection(&app->lock);
    int passed = wcslen(k_sample) == SAMPLE_UNITS;
    for (uint32_t l = 0; l < 5 && passed; ++l) {
        for (uint32_t d = 0; d < 2 && passed; ++d) {
            battery_set_look(app, l, d);
            passed = round_checks(app, ctrl, plain, l, d);
            fprintf(stderr, "XP native text language=%u dark=%u copy/selection/link/no-open-on-drag/menu/live-update/keyboard=%d\n",
                    l, d, passed);
        }
    }
    SetKeyboardState(plain);
    // The selection's offsets belong to the sample text, so it is cleared before the saved record
    // returns.
    ui_clear_text_selection(app);
    EnterCriticalSection(&app->lock);
    *history_at(app, 0) = saved;
    LeaveCriticalSection(&app->lock);
    battery_set_look(app, language, dark);
    return passed;
}
