// The tray icon: it stays while the window is hidden, tells of new messages with a balloon and
// blinks until the window is activated.
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/ui_text.h"
#include "ui/main_window.h"
#include "ui/tray.h"

// The XP shell's record with the balloon fields and guidItem.
enum { TRAY_RECORD_BYTES = 952 };
// The shell is told this size in cbSize, so the structure must really be that large.
static_assert(sizeof(NOTIFYICONDATAW) >= TRAY_RECORD_BYTES, "tray record");

// wcsncpy writes no terminator when the text fills the buffer, hence the last unit is set by hand:
// a capacity of 128 keeps at most 127 units. Capacity must be at least 1.
static void copy_units(wchar_t *out, size_t capacity, const wchar_t *text)
{
    wcsncpy(out, text, capacity - 1);
    out[capacity - 1] = 0;
}

// Fills the record in app that the balloon, blink and remove functions reuse. The shell finds the
// icon again by hWnd and uID, so this has to run first and those two must stay unchanged.
void ui_tray_add_icon(AppState *app)
{
    NOTIFYICONDATAW *tray = &app->tray_icon;
    // Clears from szTip to the end; the fields before it are each assigned below.
    memset(tray->szTip, 0, sizeof(*tray) - offsetof(NOTIFYICONDATAW, szTip));
    tray->cbSize = TRAY_RECORD_BYTES;
    tray->hWnd = app->main_window;
    tray->uID = 1;
    tray->uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    tray->uCallbackMessage = WM_APP_TRAY_ICON;
    tray->hIcon = app->app_icon;
    copy_units(tray->szTip, sizeof(tray->szTip) / sizeof(wchar_t), ui_caption);
    Shell_NotifyIconW(NIM_ADD, tray);
}

void ui_tray_callback(AppState *app, LPARAM mouse_message)
{
    if (mouse_message == WM_LBUTTONDBLCLK) {
        ShowWindow(app->main_window, SW_RESTORE);
        SetForegroundWindow(app->main_window);
    } else if (mouse_message == WM_RBUTTONUP) {
        HMENU menu = CreatePopupMenu();
        if (menu == NULL) return;
        AppendMenuW(menu, MF_STRING, UI_TRAY_SHOW, ui_text(app, UI_TEXT_SHOW_APP));
        AppendMenuW(menu, MF_STRING, UI_TRAY_EXIT, ui_text(app, UI_TEXT_EXIT));
        POINT at;
        GetCursorPos(&at);
        // Without the foreground window set first, the menu would stay open when the user clicks
        // elsewhere.
        SetForegroundWindow(app->main_window);
        // TPM_RETURNCMD is not given, so the choice reaches the main window as a WM_COMMAND with
        // UI_TRAY_SHOW or UI_TRAY_EXIT.
        TrackPopupMenu(menu, TPM_RIGHTBUTTON, at.x, at.y, 0, app->main_window, NULL);
        DestroyMenu(menu);
    }
}

void ui_tray_balloon_text(const wchar_t *name, const wchar_t *notice, wchar_t out[256])
{
    // At 255 units or more _snwprintf may leave the text unterminated, so the last unit is set
    // below.
    _snwprintf(out, 255, L"%ls: %ls", name, notice);
    out[255] = 0;
}

void ui_tray_show_balloon(AppState *app, int slot)
{
    if (slot < 0 || slot >= APP_PEER_SLOTS) return;
    wchar_t name[129];
    // The name is copied under the lock and formatted after it, so the lock is not held during the
    // shell call.
    if (app->lock_ready) EnterCriticalSection(&app->lock);
    wcsncpy(name, app->peers[slot].display_name, 128);
    if (app->lock_ready) LeaveCriticalSection(&app->lock);
    name[128] = 0;
    NOTIFYICONDATAW *tray = &app->tray_icon;
    // NIF_INFO makes the shell show the balloon. The blink functions set uFlags to NIF_ICON alone,
    // so their updates do not raise it again.
    tray->uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_INFO;
    copy_units(tray->szInfoTitle, sizeof(tray->szInfoTitle) / sizeof(wchar_t), ui_caption);
    ui_tray_balloon_text(name, ui_text(app, UI_TEXT_NEW_MESSAGE), tray->szInfo);
    tray->uTimeout = 5000;
    tray->dwInfoFlags = NIIF_INFO;
    Shell_NotifyIconW(NIM_MODIFY, tray);
}

void ui_tray_blink(AppState *app)
{
    NOTIFYICONDATAW *tray = &app->tray_icon;
    tray->uFlags = NIF_ICON;
    // Phase 0 shows the information icon and moves to 1; phase 1 restores the program icon and
    // moves to 0.
    if (app->blink_phase == 0) {
        app->blink_phase = 1;
        tray->hIcon = LoadIconW(NULL, IDI_INFORMATION);
    } else {
        app->blink_phase = 0;
        tray->hIcon = app->app_icon;
    }
    Shell_NotifyIconW(NIM_MODIFY, tray);
}

void ui_tray_stop_blink(AppState *app)
{
    // The timer is stopped before the icon is restored, so no further ticks are generated to swap
    // it again.
    if (app->main_window != NULL) KillTimer(app->main_window, UI_TIMER_BLINK);
    NOTIFYICONDATAW *tray = &app->tray_icon;
    tray->uFlags = NIF_ICON;
    tray->hIcon = app->app_icon;
    Shell_NotifyIconW(NIM_MODIFY, tray);
}

void ui_tray_remove_icon(AppState *app)
{
    Shell_NotifyIconW(NIM_DELETE, &app->tray_icon);
}
