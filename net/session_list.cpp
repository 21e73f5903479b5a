// The control-session list: creation, counted references, reaping, and the session's socket
// stream and sends.
#include <winsock2.h>
#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include "app/app_state.h"
#include "app/clock.h"
#include "net/control_session.h"
#include "net/wire_frame.h"
#include "share/rt_session.h"

namespace {

// This is address space reserved for each session thread, not memory committed at the start,
// because session_create passes STACK_SIZE_PARAM_IS_A_RESERVATION.
const SIZE_T k_session_stack = 256 * 1024;

// Exchanging 0 for 0 changes nothing and serves as an atomic read; alive can be cleared by another
// thread when a preferred connection displaces this one.
bool gives_up(ControlSession *session)
{
    return InterlockedCompareExchange(&session->alive, 0, 0) == 0 ||
           InterlockedCompareExchange(&session->app->stopping, 0, 0) != 0;
}

// Waits until the socket is ready in the asked direction: 1 ready, 0 given up or timed out
// (the Winsock last error says which), -1 select failed.
int wait_ready(ControlSession *session, bool for_write, DWORD start)
{
    for (;;) {
        if (gives_up(session)) {
            WSASetLastError(WSAECANCELLED);
            return 0;
        }
        // The caller passes its own start tick, so the limit covers all waits of one receive or
        // send together. Both tests survive the wrap of the tick count: at tick 0xFFFFFFF0 with a
        // deadline of 0x10 the signed difference is -32, so the deadline is still ahead.
        if (GetTickCount() - start >= SESSION_IO_LIMIT_MS ||
            (session->hello_deadline_set && (LONG)(GetTickCount() - session->hello_deadline_tick) >= 0)) {
            WSASetLastError(WSAETIMEDOUT);
            return 0;
        }
        fd_set set;
        FD_ZERO(&set);
        FD_SET(session->socket, &set);
        // Short steps bring the loop back to gives_up, so a displaced session or a stopping
        // service is noticed even when the socket stays silent.
        timeval wait = {0, NET_WAIT_STEP_MS * 1000};
        int n = for_write ? select(0, NULL, &set, NULL, &wait) : select(0, &set, NULL, NULL, &wait);
        if (n > 0) return 1;
        if (n < 0) return -1;
    }
}

// Tries the read first and waits only when the non-blocking socket has nothing. It returns as soon
// as some bytes came, 0 when the peer closed its side, and -1 on error, timeout or giving up.
int stream_recv_some(void *user, uint8_t *buffer, uint32_t count)
{
    ControlSession *session = (ControlSession *)user;
    // recv takes an int, so a count of 0xFFFFFFFF is cut to 0x7fffffff instead of turning
    // negative.
    int chunk = count > 0x7fffffffu ? 0x7fffffff : (int)count;
    DWORD start = GetTickCount();
    for (;;) {
        if (session->socket == INVALID_SOCKET) return -1;
        int got = recv(session->socket, (char *)buffer, chunk, 0);
        if (got >= 0) return got;
        if (WSAGetLastError() != WSAEWOULDBLOCK) return -1;
        if (wait_ready(session, false, start) <= 0) return -1;
    }
}

int stream_send_some(void *user, const uint8_t *bytes, uint32_t count)
{
    ControlSession *session = (ControlSession *)user;
    int chunk = count > 0x7fffffffu ? 0x7fffffff : (int)count;
    DWORD start = GetTickCount();
    for (;;) {
        if (session->socket == INVALID_SOCKET) return -1;
        int sent = send(session->socket, (const char *)bytes, chunk, 0);
        // A partial send counts as success: if 1000 bytes are offered and Winsock takes 400, the
        // result is 400 and the other 600 are left to the caller.
        if (sent > 0) return sent;
        if (sent < 0 && WSAGetLastError() != WSAEWOULDBLOCK) return -1;
        if (wait_ready(session, true, start) <= 0) return -1;
    }
}

uint64_t stream_now(void *) { return clock_tick_ms(); }

int buffered_recv_some(void *user, uint8_t *buffer, uint32_t count)
{
    SessionReadBuffer *in = (SessionReadBuffer *)user;
    // The socket is read again only when the buffer is used up, which keeps the bytes in arrival
    // order.
    if (in->at == in->have) {
        in->at = in->have = 0;
        // a read as large as the buffer gains nothing from it
        if (in->capacity == 0 || count >= in->capacity) return stream_recv_some(in->session, buffer, count);
        int got = stream_recv_some(in->session, in->bytes, in->capacity);
        if (got <= 0) return got;
        in->have = (uint32_t)got;
    }
    // A request gets at most what is buffered: with have 10 and at 4, asking for 20 returns 6
    // bytes, and the next call refills.
    uint32_t n = in->have - in->at < count ? in->have - in->at : count;
    memcpy(buffer, in->bytes + in->at, n);
    in->at += n;
    return (int)n;
}

int buffered_send_some(void *user, const uint8_t *bytes, uint32_t count)
{
    return stream_send_some(((SessionReadBuffer *)user)->session, bytes, count);
}

void unlink_locked(AppState *app, ControlSession *session)
{
    // The loop variable points at the link leading to the entry, so the head is removed like any
    // other; a session that is not listed changes nothing.
    for (ControlSession **at = &app->sessions; *at; at = &(*at)->next) {
        if (*at == session) {
            *at = session->next;
            session->next = NULL;
            return;
        }
    }
}

}  // namespace

ChannelStream session_stream(ControlSession *session)
{
    return channel_stream_make(session, stream_recv_some, stream_send_some, stream_now);
}

void session_read_buffer_init(SessionReadBuffer *in, ControlSession *session, uint32_t capacity)
{
    memset(in, 0, sizeof(*in));
    in->session = session;
    in->bytes = (uint8_t *)malloc(capacity);
    if (in->bytes != NULL) in->capacity = capacity;   // without one every read goes to the socket
}

void session_read_buffer_release(SessionReadBuffer *in)
{
    if (in->bytes != NULL) {
        SecureZeroMemory(in->bytes, in->capacity);
        free(in->bytes);
    }
    // This leaves bytes NULL and capacity 0, so a second release does nothing.
    memset(in, 0, sizeof(*in));
}

// select cannot see bytes already moved into the buffer, so run_loop asks here before it waits;
// otherwise a frame already read could sit until more traffic came.
int session_read_buffered(const SessionReadBuffer *in) { return in->at < in->have; }

ChannelStream session_buffered_stream(SessionReadBuffer *in)
{
    return channel_stream_make(in, buffered_recv_some, buffered_send_some, stream_now);
}

// Takes over the socket and closes it on every failure path. The returned session carries no
// reference, so it can be reaped once its thread has ended.
ControlSession *session_create(AppState *app, SOCKET socket, int role, int peer_slot, int endpoint_generation)
{
    session_reap_finished(app);
    ControlSession *session = (ControlSession *)calloc(1, sizeof(ControlSession));
    if (session == NULL) {
        closesocket(socket);
        return NULL;
    }
    session->app = app;
    session->socket = socket;
    session->role = role;
    session->peer_slot = peer_slot;
    session->endpoint_generation = endpoint_generation;
    session->alive = 1;
    session->holds_pending = role == SESSION_ROLE_RESPONDER ? 1 : 0;
    InitializeCriticalSection(&session->send_lock);
    session->send_lock_ready = 1;
    // without either event the loop polls in 100 ms steps as it always could
    session->socket_event = WSACreateEvent();
    // Auto-reset: a signal stays until one wait takes it, so a wake that arrives while the loop is
    // busy is kept for its next turn.
    session->outbox_event = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (session->socket_event == WSA_INVALID_EVENT) session->socket_event = NULL;

    EnterCriticalSection(&app->lock);
    // stopping is tested under the list's lock and before linking, so once it is seen set, no
    // entry is added and no thread started.
    if (InterlockedCompareExchange(&app->stopping, 0, 0)) {
        LeaveCriticalSection(&app->lock);
        closesocket(socket);
        session->socket = INVALID_SOCKET;
        session->holds_pending = 0;
        session_free(session);
        return NULL;
    }
    // The lock is held from linking until the thread handle is stored, so code that walks the list
    // under the lock does not meet a half-built entry.
    session->next = app->sessions;
    app->sessions = session;
    // the handle is stored before the thread can look at it
    session->thread = CreateThread(NULL, k_session_stack, session_thread, session,
                                   STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    if (session->thread == NULL) {
        InterlockedExchange(&session->alive, 0);
        // The session leaves the list before the lock is released, so no other thread can have
        // found it when it is freed below.
        unlink_locked(app, session);
        LeaveCriticalSection(&app->lock);
        closesocket(socket);
        session->socket = INVALID_SOCKET;
        session->holds_pending = 0;
        session_free(session);
        return NULL;
    }
    LeaveCriticalSection(&app->lock);
    return session;
}

void session_reap_finished(AppState *app)
{
    if (app == NULL) return;
    ControlSession *finished = NULL;
    EnterCriticalSection(&app->lock);
    for (ControlSession **at = &app->sessions; *at;) {
        ControlSession *s = *at;
        // An entry goes only when nobody holds a reference and its thread has ended; the zero
        // timeout merely polls. New references are taken under this same lock, so the count cannot
        // rise between the test and the unlinking.
        if (s->thread && InterlockedCompareExchange(&s->references, 0, 0) == 0 &&
            WaitForSingleObject(s->thread, 0) == WAIT_OBJECT_0) {
            *at = s->next;
            s->next = finished;
            finished = s;
        } else {
            // Step on only past an entry that stays: after a removal the same link already leads
            // to the next one.
            at = &s->next;
        }
    }
    LeaveCriticalSection(&app->lock);
    while (finished) {
        // next must be read first, because session_free wipes and frees the entry.
        ControlSession *next = finished->next;
        session_free(finished);
        finished = next;
    }
}

// The session must be out of the list, unreferenced, and its thread ended or never started:
// nothing here takes a lock or waits.
void session_free(ControlSession *session)
{
    if (session == NULL) return;
    rt_session_destroy(session->realtime_session);
    if (session->thread) CloseHandle(session->thread);
    // After a normal run session_close_socket has already set INVALID_SOCKET, so the handle is not
    // closed twice.
    if (session->socket != INVALID_SOCKET) closesocket(session->socket);
    channel_destroy(&session->channel);
    if (session->send_lock_ready) DeleteCriticalSection(&session->send_lock);
    if (session->socket_event) WSACloseEvent(session->socket_event);
    if (session->outbox_event) CloseHandle(session->outbox_event);
    SecureZeroMemory(session, sizeof(*session));
    free(session);
}

// Only lowers the count; the memory is freed by a later session_reap_finished. Each borrowed
// session needs exactly one release.
void session_release(ControlSession *session)
{
    if (session != NULL) InterlockedDecrement(&session->references);
}

// Takes no lock itself, so the caller must hold the app lock: otherwise the session could be
// reaped between reading the slot and raising the count. The caller ends the loan with
// session_release.
ControlSession *session_borrow_current(AppState *app, int peer_slot)
{
    if (app == NULL || peer_slot < 0 || peer_slot >= APP_PEER_SLOTS) return NULL;
    ControlSession *s = app->peers[peer_slot].current_session;
    if (s == NULL || InterlockedCompareExchange(&s->alive, 0, 0) == 0) return NULL;
    InterlockedIncrement(&s->references);
    return s;
}

void session_wake_outbox(AppState *app, const uint8_t device_id[16])
{
    if (app == NULL || device_id == NULL || !app->lock_ready) return;
    EnterCriticalSection(&app->lock);
    for (int i = 0; i < APP_PEER_SLOTS; ++i) {
        const PeerRecord *p = &app->peers[i];
        // a current session is freed only after it has left its slot, which takes this lock
        if (!p->in_use || p->current_session == NULL || memcmp(p->device_id, device_id, 16) != 0) continue;
        // Several wakes before the loop looks merge into one, which loses nothing because the pump
        // reads the store rather than counting signals.
        if (p->current_session->outbox_event) SetEvent(p->current_session->outbox_event);
    }
    LeaveCriticalSection(&app->lock);
}

// Reads slot fields that change under the app lock, so callers hold it. The answer is a snapshot:
// another connection may take the slot as soon as the lock is released.
int session_is_current(ControlSession *session)
{
    if (session == NULL) return 0;
    AppState *app = session->app;
    int slot = session->peer_slot;
    return InterlockedCompareExchange(&session->alive, 0, 0) != 0 && slot >= 0 && slot < APP_PEER_SLOTS &&
           InterlockedCompareExchange(&app->stopping, 0, 0) == 0 && app->peers[slot].current_session == session &&
           app->peers[slot].key_conflict == 0;
}

// Does not take the send lock; where several threads may send, go through
// session_send_json_locked.
int session_send_frame(ControlSession *session, const char *json, const uint8_t *payload, uint32_t payload_length)
{
    if (session == NULL || InterlockedCompareExchange(&session->alive, 0, 0) == 0 ||
        session->socket == INVALID_SOCKET)
        return 0;
    uint8_t *frame = NULL;
    uint32_t frame_length = 0;
    if (!wire_encode_frame(json, payload, payload_length, &frame, &frame_length)) return 0;
    ChannelStream stream = session_stream(session);
    int ok = channel_send_frame_bytes_stream(&stream, &session->channel, frame, frame_length);
    // The encoded copy of the message is wiped and released whether or not the send worked.
    wire_wipe_release(frame, frame_length);
    return ok;
}

int session_batch_frame(ControlSession *session, ChannelSendBatch *batch, const char *json)
{
    if (session == NULL || InterlockedCompareExchange(&session->alive, 0, 0) == 0 ||
        session->socket == INVALID_SOCKET)
        return 0;
    ChannelStream stream = session_stream(session);
    return channel_batch_frame_stream(&stream, &session->channel, batch, json, NULL, 0);
}

int session_batch_flush(ControlSession *session, ChannelSendBatch *batch)
{
    if (session == NULL) return 0;
    // An empty batch is a success even on a dead session, since there is nothing left to deliver.
    if (batch != NULL && batch->used == 0) return 1;
    if (InterlockedCompareExchange(&session->alive, 0, 0) == 0 || session->socket == INVALID_SOCKET) return 0;
    ChannelStream stream = session_stream(session);
    return channel_batch_flush_stream(&stream, &session->channel, batch);
}

int session_send_json_locked(ControlSession *session, const char *json, const uint8_t *payload,
                             uint32_t payload_length)
{
    if (session == NULL || !session->send_lock_ready) return 0;
    // Held for the whole frame, so frames from two threads cannot mix on the socket. A sender that
    // waited here while the session closed finds INVALID_SOCKET and gets 0.
    EnterCriticalSection(&session->send_lock);
    int ok = session_send_frame(session, json, payload, payload_length);
    LeaveCriticalSection(&session->send_lock);
    return ok;
}

void session_close_socket(ControlSession *session)
{
    // Senders on other threads hold the send lock around their socket calls, and a displacing
    // thread shuts the socket down under the app lock: closing inside both keeps any of them
    // from touching a handle number that Winsock has already given to another connection.
    EnterCriticalSection(&session->send_lock);
    // The order is send lock, then app lock. Code holding the app lock must not start a locked
    // send, or the two threads could deadlock; session_pump_outbox therefore leaves the app lock
    // before sending.
    EnterCriticalSection(&session->app->lock);
    SOCKET s = session->socket;
    // Once this is stored, a displacing thread sees no socket to shut down, so the app lock can be
    // dropped before the handle is closed.
    session->socket = INVALID_SOCKET;
    LeaveCriticalSection(&session->app->lock);
    if (s != INVALID_SOCKET) {
        shutdown(s, SD_BOTH);
        closesocket(s);
    }
    // Still inside the send lock, so no locked sender is using the channel while it is destroyed.
    channel_destroy(&session->channel);
    LeaveCriticalSection(&session->send_lock);
}
