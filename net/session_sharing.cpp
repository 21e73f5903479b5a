// Realtime readiness of a control session and its lending to the sharing window.
#include <winsock2.h>
#include <windows.h>
#include <string.h>

#include "app/app_state.h"
#include "app/diag_log.h"
#include "net/control_session.h"
#include "net/directory.h"

namespace {

// Shared by all sessions; while it is NULL the built-in config builder is used.
SessionRealtimeFiller g_realtime_filler;

// sockaddr_storage holds an address of either family, so an IPv6 socket is told apart by its
// family rather than by a failed call.
bool ipv4_endpoints(SOCKET s)
{
    sockaddr_storage local, remote;
    int local_length = sizeof(local), remote_length = sizeof(remote);
    return getsockname(s, (sockaddr *)&local, &local_length) == 0 &&
           getpeername(s, (sockaddr *)&remote, &remote_length) == 0 && local.ss_family == AF_INET &&
           remote.ss_family == AF_INET;
}

}  // namespace

void session_set_realtime_filler(SessionRealtimeFiller filler) { g_realtime_filler = filler; }

// Reports no failure: realtime_ready simply stays 0 and the control session runs on without
// sharing.
void session_prepare_realtime(ControlSession *session)
{
    if (session == NULL || !session->peer_capabilities[CAP_SCREEN_SHARE]) return;
    if (!ipv4_endpoints(session->socket)) return;
    AppState *app = session->app;
    EnterCriticalSection(&app->lock);
    // Another connection may have taken the slot since session_claim_slot, so ownership is checked
    // again under the lock.
    if (session_is_current(session)) {
        if (g_realtime_filler != NULL) {
            if (g_realtime_filler(session)) session->realtime_ready = 1;
        } else {
            uint8_t route[16];
            directory_route_device_id(app, session->peer_slot, route);
            // The flag is set only after the config is complete, because other code creates the
            // realtime session from it on the strength of this flag.
            if (session_build_realtime_config(session, route, &session->realtime_config)) session->realtime_ready = 1;
        }
    }
    LeaveCriticalSection(&app->lock);
}

// On success the caller owns one reference and must return it with session_release. On failure the
// first unmet condition is logged.
ControlSession *session_acquire_for_sharing(AppState *app, int peer_slot)
{
    if (app == NULL) return NULL;
    unsigned long reason = 0;
    ControlSession *session = NULL;
    EnterCriticalSection(&app->lock);
    // A slot out of range is treated like an empty one: slot -1 gives NULL here and reason 1.
    ControlSession *current = peer_slot >= 0 && peer_slot < APP_PEER_SLOTS ? app->peers[peer_slot].current_session
                                                                          : NULL;
    if (current == NULL)
        reason = 1;
    else if (!session_is_current(current))
        reason = 2;
    else if (!current->peer_capabilities[CAP_SCREEN_SHARE])
        reason = 3;
    else if (!current->realtime_ready)
        reason = 4;
    else {
        InterlockedIncrement(&current->references);
        session = current;
    }
    LeaveCriticalSection(&app->lock);
    // Logged after the lock is released, so writing the log does not hold up other threads.
    if (reason != 0) diag_log_event(app, "screen-offer-not-ready", reason);
    return session;
}
