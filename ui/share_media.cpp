// The sharing window's media: the media thread (capture and send, or take and decode), the frame
// hand-over to the UI thread, and the painting of the shown frame.
#include <winsock2.h>
#include <objbase.h>

#include "ui/share_window.h"

#include <stdlib.h>
#include <string.h>

#include "app/app_state.h"
#include "app/diag_log.h"
#include "app/system_dll.h"
#include "net/control_session.h"
#include "share/rt_engine.h"
#include "share/rt_session.h"
#include "share/rt_state.h"
#include "share/screen_capture.h"

// GDI+'s flat decoding calls, from the system folder's gdiplus.dll while the window lives.
struct ShareGdiplusInput {
    // The field order and types must match GDI+'s own startup structure, because the DLL reads
    // this memory directly.
    UINT32 version;
    void *debug_callback;
    BOOL suppress_thread;
    BOOL suppress_codecs;
};
// The GDI+ functions that return a status give 0 for success. WINAPI has to stay in these types,
// since a wrong calling convention would upset the stack on 32-bit Windows.
typedef int(WINAPI *StartupFn)(ULONG_PTR *, const ShareGdiplusInput *, void *);
typedef void(WINAPI *ShutdownFn)(ULONG_PTR);
typedef int(WINAPI *FromStreamFn)(IStream *, void **);
typedef int(WINAPI *SizeFn)(void *, UINT *);
typedef int(WINAPI *ToHbitmapFn)(void *, HBITMAP *, DWORD);
typedef int(WINAPI *DisposeFn)(void *);
// One table for the process. A module that is not NULL means that all the pointers were found, so
// callers need not test them one by one.
static struct {
    HMODULE module;
    StartupFn startup;
    ShutdownFn shutdown;
    FromStreamFn from_stream;
    SizeFn width, height;
    ToHbitmapFn to_hbitmap;
    DisposeFn dispose;
} g_gdip;

// Loads the DLL and its functions on the first call only; each call then starts GDI+ and keeps the
// token in the given window.
bool share_gdiplus_start(ShareWindow *share)
{
    if (g_gdip.module == NULL) {
        HMODULE module = system_dll_load(L"gdiplus.dll");
        if (module == NULL) return false;
        g_gdip.startup = (StartupFn)(void *)GetProcAddress(module, "GdiplusStartup");
        g_gdip.shutdown = (ShutdownFn)(void *)GetProcAddress(module, "GdiplusShutdown");
        g_gdip.from_stream = (FromStreamFn)(void *)GetProcAddress(module, "GdipCreateBitmapFromStream");
        g_gdip.width = (SizeFn)(void *)GetProcAddress(module, "GdipGetImageWidth");
        g_gdip.height = (SizeFn)(void *)GetProcAddress(module, "GdipGetImageHeight");
        g_gdip.to_hbitmap = (ToHbitmapFn)(void *)GetProcAddress(module, "GdipCreateHBITMAPFromBitmap");
        g_gdip.dispose = (DisposeFn)(void *)GetProcAddress(module, "GdipDisposeImage");
        if (!g_gdip.startup || !g_gdip.shutdown || !g_gdip.from_stream || !g_gdip.width || !g_gdip.height ||
            !g_gdip.to_hbitmap || !g_gdip.dispose) {
            FreeLibrary(module);
            // Wipes pointers into the DLL just unloaded, so a later call begins again from
            // nothing.
            memset(&g_gdip, 0, sizeof(g_gdip));
            return false;
        }
        g_gdip.module = module;
    }
    ShareGdiplusInput input = {1, NULL, FALSE, FALSE};
    if (g_gdip.startup(&share->gdiplus_token, &input, NULL) != 0) return false;
    share->gdiplus_started = 1;
    return true;
}

// A second call does nothing, thanks to the flag. The media thread must have ended before this,
// because share_decode_frame calls GDI+ on it. The DLL stays loaded for the next start.
void share_gdiplus_stop(ShareWindow *share)
{
    if (share->gdiplus_started) g_gdip.shutdown(share->gdiplus_token);
    share->gdiplus_started = 0;
}

void share_clear_frames(ShareWindow *share)
{
    // The media thread replaces pending_frame under this lock. The handles are set to NULL within
    // it, so nobody finds a deleted bitmap.
    EnterCriticalSection(&share->frame_lock);
    if (share->pending_frame != NULL) DeleteObject(share->pending_frame);
    if (share->shown_frame != NULL) DeleteObject(share->shown_frame);
    share->pending_frame = NULL;
    share->shown_frame = NULL;
    LeaveCriticalSection(&share->frame_lock);
}

// Waits without a limit, so media_stop has to be set first; otherwise the wait lasts as long as
// the session does.
void share_join_media_thread(ShareWindow *share)
{
    if (share->media_thread == NULL) return;
    WaitForSingleObject(share->media_thread, INFINITE);
    CloseHandle(share->media_thread);
    share->media_thread = NULL;
}

// The order matters: the stop flag lets the media loop end, the join waits for it, and only then
// are the frames cleared, since a running thread could still store a new one. The session pointers
// are kept.
void share_stop_media_keep_session(ShareWindow *share)
{
    InterlockedExchange(&share->media_stop, 1);
    audio_worker_stop(&share->worker);
    share->route_recorded = 0;
    share->output_prompt_shown = 0;
    share_join_media_thread(share);
    share_clear_frames(share);
}

void share_stop_media(ShareWindow *share)
{
    share_stop_media_keep_session(share);
    // Released only after the join, because the media thread uses the session until it returns.
    session_release(share->control_session);
    share->control_session = NULL;
    share->session = NULL;
}

// Tells the media thread whether the session it was started for still runs. Role and id are
// compared as well as the state, so a newer session is not served by a thread of the earlier one.
bool share_media_session_live(ShareWindow *share, const RtEngineStatus *status)
{
    // Exchanging 0 for 0 changes nothing; it is an atomic read of the flag that another thread
    // sets.
    if (InterlockedCompareExchange(&share->media_stop, 0, 0) != 0) return false;
    RtEngineStatus now;
    rt_session_status(share->session, &now, NULL, NULL);
    return now.state == RT_STATE_ACTIVE && (now.inviter != 0) == (status->inviter != 0) &&
           memcmp(now.session_id, status->session_id, 16) == 0;
}

// Fits the size into 640 by 360 with its proportions kept, and never enlarges. For 1024 by 768 the
// factors are 0.625 and 0.46875; the smaller one wins and gives 480 by 360. Both inputs must be
// non-zero, as they are divisors.
void share_target_size(uint32_t width, uint32_t height, uint32_t *target_width, uint32_t *target_height)
{
    double scale = 1.0;
    if (640.0 / width < scale) scale = 640.0 / width;
    if (360.0 / height < scale) scale = 360.0 / height;
    *target_width = (uint32_t)(width * scale);
    *target_height = (uint32_t)(height * scale);
}

bool share_decode_frame(ShareWindow *share, const uint8_t *jpeg, uint32_t length, uint32_t width, uint32_t height,
                        const RtEngineStatus *status)
{
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, length);
    void *bytes = block != NULL ? GlobalLock(block) : NULL;
    if (bytes == NULL) {
        if (block != NULL) GlobalFree(block);
        return false;  // no memory: this frame only is dropped
    }
    memcpy(bytes, jpeg, length);
    GlobalUnlock(block);
    IStream *stream = NULL;
    // TRUE makes the stream own the block and free it on the last Release, so GlobalFree is right
    // only when creating the stream fails.
    if (CreateStreamOnHGlobal(block, TRUE, &stream) != S_OK) {
        GlobalFree(block);
        return false;
    }
    void *bitmap = NULL;
    HBITMAP hbitmap = NULL;
    UINT w = 0, h = 0;
    // Stops at the first failure. The decoded size must equal the size announced with the frame,
    // or the frame counts as undecodable.
    bool ok = g_gdip.from_stream(stream, &bitmap) == 0 && bitmap != NULL && g_gdip.width(bitmap, &w) == 0 &&
              g_gdip.height(bitmap, &h) == 0 && w == width && h == height &&
              g_gdip.to_hbitmap(bitmap, &hbitmap, 0xFF000000) == 0 && hbitmap != NULL;
    // The image goes before its stream, because GDI+ may read from the stream as long as the image
    // exists.
    if (bitmap != NULL) g_gdip.dispose(bitmap);
    stream->Release();
    if (!ok) {
        if (hbitmap != NULL) DeleteObject(hbitmap);
        diag_log_event(share->app, "share-frame-undecodable", w);
        // Unlike a lack of memory above, a frame that cannot be decoded ends the whole session.
        rt_session_fail(share->session, status->session_id, RT_REASON_STREAM_FAILED);
        return false;
    }
    // Decoding takes time, so the session is checked again before the frame is handed over.
    if (!share_media_session_live(share, status)) {
        DeleteObject(hbitmap);
        return false;
    }
    EnterCriticalSection(&share->frame_lock);
    // Only the newest frame waits: one not yet taken is deleted and replaced. From here the bitmap
    // belongs to the share.
    if (share->pending_frame != NULL) DeleteObject(share->pending_frame);
    share->pending_frame = hbitmap;
    share->pending_width = width;
    share->pending_height = height;
    memcpy(share->pending_session_id, status->session_id, 16);
    LeaveCriticalSection(&share->frame_lock);
    return true;
}

// Lives on the stack of share_start_media_thread, which may return only after the thread has made
// its copies and set taken.
struct MediaStart {
    ShareWindow *share;
    RtEngineStatus status;
    HANDLE taken;
};

// Runs one role for its whole life: the inviter captures and sends, the other side takes and
// decodes. The start status names the session it serves.
static void media_loop(ShareWindow *share, const RtEngineStatus *start)
{
    RtSession *session = share->session;
    RtEngine *engine = rt_session_screen_engine(session);
    ScreenCapturer *capturer = NULL;
    uint32_t target_w = 0, target_h = 0;
    if (start->inviter) {
        int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
        if (w <= 0 || h <= 0) {
            diag_log_event(share->app, "share-screen-size-unknown", 0);
            rt_session_fail(session, start->session_id, RT_REASON_LOCAL_FAILURE);
            return;
        }
        share_target_size((uint32_t)w, (uint32_t)h, &target_w, &target_h);
        ScreenCaptureConfig config = {0, 0, (uint32_t)w, (uint32_t)h, target_w, target_h, 65, 1};
        int code = screen_capturer_create(&config, &capturer);
        if (code != 0) {
            diag_log_event(share->app, "share-capturer-failed", (unsigned long)code);
            rt_session_fail(session, start->session_id, RT_REASON_LOCAL_FAILURE);
            return;
        }
    }
    uint8_t *buffer = (uint8_t *)malloc(SCREEN_CAPTURE_BUFFER_MAX);
    if (buffer == NULL) {
        diag_log_event(share->app, "share-frame-buffer-memory", 0);
        if (capturer != NULL) screen_capturer_destroy(capturer);
        if (start->inviter) rt_session_fail(session, start->session_id, RT_REASON_LOCAL_FAILURE);
        return;
    }
    while (share_media_session_live(share, start)) {
        uint64_t t0 = rt_clock_ms();
        if (start->inviter) {
            uint32_t length = 0;
            int code = screen_capture_jpeg(capturer, buffer, SCREEN_CAPTURE_BUFFER_MAX, &length);
            if (code != 0) {
                diag_log_event(share->app, "share-capture-failed", (unsigned long)code);
                rt_session_fail(session, start->session_id, RT_REASON_LOCAL_FAILURE);
                break;
            }
            // The session may have ended during the capture; the picture is then not sent.
            if (!share_media_session_live(share, start)) break;
            if (rt_engine_send_frame(engine, start->session_id, buffer, length, (uint16_t)target_w,
                                     (uint16_t)target_h) != 0)
                break;
        } else {
            uint16_t w = 0, h = 0;
            uint8_t id[16];
            uint32_t length = rt_engine_take_frame(engine, buffer, SCREEN_CAPTURE_BUFFER_MAX, &w, &h, id);
            // An empty result or a frame with another session's id is skipped, and the loop asks
            // again on its next round.
            if (length >= 1 && length <= SCREEN_CAPTURE_BUFFER_MAX && memcmp(id, start->session_id, 16) == 0)
                share_decode_frame(share, buffer, length, w, h, start);
        }
        // Counted from the start of the round, so the work is part of the interval. A capture and
        // send of 30 ms leaves a sleep of 70 ms; one of 130 ms leaves none. Sending thus stays at
        // ten frames a second or fewer.
        uint64_t due = t0 + (start->inviter ? 100 : 25);
        uint64_t now = rt_clock_ms();
        // The comparison must come first, because the unsigned difference would wrap to a huge
        // sleep.
        if (now < due) Sleep((DWORD)(due - now));
    }
    if (capturer != NULL) screen_capturer_destroy(capturer);
    free(buffer);
}

static DWORD WINAPI share_media_thread(LPVOID argument)
{
    MediaStart *arg = (MediaStart *)argument;
    ShareWindow *share = arg->share;
    RtEngineStatus status = arg->status;
    SetEvent(arg->taken);  // the launcher's copy may go now
    HRESULT com = CoInitializeEx(NULL, COINIT_MULTITHREADED);
    media_loop(share, &status);
    // Balances only a successful CoInitializeEx; S_FALSE counts as success and needs the call too.
    if (SUCCEEDED(com)) CoUninitialize();
    return 0;
}

// Does not clear media_stop: while that is set, the new thread leaves its loop before the first
// frame.
bool share_start_media_thread(ShareWindow *share, const RtEngineStatus *status)
{
    MediaStart arg = {share, *status, CreateEventW(NULL, TRUE, FALSE, NULL)};
    if (arg.taken == NULL) return false;
    share->media_thread = CreateThread(NULL, 0, share_media_thread, &arg, 0, NULL);
    // Waits only when a thread exists, since nobody else would set the event.
    if (share->media_thread != NULL) WaitForSingleObject(arg.taken, INFINITE);
    CloseHandle(arg.taken);
    return share->media_thread != NULL;
}

void share_window_paint(ShareWindow *share, HWND window)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    RECT client;
    GetClientRect(window, &client);
    RECT band = client;
    // The top 52 pixels are the button strip; in a lower window it is cut to the client height and
    // no black area is left.
    band.bottom = client.top + 52 < client.bottom ? client.top + 52 : client.bottom;
    FillRect(dc, &band, GetSysColorBrush(COLOR_BTNFACE));
    RECT rest = client;
    rest.top = band.bottom;
    if (rest.top < rest.bottom) FillRect(dc, &rest, (HBRUSH)GetStockObject(BLACK_BRUSH));
    if (share->restore_mode) {
        share_paint_restore_text(share, dc, &client);
        EndPaint(window, &ps);
        return;
    }
    int W = client.right - client.left, H = client.bottom - client.top;
    if (share->shown_frame != NULL && share->session != NULL && share->shown_width != 0 && share->shown_height != 0 &&
        W > 0 && H > 52) {
        RtEngineStatus now;
        rt_session_status(share->session, &now, NULL, NULL);
        // The picture is drawn only while the session in last_status is still active; otherwise
        // the area stays black.
        if (now.state == RT_STATE_ACTIVE && memcmp(now.session_id, share->last_status.session_id, 16) == 0) {
            double w = share->shown_width, h = share->shown_height;
            double scale = (H - 52) / h;
            // The smaller factor keeps the whole picture visible. A 640 by 360 frame in an 800 by
            // 652 client area has 600 pixels of height: 1.25 beats 1.67, giving 800 by 450 at x 0,
            // y 127.
            if (W / w < scale) scale = W / w;
            int dw = (int)(w * scale), dh = (int)(h * scale);
            int x = (W - dw) / 2, y = (H - dh - 52) / 2 + 52;
            HDC memory = CreateCompatibleDC(dc);
            if (memory != NULL) {
                HGDIOBJ old = SelectObject(memory, share->shown_frame);
                SetStretchBltMode(dc, HALFTONE);
                // Windows asks for the brush origin to be set again after switching to HALFTONE,
                // or the dither pattern may be misaligned.
                SetBrushOrgEx(dc, 0, 0, NULL);
                StretchBlt(dc, x, y, dw, dh, memory, 0, 0, (int)share->shown_width, (int)share->shown_height, SRCCOPY);
                // The frame must leave the memory DC, as a bitmap still selected into a DC cannot
                // be deleted.
                SelectObject(memory, old);
                DeleteDC(memory);
            }
        }
    }
    EndPaint(window, &ps);
}
