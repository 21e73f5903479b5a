#pragma once
// The sharing window: the user's view of the one live realtime session. A 100 ms timer binds the
// session the control sessions made, shows its state, runs the media thread (capture and send
// every 100 ms when sharing, take and decode the newest frame every 25 ms when viewing), starts
// the system-sound worker for a session with sound, and says why a session ended. The audio
// picker, the player-output prompt and the restore-local-sound mode live beside it
// (share_audio_picker.cpp, share_restore.cpp). Everything runs on the UI thread but the media
// thread and the short device-listing jobs.
#include <windows.h>
#include <stdint.h>

#include "share/audio_devices.h"
#include "share/audio_worker.h"
#include "share/rt_config.h"

struct AppState;
struct ControlSession;
struct RtSession;

struct ShareWindow {
    AppState *app;
    HWND window;
    HWND status_label;
    HWND view_button;  // id 1
    HWND stop_button;  // id 2
    ControlSession *control_session;  // counted reference while a session is bound
    RtSession *session;
    AudioWorker worker;
    AudioSelection selection;
    uint8_t route_screen_id[16];
    uint8_t route_audio_id[16];
    uint8_t route_recorded;
    uint8_t output_prompt_shown;
    uint8_t modal_busy;
    uint32_t recovery_state;  // 0 none, 1 pending, 2 unreadable
    AudioSelection restore_selection;
    uint8_t restore_mode;
    RtEngineStatus last_status;
    wchar_t peer_name[128];
    HANDLE media_thread;  // null when none runs
    volatile LONG media_stop;
    CRITICAL_SECTION frame_lock;
    HBITMAP pending_frame;
    HBITMAP shown_frame;
    uint32_t shown_width, shown_height;
    uint32_t pending_width, pending_height;
    uint8_t pending_session_id[16];
    ULONG_PTR gdiplus_token;
    uint8_t gdiplus_started;
};

void share_window_create(AppState *app);
void share_window_destroy(AppState *app);
// Where share_window_create puts the ShareWindow and how share_window_destroy gives it back.
// Tests make the freed memory inaccessible; null restores calloc and free.
struct ShareWindowMemory {
    void *(*allocate)(size_t size);  // zero-filled, or null
    void (*release)(void *block);
};
void share_window_set_memory(const ShareWindowMemory *memory);
void share_start_screen(AppState *app);

// share_window.cpp
bool share_window_init(ShareWindow *share, AppState *app);
void share_window_on_timer(ShareWindow *share);
void share_window_close(ShareWindow *share);
void share_set_text(HWND control, const wchar_t *text);
// true while `app` still holds this window. Checked after every modal loop with the AppState
// read before it: the main window's end may free the ShareWindow during the loop.
bool share_window_current(const AppState *app, const ShareWindow *share);

// share_media.cpp
bool share_gdiplus_start(ShareWindow *share);
void share_gdiplus_stop(ShareWindow *share);
void share_stop_media_keep_session(ShareWindow *share);
void share_stop_media(ShareWindow *share);
void share_clear_frames(ShareWindow *share);
// Starts the media thread for the session of this status; returns once the thread holds its
// arguments. False when it could not start.
bool share_start_media_thread(ShareWindow *share, const RtEngineStatus *status);
void share_join_media_thread(ShareWindow *share);
bool share_media_session_live(ShareWindow *share, const RtEngineStatus *status);
bool share_decode_frame(ShareWindow *share, const uint8_t *jpeg, uint32_t length, uint32_t width, uint32_t height,
                        const RtEngineStatus *status);
// The sharer's target size: the primary screen scaled to fit 640 x 360, never enlarged.
void share_target_size(uint32_t width, uint32_t height, uint32_t *target_width, uint32_t *target_height);
void share_window_paint(ShareWindow *share, HWND window);

// share_audio_picker.cpp: the modal picker; share mode 1 picks a source, an input and the
// speakers, listen mode 0 only the speakers. True with *out written when the user continued.
bool audio_picker_run(HWND owner, HFONT font, uint8_t share_mode, AudioSelection *out);

// share_restore.cpp
bool share_prompt_player_output(ShareWindow *share, const RtEngineStatus *screen, const RtEngineStatus *audio,
                                int with_sound);
bool share_route_matches(const ShareWindow *share, const RtEngineStatus *screen, const RtEngineStatus *audio,
                         int with_sound, int monitoring);
void share_enter_restore_mode(ShareWindow *share);
void share_confirm_restore(ShareWindow *share);
const wchar_t *share_restore_status_text(const ShareWindow *share);
void share_paint_restore_text(ShareWindow *share, HDC dc, const RECT *client);
