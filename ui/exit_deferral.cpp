#include "ui/exit_deferral.h"

#include "app/app_state.h"
#include "ui/tray.h"

// The main window lives on one thread: plain counters suffice.
static int g_depth;
static int g_exit_kept;

static int capture_in_progress(AppState *app)
{
    return InterlockedCompareExchange(&app->capture_running, 0, 0) != 0;
}

int ui_exit_defer(AppState *app)
{
    if (!capture_in_progress(app)) return 0;
    g_exit_kept = 1;
    return 1;
}

UiExitScope::UiExitScope(AppState *a, HWND w) : app(a), window(w)
{
    ++g_depth;
}

UiExitScope::~UiExitScope()
{
    if (--g_depth != 0 || !g_exit_kept || capture_in_progress(app)) return;
    g_exit_kept = 0;
    PostMessageW(window, WM_COMMAND, UI_TRAY_EXIT, 0);
}
