#pragma once
// The main window "QuorvestiXpWindow": creation, the message loop, the window procedure.
#include <windows.h>
#include <stdint.h>

#include "ui/window_messages.h"

struct AppState;

// Control ids of the main window's children.
enum {
    UI_ID_DEVICE_LIST = 1001,
    UI_ID_HISTORY_LIST = 1002,
    UI_ID_COMPOSER = 1003,
    UI_ID_ATTACH = 1004,
    UI_ID_SEND = 1005,
    UI_ID_LANGUAGE = 1006,
    UI_ID_MENU = 1007,
    UI_ID_OLDER = 1217,
    UI_ID_LATEST = 1218,
    UI_ID_SCROLL_DEVICES = 730,
    UI_ID_SCROLL_HISTORY = 731,
    UI_ID_SCROLL_COMPOSER = 732,
};

// Timers of the main window.
enum {
    UI_TIMER_SCROLLBARS = 73,
    UI_TIMER_BLINK = 2001,
    UI_TIMER_PREVIEW_EXIT = 2002,
    UI_TIMER_PREVIEW_CHECK = 2003,  // once, a second after the preview came up
};

// Start modes: 0 normal; the UI fixtures set 1 adapter test, 2 preview, 3 history test,
// 4 long-text test. Outside 0 the window starts no service, sharing window or assistant.
enum {
    UI_START_NORMAL = 0,
    UI_START_ADAPTER_TEST = 1,
    UI_START_PREVIEW = 2,
    UI_START_HISTORY_TEST = 3,
    UI_START_LONG_TEXT_TEST = 4,
};

extern const wchar_t ui_main_window_class[];  // "QuorvestiXpWindow"

// Creates and runs the main window; show 0 keeps it hidden. 2 when the class or window cannot
// be made, 20 in start modes 1, 3 and 4 when ui_test_result is 0, else the WM_QUIT code. In mode
// 2 ui_test_result holds the check of what the preview painted (0 until it ran).
int ui_run_main_window(AppState *app, int show_command);
LRESULT CALLBACK ui_main_wndproc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// MulDiv(value, ui_dpi, 96), 96 when ui_dpi is 0: every size of the interface goes through it.
int ui_scale(const AppState *app, int value);

// The window's DPI from the screen's: 96 when unknown or outside 72..240.
uint32_t ui_clamp_dpi(int screen_dpi);

// Where the window opens: the saved rectangle fitted to the work area (screen coordinates).
RECT ui_place_window(const AppState *app, RECT saved, RECT work_area);

// For the local assistant interface, on the UI thread.
void ui_refresh_all(AppState *app);
void ui_apply_theme_if_window(AppState *app);

// The command table of WM_COMMAND.
void ui_main_command(AppState *app, HWND window, UINT id, UINT notification);
// WM_APP_NETWORK_EVENT and WM_APP_TRANSFER_PROGRESS.
void ui_on_network_event(AppState *app, WPARAM event, LPARAM slot);
void ui_on_transfer_progress(AppState *app);

// The record the window procedure works on (the global one unless a fixture bound another).
void ui_window_bind(AppState *app);
AppState *ui_window_app(void);

// WM_APP_RUN_ADAPTER_TEST: the adapter battery and the window's own checks; the verdict goes to
// ui_test_result, then the window exits.
void ui_run_adapter_test(AppState *app, HWND window);
