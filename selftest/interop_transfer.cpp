// The interoperability server's scripted transfer session: on a third control connection the
// other edition offers a tree that this side accepts and receives with the engine's data
// receiver, this side offers it back through the outbox and the engine's data sender, then one
// offer is rejected and one accepted and cancelled by the peer. The session has no session
// thread: the script reads every frame itself and hands it to the engine's handler.
#include <winsock2.h>
#include <windows.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "agent/agent_received.h"
#include "app/app_state.h"
#include "app/clock.h"
#include "app/diag_log.h"
#include "app/hex_uuid.h"
#include "net/control_session.h"
#include "net/session_transfers.h"
#include "net/wire_frame.h"
#include "secure/trust_store.h"
#include "selftest/interop_peer.h"
#include "selftest/interop_server.h"
#include "store/history.h"
#include "store/store_db.h"
#include "transfer/incoming_transfer.h"
#include "transfer/transfer.h"
#include "transfer/transfer_sessions.h"

namespace {

enum {
    // each frame on the control or data connection may take this long
    TRANSFER_SESSION_TIMEOUT_MS = 15000,
    // the data sender of the offer back, and any outgoing thread at the end
    TRANSFER_THREAD_WAIT_MS = 20000,
    // from the queued batch to its TRANSFER_OFFER: preparation, outbox and offer thread
    TRANSFER_OFFER_WAIT_MS = 20000,
    TRANSFER_POLL_MS = 20,
};

const char k_pong[] = "{\"major\":2,\"type\":\"PONG\"}";
const wchar_t k_received[] = L"xp-received";
// "跨版目录", "跨版目录\嵌套\空目录", "跨版目录\大文件.bin", "단독.dat"
const wchar_t k_tree[] = L"\u8de8\u7248\u76ee\u5f55";
const wchar_t k_empty_folder[] = L"\u8de8\u7248\u76ee\u5f55\\\u5d4c\u5957\\\u7a7a\u76ee\u5f55";
const wchar_t k_large_file[] = L"\u8de8\u7248\u76ee\u5f55\\\u5927\u6587\u4ef6.bin";
const wchar_t k_single_file[] = L"\ub2e8\ub3c5.dat";

// The two-word start record that the data receiver takes over and frees.
struct ReceiverStart {
    AppState *app;
    SOCKET socket;
};

int join_path(wchar_t *out, size_t capacity, const wchar_t *folder, const wchar_t *name)
{
    int n = _snwprintf(out, capacity - 1, L"%ls\\%ls", folder, name);
    if (n <= 0 || (size_t)n >= capacity - 1) return 0;
    out[n] = 0;
    return 1;
}

// 1 when the path exists and is a folder (want_folder) or a file.
int has_item(const wchar_t *folder, const wchar_t *name, int want_folder)
{
    wchar_t path[1024];
    if (!join_path(path, 1024, folder, name)) return 0;
    DWORD a = GetFileAttributesW(path);
    if (a == INVALID_FILE_ATTRIBUTES) return 0;
    return ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) == (want_folder != 0);
}

int ensure_folder(const wchar_t *path)
{
    if (CreateDirectoryW(path, NULL)) return 1;
    DWORD a = GetFileAttributesW(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The incoming transfer's state and id, -1 when there is none.
LONG incoming_state(AppState *app, uint8_t id[16])
{
    history_lock(app);
    IncomingTransfer *t = app->incoming_transfer;
    LONG state = t != NULL ? InterlockedCompareExchange(&t->state, 0, 0) : -1;
    if (t != NULL && id != NULL) memcpy(id, t->transfer_id, 16);
    history_unlock(app);
    return state;
}

// The history store of the session in the shared folder, which is this peer's data folder, and
// the engine's transfer parts that the outbox and the receiver hand over to.
int open_store(AppState *app, const wchar_t *folder)
{
    size_t length = wcslen(folder);
    if (length == 0 || length >= 1024) return 0;
    if (app->data_folder[0] == 0) {
        wcscpy(app->data_folder, folder);
        wcscpy(app->temp_folder, folder);
    }
    transfer_register_with_sessions();
    agent_files_register_handover();
    return app->store != NULL || history_open_store(app);
}

void close_store(AppState *app)
{
    history_lock(app);
    if (app->store != NULL) store_close(app->store);
    app->store = NULL;
    history_unlock(app);
}

ControlSession *new_session(AppState *app)
{
    ControlSession *session = (ControlSession *)calloc(1, sizeof(ControlSession));
    if (session == NULL) return NULL;
    session->app = app;
    session->socket = INVALID_SOCKET;
    session->peer_slot = 0;
    session->role = SESSION_ROLE_RESPONDER;
    session->alive = 1;
    InitializeCriticalSection(&session->send_lock);
    session->send_lock_ready = 1;
    return session;
}

void free_session(ControlSession *session)
{
    if (session == NULL) return;
    InterlockedExchange(&session->alive, 0);
    channel_destroy(&session->channel);
    interop_close(&session->socket);
    // a thread that borrowed the session gives it back just after its last send
    DWORD began = GetTickCount();
    while (InterlockedCompareExchange(&session->references, 0, 0) != 0 &&
           GetTickCount() - began < TRANSFER_THREAD_WAIT_MS)
        Sleep(TRANSFER_POLL_MS);
    if (InterlockedCompareExchange(&session->references, 0, 0) != 0) {
        // still borrowed: the record stays allocated rather than freed under its user
        diag_log_event(session->app, "interop-transfer-session-still-borrowed", 0);
        return;
    }
    if (session->send_lock_ready) DeleteCriticalSection(&session->send_lock);
    session->send_lock_ready = 0;
    SecureZeroMemory(session, sizeof(*session));
    free(session);
}

// Slot 0 for the client, bound to this session. Lock taken here.
int set_up_slot(AppState *app, ControlSession *session, const char *expected_fingerprint)
{
    history_lock(app);
    PeerRecord *peer = &app->peers[0];
    memset(peer, 0, sizeof(*peer));
    memset(app->contact_routes[0], 0, 16);
    app->peer_hidden[0] = 0;
    int ok = uuid_parse_text(k_interop_client_id, peer->device_id);
    peer->in_use = 1;
    peer->online = 1;
    memcpy(peer->key_fingerprint, expected_fingerprint, 64);
    peer->key_fingerprint[64] = 0;
    memset(peer->process_nonce, 'c', 64);
    peer->process_nonce[64] = 0;
    memcpy(peer->pinned_key, session->channel.remote_static, 32);
    peer->key_known = 1;
    peer->unread_count = 0;
    // the epoch the outbox and the offers of this peer are kept under, as a HELLO sets it
    int64_t epoch = 0;
    ok = ok && app->store != NULL && store_get_epoch(app->store, peer->device_id, &epoch);
    session->peer_epoch = (uint64_t)epoch;
    peer->current_session = session;
    history_unlock(app);
    return ok;
}

// The batch that transfer_send_paths queued goes out as the session thread would send it: the
// preparation thread seals it into the outbox, and each turn of the outbox pump may start its
// offer thread, which sends TRANSFER_OFFER and the manifest under the send lock. 1 once the
// offer is out.
int pump_until_offered(AppState *app, ControlSession *session)
{
    DWORD began = GetTickCount();
    for (;;) {
        history_lock(app);
        OutgoingTransfer *t = app->outgoing_transfer;
        LONG preparing = InterlockedCompareExchange(&app->offer_running, 0, 0);
        int refused = InterlockedCompareExchange(&app->attachment_prepare_failed, 0, 0) != 0 || app->storage_failed;
        LONG state = t != NULL ? InterlockedCompareExchange(&t->state, 0, 0) : -1;
        int offering = t != NULL && !t->prepare_for_outbox;
        history_unlock(app);
        if (refused) return 0;
        if (offering && state >= TRANSFER_OFFERED && state <= TRANSFER_COMPLETE) return 1;
        if (offering && state >= TRANSFER_FAILED && state <= TRANSFER_CANCELLED) return 0;
        if (t == NULL) return 0;
        if (GetTickCount() - began >= TRANSFER_OFFER_WAIT_MS) {
            WSASetLastError(WSAETIMEDOUT);
            return 0;
        }
        // the application lock is not held here: the pump takes it, the offer thread takes the
        // send lock first and the application lock under it
        if (!preparing) session_pump_outbox(session);
        Sleep(TRANSFER_POLL_MS);
    }
}

// The outgoing transfer's state after its data sender, awaited outside the lock.
LONG await_outgoing(AppState *app)
{
    history_lock(app);
    OutgoingTransfer *t = app->outgoing_transfer;
    HANDLE thread = t != NULL ? t->thread : NULL;
    history_unlock(app);
    if (t == NULL) return -1;
    if (thread != NULL && WaitForSingleObject(thread, TRANSFER_THREAD_WAIT_MS) != WAIT_OBJECT_0) return -1;
    history_lock(app);
    LONG state = app->outgoing_transfer != NULL ? InterlockedCompareExchange(&app->outgoing_transfer->state, 0, 0) : -1;
    history_unlock(app);
    return state;
}

int send_pong(ControlSession *session) { return session_send_json_locked(session, k_pong, NULL, 0); }

}  // namespace

int interop_server_transfer_exchange(AppState *app, SOCKET listener, const char *expected_fingerprint,
                                     unsigned peer_tcp_port, const wchar_t *folder, int *stage,
                                     InteropTransferReport *report)
{
    memset(report, 0, sizeof(*report));
    ControlSession *session = NULL;
    SOCKET data = INVALID_SOCKET;
    WireFrame frame;
    memset(&frame, 0, sizeof(frame));
    wchar_t received[1024], staging[1024];
    wchar_t (*paths)[1024] = NULL;
    uint8_t transfer_id[16], peer_id[16];
    char presented[65];
    uint32_t observed = 0;
    TrustPeer entry;
    ReceiverStart *start = NULL;
    int trusted = 0, ok = 0;

    *stage = 120;
    session = new_session(app);
    if (session == NULL || !join_path(received, 1024, folder, k_received) || !open_store(app, folder)) goto done;
    session->socket = interop_accept(listener);
    if (session->socket == INVALID_SOCKET) goto done;
    interop_set_timeouts(session->socket, TRANSFER_SESSION_TIMEOUT_MS);

    *stage = 121;
    if (!channel_handshake(app, session->socket, SESSION_ROLE_RESPONDER, 1, &session->channel) ||
        !interop_fingerprint_hex(session->channel.remote_static, presented) ||
        strcmp(presented, expected_fingerprint) != 0)
        goto done;

    *stage = 122;
    if (!interop_receive_plain(session->socket, &session->channel, "HELLO", &frame)) goto done;
    if (!interop_check_hello(&frame, k_interop_client_id, 'c')) goto done;
    wire_free_frame(&frame);
    if (!uuid_parse_text(k_interop_client_id, peer_id) || !interop_send_hello(app, session->socket, &session->channel))
        goto done;
    history_lock(app);
    trusted = trust_store_observe(app->trust_store, peer_id, session->channel.remote_static, clock_unix_ms(), &observed,
                                  &entry, NULL) == SECURE_OK &&
              observed == TRUST_OBSERVED_VERIFIED;
    history_unlock(app);
    if (!trusted || !set_up_slot(app, session, expected_fingerprint)) goto done;

    *stage = 123;
    if (!interop_handle_offer_frame(session) || incoming_state(app, transfer_id) != INCOMING_OFFERED) goto done;

    *stage = 124;
    if (!ensure_folder(received) || !transfer_accept_offer(app, transfer_id, received)) goto done;

    *stage = 125;
    data = interop_accept(listener);
    if (data == INVALID_SOCKET) goto done;
    interop_set_timeouts(data, TRANSFER_SESSION_TIMEOUT_MS);
    start = (ReceiverStart *)malloc(sizeof(ReceiverStart));
    if (start == NULL) goto done;
    start->app = app;
    start->socket = data;
    // as the listener's start of a receiver: the accepted transfer holds its receiver slot
    history_lock(app);
    if (app->incoming_transfer != NULL) InterlockedExchange(&app->incoming_transfer->receiver_busy, 1);
    history_unlock(app);
    data = INVALID_SOCKET;   // the receiver closes it
    transfer_receiver_thread(start);
    start = NULL;
    if (incoming_state(app, NULL) != INCOMING_COMMITTED) goto done;

    *stage = 126;
    if (!has_item(received, k_empty_folder, 1) || !has_item(received, k_large_file, 0) ||
        !has_item(received, k_single_file, 0) || !send_pong(session))
        goto done;

    *stage = 127;
    paths = (wchar_t (*)[1024])calloc(2, sizeof(*paths));
    if (paths == NULL || !join_path(paths[0], 1024, received, k_tree) ||
        !join_path(paths[1], 1024, received, k_single_file))
        goto done;
    history_lock(app);
    strcpy(app->peers[0].ipv4, "127.0.0.1");
    app->peers[0].tcp_port = (uint16_t)peer_tcp_port;
    history_unlock(app);
    if (peer_tcp_port < 1 || peer_tcp_port > 65535 || transfer_send_paths(app, 0, paths, 2) != 2 ||
        !pump_until_offered(app, session))
        goto done;

    *stage = 128;
    if (!interop_receive_plain(session->socket, &session->channel, "TRANSFER_RESPONSE", &frame)) goto done;
    transfer_handle_response(session, &frame);
    wire_free_frame(&frame);
    if (await_outgoing(app) != TRANSFER_COMPLETE || !send_pong(session)) goto done;

    *stage = 129;
    if (!interop_handle_offer_frame(session) || incoming_state(app, transfer_id) != INCOMING_OFFERED ||
        !transfer_reject_offer(app, transfer_id) || incoming_state(app, NULL) != INCOMING_REJECTED)
        goto done;

    *stage = 130;
    if (!interop_handle_offer_frame(session)) goto done;
    *stage = 131;
    if (incoming_state(app, transfer_id) != INCOMING_OFFERED) goto done;
    *stage = 132;
    if (!transfer_accept_offer(app, transfer_id, received)) goto done;
    history_lock(app);
    wcscpy(staging, app->incoming_transfer != NULL ? app->incoming_transfer->staging : L"");
    history_unlock(app);
    if (staging[0] == 0) goto done;

    *stage = 133;
    if (!interop_receive_plain(session->socket, &session->channel, "CANCEL", &frame)) goto done;
    *stage = 134;
    transfer_handle_cancel(session, &frame);
    wire_free_frame(&frame);
    {
        history_lock(app);
        IncomingTransfer *t = app->incoming_transfer;
        int cancelled = t != NULL && InterlockedCompareExchange(&t->state, 0, 0) == INCOMING_CANCELLED &&
                        t->staging[0] == 0;
        history_unlock(app);
        // the staging folder itself is gone too, not only its path
        if (!cancelled || GetFileAttributesW(staging) != INVALID_FILE_ATTRIBUTES) goto done;
    }

    *stage = 135;
    if (!send_pong(session)) goto done;
    *stage = 136;
    if (!interop_receive_plain(session->socket, &session->channel, "PONG", &frame)) goto done;
    wire_free_frame(&frame);
    *stage = 0;
    ok = 1;

done:
    wire_free_frame(&frame);
    free(start);
    free(paths);
    interop_close(&data);
    if (!ok) diag_log_event(app, "interop-transfer-failure", (unsigned long)*stage);
    history_lock(app);
    if (session != NULL && app->peers[0].current_session == session) app->peers[0].current_session = NULL;
    IncomingTransfer *in = app->incoming_transfer;
    OutgoingTransfer *out = app->outgoing_transfer;
    app->incoming_transfer = NULL;
    app->outgoing_transfer = NULL;
    if (!ok && in != NULL) {
        report->stage_code = InterlockedCompareExchange(&in->stage_code, 0, 0);
        report->state = InterlockedCompareExchange(&in->state, 0, 0);
        report->index = in->current_index;
        report->offset = in->current_received;
        report->expected = in->current_size;
    }
    // a failed session may leave the data sender waiting on its connection: it ends at once
    if (!ok && out != NULL && out->data_socket != INVALID_SOCKET && out->data_socket != 0)
        shutdown(out->data_socket, SD_BOTH);
    HANDLE out_thread = out != NULL ? out->thread : NULL;
    history_unlock(app);
    if (!ok && report->stage_code != 0) diag_log_event(app, "interop-transfer-receive-stage", (unsigned long)report->stage_code);
    if (in != NULL) {
        if (in->staging[0]) path_delete_tree(in->staging);
        if (in->receiver_thread != NULL) CloseHandle(in->receiver_thread);
        transfer_incoming_free(in);
    }
    if (out != NULL) {
        if (out_thread == NULL || WaitForSingleObject(out_thread, TRANSFER_THREAD_WAIT_MS) == WAIT_OBJECT_0) {
            transfer_outgoing_free(out);
        } else {
            // still running: its record stays allocated rather than freed under the thread
            diag_log_event(app, "interop-transfer-thread-wait-timeout", 0);
        }
    }
    free_session(session);
    close_store(app);
    session_transfers_register(NULL);
    transfer_incoming_register_retainer(NULL);
    return ok;
}
