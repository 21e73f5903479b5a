#pragma once
// The tray's Exit (command 1302) destroys the main window and with it the assistant runtime. A
// capture runs a message loop of its own inside one of the window's handlers (the composer's
// screenshot, the assistant's capture among the UI thread's jobs), so an Exit chosen meanwhile
// is kept and carried out only once the handler that opened the capture has returned.
#include <windows.h>

struct AppState;

// For command 1302: 1 when a capture is in progress and the exit was kept for later.
int ui_exit_defer(AppState *app);

// Held by the main window procedure around every message it handles; leaving the outermost one
// with an exit kept and no capture in progress posts command 1302 again.
struct UiExitScope {
    AppState *app;
    HWND window;
    UiExitScope(AppState *a, HWND w);
    ~UiExitScope();
    UiExitScope(const UiExitScope &) = delete;
    UiExitScope &operator=(const UiExitScope &) = delete;
};
