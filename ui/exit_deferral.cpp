#include "ui/exit_deferral.h"

#include "app/app_state.h"
#include "ui/tray.h"

// The main window lives on one thread: plain counters suffice.
static int g_depth;
static int g_exit_kept;
static DWORD g_end_session_wait;

static int preparing(AppState *app) { return InterlockedCompareExchange(&app->offer_running, 0, 0) != 0; }

static int exit_must_wait(AppState *app)
{
    return InterlockedCompareExchange(&app->capture_running, 0, 0) != 0 || preparing(app);
}

int ui_exit_defer(AppState *app)
{
    if (!exit_must_wait(app)) return 0;
    g_exit_kept = 1;
    return 1;
}

void ui_exit_wait_for_preparation(AppState *app, DWORD ms)
{
    // the offer thread only posts to this thread, so a plain wait cannot block it
    for (DWORD start = GetTickCount(); preparing(app) && GetTickCount() - start < ms;) Sleep(20);
}

DWORD ui_exit_end_session_wait(void)
{
    return g_end_session_wait != 0 ? g_end_session_wait : (DWORD)UI_END_SESSION_PREPARATION_MS;
}

void ui_exit_set_end_session_wait_for_test(DWORD ms) { g_end_session_wait = ms; }

UiExitScope::UiExitScope(AppState *a, HWND w) : app(a), window(w)
{
    ++g_depth;
}

UiExitScope::~UiExitScope()
{
    // the preparation's end posts its transfer event, whose handling brings this check round
    if (--g_depth != 0 || !g_exit_kept || exit_must_wait(app)) return;
    g_exit_kept = 0;
    PostMessageW(window, WM_COMMAND, UI_TRAY_EXIT, 0);
}
