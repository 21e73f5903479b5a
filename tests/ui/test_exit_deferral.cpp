// The tray's Exit while a capture's message loop runs inside one of the main window's handlers:
// the window (and with it the assistant runtime) goes only after that handler has returned.
#include <gtest/gtest.h>
#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include "app/app_state.h"
#include "tests/ui/fake_views.h"
#include "ui/main_window.h"
#include "ui/tray.h"
#include "ui/window_messages.h"

namespace {

struct ExitFixture {
    AppState *app = (AppState *)calloc(1, sizeof(AppState));
    HWND window = NULL;
    ExitFixture()
    {
        InitializeCriticalSection(&app->lock);
        app->lock_ready = 1;
        app->selected_peer = -1;
        app->ui_dpi = 96;
        ui_window_bind(app);
        WNDCLASSW wc;
        memset(&wc, 0, sizeof wc);
        wc.lpfnWndProc = ui_main_wndproc;
        wc.hInstance = GetModuleHandleW(NULL);
        wc.lpszClassName = L"QuorvestiExitDeferralTest";
        RegisterClassW(&wc);
        window = CreateWindowExW(0, wc.lpszClassName, L"exit test", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, NULL, NULL,
                                 wc.hInstance, NULL);
        fake_views.owner_jobs = NULL;
        fake_views.host_destroys = 0;
        fake_views.destroyed_while_capturing = 0;
    }
    ~ExitFixture()
    {
        if (IsWindow(window)) DestroyWindow(window);
        fake_views.owner_jobs = NULL;
        ui_window_bind(NULL);
        DeleteCriticalSection(&app->lock);
        free(app);
    }
    // Runs the thread's queue until it is empty or the window is gone (WM_QUIT ends it too).
    void pump()
    {
        MSG msg;
        while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) return;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
};

ExitFixture *g_fixture;
long g_window_alive_after_nested_loop;

// What the capture does on the UI thread: the flag, a message loop of its own in which the
// tray's Exit arrives, then more work on what the runtime holds.
void capture_with_exit(AppState *app)
{
    InterlockedExchange(&app->capture_running, 1);
    PostMessageW(g_fixture->window, WM_COMMAND, UI_TRAY_EXIT, 0);
    g_fixture->pump();
    g_window_alive_after_nested_loop = IsWindow(g_fixture->window) && fake_views.host_destroys == 0;
    InterlockedExchange(&app->capture_running, 0);
}

TEST(ExitDeferral, TrayExitDuringACaptureWaitsUntilTheCaptureHasUnwound)
{
    ExitFixture f;
    g_fixture = &f;
    ASSERT_NE(f.window, (HWND)NULL);
    ASSERT_EQ(f.app->main_window, f.window);
    fake_views.owner_jobs = capture_with_exit;
    g_window_alive_after_nested_loop = 0;
    SendMessageW(f.window, WM_APP_AGENT_OWNER_JOBS, 0, 0);
    EXPECT_EQ(g_window_alive_after_nested_loop, 1) << "the Exit destroyed the window inside the capture's loop";
    EXPECT_TRUE(IsWindow(f.window)) << "the exit is posted, not carried out inside the handler";
    EXPECT_EQ(fake_views.host_destroys, 0);
    f.pump();
    EXPECT_FALSE(IsWindow(f.window)) << "the kept exit is carried out once the handler returned";
    EXPECT_EQ(fake_views.host_destroys, 1);
    EXPECT_EQ(fake_views.destroyed_while_capturing, 0);
    g_fixture = NULL;
}

TEST(ExitDeferral, ExitWithoutACaptureEndsAtOnceAndAnExitDuringTheComposersCaptureWaits)
{
    {
        ExitFixture f;
        SendMessageW(f.window, WM_COMMAND, UI_TRAY_EXIT, 0);
        EXPECT_FALSE(IsWindow(f.window));
        EXPECT_EQ(fake_views.host_destroys, 1);
    }
    {
        // the composer's own screenshot sets the same flag around its loop
        ExitFixture f;
        InterlockedExchange(&f.app->capture_running, 1);
        SendMessageW(f.window, WM_COMMAND, UI_TRAY_EXIT, 0);
        EXPECT_TRUE(IsWindow(f.window));
        f.pump();
        EXPECT_TRUE(IsWindow(f.window)) << "nothing is posted while the capture still runs";
        InterlockedExchange(&f.app->capture_running, 0);
        SendMessageW(f.window, WM_NULL, 0, 0);  // the handler that ran the capture returns
        f.pump();
        EXPECT_FALSE(IsWindow(f.window));
        EXPECT_EQ(fake_views.destroyed_while_capturing, 0);
    }
}

}  // namespace
