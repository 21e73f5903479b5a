// A NOTIFY_ROUTE on a control session: the grant is stored for the session's own peer.
#include <winsock2.h>
#include <windows.h>

#include <string.h>

#include "app/app_state.h"
#include "net/control_session.h"
#include "net/notify.h"
#include "net/trust_decision.h"

int notify_session_route(ControlSession *session, const char *json, size_t length, uint64_t now)
{
    NotifyGrant grant;
    int read = notify_read_route(json, length, now, &grant);
    SecureZeroMemory(&grant, sizeof(grant));
    if (read == NOTIFY_ROUTE_MALFORMED) return 0;
    // valid, null or with a date this clock refuses: the session goes on either way
    AppState *app = session->app;
    EnterCriticalSection(&app->lock);
    int slot = session->peer_slot;
    uint8_t pinned[32];
    if (app->store != NULL && slot >= 0 && slot < APP_PEER_SLOTS && app->peers[slot].current_session == session &&
        trust_pinned_key(app, slot, pinned) && memcmp(pinned, session->channel.remote_static, 32) == 0) {
        notify_apply_route(app->store, app->peers[slot].device_id, pinned, json, length, now);
    }
    SecureZeroMemory(pinned, sizeof(pinned));
    LeaveCriticalSection(&app->lock);
    return 1;
}
