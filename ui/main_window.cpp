// Creating the main window, its children and the message loop.
#include <windows.h>
#include <string.h>

#include "app/app_state.h"
#include "app/diag_log.h"
#include "app/ui_text.h"
#include "net/control_session.h"
#include "transfer/transfer_sessions.h"
#include "ui/layout.h"
#include "ui/main_window.h"
#include "ui/scrollbars.h"
#include "ui/theme.h"
#include "ui/window_deps.h"
#include "ui/window_events.h"

// Builds the main window and runs it until the message loop ends. ui_run_main_window settles the
// DPI first, because the window placement, the font and the layout are all scaled by it, then
// creates the window, its children and the scroll bars, and lays them out. The start mode decides
// whether networking, a test or a timed preview begins. State is shared through AppState, whose
// font and brushes are released here after the loop.
const wchar_t ui_main_window_class[] = L"QuorvestiXpWindow";

// MulDiv rounds to the nearest whole pixel: 16 at 120 DPI gives 20. A null app or an unset DPI
// counts as 96, which leaves the value unchanged.
int ui_scale(const AppState *app, int value)
{
    int dpi = (app != NULL && app->ui_dpi != 0) ? (int)app->ui_dpi : 96;
    return MulDiv(value, dpi, 96);
}

// An implausible value falls back to 96 rather than to the nearest bound, so 300 becomes 96, not
// 240.
uint32_t ui_clamp_dpi(int screen_dpi)
{
    if (screen_dpi < 72 || screen_dpi > 240) return 96;
    return (uint32_t)screen_dpi;
}

// A saved rectangle that is too small, such as all zeros, is replaced by the default size. The
// size is limited before the position is corrected, because the shifts below rely on the window
// fitting the work area.
RECT ui_place_window(const AppState *app, RECT saved, RECT work)
{
    RECT r = saved;
    if (r.right - r.left < ui_scale(app, 720) || r.bottom - r.top < ui_scale(app, 520)) {
        r.left = work.left + ui_scale(app, 20);
        r.top = work.top + ui_scale(app, 20);
        r.right = r.left + ui_scale(app, 920);
        r.bottom = r.top + ui_scale(app, 620);
    }
    int max_width = (work.right - work.left) - ui_scale(app, 20);
    int max_height = (work.bottom - work.top) - ui_scale(app, 20);
    if (r.right - r.left > max_width) r.right = r.left + max_width;
    if (r.bottom - r.top > max_height) r.bottom = r.top + max_height;
    // Shifting keeps the width: with the work area ending at 1024, a window from 300 to 1100 moves
    // to 224 to 1024.
    if (r.right > work.right) {
        r.left -= r.right - work.right;
        r.right = work.right;
    }
    if (r.bottom > work.bottom) {
        r.top -= r.bottom - work.bottom;
        r.bottom = work.bottom;
    }
    // Comes last so that the title bar stays within reach. The height is already below that of the
    // work area, so moving down cannot push the bottom out again.
    if (r.top < work.top) {
        r.bottom += work.top - r.top;
        r.top = work.top;
    }
    return r;
}

// app->main_window must already be set. The 1 x 1 size is a placeholder until ui_layout runs, and
// for a child window the menu argument carries the control id.
static HWND make_child(AppState *app, const wchar_t *cls, const wchar_t *text, DWORD style, int id)
{
    return CreateWindowExW(0, cls, text, style, 0, 0, 1, 1, app->main_window, (HMENU)(INT_PTR)id, app->instance,
                           NULL);
}

static void create_children(AppState *app, HWND bars[UI_SCROLLBAR_COUNT])
{
    const DWORD list_style =
        WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | LBS_NOTIFY | LBS_OWNERDRAWVARIABLE | LBS_HASSTRINGS |
        LBS_NOINTEGRALHEIGHT;
    const DWORD button_style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW;
    // Without WS_VISIBLE: the paging buttons start hidden.
    const DWORD paging_style = WS_CHILD | WS_TABSTOP | BS_OWNERDRAW;
    // Creation order is also the Tab order, since GetNextDlgTabItem walks the children in that
    // order.
    app->list_title = make_child(app, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0);
    app->chat_title = make_child(app, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0);
    app->device_list = make_child(app, L"LISTBOX", NULL, list_style, UI_ID_DEVICE_LIST);
    app->history_list = make_child(app, L"LISTBOX", NULL, list_style, UI_ID_HISTORY_LIST);
    app->composer_edit = make_child(app, L"EDIT", L"",
                                    WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_MULTILINE | ES_AUTOVSCROLL,
                                    UI_ID_COMPOSER);
    app->attach_button = make_child(app, L"BUTTON", L"", button_style, UI_ID_ATTACH);
    app->send_button = make_child(app, L"BUTTON", L"", button_style, UI_ID_SEND);
    app->language_button = make_child(app, L"BUTTON", ui_language_button_glyph, button_style, UI_ID_LANGUAGE);
    app->menu_button = make_child(app, L"BUTTON", ui_settings_button_glyph, button_style, UI_ID_MENU);
    app->older_button = make_child(app, L"BUTTON", L"", paging_style, UI_ID_OLDER);
    app->latest_button = make_child(app, L"BUTTON", L"", paging_style, UI_ID_LATEST);
    // Raises the edit control's much smaller default limit on typed and pasted text.
    SendMessageW(app->composer_edit, EM_LIMITTEXT, 16777216, 0);
    HWND fonted[] = {app->list_title, app->chat_title, app->device_list, app->history_list, app->composer_edit,
                     app->attach_button, app->send_button, app->language_button, app->menu_button,
                     app->older_button, app->latest_button};
    // WM_SETFONT does not hand over ownership, so the font must outlive these controls.
    for (HWND child : fonted) SendMessageW(child, WM_SETFONT, (WPARAM)app->ui_font, TRUE);
    // The same order in which ui_layout places custom_scrollbars 0, 1 and 2.
    const int bar_ids[UI_SCROLLBAR_COUNT] = {UI_ID_SCROLL_DEVICES, UI_ID_SCROLL_HISTORY, UI_ID_SCROLL_COMPOSER};
    for (int i = 0; i < UI_SCROLLBAR_COUNT; ++i)
        bars[i] = make_child(app, L"SCROLLBAR", NULL, WS_CHILD | WS_VISIBLE | SBS_VERT, bar_ids[i]);
}

static void start_by_mode(AppState *app)
{
    switch (app->start_mode) {
    // Posted, not sent, so the test starts only once the message loop is running.
    case UI_START_ADAPTER_TEST: PostMessageW(app->main_window, WM_APP_RUN_ADAPTER_TEST, 0, 0); break;
    case UI_START_PREVIEW:
        SetTimer(app->main_window, UI_TIMER_PREVIEW_EXIT, 120000, NULL);
        SetTimer(app->main_window, UI_TIMER_PREVIEW_CHECK, 1000, NULL);
        break;
    case UI_START_HISTORY_TEST:
    case UI_START_LONG_TEXT_TEST: PostMessageW(app->main_window, WM_APP_RUN_HISTORY_TEST, 0, 0); break;
    case UI_START_NORMAL:
        transfer_register_with_sessions();
        // A failed network start is reported but not fatal: the window stays, and the two steps
        // below still run.
        if (!net_start(app))
            MessageBoxW(app->main_window, ui_network_start_failed, ui_caption, MB_ICONERROR);
        break;
    default: break;
    }
    if (app->start_mode == UI_START_NORMAL) share_window_create(app);
    if (app->start_mode == UI_START_NORMAL) agent_host_initialize(app);
}

// Keys with a special meaning are taken out before the dialog handling sees them, and the reader
// window gets its turn before the main window.
static int run_loop(AppState *app)
{
    MSG msg;
    for (;;) {
        BOOL got = GetMessageW(&msg, NULL, 0, 0);
        if (got == 0 || got == -1) break;
        // Handled here because a multiline edit asks for all keys, so the dialog handling would
        // leave Tab to the composer.
        if (msg.message == WM_KEYDOWN && msg.wParam == VK_TAB) {
            int back = (GetKeyState(VK_SHIFT) & 0x8000) != 0;
            HWND next = GetNextDlgTabItem(app->main_window, GetFocus(), back);
            if (next != NULL) {
                SetFocus(next);
                continue;
            }
        }
        // GetFocus can return null, which would equal a composer that does not exist, hence the
        // second test. Shift+Enter is not taken here.
        if (msg.message == WM_KEYDOWN && msg.wParam == VK_RETURN && GetFocus() == app->composer_edit &&
            app->composer_edit != NULL && (GetKeyState(VK_SHIFT) & 0x8000) == 0) {
            ui_send_composer(app);
            continue;
        }
        // Asked for again with each message, because the reader may have been opened or destroyed
        // since the last one.
        HWND reader = ui_reader_window();
        if (reader != NULL && IsWindow(reader)) {
            if (msg.message == WM_KEYDOWN && msg.wParam == VK_ESCAPE &&
                (msg.hwnd == reader || IsChild(reader, msg.hwnd))) {
                DestroyWindow(reader);
                continue;
            }
            if (IsDialogMessageW(reader, &msg)) continue;
        }
        // When IsDialogMessageW returns true it has already processed the message, which must not
        // be translated or dispatched a second time.
        if (app->main_window != NULL && IsDialogMessageW(app->main_window, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return msg.message == WM_QUIT ? (int)msg.wParam : 0;
}

// Returns 2 when setup fails, 20 when a test mode ends with ui_test_result still 0, and otherwise
// the code from the loop.
int ui_run_main_window(AppState *app, int show_command)
{
    if (app == NULL) return 2;
    ui_window_events_register();
    HICON icon = LoadIconW(app->instance, MAKEINTRESOURCEW(101));
    app->app_icon = icon != NULL ? icon : LoadIconW(NULL, IDI_APPLICATION);

    WNDCLASSEXW wc;
    memset(&wc, 0, sizeof(wc));
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = ui_main_wndproc;
    wc.hInstance = app->instance;
    wc.hIcon = app->app_icon;
    wc.hIconSm = app->app_icon;
    wc.hCursor = LoadCursorW(NULL, IDC_ARROW);
    wc.lpszClassName = ui_main_window_class;
    if (!RegisterClassExW(&wc)) {
        diag_log_event(app, "ui-window-class-failed", GetLastError());
        return 2;
    }

    // Only a start mode other than normal keeps a DPI set beforehand; a normal start always takes
    // the screen's. Either value then passes through ui_clamp_dpi.
    if (!(app->start_mode != UI_START_NORMAL && app->ui_dpi != 0)) {
        int dpi = 96;
        HDC screen = GetDC(NULL);
        if (screen != NULL) {
            dpi = GetDeviceCaps(screen, LOGPIXELSX);
            ReleaseDC(NULL, screen);
        }
        app->ui_dpi = (uint32_t)dpi;
    }
    app->ui_dpi = ui_clamp_dpi((int)app->ui_dpi);
    ui_theme_update_brushes(app);

    RECT work;
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) SetRect(&work, 0, 0, 1024, 768);
    RECT saved = {app->settings.window_left, app->settings.window_top, app->settings.window_right,
                  app->settings.window_bottom};
    RECT place = ui_place_window(app, saved, work);

    // Must come before CreateWindowExW, which calls the window procedure with the creation
    // messages before it returns.
    ui_window_bind(app);
    HWND window = CreateWindowExW(0, ui_main_window_class, ui_window_title, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                                  place.left, place.top, place.right - place.left, place.bottom - place.top, NULL,
                                  NULL, app->instance, NULL);
    if (window == NULL) {
        diag_log_event(app, "ui-window-create-failed", GetLastError());
        UnregisterClassW(ui_main_window_class, app->instance);
        return 2;
    }

    LOGFONTW font;
    memset(&font, 0, sizeof(font));
    // A negative height asks for the character height without internal leading: -16 at 96 DPI, -20
    // at 120.
    font.lfHeight = -ui_scale(app, 16);
    wcscpy(font.lfFaceName, L"Tahoma");
    app->ui_font = CreateFontIndirectW(&font);

    HWND bars[UI_SCROLLBAR_COUNT];
    create_children(app, bars);
    ui_scrollbars_install(app, bars);
    // The child controls cover much of the main window, so each drop target is registered by
    // itself.
    HWND targets[] = {app->main_window, app->device_list, app->history_list, app->composer_edit};
    for (HWND target : targets) drop_register_target(target, ui_on_attachment_drop, app);

    SetTimer(app->main_window, UI_TIMER_SCROLLBARS, 150, NULL);
    RECT client;
    GetClientRect(app->main_window, &client);
    ui_layout(app, client.right, client.bottom);

    // Explorer broadcasts this message when it creates the taskbar anew, which loses existing tray
    // icons. Its number is assigned at run time, so it has to be stored.
    app->taskbar_created_message = RegisterWindowMessageW(L"TaskbarCreated");
    ui_tray_add_icon(app);
    ui_refresh(app, 1);
    start_by_mode(app);

    // Any non-zero command becomes SW_SHOW, so a request to start minimized or maximized has no
    // effect here.
    ShowWindow(app->main_window, show_command != 0 ? SW_SHOW : SW_HIDE);
    UpdateWindow(app->main_window);

    int code = run_loop(app);

    if (app->ui_font != NULL) DeleteObject(app->ui_font);
    if (app->background_brush != NULL) DeleteObject(app->background_brush);
    if (app->panel_brush != NULL) DeleteObject(app->panel_brush);
    app->ui_font = NULL;
    app->background_brush = NULL;
    app->panel_brush = NULL;
    UnregisterClassW(ui_main_window_class, app->instance);
    // The preview mode is not in this list and keeps the loop's exit code.
    if (app->start_mode == UI_START_ADAPTER_TEST || app->start_mode == UI_START_HISTORY_TEST ||
        app->start_mode == UI_START_LONG_TEXT_TEST) {
        if (app->ui_test_result == 0) return 20;
    }
    return code;
}

void ui_refresh_all(AppState *app)
{
    ui_refresh(app, 1);
}

void ui_apply_theme_if_window(AppState *app)
{
    // Does nothing before the window is created or after it is destroyed, when a stored handle may
    // be stale.
    if (app != NULL && app->main_window != NULL && IsWindow(app->main_window)) ui_apply_theme(app);
}
