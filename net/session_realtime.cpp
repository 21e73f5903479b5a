// REALTIME carriage of a control session: incoming signalling to the realtime session, its
// outgoing records as REALTIME frames, and the lending of a sharing to the sharing window.
#include <winsock2.h>
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "app/app_state.h"
#include "net/control_session.h"
#include "net/wire_json.h"
#include "net/wire_messages.h"
#include "share/rt_session.h"
#include "share/rt_state.h"

namespace {

// Every state but idle and closed counts as active, so an invitation still waiting for an answer
// already does.
bool realtime_active(RtSession *rt)
{
    if (rt == NULL) return false;
    RtEngineStatus screen;
    rt_session_status(rt, &screen, NULL, NULL);
    return screen.state != RT_STATE_IDLE && screen.state != RT_STATE_CLOSED;
}

// Lock held.
bool ensure_realtime(ControlSession *session)
{
    if (session->realtime_session != NULL) return true;
    // Created on first need and then kept for the life of the control session. Callers test
    // realtime_ready first, because realtime_config is filled only by then; sound support is fixed
    // here from the peer's capabilities.
    session->realtime_session =
        rt_session_create(&session->realtime_config, session->peer_capabilities[CAP_SCREEN_AUDIO] ? 1 : 0);
    return session->realtime_session != NULL;
}

void format_ipv4(const sockaddr_in &address, char out[16])
{
    unsigned long a = ntohl(address.sin_addr.s_addr);
    snprintf(out, 16, "%lu.%lu.%lu.%lu", (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

}  // namespace

// Returns 0 and leaves *out untouched unless both ends of the connection are IPv4.
int session_build_realtime_config(ControlSession *session, const uint8_t route_id[16], RtConfig *out)
{
    sockaddr_in local, remote;
    int local_length = sizeof(local), remote_length = sizeof(remote);
    // An IPv6 address does not fit a sockaddr_in, so the calls themselves fail for it and lead to
    // the same 0.
    if (getsockname(session->socket, (sockaddr *)&local, &local_length) != 0 ||
        getpeername(session->socket, (sockaddr *)&remote, &remote_length) != 0 || local.sin_family != AF_INET ||
        remote.sin_family != AF_INET)
        return 0;
    AppState *app = session->app;
    memset(out, 0, sizeof(*out));
    out->secure.size = sizeof(SecureContextConfig);
    out->secure.version = 1;
    out->secure.user = app;
    out->secure.random = app_provider_random;
    out->secure.wipe = app_provider_wipe;
    out->static_keys.size = sizeof(SecureKeyPairRef);
    // The key fields hold pointers, not copies, so the identity keys in app must outlive every use
    // of this config.
    out->static_keys.private_key = app->identity_keys.private_key;
    out->static_keys.private_key_length = 32;
    out->static_keys.public_key = app->identity_keys.public_key;
    out->static_keys.public_key_length = 32;
    memcpy(out->local_device_id, app->identity_keys.device_id, 16);
    memcpy(out->peer_device_id, route_id, 16);
    // The peer key and handshake hash come from this connection's own channel, which ties the
    // realtime session to the handshake already completed.
    memcpy(out->peer_static_key, session->channel.remote_static, 32);
    memcpy(out->control_hash, session->channel.handshake_hash, 32);
    format_ipv4(local, out->local_ipv4);
    format_ipv4(remote, out->peer_ipv4);
    return 1;
}

// The result goes back through dispatch to run_loop, so 0 ends the whole control session, not just
// the sharing.
int session_handle_realtime(ControlSession *session, const WireFrame *frame)
{
    uint64_t major = 0;
    // Exactly two payload lengths pass: 240 bytes, for example, is refused although it lies
    // between them.
    if ((frame->payload_length != 224 && frame->payload_length != 256) ||
        !wire_json_get_u64(frame->json, "major", &major) || major != 2)
        return 0;
    AppState *app = session->app;
    EnterCriticalSection(&app->lock);
    // The order matters: a realtime session is created only after the config is known to be filled
    // and the session still owns its slot.
    if (!session->realtime_ready || !session_is_current(session) || !ensure_realtime(session)) {
        LeaveCriticalSection(&app->lock);
        return 0;
    }
    int result = rt_session_deliver_envelope(session->realtime_session, frame->payload, frame->payload_length);
    RtEngineStatus screen;
    // The status is read after delivery because this very envelope may have brought the
    // invitation. The search below leaves out this session, whose invited state would otherwise
    // count against itself.
    rt_session_status(session->realtime_session, &screen, NULL, NULL);
    // one sharing at a time across all connections
    if (screen.state == RT_STATE_INVITED && session_any_other_sharing(app, session))
        rt_session_stop(session->realtime_session, RT_REASON_DECLINED);
    LeaveCriticalSection(&app->lock);
    // A declined invitation does not end the connection, since only the delivery result decides.
    return result == 0 || result == 3 || result == 4;
}

int session_pump_realtime(ControlSession *session)
{
    AppState *app = session->app;
    EnterCriticalSection(&app->lock);
    // The pointer stays valid after the lock is released: it is destroyed only in session_free,
    // and reaping waits for this thread to end.
    RtSession *rt = session->realtime_session;
    int current = session_is_current(session);
    LeaveCriticalSection(&app->lock);
    if (rt == NULL) return 1;
    if (!current) {
        rt_session_stop(rt, RT_REASON_CONTROL_LOST);
        return 0;
    }
    uint8_t record[256];
    // At most 16 records go out per turn, so receiving and the outbox get their share: 40 waiting
    // records take three turns, 16, 16 and 8.
    for (int i = 0; i < 16; ++i) {
        uint32_t length = rt_session_next_envelope(rt, record);
        if (length == 0) break;
        // The record has already been taken from the realtime session, so a failed send cannot be
        // repeated and the sharing is stopped.
        if (!session_send_json_locked(session, k_wire_realtime_json, record, length)) {
            rt_session_stop(rt, RT_REASON_CONTROL_LOST);
            return 0;
        }
    }
    return 1;
}

int session_invite_sharing(AppState *app, ControlSession *session, int with_sound)
{
    if (app == NULL || session == NULL || (with_sound != 0 && with_sound != 1)) return 0;
    int started = 0;
    EnterCriticalSection(&app->lock);
    // Passing NULL below excludes no session, so a sharing already active on this same connection
    // also refuses the invitation. The invitation's records leave later, when the session's own
    // thread runs session_pump_realtime.
    if (session->realtime_ready && session->app == app &&
        (with_sound == 0 || session->peer_capabilities[CAP_SCREEN_AUDIO]) && session_is_current(session) &&
        !session_any_other_sharing(app, NULL) && ensure_realtime(session))
        started = rt_session_invite(session->realtime_session, with_sound) == 0;
    LeaveCriticalSection(&app->lock);
    return started;
}

// The result carries a reference that the caller must give back with session_release; *out may be
// used only while it is held. On NULL, *out is NULL and the name empty.
ControlSession *session_find_sharing(AppState *app, RtSession **out, wchar_t name[128])
{
    if (out != NULL) *out = NULL;
    if (name != NULL) name[0] = 0;
    if (app == NULL) return NULL;
    ControlSession *found = NULL;
    EnterCriticalSection(&app->lock);
    for (ControlSession *s = app->sessions; s != NULL && found == NULL; s = s->next) {
        int slot = s->peer_slot;
        // The slot range is tested before the slot indexes peers.
        if (s->realtime_session == NULL || slot < 0 || slot >= APP_PEER_SLOTS ||
            InterlockedCompareExchange(&s->alive, 0, 0) == 0 || InterlockedCompareExchange(&app->stopping, 0, 0) != 0 ||
            app->peers[slot].current_session != s || app->peers[slot].key_conflict || !realtime_active(s->realtime_session))
            continue;
        InterlockedIncrement(&s->references);
        found = s;
        if (out != NULL) *out = s->realtime_session;
        if (name != NULL) {
            wcsncpy(name, app->peers[slot].display_name, 127);
            // wcsncpy writes no terminator when the name has 127 characters or more.
            name[127] = 0;
        }
    }
    LeaveCriticalSection(&app->lock);
    return found;
}

// Walks the list without locking, so the caller holds the app lock. Unlike session_find_sharing it
// also counts a displaced session, whose sharing blocks others until it has stopped.
int session_any_other_sharing(AppState *app, ControlSession *session)
{
    if (app == NULL) return 0;
    for (ControlSession *s = app->sessions; s != NULL; s = s->next) {
        if (s != session && realtime_active(s->realtime_session)) return 1;
    }
    return 0;
}
