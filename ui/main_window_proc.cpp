// The window procedure of "QuorvestiXpWindow" and the engine's notifications.
#include <windows.h>
#include <string.h>

#include "app/app_state.h"
#include "app/diag_log.h"
#include "store/history.h"
#include "ui/layout.h"
#include "ui/exit_deferral.h"
#include "ui/main_window.h"
#include "ui/paint.h"
#include "ui/scrollbars.h"
#include "ui/system_dll.h"
#include "ui/theme.h"
#include "ui/window_batteries.h"
#include "ui/window_deps.h"

// Routes the main window's messages to their handlers, working on the record set by ui_window_bind
// or, without one, on g_app. ui_main_wndproc looks the record up for each message, opens a
// UiExitScope and calls main_message, where a case either returns its answer or breaks out to the
// taskbar check and DefWindowProcW. Engine notifications arrive as WM_APP messages and become
// refreshes, balloons or row repaints. Peers and history are read under app->lock, which is
// released before the window calls that follow. WM_DESTROY ends in on_destroy, which winds
// everything down and stops the message loop.
static AppState *bound_app;

// Bind before creating the window: WM_CREATE stores the handle in whichever record is bound at
// that moment. NULL goes back to g_app.
void ui_window_bind(AppState *app)
{
    bound_app = app;
}

AppState *ui_window_app(void)
{
    return bound_app != NULL ? bound_app : &g_app;
}

static int slot_has_unread(AppState *app, LPARAM slot)
{
    // The slot comes straight from a message parameter, so it is checked before it indexes peers;
    // one outside the range counts as having nothing unread.
    if (slot < 0 || slot >= APP_PEER_SLOTS) return 0;
    EnterCriticalSection(&app->lock);
    int unread = app->peers[slot].unread_count != 0;
    LeaveCriticalSection(&app->lock);
    return unread;
}

void ui_on_network_event(AppState *app, WPARAM event, LPARAM slot)
{
    agent_host_publish_event(app, "native_state_changed");
    int notify = 0;
    if (event == UI_EVENT_TRANSFER) ui_commit_sent_batch(app);
    // Read before the refresh, so the decision to notify does not depend on what the refresh does
    // to the unread count.
    if (event == UI_EVENT_CONVERSATION || event == UI_EVENT_NOTE) notify = slot_has_unread(app, slot);
    ui_refresh(app, event != UI_EVENT_DIRECTORY);
    // In the fixture start modes nothing is saved from here, so a test run does not write its
    // state over the stored one.
    if (app->start_mode == 0) history_save_state(app);
    if (!notify) return;
    ui_tray_show_balloon(app, (int)slot);
    // The balloon appears in either case; the flashing and the blinking icon are added only when
    // the window is hidden or not in front. Setting the timer again under the same id replaces the
    // running one, so repeated events do not stack timers.
    if (!(IsWindowVisible(app->main_window) && GetForegroundWindow() == app->main_window)) {
        FLASHWINFO flash;
        memset(&flash, 0, sizeof(flash));
        flash.cbSize = sizeof(flash);
        flash.hwnd = app->main_window;
        flash.dwFlags = FLASHW_TRAY | FLASHW_TIMERNOFG;
        FlashWindowEx(&flash);
        SetTimer(app->main_window, UI_TIMER_BLINK, 700, NULL);
    }
}

void ui_on_transfer_progress(AppState *app)
{
    // Cleared before the rows are walked: a flag set again during the walk then survives and is
    // not wiped at the end.
    InterlockedExchange(&app->progress_posted, 0);
    HWND list = app->history_list;
    if (list == NULL) return;
    RECT client;
    GetClientRect(list, &client);
    int count = (int)SendMessageW(list, LB_GETCOUNT, 0, 0);
    // Only the rows in view are visited: the walk starts at the top index and stops at the first
    // row that begins below the client area.
    for (int row = (int)SendMessageW(list, LB_GETTOPINDEX, 0, 0); row >= 0 && row < count; ++row) {
        RECT item;
        if (SendMessageW(list, LB_GETITEMRECT, (WPARAM)row, (LPARAM)&item) == LB_ERR) break;
        if (item.top >= client.bottom) break;
        if (item.bottom <= 0) continue;
        LRESULT index = SendMessageW(list, LB_GETITEMDATA, (WPARAM)row, 0);
        EnterCriticalSection(&app->lock);
        // The item data is an index into the history, which may have changed since the list was
        // filled, so it is compared with history_count under the lock. LB_ERR is negative and is
        // turned away by the first test.
        int transfer = index >= 0 && (uint32_t)index < app->history_count && history_at(app, index)->kind == 3;
        LeaveCriticalSection(&app->lock);
        // FALSE skips erasing the background, which keeps frequent progress updates from
        // flickering.
        if (transfer) InvalidateRect(list, &item, FALSE);
    }
}

static void on_destroy(AppState *app, HWND window)
{
    RECT r;
    // When the call fails, the rectangle saved earlier stays in the settings.
    if (GetWindowRect(window, &r)) {
        app->settings.window_left = r.left;
        app->settings.window_top = r.top;
        app->settings.window_right = r.right;
        app->settings.window_bottom = r.bottom;
    }
    share_window_destroy(app);
    agent_host_destroy(app);
    HWND targets[] = {window, app->device_list, app->history_list, app->composer_edit};
    // WM_DESTROY reaches the parent before its children are destroyed, so the child handles are
    // still valid here.
    for (HWND target : targets) drop_revoke_target(target);
    // A preparation still running (the end of the session waits only so long) may seal its batch
    // after this: the files it took stay. Asked before the hand-over below, since its flag clears
    // only once the seal has handed its paths over: a sealed batch is met by one or the other.
    ui_keep_preparation_files(app);
    // a batch sealed just before the end names staged files its queued transfer event has not
    // taken yet: taken here, they stay with the batch
    history_lock(app);
    // The lock covers only this read; the batch is committed after it is released.
    int handed_over = app->queued_path_count != 0;
    history_unlock(app);
    if (handed_over) ui_commit_sent_batch(app);
    // Has to follow both steps above: they take out the files that must stay, and what is still
    // staged after them is removed here.
    composer_temp_remove_all();
    ui_free_attachment_stash(app);
    ui_video_stop(app, 0);
    ui_preview_release_all();
    ui_alpha_blend_release();
    KillTimer(window, UI_TIMER_BLINK);
    Shell_NotifyIconW(NIM_DELETE, &app->tray_icon);
    PostQuitMessage(0);
}

static void run_history_test(AppState *app, HWND window)
{
    // The message handler lets only start modes 3 and 4 through, so the else branch means the
    // long-text test. The comparison with 0 makes the result exactly 0 or 1.
    if (app->start_mode == UI_START_HISTORY_TEST) app->ui_test_result = (uint32_t)(selftest_ui_history(app) != 0);
    else app->ui_test_result = (uint32_t)(selftest_ui_long_text_reader(app) != 0);
    PostMessageW(window, WM_COMMAND, 1302, 0);
}

static LRESULT on_ctlcolor(AppState *app, HDC dc)
{
    // SetBkColor covers only the area behind the text; the returned brush fills the rest of the
    // control. The brush stays owned by the record, as the system does not delete it.
    SetTextColor(dc, ui_color_text(app));
    SetBkColor(dc, ui_color_panel(app));
    return (LRESULT)app->panel_brush;
}

static LRESULT main_message(AppState *app, HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_CREATE:
        // Stored during creation, so code that runs before CreateWindow returns already finds the
        // handle. WM_GETMINMAXINFO arrives even earlier and gets by with ui_scale alone.
        app->main_window = window;
        return 0;
    case WM_SIZE:
        // A minimized window reports a size of 0 by 0, and laying out the children for that would
        // collapse them.
        if (wparam != SIZE_MINIMIZED) {
            ui_layout(app, LOWORD(lparam), HIWORD(lparam));
            ui_video_position(app);
        }
        return 0;
    case WM_ACTIVATE:
        if (LOWORD(wparam) == WA_INACTIVE) break;
        KillTimer(window, UI_TIMER_BLINK);
        // With NIF_ICON alone, NIM_MODIFY replaces the picture and leaves the tip and the callback
        // as they are. This puts the normal icon back after blinking.
        app->tray_icon.uFlags = NIF_ICON;
        app->tray_icon.hIcon = app->app_icon;
        Shell_NotifyIconW(NIM_MODIFY, &app->tray_icon);
        if (ui_clear_selected_unread(app)) ui_refresh(app, 1);
        return 0;
    case WM_CLOSE:
        // Returning without DefWindowProcW keeps the window alive, so closing it only hides it;
        // leaving the program goes through command 1302.
        ShowWindow(window, SW_HIDE);
        return 0;
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_ENDSESSION:
        // wparam is 0 when the session is not ending after all.
        if (!wparam) break;
        // the end of the session cannot be kept like an Exit: a preparation gets a bounded moment
        ui_exit_wait_for_preparation(app, ui_exit_end_session_wait());
        // DestroyWindow runs on_destroy before it returns. That matters here, because Windows may
        // end the process as soon as this message has been answered.
        DestroyWindow(window);
        return 0;
    case WM_ERASEBKGND: {
        RECT client;
        GetClientRect(window, &client);
        FillRect((HDC)wparam, &client, app->background_brush);
        return 1;
    }
    case WM_SYSCOLORCHANGE:
    case WM_SETTINGCHANGE:
        ui_apply_theme(app);
        return 0;
    case WM_GETMINMAXINFO: {
        MINMAXINFO *info = (MINMAXINFO *)lparam;
        // Sizes are given for 96 DPI: at 144 DPI the smallest window is 1080 by 780 pixels.
        info->ptMinTrackSize.x = ui_scale(app, 720);
        info->ptMinTrackSize.y = ui_scale(app, 520);
        return 0;
    }
    case WM_DRAWITEM: {
        DRAWITEMSTRUCT *item = (DRAWITEMSTRUCT *)lparam;
        if (item->CtlID == UI_ID_DEVICE_LIST) ui_draw_device_item(app, item);
        else if (item->CtlID == UI_ID_HISTORY_LIST) ui_draw_history_item(app, item);
        else if (item->CtlType == ODT_BUTTON) ui_draw_button(app, item);
        return TRUE;
    }
    case WM_MEASUREITEM: {
        MEASUREITEMSTRUCT *item = (MEASUREITEMSTRUCT *)lparam;
        // Device rows are 56 units high and other items 100; at 120 DPI that makes 70 and 125
        // pixels.
        item->itemHeight = (UINT)ui_scale(app, item->CtlID == UI_ID_DEVICE_LIST ? 56 : 100);
        return TRUE;
    }
    case WM_CONTEXTMENU:
        if ((HWND)wparam == app->history_list) {
            ui_history_context_menu(app, lparam);
            return 0;
        }
        if ((HWND)wparam == app->device_list) {
            ui_device_context_menu(app, lparam);
            return 0;
        }
        break;
    case WM_VSCROLL:
        // lparam is 0 for the window's own scroll bar; for a scroll bar control it holds the
        // control's handle.
        if (lparam == 0) break;
        ui_scroll_command(app, (HWND)lparam, LOWORD(wparam));
        return 0;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORSTATIC:
        return on_ctlcolor(app, (HDC)wparam);
    case WM_TIMER:
        if (wparam == UI_TIMER_SCROLLBARS) ui_scrollbars_sync(app);
        else if (wparam == UI_TIMER_BLINK) ui_tray_blink(app);
        else if (wparam == UI_TIMER_PREVIEW_CHECK && app->start_mode == UI_START_PREVIEW) {
            // Timers repeat until they are killed, and this check is meant to run once.
            KillTimer(window, UI_TIMER_PREVIEW_CHECK);
            app->ui_test_result = (uint32_t)(selftest_ui_preview_paint(app) != 0);
        } else if (wparam == UI_TIMER_PREVIEW_EXIT && app->start_mode == UI_START_PREVIEW) {
            KillTimer(window, UI_TIMER_PREVIEW_EXIT);
            DestroyWindow(window);
        }
        return 0;
    case WM_COMMAND:
        ui_main_command(app, window, LOWORD(wparam), HIWORD(wparam));
        return 0;
    case WM_APP_NETWORK_EVENT:
        ui_on_network_event(app, wparam, lparam);
        return 0;
    case WM_APP_TRANSFER_PROGRESS:
        ui_on_transfer_progress(app);
        return 0;
    case WM_APP_TRAY_ICON:
        ui_tray_callback(app, lparam);
        return 0;
    case WM_APP_AGENT_OWNER_JOBS:
        agent_run_owner_jobs(app);
        return 0;
    case WM_APP_RUN_ADAPTER_TEST:
        // In the normal start mode the message falls through to the default handling, so it cannot
        // start a test there.
        if (app->start_mode == UI_START_NORMAL) break;
        ui_run_adapter_test(app, window);
        return 0;
    case WM_APP_RUN_HISTORY_TEST:
        if (app->start_mode != UI_START_HISTORY_TEST && app->start_mode != UI_START_LONG_TEXT_TEST) break;
        run_history_test(app, window);
        return 0;
    case WM_DESTROY:
        on_destroy(app, window);
        return 0;
    default:
        break;
    }
    // This id is registered at run time and cannot be a case label. The test for 0 matters because
    // WM_NULL is 0 and would otherwise add the icon again. The taskbar broadcasts the message when
    // it is created anew, which loses the old icons.
    if (app->taskbar_created_message != 0 && message == app->taskbar_created_message) {
        ui_tray_add_icon(app);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT CALLBACK ui_main_wndproc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    AppState *app = ui_window_app();
    // Constructed before the message is handled and destroyed after main_message returns. Sent
    // messages and modal menus re-enter the procedure, so scopes can be nested.
    UiExitScope scope(app, window);
    return main_message(app, window, message, wparam, lparam);
}
