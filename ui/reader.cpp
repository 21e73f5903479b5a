// The reader window: a message's whole text in a read-only RichEdit 2.0. The control shows a
// copy with CR LF line breaks; copying the whole text gives back the exact text it was given,
// through our own clipboard helper, never the control's copy.
#include <richedit.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/diag_log.h"
#include "store/history.h"
#include "ui/main_window.h"
#include "ui/scrollbars.h"
#include "ui/theme.h"
#include "ui/menus.h"
#include "ui/reader.h"
#include "ui/system_dll.h"
#include "app/ui_text.h"

// Shows one message at a time in a single window that is created on demand and reused until it is
// closed. Opening makes two copies of the text: a display copy that goes into the control and is
// then wiped, and an exact copy kept for copying and for links. The control is subclassed, so
// copying the whole text is answered from the exact copy while a partial selection is left to the
// control. A separate scroll bar moves the control by lines and is then refreshed from the
// control's own state. The handles and the exact text are globals, cleared when the window is
// destroyed.
const wchar_t ui_reader_class_name[] = L"QuorvestiXpMessageReader";

enum {
    READER_EDIT_ID = 1,
    READER_SCROLL_ID = 2,
    READER_TEXT_LIMIT = 2097152,
    CMD_COPY_MESSAGE = 1221,
    CMD_COPY_SELECTION = 1222,
};

static HWND g_reader, g_edit, g_scroll;
// Stays loaded from one reader window to the next, because this DLL registers the RichEdit20W
// class.
static HMODULE g_riched;
// The RichEdit's own procedure, which ui_reader_edit_proc forwards to. It must outlive g_edit,
// since the control still receives messages after that handle is cleared.
static WNDPROC g_edit_previous;
// Heap copy owned by this file; the count leaves out the terminator. Replace it through drop_exact
// so that the old text is wiped.
static wchar_t *g_exact;
static size_t g_exact_count;

HWND ui_reader_window(void) { return g_reader; }
HWND ui_reader_edit(void) { return g_edit; }

static void drop_exact(void)
{
    if (g_exact != NULL) {
        SecureZeroMemory(g_exact, g_exact_count * sizeof(wchar_t));
        free(g_exact);
    }
    g_exact = NULL;
    g_exact_count = 0;
}

// Counts the missing CRs first, then writes into a buffer of exactly that size. Both loops must
// use the same test, or the second would overrun the buffer. "a\nb" grows from 3 units to 4, while
// an existing CR LF and a lone CR stay as they are.
wchar_t *reader_display_text(const wchar_t *text, size_t count, size_t *out_count)
{
    size_t added = 0;
    for (size_t i = 0; i < count; ++i) {
        if (text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r')) ++added;
    }
    wchar_t *out = (wchar_t *)malloc((count + added + 1) * sizeof(wchar_t));
    if (out == NULL) return NULL;
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        if (text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r')) out[n++] = L'\r';
        out[n++] = text[i];
    }
    out[n] = 0;
    if (out_count != NULL) *out_count = n;
    return out;
}

// RichEdit from the system folder only: a "riched20.dll" planted beside the program or in the
// current folder is never loaded.
static HMODULE load_riched(void)
{
    // A failed load leaves the handle null, so the next attempt to open the reader tries again.
    if (g_riched != NULL) return g_riched;
    g_riched = system_dll_load(L"riched20.dll");
    if (g_riched == NULL) diag_log_event(ui_window_app(), "reader-riched-load-failed", GetLastError());
    return g_riched;
}

static COLORREF text_colour(AppState *app)
{
    return app->high_contrast ? GetSysColor(COLOR_WINDOWTEXT) : ui_color_text(app);
}

static COLORREF panel_colour(AppState *app)
{
    return app->high_contrast ? GetSysColor(COLOR_WINDOW) : ui_color_panel(app);
}

// Returns 0 when no text is held or the message is empty. The upper bound keeps the cast to
// uint32_t from dropping high bits of the count.
int ui_reader_copy_exact(void)
{
    if (g_exact == NULL || g_exact_count == 0 || g_exact_count > 0xFFFFFFFEu) return 0;
    return ui_copy_text_to_clipboard(ui_window_app()->main_window != NULL ? ui_window_app()->main_window : g_reader, g_exact,
                                     (uint32_t)g_exact_count);
}

static LONG text_length(HWND edit)
{
    // 1200 is the UTF-16 code page. GTL_USECRLF is left out, so a line break counts as one unit,
    // as it does in the control's selection positions: "a\r\nb" has length 3.
    GETTEXTLENGTHEX query = {GTL_PRECISE | GTL_NUMCHARS, 1200};
    return (LONG)SendMessageW(edit, EM_GETTEXTLENGTHEX, (WPARAM)&query, 0);
}

static bool whole_text_selected(HWND edit)
{
    DWORD start = 0, end = 0;
    SendMessageW(edit, EM_GETSEL, (WPARAM)&start, (LPARAM)&end);
    // The selection can reach past the text to take in the final paragraph mark, hence >= and not
    // ==.
    return start == 0 && (LONG)end >= text_length(edit);
}

// Reports nothing to the caller: success shows in g_reader and g_edit being set. When a later step
// fails, DestroyWindow runs the WM_DESTROY handler, which sets them back to null.
static void create_reader(AppState *app)
{
    WNDCLASSEXW wc;
    memset(&wc, 0, sizeof(wc));
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = ui_reader_wndproc;
    wc.hInstance = app->instance;
    wc.hIcon = app->app_icon;
    wc.hCursor = LoadCursorW(NULL, IDC_ARROW);
    wc.lpszClassName = ui_reader_class_name;
    // The class stays registered after the window closes, so a second reader finds it already
    // there, and that is not a failure.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return;
    RECT work;
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) SetRect(&work, 0, 0, 800, 600);
    int ww = work.right - work.left, wh = work.bottom - work.top;
    // The scaled size is cut to the work area: a scaled width of 825 on an 800 pixel work area
    // becomes 800, and the window starts at its left edge.
    int width = ui_scale(app, 660) < ww ? ui_scale(app, 660) : ww;
    int height = ui_scale(app, 480) < wh ? ui_scale(app, 480) : wh;
    HWND reader = CreateWindowExW(WS_EX_TOOLWINDOW, ui_reader_class_name, ui_text(app, UI_TEXT_READ_MESSAGE),
                                  WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, work.left + (ww - width) / 2,
                                  work.top + (wh - height) / 2, width, height, app->main_window, NULL, app->instance,
                                  NULL);
    if (reader == NULL) return;
    // Set before the children are created, so the window procedure can run while g_edit and
    // g_scroll are still null; its layout code tests for that.
    g_reader = reader;
    if (load_riched() == NULL) {
        DestroyWindow(reader);
        return;
    }
    g_edit = CreateWindowExW(0, L"RichEdit20W", L"",
                             WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY,
                             0, 0, 1, 1, reader, (HMENU)(INT_PTR)READER_EDIT_ID, app->instance, NULL);
    g_scroll = CreateWindowExW(0, L"SCROLLBAR", NULL, WS_CHILD | WS_VISIBLE | SBS_VERT, 0, 0, 1, 1, reader,
                               (HMENU)(INT_PTR)READER_SCROLL_ID, app->instance, NULL);
    if (g_edit == NULL || g_scroll == NULL) {
        DestroyWindow(reader);
        return;
    }
    g_edit_previous = (WNDPROC)SetWindowLongPtrW(g_edit, GWLP_WNDPROC, (LONG_PTR)ui_reader_edit_proc);
    // The paint procedure forwards to the class procedure that ui_scrollbars_install saves, so
    // that must have run with a bar before the reader is created. The procedure replaced here need
    // not be kept, because it is the same one.
    SetWindowLongPtrW(g_scroll, GWLP_WNDPROC, (LONG_PTR)ui_scrollbar_paint_proc);
    SendMessageW(g_edit, WM_SETFONT, (WPARAM)app->ui_font, TRUE);
    SendMessageW(g_edit, EM_EXLIMITTEXT, 0, READER_TEXT_LIMIT);
    RECT client;
    GetClientRect(reader, &client);
    // The children were created 1 by 1 pixel in size; now that both handles exist, the WM_SIZE
    // handler gives them their places.
    SendMessageW(reader, WM_SIZE, SIZE_RESTORED, MAKELPARAM(client.right, client.bottom));
}

// Returns 1 once the text is shown, and 0 for null text, a window that could not be created or
// lack of memory. The caller keeps ownership of text, which needs no terminator because count
// rules.
int ui_reader_open_text(AppState *app, const wchar_t *text, size_t count)
{
    if (text == NULL) return 0;
    if (g_reader == NULL) create_reader(app);
    if (g_reader == NULL || g_edit == NULL) return 0;
    size_t display_count = 0;
    wchar_t *display = reader_display_text(text, count, &display_count);
    wchar_t *exact = (wchar_t *)malloc((count + 1) * sizeof(wchar_t));
    // Both copies are made before the window is touched, so running out of memory leaves the
    // previous message and its exact text as they were.
    if (display == NULL || exact == NULL) {
        free(display);
        free(exact);
        diag_log_event(app, "reader-out-of-memory", 0);
        return 0;
    }
    memcpy(exact, text, count * sizeof(wchar_t));
    // The link calls receive the exact text without a count, so they need this terminator.
    exact[count] = 0;
    SetWindowTextW(g_reader, ui_text(app, UI_TEXT_READ_MESSAGE));

    // Every change of format lays the control's whole text out again, which for one long
    // paragraph takes far longer than the text itself (Wine's RichEdit reshapes the rest of
    // the paragraph for every line). So the previous message goes first, the colour is set
    // while the control is empty, and the new text is laid out once. SetWindowTextW discards
    // the formatting of what it replaces: the colour reaches the new text as the default format.
    SetWindowTextW(g_edit, L"");
    CHARFORMAT2W format;
    memset(&format, 0, sizeof(format));
    format.cbSize = sizeof(format);
    format.dwMask = CFM_COLOR;
    format.crTextColor = text_colour(app);
    SendMessageW(g_edit, EM_SETCHARFORMAT, SCF_ALL, (LPARAM)&format);
    SendMessageW(g_edit, EM_SETCHARFORMAT, SCF_DEFAULT, (LPARAM)&format);
    SendMessageW(g_edit, EM_SETBKGNDCOLOR, 0, (LPARAM)panel_colour(app));
    SetWindowTextW(g_edit, display);
    SecureZeroMemory(display, display_count * sizeof(wchar_t));
    free(display);

    // Wipes the previous message's text, then takes over the new copy without copying again.
    drop_exact();
    g_exact = exact;
    g_exact_count = count;

    // Puts the caret at the start, so a reused window does not open at the place where the
    // previous message was left.
    SendMessageW(g_edit, EM_SETSEL, 0, 0);
    SendMessageW(g_edit, EM_SCROLLCARET, 0, 0);
    ShowWindow(g_reader, SW_SHOW);
    SetForegroundWindow(g_reader);
    SetFocus(g_edit);
    ui_reader_scrollbar_sync(app);
    return 1;
}

void ui_reader_open(AppState *app, const HistoryRecord *record)
{
    if (record == NULL) return;
    wchar_t *text = history_record_text_wide(app, record);
    if (text == NULL) return;
    size_t count = wcslen(text);
    ui_reader_open_text(app, text, count);
    // This copy belongs to this function, and ui_reader_open_text has made its own, so it is wiped
    // whether or not the reader opened.
    SecureZeroMemory(text, count * sizeof(wchar_t));
    free(text);
}

// Derives the range from the line count and the page from the control's height. With 50 lines of
// 16 pixels, a client height of 324 and a scaled margin of 4, the page is 320 / 16 = 20, the
// maximum 49 and the last position 30. Does nothing while either control is missing.
void ui_reader_scrollbar_sync(AppState *app)
{
    if (g_edit == NULL || g_scroll == NULL) return;
    int line = ui_scale(app, 20);
    HDC dc = GetDC(g_edit);
    if (dc != NULL) {
        // A fresh DC holds the system font, so the reader's font must be selected before its
        // height is measured. If measuring fails, the scaled 20 stands.
        HGDIOBJ old = app->ui_font != NULL ? SelectObject(dc, app->ui_font) : NULL;
        TEXTMETRICW metrics;
        if (GetTextMetricsW(dc, &metrics)) line = metrics.tmHeight;
        if (old != NULL) SelectObject(dc, old);
        ReleaseDC(g_edit, dc);
    }
    if (line < 1) line = 1;
    int count = (int)SendMessageW(g_edit, EM_GETLINECOUNT, 0, 0);
    if (count < 1) count = 1;
    RECT client;
    GetClientRect(g_edit, &client);
    int page = (client.bottom - client.top - ui_scale(app, 4)) / line;
    if (page < 1) page = 1;
    if (page > count) page = count;
    int position = (int)SendMessageW(g_edit, EM_GETFIRSTVISIBLELINE, 0, 0);
    if (position > count - page) position = count - page;
    if (position < 0) position = 0;
    SCROLLINFO now;
    memset(&now, 0, sizeof(now));
    now.cbSize = sizeof(now);
    now.fMask = SIF_ALL;
    GetScrollInfo(g_scroll, SB_CTL, &now);
    // Leaves an unchanged bar alone, as this is called after keys and wheel messages that often
    // move nothing.
    if (now.nMin == 0 && now.nMax == count - 1 && (int)now.nPage == page && now.nPos == position) return;
    SCROLLINFO info;
    memset(&info, 0, sizeof(info));
    info.cbSize = sizeof(info);
    info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    info.nMin = 0;
    info.nMax = count - 1;
    info.nPage = (UINT)page;
    info.nPos = position;
    SetScrollInfo(g_scroll, SB_CTL, &info, TRUE);
    // SetScrollInfo may draw the standard bar directly, so the custom painting is requested after
    // it.
    InvalidateRect(g_scroll, NULL, FALSE);
}

static void reader_scroll(AppState *app, WPARAM wparam)
{
    UINT code = LOWORD(wparam);
    // SB_ENDSCROLL itself passes and keeps the target at the current position, so the end of a
    // drag still refreshes the bar.
    if (code > SB_ENDSCROLL) return;
    SCROLLINFO info;
    memset(&info, 0, sizeof(info));
    info.cbSize = sizeof(info);
    info.fMask = SIF_ALL;
    GetScrollInfo(g_scroll, SB_CTL, &info);
    int page = (int)info.nPage, target = info.nPos;
    switch (code) {
    case SB_LINEUP: target -= 1; break;
    case SB_LINEDOWN: target += 1; break;
    case SB_PAGEUP: target -= page; break;
    case SB_PAGEDOWN: target += page; break;
    case SB_TOP: target = 0; break;
    case SB_BOTTOM: target = info.nMax; break;
    case SB_THUMBPOSITION:
    // nTrackPos has the full 32 bits, while the position in the message's wparam has 16 and would
    // wrap in a long text.
    case SB_THUMBTRACK: target = info.nTrackPos; break;
    default: break;
    }
    // With a maximum of 49 and a page of 20 the last top line is 30. The test for negative values
    // comes second so that 0 is the final floor.
    if (target > info.nMax - page + 1) target = info.nMax - page + 1;
    if (target < 0) target = 0;
    int first = (int)SendMessageW(g_edit, EM_GETFIRSTVISIBLELINE, 0, 0);
    SendMessageW(g_edit, EM_LINESCROLL, 0, target - first);
    ui_reader_scrollbar_sync(app);
}

LRESULT CALLBACK ui_reader_wndproc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    AppState *app = ui_window_app();
    switch (message) {
    case WM_SIZE: {
        int m = ui_scale(app, 12), bar = ui_scale(app, 18);
        // The margin is taken on both sides and the bar from the right. With a margin of 12, a bar
        // of 18 and a client width of 400, the edit is 358 wide and the bar runs from 370 to 388.
        // Tiny windows are held at 1 pixel.
        int width = LOWORD(lparam) - 2 * m - bar, height = HIWORD(lparam) - 2 * m;
        if (width < 1) width = 1;
        if (height < 1) height = 1;
        if (g_edit != NULL) MoveWindow(g_edit, m, m, width, height, TRUE);
        if (g_scroll != NULL) MoveWindow(g_scroll, m + width, m, bar, height, TRUE);
        ui_reader_scrollbar_sync(app);
        return 0;
    }
    case WM_GETMINMAXINFO: {
        MINMAXINFO *info = (MINMAXINFO *)lparam;
        info->ptMinTrackSize.x = ui_scale(app, 360);
        info->ptMinTrackSize.y = ui_scale(app, 200);
        return 0;
    }
    case WM_ERASEBKGND: {
        RECT client;
        GetClientRect(window, &client);
        if (app->background_brush != NULL) FillRect((HDC)wparam, &client, app->background_brush);
        return 1;
    }
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
        SetTextColor((HDC)wparam, text_colour(app));
        SetBkColor((HDC)wparam, panel_colour(app));
        return (LRESULT)app->panel_brush;
    case WM_COMMAND:
        if ((HWND)lparam == g_edit && (HIWORD(wparam) == EN_VSCROLL || HIWORD(wparam) == EN_UPDATE))
            ui_reader_scrollbar_sync(app);
        return 0;
    case WM_VSCROLL:
        if ((HWND)lparam == g_scroll && g_scroll != NULL) {
            reader_scroll(app, wparam);
            return 0;
        }
        break;
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        // The parent gets WM_DESTROY before its children do. Clearing the handles turns later
        // scroll bar refreshes into no-ops and makes the next open create a new window.
        drop_exact();
        // the RichEdit still gets its own destruction through the kept procedure
        g_reader = g_edit = g_scroll = NULL;
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

static void reader_context_menu(HWND edit, LPARAM lparam)
{
    AppState *app = ui_window_app();
    POINT at;
    // A menu asked for from the keyboard carries -1 instead of a point, so it opens just inside
    // the control's corner.
    if (lparam == (LPARAM)-1) {
        at.x = 12;
        at.y = 12;
        ClientToScreen(edit, &at);
    } else {
        // The cast to short keeps the sign on monitors left of or above the primary one: 0xFF9C is
        // -100, not 65436.
        at.x = (short)LOWORD(lparam);
        at.y = (short)HIWORD(lparam);
    }
    DWORD start = 0, end = 0;
    SendMessageW(edit, EM_GETSEL, (WPARAM)&start, (LPARAM)&end);
    HMENU menu = CreatePopupMenu();
    if (menu == NULL) return;
    if (end > start) AppendMenuW(menu, MF_STRING, CMD_COPY_SELECTION, ui_text(app, UI_TEXT_COPY_SELECTION));
    AppendMenuW(menu, MF_STRING, CMD_COPY_MESSAGE, ui_text(app, UI_TEXT_COPY_MESSAGE));
    // links come from the exact text: the same links as the control's copy, without reading a
    // megabyte back out of the control
    if (g_exact != NULL) ui_append_link_menus(app, menu, g_exact);
    // TPM_RETURNCMD hands the chosen id back here instead of sending WM_COMMAND; 0 means the menu
    // was dismissed.
    UINT command = (UINT)TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x, at.y, 0, g_reader, NULL);
    DestroyMenu(menu);
    if (command == CMD_COPY_SELECTION) {
        // The menu ran its own message loop, so the selection is read again, and the link branch
        // tests g_exact again.
        SendMessageW(edit, EM_GETSEL, (WPARAM)&start, (LPARAM)&end);
        if (end > start && (LONG)end <= text_length(edit)) SendMessageW(edit, WM_COPY, 0, 0);
    } else if (command == CMD_COPY_MESSAGE) {
        ui_reader_copy_exact();
    } else if (command != 0 && g_exact != NULL) {
        ui_link_command(app, command, g_exact);
    }
}

LRESULT CALLBACK ui_reader_edit_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    WNDPROC previous = g_edit_previous;
    switch (message) {
    case WM_COPY:
        // Catches the keyboard's copy and the menu's alike. The exact text keeps its original line
        // breaks, where the control would supply its own.
        if (g_exact != NULL && whole_text_selected(window)) {
            ui_reader_copy_exact();
            return 0;
        }
        break;
    case WM_KEYDOWN:
        // the control copies on Ctrl+C and Ctrl+Insert by itself; both go through WM_COPY here
        if (GetKeyState(VK_CONTROL) & 0x8000) {
            if (wparam == 'C' || wparam == VK_INSERT) {
                SendMessageW(window, WM_COPY, 0, 0);
                return 0;
            }
        }
        break;
    case WM_CHAR:
        // Ctrl+C also arrives as character 3 after its WM_KEYDOWN, which has already done the
        // copying.
        if (wparam == 3) return 0;
        break;
    case WM_CONTEXTMENU:
        reader_context_menu(window, lparam);
        return 0;
    case WM_NCDESTROY:
        // Puts the control's own procedure back before its last message. The local copy still
        // forwards that message below.
        if (previous != NULL) SetWindowLongPtrW(window, GWLP_WNDPROC, (LONG_PTR)previous);
        break;
    default:
        break;
    }
    if (previous == NULL) return DefWindowProcW(window, message, wparam, lparam);
    LRESULT result = CallWindowProcW(previous, window, message, wparam, lparam);
    // Runs after the control has handled the message, so the first visible line read by the
    // refresh is the new one.
    if (message == WM_KEYDOWN || message == WM_KEYUP || message == WM_MOUSEWHEEL) ui_reader_scrollbar_sync(ui_window_app());
    return result;
}
