#pragma once
// The network service (listener, connectors, the control-session list) and the control session
// itself: handshake, HELLO with identity binding and trust check, the slot claim with its
// tie-break, and the dispatch loop.
#include <winsock2.h>
#include <windows.h>
#include <stdint.h>

#include "net/secure_channel.h"
#include "share/rt_config.h"

struct AppState;
struct PeerRecord;
struct RtSession;

enum {
    SESSION_ROLE_INITIATOR = 1,
    SESSION_ROLE_RESPONDER = 2,
    SESSION_CAPABILITY_COUNT = 5,
    NET_PEEK_BYTES = 16,
    NET_PEEK_NEEDED = 13,
    NET_PEEK_LIMIT_MS = 2999,
    NET_CONNECT_LIMIT_MS = 5000,
    NET_WAIT_STEP_MS = 100,
    SESSION_READ_BUFFER_BYTES = 16384,
    // a frame's receive or send may wait this long for the peer
    SESSION_IO_LIMIT_MS = 15000,
    // accepted control connections that may be between accept and a finished HELLO
    NET_PENDING_INBOUND_MAX = 16,
    SESSION_ROUTE_WINDOW_S = 60,
    SESSION_ROUTE_WINDOW_MAX = 8,
};

// Indexes of the HELLO capabilities, in the order they are read.
enum {
    CAP_DURABLE_ACK = 0,
    CAP_NOTIFY = 1,
    CAP_LONG_TEXT = 2,
    CAP_SCREEN_SHARE = 3,
    CAP_SCREEN_AUDIO = 4,
};
extern const char *const k_session_capabilities[SESSION_CAPABILITY_COUNT];

struct ControlSession {
    ControlSession *next;
    AppState *app;
    SOCKET socket;             // INVALID_SOCKET once closed; only the owning thread closes it
    HANDLE thread;
    int32_t peer_slot;         // -1 for an accepted connection until its HELLO binds it
    int32_t endpoint_generation;
    uint64_t peer_epoch;
    int32_t role;
    volatile LONG alive;
    volatile LONG references;
    SecureChannel channel;
    CRITICAL_SECTION send_lock;
    uint32_t send_lock_ready;
    uint32_t peer_capabilities[SESSION_CAPABILITY_COUNT];
    RtSession *realtime_session;   // made on first need, destroyed with the record
    RtConfig realtime_config;      // the realtime parameters, once realtime_ready
    uint32_t realtime_ready;
    uint64_t route_window_start;
    uint32_t route_window_count;
    uint8_t inflight_record_id[16];
    uint64_t ack_deadline_ms;
    // counted in the app's pending_inbound until the HELLO is accepted or the session ends
    volatile LONG holds_pending;
    // before the HELLO is in, the whole frame must arrive by this tick (0: no such limit)
    DWORD hello_deadline_tick;
    uint32_t hello_deadline_set;
    // The loop waits on both: the socket's readiness (WSAEventSelect) and an entry added to the
    // peer's outbox, so a queued text leaves at once. Null when not made: the loop then polls.
    HANDLE socket_event;
    HANDLE outbox_event;
};

// Service.
int net_start(AppState *app);
void net_shutdown(AppState *app);
DWORD WINAPI net_listener_thread(LPVOID app);

// Session list.
ControlSession *session_create(AppState *app, SOCKET socket, int role, int peer_slot, int endpoint_generation);
void session_reap_finished(AppState *app);
void session_free(ControlSession *session);
void session_release(ControlSession *session);
int session_is_current(ControlSession *session);
int session_send_frame(ControlSession *session, const char *json, const uint8_t *payload, uint32_t payload_length);
int session_send_json_locked(ControlSession *session, const char *json, const uint8_t *payload,
                             uint32_t payload_length);
// Frames without payload sealed into a batch and sent together at the next flush (or when the
// batch is full), in order. They are encrypted when queued, so the caller holds the session's
// send lock from the first frame to the flush. Checks as session_send_frame at each call.
int session_batch_frame(ControlSession *session, ChannelSendBatch *batch, const char *json);
int session_batch_flush(ControlSession *session, ChannelSendBatch *batch);
// The byte stream of the session's socket: waits in short steps and gives up once the session is
// no longer alive or the service stops, so no thread stays blocked in a receive or send.
ChannelStream session_stream(ControlSession *session);
// The same stream read through a buffer of the session thread's own, so that a run of small
// frames costs one recv call per buffer rather than two per frame. Only for the session's own
// loop, which alone reads the socket then: bytes in the buffer are waiting bytes that select no
// longer sees.
struct SessionReadBuffer {
    ControlSession *session;
    uint8_t *bytes;
    uint32_t capacity;
    uint32_t have;
    uint32_t at;
};
void session_read_buffer_init(SessionReadBuffer *in, ControlSession *session, uint32_t capacity);
void session_read_buffer_release(SessionReadBuffer *in);
// 1 while bytes read from the socket wait in the buffer.
int session_read_buffered(const SessionReadBuffer *in);
ChannelStream session_buffered_stream(SessionReadBuffer *in);
// Closes the session's socket on its owner's way out (under the send lock and the app lock).
void session_close_socket(ControlSession *session);

// Connectors.
void session_start_connector(AppState *app, int peer_slot);
DWORD WINAPI session_connector_thread(LPVOID argument);
SOCKET net_connect_timeout(AppState *app, const PeerRecord *peer);

// Control session.
DWORD WINAPI session_thread(LPVOID session);
int session_process_hello(ControlSession *session, const WireFrame *frame);
int session_compare_device_ids(const uint8_t own_id[16], const uint8_t peer_id[16]);
// Claims the session's slot; 0 when the session must end (logged).
int session_claim_slot(ControlSession *session);
void session_prepare_realtime(ControlSession *session);
ControlSession *session_acquire_for_sharing(AppState *app, int peer_slot);
// The slot's live control session with a counted reference, so that it stays readable for a send
// after the lock is left (give it back with session_release); NULL when there is none. Lock held.
ControlSession *session_borrow_current(AppState *app, int peer_slot);
// REALTIME carriage (session_realtime.cpp). The handler gives 1 while the session goes on; the
// pump sends up to 16 outgoing records and gives 0 when the session must end.
int session_build_realtime_config(ControlSession *session, const uint8_t route_id[16], RtConfig *out);
int session_handle_realtime(ControlSession *session, const WireFrame *frame);
int session_pump_realtime(ControlSession *session);
// 1 when an invitation was started.
int session_invite_sharing(AppState *app, ControlSession *session, int with_sound);
// The session whose realtime session is active, with a counted reference, its realtime session
// and the peer's display name; null when none.
ControlSession *session_find_sharing(AppState *app, RtSession **out, wchar_t name[128]);
// 1 when a session other than this one (or any, for null) has an active realtime session. Lock held.
int session_any_other_sharing(AppState *app, ControlSession *session);
// Sends what the outbox holds for the session's peer.
void session_pump_outbox(ControlSession *session);
// Wakes the current session of every slot of that device after its outbox gained an entry.
// Takes the app lock (may be held).
void session_wake_outbox(AppState *app, const uint8_t device_id[16]);

// Test seam, left null by the product: when set, it decides in place of the real realtime
// parameters whether a session becomes realtime-ready. Called under the app lock for a current
// IPv4 session whose peer announced "screen_share_v1"; 1 marks the session realtime-ready.
typedef int (*SessionRealtimeFiller)(ControlSession *session);
void session_set_realtime_filler(SessionRealtimeFiller filler);

// Test seam, left null by the product: when set, every session's thread calls it once between
// its finished handshake and its HELLO, outside any lock. The session lab holds both connections
// of a simultaneous connect here, so that neither binds before the other exists.
typedef void (*SessionHelloGate)(ControlSession *session);
void session_set_hello_gate(SessionHelloGate gate);

// Shared with discovery's "network-interface-reconciliation-failure".
extern volatile LONG g_net_connectivity_rate_cell;
