// One messenger instance for the realtime lab: the real network service with its control
// sessions, and a test driver standing in for the sharing window (which is not in this build).
//   rt-lab-peer.exe FOLDER DEVICE-UUID NAME --invite|--view
// --invite: once the first peer's control session is ready for sharing, invites it (screen
//   only) and, when the screen stream is active, submits 20 JPEG frames of 640x360, one every
//   100 ms; a "stop-share" file stops the sharing with reason 1.
// --view: accepts the first invitation and takes frames every 25 ms, counting those that are
//   byte-equal to one of the inviter's frames and those that are not.
// A sharing lost with its connection before any frame (a duplicate connection displaced at
// start) is started again on the connection that replaced it.
// "state.txt" is rewritten every 25 ms; "stop" ends the service. Lab only.
#include <winsock2.h>
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/atomic_file.h"
#include "lab_peer.h"
#include "net/control_session.h"
#include "share/rt_engine.h"
#include "share/rt_session.h"
#include "store/history.h"
#include "tests/share/rt_fixture.h"

namespace {

const int k_frames = 20;

std::vector<uint8_t> lab_frame(int index) { return rt_test_jpeg(640, 360, 40000 + index * 100, (uint8_t)(index * 11)); }

int first_peer(AppState *app)
{
    EnterCriticalSection(&app->lock);
    int slot = -1;
    for (int i = 0; i < APP_PEER_SLOTS && slot < 0; ++i)
        if (app->peers[i].in_use) slot = i;
    LeaveCriticalSection(&app->lock);
    return slot;
}

RtSession *realtime_of(AppState *app, ControlSession *session)
{
    EnterCriticalSection(&app->lock);
    RtSession *rt = session->realtime_session;
    LeaveCriticalSection(&app->lock);
    return rt;
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 5) return 2;
    bool inviter = wcscmp(argv[4], L"--invite") == 0;
    AppState *app = NULL;
    int code = lab_peer_start(argv[1], argv[2], argv[3], &app);
    if (code != 0) return code;
    std::wstring folder = argv[1];
    if (!history_open_store(app)) return 10;
    if (!net_start(app)) return 9;
    lab_peer_write_ready(app, folder);

    ControlSession *session = NULL;
    RtSession *rt = NULL;
    int submitted = 0, taken = 0, bad = 0, invited = 0, stopped = 0, restarts = 0;
    DWORD next_frame = 0;
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < k_frames; ++i) frames.push_back(lab_frame(i));
    std::vector<uint8_t> buffer(RT_FRAME_MAX);
    std::wstring stop = folder + L"\\stop", state = folder + L"\\state.txt";
    for (int turn = 0; turn < 24000 && !lab_file_exists(stop); ++turn) {
        // a connection displaced by the preferred one ends its sharing (reason 5): as the
        // sharing window would, start again on the connection that replaced it
        if (session != NULL && InterlockedCompareExchange(&session->alive, 0, 0) == 0 && submitted == 0) {
            session_release(session);
            session = NULL;
            rt = NULL;
            invited = 0;
            ++restarts;
        }
        if (session == NULL) {
            int slot = first_peer(app);
            // asked only once the peer is connected, so "screen-offer-not-ready" stays rare
            EnterCriticalSection(&app->lock);
            bool connected = slot >= 0 && app->peers[slot].current_session != NULL &&
                             app->peers[slot].current_session->realtime_ready;
            LeaveCriticalSection(&app->lock);
            if (connected) session = session_acquire_for_sharing(app, slot);
        }
        if (session != NULL && rt == NULL) {
            if (inviter && !invited) invited = session_invite_sharing(app, session, 0);
            rt = realtime_of(app, session);
        }
        RtEngineStatus screen;
        memset(&screen, 0, sizeof(screen));
        if (rt != NULL) rt_session_status(rt, &screen, NULL, NULL);
        if (rt != NULL && !inviter && screen.state == RT_STATE_INVITED) rt_session_accept(rt, screen.session_id);
        if (rt != NULL && screen.state == RT_STATE_ACTIVE) {
            RtEngine *engine = rt_session_screen_engine(rt);
            if (inviter && submitted < k_frames && (next_frame == 0 || (LONG)(GetTickCount() - next_frame) >= 0)) {
                const std::vector<uint8_t> &f = frames[submitted];
                if (rt_engine_send_frame(engine, screen.session_id, f.data(), (uint32_t)f.size(), 640, 360) == 0)
                    ++submitted;
                next_frame = GetTickCount() + 100;
            }
            if (!inviter) {
                uint16_t w, h;
                uint8_t id[16];
                uint32_t n = rt_engine_take_frame(engine, buffer.data(), (uint32_t)buffer.size(), &w, &h, id);
                if (n != 0) {
                    bool known = false;
                    for (const auto &f : frames) known |= f.size() == n && memcmp(f.data(), buffer.data(), n) == 0;
                    ++(known ? taken : bad);
                }
            }
        }
        if (rt != NULL && inviter && !stopped && lab_file_exists(folder + L"\\stop-share")) {
            rt_session_stop(rt, RT_REASON_STOPPED_HERE);
            stopped = 1;
        }
        char line[256];
        snprintf(line, sizeof(line), "screen state=%u reason=%u inviter=%u sent=%llu received=%llu submitted=%d "
                 "taken=%d bad=%d restarts=%d\n", screen.state, screen.close_reason, screen.inviter,
                 (unsigned long long)screen.frames_sent, (unsigned long long)screen.frames_received, submitted, taken,
                 bad, restarts);
        file_write_atomic(state.c_str(), line, strlen(line));
        Sleep(25);
    }
    if (session != NULL) session_release(session);
    net_shutdown(app);
    lab_peer_end(app);
    file_write_atomic((folder + L"\\stopped.txt").c_str(), "stopped\n", 8);
    return 0;
}
