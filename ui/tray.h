#pragma once
// The tray icon: adding it, its callback and menu, the new-message balloon and the blinking.
#include <windows.h>
#include <stdint.h>

#include "ui/main_window.h"

struct AppState;

enum {
    UI_BLINK_PERIOD_MS = 700,
    UI_TRAY_SHOW = 1301,
    UI_TRAY_EXIT = 1302,
};

void ui_tray_add_icon(AppState *app);
// WM_APP_TRAY_ICON, lParam the mouse message.
void ui_tray_callback(AppState *app, LPARAM mouse_message);
// The new-message balloon for a slot: "%s: %s" of its name and text 16.
void ui_tray_show_balloon(AppState *app, int slot);
// "%s: %s" of name and notice, cut to 255 units.
void ui_tray_balloon_text(const wchar_t *name, const wchar_t *notice, wchar_t out[256]);
// One UI_TIMER_BLINK tick.
void ui_tray_blink(AppState *app);
// Activation: the blink timer stops and the program icon comes back.
void ui_tray_stop_blink(AppState *app);
void ui_tray_remove_icon(AppState *app);
