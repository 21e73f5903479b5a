// The control session's thread: handshake, HELLO exchange, slot claim and the dispatch loop.
#include <winsock2.h>
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "app/app_state.h"
#include "app/clock.h"
#include "app/diag_log.h"
#include "net/app_messages.h"
#include "net/chat.h"
#include "net/control_session.h"
#include "net/directory.h"
#include "net/notify.h"
#include "net/session_transfers.h"
#include "net/wire_json.h"
#include "net/wire_messages.h"
#include "secure/uuid_random.h"
#include "share/rt_session.h"

namespace {

SessionHelloGate g_hello_gate;

bool service_stopping(AppState *app) { return InterlockedCompareExchange(&app->stopping, 0, 0) != 0; }

bool is_alive(ControlSession *session) { return InterlockedCompareExchange(&session->alive, 0, 0) != 0; }

void release_pending(ControlSession *session)
{
    if (InterlockedExchange(&session->holds_pending, 0)) InterlockedDecrement(&session->app->pending_inbound);
}

void handle_ping(ControlSession *session, const WireFrame *frame)
{
    uint64_t ping_id = 0;
    if (!wire_json_get_u64(frame->json, "ping_id", &ping_id)) return;
    char pong[128];
    if (!wire_build_pong(ping_id, pong, sizeof(pong))) return;
    session_send_json_locked(session, pong, NULL, 0);   // a failed answer shows on the next receive
}

// 1 while the session goes on.
int handle_route(ControlSession *session, const WireFrame *frame)
{
    if (!session->peer_capabilities[CAP_NOTIFY] || frame->payload_length != 0) return 0;
    uint64_t now = notify_now();
    if (session->route_window_count != 0 && now >= session->route_window_start &&
        now - session->route_window_start < SESSION_ROUTE_WINDOW_S) {
        ++session->route_window_count;
    } else {
        session->route_window_start = now;
        session->route_window_count = 1;
    }
    if (session->route_window_count > SESSION_ROUTE_WINDOW_MAX) return 0;
    return notify_session_route(session, frame->json, frame->json_length, now);
}

// 1 while the session goes on.
int dispatch(ControlSession *session, const WireFrame *frame, const char *type)
{
    if (strcmp(type, "PING") == 0) {
        handle_ping(session, frame);
        return 1;
    }
    if (strcmp(type, "CHAT") == 0) {
        chat_handle_message(session, frame);
        return 1;
    }
    if (strcmp(type, "CHAT_ACK") == 0) {
        chat_handle_ack(session, frame);
        return 1;
    }
    if (strcmp(type, "REALTIME") == 0) return session_handle_realtime(session, frame);
    if (strcmp(type, "NOTIFY_ROUTE") == 0) return handle_route(session, frame);
    const SessionTransferCalls *transfers = session_transfers();
    if (strcmp(type, "TRANSFER_RESPONSE") == 0) {
        if (frame->payload_length == 0 && transfers != NULL) transfers->handle_response(session, frame);
        return 1;
    }
    // the incoming side of transfers and CANCEL in either direction; failures keep the session
    if (strcmp(type, "TRANSFER_OFFER") == 0) {
        if (transfers != NULL) transfers->handle_offer(session, frame);
        return 1;
    }
    if (strcmp(type, "MANIFEST_ENTRY") == 0) {
        if (transfers != NULL) transfers->handle_manifest_entry(session, frame);
        return 1;
    }
    if (strcmp(type, "MANIFEST_END") == 0) {
        if (transfers != NULL) transfers->handle_manifest_end(session, frame);
        return 1;
    }
    if (strcmp(type, "CANCEL") == 0) {
        if (transfers != NULL) transfers->handle_cancel(session, frame);
        return 1;
    }
    return 1;   // anything else, PONG included, is ignored
}

// Waits up to one step for the socket to become readable or the outbox to gain an entry; the
// socket's readiness is then read by select as before. Below 0 on a select error. Sets
// *outbox_woke when the outbox's event was taken.
int wait_for_turn(ControlSession *session, int evented, int *outbox_woke)
{
    long step_us = NET_WAIT_STEP_MS * 1000;
    if (evented) {
        HANDLE events[2] = {session->socket_event, session->outbox_event};
        DWORD woke = WaitForMultipleObjects(2, events, FALSE, NET_WAIT_STEP_MS);
        if (woke == WAIT_OBJECT_0 + 1) *outbox_woke = 1;
        if (woke != WAIT_FAILED) {
            // manual-reset: cleared before the readiness check, so nothing arriving later is missed
            WSAResetEvent(session->socket_event);
            step_us = 0;
        }
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(session->socket, &readable);
    timeval wait = {0, step_us};
    return select(0, &readable, NULL, NULL, &wait);
}

void run_loop(ControlSession *session)
{
    AppState *app = session->app;
    // a text and its acknowledgement are one small frame each: neither waits for the other's ACK
    BOOL no_delay = TRUE;
    if (setsockopt(session->socket, IPPROTO_TCP, TCP_NODELAY, (const char *)&no_delay, sizeof(no_delay)) != 0)
        diag_log_event(app, "control-no-delay-failure", (unsigned long)WSAGetLastError());
    int evented = session->socket_event != NULL && session->outbox_event != NULL &&
                  WSAEventSelect(session->socket, session->socket_event, FD_READ | FD_CLOSE) == 0;
    // While frames stream in (a manifest of thousands of entries), the next waiting one is read
    // before the outbox is pumped again: the pump's store queries cost milliseconds a frame under
    // Wine. A new outbox entry, or a step since the last pump, still brings the pump at once.
    int pump = 1, waiting = 0;
    DWORD pumped_at = GetTickCount();
    SessionReadBuffer in;
    session_read_buffer_init(&in, session, SESSION_READ_BUFFER_BYTES);
    ChannelStream stream = session_buffered_stream(&in);
    while (is_alive(session) && !service_stopping(app)) {
        if (!session_pump_realtime(session)) break;
        if (pump || GetTickCount() - pumped_at >= NET_WAIT_STEP_MS) {
            session_pump_outbox(session);
            pumped_at = GetTickCount();
        }
        int outbox_woke = 0;
        int ready = waiting ? 1 : wait_for_turn(session, evented, &outbox_woke);
        pump = 1;
        waiting = 0;
        if (ready < 0) break;
        if (ready == 0) continue;
        WireFrame frame;
        if (!wire_receive_frame_stream(&stream, &session->channel, &frame)) break;
        char type[32];
        int go_on = wire_json_get_type(frame.json, type, sizeof(type)) && dispatch(session, &frame, type);
        wire_free_frame(&frame);
        if (!go_on) break;
        u_long unread = 0;
        waiting = session_read_buffered(&in) || (ioctlsocket(session->socket, FIONREAD, &unread) == 0 && unread > 0);
        pump = outbox_woke || !waiting || (evented && WaitForSingleObject(session->outbox_event, 0) == WAIT_OBJECT_0);
    }
    session_read_buffer_release(&in);
}

void end_session(ControlSession *session)
{
    AppState *app = session->app;
    EnterCriticalSection(&app->lock);
    RtSession *realtime = session->realtime_session;
    LeaveCriticalSection(&app->lock);
    if (realtime != NULL) rt_session_stop(realtime, 5);   // the control connection is lost
    InterlockedExchange(&session->alive, 0);
    const SessionTransferCalls *transfers = session_transfers();
    if (transfers != NULL) transfers->fail_for_session(session);
    EnterCriticalSection(&app->lock);
    int slot = session->peer_slot;
    if (slot >= 0 && slot < APP_PEER_SLOTS && app->peers[slot].current_session == session)
        app->peers[slot].current_session = NULL;
    LeaveCriticalSection(&app->lock);
    release_pending(session);
    session_close_socket(session);
}

}  // namespace

void session_set_hello_gate(SessionHelloGate gate) { g_hello_gate = gate; }

int session_claim_slot(ControlSession *session)
{
    AppState *app = session->app;
    unsigned long failure = 0;
    EnterCriticalSection(&app->lock);
    int slot = session->peer_slot;
    if (slot < 0 || slot >= APP_PEER_SLOTS) {
        failure = 1;
    } else if (session->endpoint_generation == 0 ||
               session->endpoint_generation != app->peers[slot].endpoint_generation) {
        failure = 2;
    } else {
        uint8_t route[16];
        directory_route_device_id(app, slot, route);
        int own_lower = session_compare_device_ids(app->identity_keys.device_id, route) == 1;
        int preferred_role = own_lower ? SESSION_ROLE_INITIATOR : SESSION_ROLE_RESPONDER;
        ControlSession *current = app->peers[slot].current_session;
        if (current != NULL && current != session && is_alive(current)) {
            int new_preferred = session->role == preferred_role;
            int current_preferred = current->role == preferred_role;
            if (new_preferred && !current_preferred) {
                // The current owner thread closes its socket on its own way out; shutting it
                // down under the app lock keeps the owner from closing it meanwhile.
                InterlockedExchange(&current->alive, 0);
                if (current->socket != INVALID_SOCKET) shutdown(current->socket, SD_BOTH);
            } else {
                failure = 10 + (current_preferred ? 1 : 0) + (new_preferred ? 2 : 0);
            }
        }
        if (failure == 0) app->peers[slot].current_session = session;
    }
    LeaveCriticalSection(&app->lock);
    if (failure != 0) {
        diag_log_event(app, "control-session-claim-failure", failure);
        return 0;
    }
    return 1;
}

DWORD WINAPI session_thread(LPVOID parameter)
{
    ControlSession *session = (ControlSession *)parameter;
    AppState *app = session->app;
    u_long non_blocking = 1;
    ioctlsocket(session->socket, FIONBIO, &non_blocking);

    ChannelStream stream = session_stream(session);
    if (!channel_handshake_stream(app, &stream, session->role, 1, &session->channel)) {
        int error = WSAGetLastError();
        if (!service_stopping(app)) diag_log_event(app, "secure-handshake-failure", (unsigned long)error);
        end_session(session);
        return 0;
    }

    if (g_hello_gate != NULL) g_hello_gate(session);

    uint8_t hello_id[16];
    char hello[512];
    if (!uuid_generate_v4(app, hello_id) || !session_build_hello(app, hello_id, hello, sizeof(hello)) ||
        !session_send_json_locked(session, hello, NULL, 0)) {
        diag_log_event(app, "control-hello-send-failure", (unsigned long)WSAGetLastError());
        end_session(session);
        return 0;
    }

    // a HELLO trickled in byte by byte would hold its place below the listener's cap
    session->hello_deadline_tick = GetTickCount() + SESSION_IO_LIMIT_MS;
    session->hello_deadline_set = 1;
    WireFrame frame;
    int received = wire_receive_frame_stream(&stream, &session->channel, &frame);
    session->hello_deadline_set = 0;
    if (!received) {
        diag_log_event(app, "control-hello-receive-failure", (unsigned long)WSAGetLastError());
        end_session(session);
        return 0;
    }
    int accepted = session_process_hello(session, &frame);
    wire_free_frame(&frame);
    if (!accepted) {
        diag_log_event(app, "control-hello-authentication-failure", 0);
        end_session(session);
        return 0;
    }
    release_pending(session);

    if (session_claim_slot(session)) {
        session_prepare_realtime(session);
        run_loop(session);
    }
    end_session(session);
    return 0;
}
