#pragma once
// The tray's Exit (command 1302) destroys the main window and with it the assistant runtime and
// the composer's temporary files. A capture runs a message loop of its own inside one of the
// window's handlers (the composer's screenshot, the assistant's capture among the UI thread's
// jobs), and a batch being prepared has taken staged temporary files (screenshots, pasted
// images) that it has not yet handed to the outbox. An Exit chosen meanwhile is kept and carried
// out only once the handler that opened the capture has returned and the preparation has ended.
#include <windows.h>

struct AppState;

enum { UI_END_SESSION_PREPARATION_MS = 10000 };

// For command 1302: 1 when a capture or a preparation is in progress and the exit was kept.
int ui_exit_defer(AppState *app);
// For WM_ENDSESSION, which cannot be kept: waits at most `ms` for a preparation to end.
void ui_exit_wait_for_preparation(AppState *app, DWORD ms);
// The bound WM_ENDSESSION passes to it: UI_END_SESSION_PREPARATION_MS unless a test set another
// (0 puts the default back).
DWORD ui_exit_end_session_wait(void);
void ui_exit_set_end_session_wait_for_test(DWORD ms);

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
