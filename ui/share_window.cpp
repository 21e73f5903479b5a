// The sharing window's life, its window procedure, its 100 ms tick and the share-screen command.
#include <winsock2.h>

#include "ui/share_window.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/app_state.h"
#include "app/diag_log.h"
#include "net/control_session.h"
#include "share/audio_recovery.h"
#include "share/rt_session.h"
#include "share/rt_state.h"
#include "share/sound_settings.h"
#include "ui/message_box.h"

// Polls a realtime session ten times a second and turns its state into label texts, buttons,
// worker threads and displayed frames. An accept or an invitation here merely asks the session for
// something; what follows from it appears when a later tick reads the new status. AppState owns
// the window object and may lose it during a modal box, so commands keep the AppState pointer and
// test share_window_current afterwards, while modal_busy holds off the tick. A nonzero
// recovery_state leads into restore mode instead of an ordinary end. Frames travel from
// pending_frame to shown_frame under frame_lock.
static const wchar_t k_class[] = L"QuorvestiXpRealtimeScreen";
static const wchar_t k_title[] = L"Quorvesti XP · Screen sharing / 屏幕共享";
static const wchar_t k_view[] = L"View / 查看";
static const wchar_t k_stop[] = L"Stop / 停止";
static const wchar_t k_stop_short[] = L"停止 / Stop";
static const wchar_t k_decline[] = L"拒绝 / Decline";
static const wchar_t k_close[] = L"关闭 / Close";

static void *heap_allocate(size_t size) { return calloc(1, size); }
static const ShareWindowMemory k_heap = {heap_allocate, free};
static ShareWindowMemory g_memory = k_heap;

// The pair must stay the same from share_window_create to share_window_destroy, because the block
// goes back through whichever release is set at that moment.
void share_window_set_memory(const ShareWindowMemory *memory) { g_memory = memory != NULL ? *memory : k_heap; }

bool share_window_current(const AppState *app, const ShareWindow *share)
{
    // Only the address is compared and share is not read, so a pointer to an already freed
    // ShareWindow may be passed; app must still be alive.
    return app != NULL && share != NULL && app->share_window == share;
}

void share_set_text(HWND control, const wchar_t *text)
{
    if (control == NULL) return;
    // the timer sets the same texts ten times a second: only a change repaints
    wchar_t now[512];
    // If the text can't be read, the comparison runs against an empty string. At most 511
    // characters come back, so a longer text would not compare equal and would be set again at
    // each call.
    now[0] = 0;
    GetWindowTextW(control, now, 512);
    if (wcscmp(now, text) != 0) SetWindowTextW(control, text);
}

static const wchar_t *state_text(const RtEngineStatus *s)
{
    switch (s->state) {
    case RT_STATE_INVITED: return L"邀请你查看屏幕 / Invitation";
    case RT_STATE_INVITING: return L"等待接受 / Waiting";
    case RT_STATE_ACCEPTED: return L"正在连接 / Connecting";
    case RT_STATE_ACTIVE: return s->inviter ? L"正在共享主屏幕 / Sharing screen" : L"正在查看屏幕 / Viewing screen";
    default: return L"";
    }
}

static const wchar_t *end_text(uint32_t reason, bool audio_failed)
{
    switch (reason) {
    case 2: return L"对方已结束共享 / Stopped by peer";
    case 3: return L"对方未接受共享 / Declined";
    case 4: return L"邀请或连接超时 / Timed out";
    case 5: return L"与对方的连接已断开 / Connection lost";
    // Reason 6 covers both media: the sound worker's result, passed in by the timer, tells a
    // failed audio device from a stopped capture.
    case 6: return audio_failed ? L"声音设备或输出不可用，请重新选择 / Audio device unavailable" : L"屏幕采集已停止 / Capture stopped";
    case 7: return L"屏幕连接失败，请检查网络 / Connection failed";
    default: return L"共享已结束 / Ended";
    }
}

static void on_size(ShareWindow *share, int width)
{
    // The buttons keep to the right edge until the floors apply. At width 800 the label spans 16
    // to 536, View 548 to 658 and Stop 668 to 788; at 332 or less View stays at 80 and Stop at
    // 200, so they don't overlap.
    int label = width - 280 > 60 ? width - 280 : 60;
    int view = width - 252 > 80 ? width - 252 : 80;
    int stop = width - 132 > 200 ? width - 132 : 200;
    MoveWindow(share->status_label, 16, 12, label, 36, TRUE);
    MoveWindow(share->view_button, view, 10, 110, 32, TRUE);
    MoveWindow(share->stop_button, stop, 10, 120, 32, TRUE);
    InvalidateRect(share->window, NULL, FALSE);
}

// The View button: in restore mode the sound settings; while invited, the acceptance (with the
// picker in listen mode when the invitation carries sound).
static void on_view(ShareWindow *share)
{
    if (share->restore_mode) {
        if (!share_open_sound_settings(share->window)) diag_log_event(share->app, "share-sound-settings-failed", GetLastError());
        return;
    }
    if (share->session == NULL || share->modal_busy) return;
    RtEngineStatus screen;
    int with_sound = 0;
    rt_session_status(share->session, &screen, NULL, &with_sound);
    if (screen.state != RT_STATE_INVITED) return;
    AppState *app = share->app;
    // Set before the picker, whose modal loop goes on dispatching this window's timer; the tick
    // then returns at once and can't rebind or stop the session under the dialog.
    share->modal_busy = 1;
    AudioSelection *picked = (AudioSelection *)calloc(1, sizeof(AudioSelection));
    bool confirmed = false;
    if (picked != NULL) {
        audio_selection_reset(picked);
        confirmed = with_sound ? audio_picker_run(share->window, app->ui_font, 0, picked) : true;
    }
    // After a false result share may be freed memory, so even modal_busy is left alone and just
    // the local block is released.
    if (!share_window_current(app, share)) {
        free(picked);
        return;
    }
    share->modal_busy = 0;
    // The id read before the dialog ties the acceptance to the invitation the user saw. The
    // selection is taken over only once the accept returned 0; for an invitation without sound it
    // is the reset one.
    if (picked != NULL && confirmed && share->session != NULL &&
        rt_session_accept(share->session, screen.session_id) == 0)
        share->selection = *picked;
    free(picked);
}

static LRESULT CALLBACK share_window_wndproc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_NCCREATE) {
        CREATESTRUCTW *create = (CREATESTRUCTW *)lparam;
        // Kept in the window so later messages find their ShareWindow. The handle is stored here
        // too, before CreateWindowExW returns, so handlers running during creation can use
        // share->window.
        SetWindowLongPtrW(window, GWLP_USERDATA, (LONG_PTR)create->lpCreateParams);
        ((ShareWindow *)create->lpCreateParams)->window = window;
    }
    ShareWindow *share = (ShareWindow *)GetWindowLongPtrW(window, GWLP_USERDATA);
    // WM_GETMINMAXINFO arrives before WM_NCCREATE, and share_window_destroy clears the pointer
    // before DestroyWindow; messages in both stretches take the default handling.
    if (share == NULL) return DefWindowProcW(window, message, wparam, lparam);
    switch (message) {
    case WM_SIZE:
        on_size(share, LOWORD(lparam));
        return 0;
    case WM_GETMINMAXINFO:
        ((MINMAXINFO *)lparam)->ptMinTrackSize.x = 640;
        ((MINMAXINFO *)lparam)->ptMinTrackSize.y = 360;
        return 0;
    case WM_PAINT:
        share_window_paint(share, window);
        return 0;
    case WM_TIMER:
        share_window_on_timer(share);
        return 0;
    // DefWindowProcW would destroy the window on WM_CLOSE; returning 0 keeps it, so it can be
    // shown again for the next session.
    case WM_CLOSE:
        share_window_close(share);
        return 0;
    case WM_COMMAND:
        if (LOWORD(wparam) == 2) share_window_close(share);
        else if (LOWORD(wparam) == 1) on_view(share);
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

static HWND make_control(ShareWindow *share, const wchar_t *cls, DWORD style, int id, int x, int y, int w, int h,
                         const wchar_t *text)
{
    // For a child window the menu argument is the control id, which comes back in the low word of
    // WM_COMMAND's wparam: 1 for View, 2 for Stop.
    HWND control = CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, share->window,
                                   (HMENU)(INT_PTR)id, share->app->instance, NULL);
    if (control != NULL && share->app->ui_font != NULL)
        SendMessageW(control, WM_SETFONT, (WPARAM)share->app->ui_font, FALSE);
    return control;
}

// On false, app->share_window still holds the object with a null window and no timer:
// share_start_screen then does nothing, and share_window_destroy takes it down as usual.
bool share_window_init(ShareWindow *share, AppState *app)
{
    memset(share, 0, sizeof(*share));
    share->app = app;
    audio_selection_reset(&share->selection);
    audio_selection_reset(&share->restore_selection);
    // Initialized ahead of the first possible failure because share_window_destroy deletes the
    // lock whether or not init succeeded.
    InitializeCriticalSection(&share->frame_lock);
    if (!share_gdiplus_start(share)) {
        diag_log_event(app, "share-gdiplus-failed", 0);
        return false;
    }
    WNDCLASSW wc;
    memset(&wc, 0, sizeof(wc));
    wc.lpfnWndProc = share_window_wndproc;
    wc.hInstance = app->instance;
    wc.hCursor = LoadCursorW(NULL, (LPCWSTR)IDC_ARROW);
    wc.lpszClassName = k_class;
    RegisterClassW(&wc);  // a second registration fails harmlessly
    CreateWindowExW(0, k_class, k_title, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT, 840, 560,
                    app->main_window, NULL, app->instance, share);
    if (share->window == NULL) {
        diag_log_event(app, "share-window-create-failed", GetLastError());
        return false;
    }
    share->status_label = make_control(share, L"STATIC", 0, 0, 16, 12, 510, 36, L"");
    share->view_button = make_control(share, L"BUTTON", WS_TABSTOP, 1, 550, 10, 110, 32, k_view);
    share->stop_button = make_control(share, L"BUTTON", WS_TABSTOP, 2, 670, 10, 120, 32, k_stop);
    // Read after the controls exist and before the timer starts, so a record found in the data
    // folder puts the window into restore mode before the first tick.
    share->recovery_state = (uint32_t)recovery_record_read(app->data_folder, &share->restore_selection);
    SetTimer(share->window, 1, 100, NULL);
    if (share->recovery_state != 0) share_enter_restore_mode(share);
    return true;
}

void share_window_create(AppState *app)
{
    if (app == NULL || app->share_window != NULL) return;
    ShareWindow *share = (ShareWindow *)g_memory.allocate(sizeof(ShareWindow));
    if (share == NULL) {
        diag_log_event(app, "share-window-memory", 0);
        return;
    }
    // stored first: restore mode at construction already checks that the window is current
    app->share_window = share;
    share_window_init(share, app);
}

void share_window_destroy(AppState *app)
{
    if (app == NULL || app->share_window == NULL) return;
    ShareWindow *share = app->share_window;
    // The stop requests and the join come first, because the media thread works with the session,
    // the frames and frame_lock, which are given up below.
    if (share->session != NULL) rt_session_stop(share->session, RT_REASON_STOPPED_HERE);
    InterlockedExchange(&share->media_stop, 1);
    audio_worker_stop(&share->worker);
    share->route_recorded = 0;
    share->output_prompt_shown = 0;
    share_join_media_thread(share);
    share_clear_frames(share);
    session_release(share->control_session);
    share->control_session = NULL;
    share->session = NULL;
    if (share->window != NULL) {
        KillTimer(share->window, 1);
        SetWindowLongPtrW(share->window, GWLP_USERDATA, 0);
        DestroyWindow(share->window);
        share->window = NULL;
    }
    share_gdiplus_stop(share);
    DeleteCriticalSection(&share->frame_lock);
    audio_worker_destroy(&share->worker);
    // From here share_window_current answers false, which is how a modal loop still on the stack
    // learns that share is gone.
    app->share_window = NULL;
    g_memory.release(share);
}

static void set_title(ShareWindow *share, const wchar_t *title)
{
    share_set_text(share->window, title);
}

void share_window_on_timer(ShareWindow *share)
{
    if (share->modal_busy) return;
    if (share->restore_mode) {
        share_set_text(share->status_label, share_restore_status_text(share));
        return;
    }
    if (share->session == NULL) {
        RtSession *found = NULL;
        wchar_t name[128];
        ControlSession *control = session_find_sharing(share->app, &found, name);
        if (control == NULL) {
            if (share->recovery_state != 0) share_enter_restore_mode(share);
            return;
        }
        share->control_session = control;
        share->session = found;
        memcpy(share->peer_name, name, sizeof(share->peer_name));
        // Zeroed so that the comparison of session ids below doesn't match the id of a session
        // bound earlier.
        memset(&share->last_status, 0, sizeof(share->last_status));
        ShowWindow(share->window, SW_SHOWNORMAL);
    }
    RtEngineStatus screen, audio;
    int with_sound = 0;
    rt_session_status(share->session, &screen, &audio, &with_sound);
    if (screen.state == RT_STATE_IDLE || screen.state == RT_STATE_CLOSED) {
        // A pending recovery takes precedence over the end text, so the reason is not shown in
        // that case.
        if (share->recovery_state != 0) {
            share_enter_restore_mode(share);
            return;
        }
        uint32_t reason = screen.close_reason;
        share_stop_media(share);
        bool audio_failed = with_sound && InterlockedCompareExchange(&share->worker.result, 0, 0) != 0;
        audio_selection_reset(&share->selection);
        share_set_text(share->status_label, end_text(reason, audio_failed));
        share_set_text(share->stop_button, k_close);
        ShowWindow(share->view_button, SW_HIDE);
        InvalidateRect(share->window, NULL, FALSE);
        return;
    }
    // A new id on the same session object means another run has begun, so media started for the
    // previous id is stopped before the status is remembered. share_window_close also relies on
    // last_status to tell a declined invitation from a stopped sharing.
    if (memcmp(screen.session_id, share->last_status.session_id, 16) != 0) share_stop_media_keep_session(share);
    share->last_status = screen;
    wchar_t line[512];
    // _snwprintf writes no terminator when the text fills the limit, hence 511 and the explicit
    // zero. 511 characters are also the most that share_set_text can compare.
    _snwprintf(line, 511, L"%ls · %ls%ls", share->peer_name, state_text(&screen), with_sound ? L" · 系统声音 / System sound" : L"");
    line[511] = 0;
    share_set_text(share->status_label, line);
    share_set_text(share->stop_button, screen.state == RT_STATE_INVITED ? k_decline : k_stop_short);
    ShowWindow(share->view_button, screen.state == RT_STATE_INVITED ? SW_SHOW : SW_HIDE);
    // Sound waits until both the screen and the audio session are active; the null test on
    // worker.thread keeps later ticks from starting a second worker.
    if (screen.state == RT_STATE_ACTIVE && audio.state == RT_STATE_ACTIVE && with_sound && share->worker.thread == NULL) {
        if (!audio_worker_start(&share->worker, share->session, &share->selection)) {
            diag_log_event(share->app, "share-audio-worker-refused", 0);
            rt_session_fail(share->session, screen.session_id, RT_REASON_LOCAL_FAILURE);
            return;
        }
        if (share->selection.mode == 2) {
            share->route_recorded = 0;
            share->output_prompt_shown = 0;
            // The two ids are recorded only when this side invited both sessions; otherwise
            // route_recorded stays 0.
            if (screen.inviter && audio.inviter) {
                memcpy(share->route_screen_id, screen.session_id, 16);
                memcpy(share->route_audio_id, audio.session_id, 16);
                share->route_recorded = 1;
            }
        }
    }
    // A false answer ends the tick before a media thread is started or a frame is taken, just as a
    // state other than active does.
    if (!share_prompt_player_output(share, &screen, &audio, with_sound) || screen.state != RT_STATE_ACTIVE) return;
    if (share->media_thread == NULL) {
        // Lowered before the thread exists; a 1 left from an earlier stop would otherwise be what
        // the new thread sees.
        InterlockedExchange(&share->media_stop, 0);
        if (!share_start_media_thread(share, &screen)) diag_log_event(share->app, "share-media-thread-failed", GetLastError());
    }
    EnterCriticalSection(&share->frame_lock);
    // Each bitmap has one owning field. A pending frame moves to shown_frame if its id matches the
    // current session, otherwise it is deleted; in both cases the old shown bitmap is deleted
    // first.
    if (share->pending_frame != NULL) {
        if (share->shown_frame != NULL) DeleteObject(share->shown_frame);
        share->shown_frame = NULL;
        if (memcmp(share->pending_session_id, screen.session_id, 16) == 0) {
            share->shown_frame = share->pending_frame;
            share->shown_width = share->pending_width;
            share->shown_height = share->pending_height;
        } else {
            DeleteObject(share->pending_frame);
        }
        share->pending_frame = NULL;
        InvalidateRect(share->window, NULL, FALSE);
    }
    LeaveCriticalSection(&share->frame_lock);
    wchar_t title[160];
    _snwprintf(title, 159, L"Quorvesti XP · Screen sharing · Sent %I64u / Received %I64u",
               (unsigned long long)screen.frames_sent, (unsigned long long)screen.frames_received);
    title[159] = 0;
    set_title(share, title);
}

void share_window_close(ShareWindow *share)
{
    if (share->restore_mode) {
        share_confirm_restore(share);
        return;
    }
    if (share->session != NULL)
        rt_session_stop(share->session, share->last_status.state == RT_STATE_INVITED ? RT_REASON_DECLINED
                                                                                      : RT_REASON_STOPPED_HERE);
    if (share->recovery_state != 0) {
        share_enter_restore_mode(share);
        return;
    }
    share_stop_media(share);
    audio_selection_reset(&share->selection);
    // The window and its timer live on while hidden; the tick shows the window again once it binds
    // a session.
    ShowWindow(share->window, SW_HIDE);
}

static void info_box(HWND owner, const wchar_t *text, UINT icon)
{
    ui_message_box(owner, text, L"Quorvesti", icon);
}

void share_start_screen(AppState *app)
{
    ShareWindow *share = app != NULL ? app->share_window : NULL;
    if (share == NULL || share->window == NULL || share->modal_busy) return;
    if (share->recovery_state != 0) {
        share_enter_restore_mode(share);
        return;
    }
    if (share->session != NULL) {
        RtEngineStatus screen;
        rt_session_status(share->session, &screen, NULL, NULL);
        if (screen.state != RT_STATE_IDLE && screen.state != RT_STATE_CLOSED) {
            info_box(app->main_window, L"请先结束正在进行的共享。 / Finish the current sharing first.", MB_ICONINFORMATION);
            return;
        }
        share_stop_media(share);
    }
    // The reference obtained here must be released on every way out below, also when the window
    // has gone during a dialog.
    ControlSession *control = session_acquire_for_sharing(app, app->selected_peer);
    if (control == NULL) {
        info_box(app->main_window, L"请先连接支持共享的设备。 / Connect a compatible device first.", MB_ICONINFORMATION);
        return;
    }
    share->modal_busy = 1;
    int answer = ui_message_box(app->main_window,
                                L"对方接受后，将看到你的主屏幕。是否同时共享视频和音乐的声音？\n是：选择系统声音来源。否：只共享屏幕。\n\n"
                                L"Include system sound with the entire primary screen?",
                                L"Quorvesti · 共享屏幕", MB_YESNOCANCEL | MB_ICONINFORMATION);
    if (!share_window_current(app, share)) {
        session_release(control);
        return;
    }
    AudioSelection *picked = (AudioSelection *)calloc(1, sizeof(AudioSelection));
    bool go = picked != NULL && (answer == IDYES || answer == IDNO);
    if (go) {
        audio_selection_reset(picked);
        if (answer == IDYES) go = audio_picker_run(app->main_window, app->ui_font, 1, picked);
    }
    if (!share_window_current(app, share)) {
        free(picked);
        session_release(control);
        return;
    }
    share->modal_busy = 0;
    if (!go) {
        free(picked);
        session_release(control);
        return;
    }
    if (picked->mode == 2) {
        // Nothing is sent until the record is written: if that fails, the command ends without an
        // invitation. Once it has succeeded, recovery_state 1 makes a refused invitation or the
        // end of the sharing lead to restore mode.
        if (!recovery_record_write(app->data_folder, picked)) {
            diag_log_event(app, "share-recovery-record-write-failed", GetLastError());
            free(picked);
            session_release(control);
            info_box(app->main_window,
                     L"无法保存声音恢复记录，本次不会启动共享。请先将播放器切回原扬声器。\n"
                     L"Could not save the sound recovery record. Restore the original player output before continuing.",
                     MB_ICONWARNING);
            return;
        }
        share->restore_selection = *picked;
        share->recovery_state = 1;
    }
    share->selection = *picked;
    free(picked);
    // The invitation binds nothing here; the timer finds the resulting session through
    // session_find_sharing and holds its own reference, so this one can go right away.
    int invited = session_invite_sharing(app, control, answer == IDYES ? 1 : 0);
    session_release(control);
    if (!invited) {
        audio_selection_reset(&share->selection);
        info_box(app->main_window,
                 L"请选择已连接且支持所选共享方式的设备，并先结束正在进行的共享。\n"
                 L"Choose a connected compatible device and finish any active sharing first.",
                 MB_ICONINFORMATION);
        // The message box ran a modal loop, so the window is checked once more before its fields
        // are read.
        if (share_window_current(app, share) && share->recovery_state != 0) share_enter_restore_mode(share);
    }
}
