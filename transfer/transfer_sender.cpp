// The data sender: its own kind-2 connection, the proof that it belongs to the accepted
// transfer, every file in 256 KiB chunks with its digest checked on the way, and the wait for
// the receiver's commit. The read-ahead thread reads and hashes; this thread encrypts and sends,
// the frames of small files gathered into few send calls that read the receiver's feedback while
// they wait for room (transfer_data_stream.cpp).
#include <stdlib.h>
#include <string.h>

#include "app/app_state.h"
#include "app/diag_log.h"
#include "net/control_session.h"
#include "net/directory.h"
#include "net/secure_channel.h"
#include "net/trust_decision.h"
#include "secure/uuid_random.h"
#include "store/history.h"
#include "transfer/transfer.h"
#include "transfer/transfer_files.h"
#include "app/data_path_profile.h"

namespace {

struct SenderRun {
    OutgoingTransfer *t;
    PeerRecord peer;
    SOCKET socket;
    SecureChannel channel;
    TransferDataStream feedback;   // the connection after DATA_HELLO
    ChannelStream stream;          // over it; every frame after DATA_HELLO goes through it
    TransferReadAhead ahead;
    ChannelSendBatch batch;   // frames sealed and not yet handed to the socket
    const char *batch_step;   // the step of the batch's first frame: where a failed flush is logged
    UuidPool ids;             // the message ids of this connection's frames
    uint64_t offset;   // of the current file
    uint64_t sent;     // bytes of the chunks sealed so far: feedback read during a flush may count them
    uint64_t acknowledged;
    int committed;
    const char *step;
};

bool stopping(AppState *app) { return InterlockedCompareExchange(&app->stopping, 0, 0) != 0; }

// Copies the peer, pointed at the live control connection's address and bound to the key the
// batch was made for. Lock taken here.
int copy_peer(SenderRun *run)
{
    OutgoingTransfer *t = run->t;
    AppState *app = t->app;
    history_lock(app);
    run->peer = app->peers[t->peer_slot];
    run->peer.current_session = NULL;
    ControlSession *session = app->peers[t->peer_slot].current_session;
    if (session != NULL && InterlockedCompareExchange(&session->alive, 0, 0) != 0 &&
        session->socket != INVALID_SOCKET) {
        sockaddr_storage address;
        int length = sizeof(address);
        if (getpeername(session->socket, (sockaddr *)&address, &length) == 0 && address.ss_family == AF_INET)
            directory_set_peer_address(&run->peer, (const sockaddr *)&address);
    }
    uint8_t pinned[32];
    int ok = trust_pinned_key(app, t->peer_slot, pinned) && memcmp(pinned, t->recipient_key, 32) == 0;
    history_unlock(app);
    if (!ok) return 0;
    memcpy(run->peer.pinned_key, t->recipient_key, 32);
    run->peer.key_known = 1;
    return 1;
}

int send_json(SenderRun *run, const char *type, const char *tail, const uint8_t *payload, uint32_t length)
{
    char json[TRANSFER_DATA_TEXT_MAX];
    uint8_t id[16];
    return uuid_pool_next(run->t->app, &run->ids, id) &&
           transfer_build_message(json, sizeof(json), type, run->t->app, id, run->t->transfer_id, tail) &&
           channel_send_frame(run->socket, &run->channel, json, payload, length);
}

// A failed flush is logged at the step of the first frame it held, the frame whose own send
// call would have failed before.
int flush(SenderRun *run)
{
    QV_PROF_BEGIN(flushing);
    uint32_t bytes = run->batch.used;
    int flushed = channel_batch_flush_stream(&run->stream, &run->channel, &run->batch);
    QV_PROF_END(PROF_SENDER_FLUSH, flushing, bytes);
    if (flushed) return 1;
    run->step = run->batch_step;
    return 0;
}

int queue_frame(SenderRun *run, const char *step, const char *json, const uint8_t *payload, uint32_t length)
{
    if (run->batch.used > 0 && !channel_batch_has_room(&run->batch, json, length) && !flush(run)) return 0;
    if (run->batch.used == 0) run->batch_step = step;
    run->step = step;
    QV_PROF_BEGIN(sealing);
    int sealed = channel_batch_frame_stream(&run->stream, &run->channel, &run->batch, json, payload, length);
    QV_PROF_END(PROF_SENDER_SEAL, sealing, length);
    return sealed;
}

int queue_marker(SenderRun *run, const char *step, const char *type, uint32_t index)
{
    OutgoingTransfer *t = run->t;
    char tail[TRANSFER_DATA_TEXT_MAX], json[TRANSFER_DATA_TEXT_MAX];
    uint8_t id[16];
    run->step = step;
    return transfer_tail_file_marker(tail, sizeof(tail), index, &t->entries[index]) &&
           uuid_pool_next(t->app, &run->ids, id) &&
           transfer_build_message(json, sizeof(json), type, t->app, id, t->transfer_id, tail) &&
           queue_frame(run, step, json, NULL, 0);
}

// The next block; what is gathered goes out first when the reader is behind, so that the
// receiver never waits for frames this thread already has.
TransferReadBlock *next_block(SenderRun *run, int *flushed)
{
    *flushed = 1;
    TransferReadBlock *block = run->batch.used > 0 ? transfer_read_ahead_poll(&run->ahead) : NULL;
    if (block != NULL) return block;
    if (!flush(run)) {
        *flushed = 0;
        return NULL;
    }
    return transfer_read_ahead_next(&run->ahead);
}

int send_file(SenderRun *run, uint32_t index)
{
    OutgoingTransfer *t = run->t;
    const OutgoingEntry *entry = &t->entries[index];
    run->step = "data-file-begin";
    if (!queue_marker(run, "data-file-begin", "FILE_BEGIN", index)) return 0;
    TransferReadBlock *block = NULL;
    for (;;) {
        if (transfer_state(t) == TRANSFER_CANCELLED) return 0;
        // the reader opened the file ahead of FILE_BEGIN: its open failure is still this step's
        int flushed = 0;
        block = next_block(run, &flushed);
        if (!flushed) return 0;
        if (block->index != index || block->kind == TRANSFER_READ_OPEN_FAILED) return 0;
        run->step = "data-file-read";
        if (block->kind == TRANSFER_READ_END) break;
        if (block->kind != TRANSFER_READ_DATA || block->offset != run->offset) return 0;
        run->step = "data-file-chunk";
        char tail[128];
        uint32_t got = block->length;
        char json[TRANSFER_DATA_TEXT_MAX];
        uint8_t id[16];
        int sent = transfer_tail_file_chunk(tail, sizeof(tail), index, run->offset, got) &&
                   uuid_pool_next(t->app, &run->ids, id) &&
                   transfer_build_message(json, sizeof(json), "FILE_CHUNK", t->app, id, t->transfer_id, tail) &&
                   queue_frame(run, "data-file-chunk", json, block->bytes, got);
        transfer_read_ahead_release(&run->ahead, block);
        if (sent) {
            run->offset += got;
            run->sent += got;
        }
        // a batch without room for another whole chunk goes now: a large file costs one send per chunk
        if (sent && run->batch.capacity - run->batch.used < TRANSFER_CHUNK_BYTES + TRANSFER_DATA_TEXT_MAX)
            sent = flush(run);
        if (!sent) return 0;
        run->step = "data-stream-feedback";
        QV_PROF_BEGIN(draining);
        int drained = transfer_data_stream_drain(&run->feedback);
        QV_PROF_END(PROF_SENDER_DRAIN, draining, 0);
        if (!drained) return 0;
    }
    run->step = "data-file-end";
    char hex[65];
    memcpy(hex, block->digest, sizeof(hex));
    uint64_t bytes_read = block->offset;
    transfer_read_ahead_release(&run->ahead, block);
    run->offset = 0;
    // a file that changed since it was hashed stops here
    return transfer_check_entry_digest(entry, bytes_read, hex) &&
           queue_marker(run, "data-file-end", "FILE_END", index);
}

int run_sender(SenderRun *run)
{
    OutgoingTransfer *t = run->t;
    AppState *app = t->app;
    run->step = "data-connect";
    if (!copy_peer(run)) return 0;
    run->socket = net_connect_timeout(app, &run->peer);
    if (run->socket == INVALID_SOCKET) return 0;
    transfer_data_socket_hook(run->socket);
    history_lock(app);
    int stop = stopping(app);
    if (!stop) t->data_socket = run->socket;
    history_unlock(app);
    if (stop) return 0;
    run->step = "data-secure-handshake";
    if (!channel_handshake(app, run->socket, SESSION_ROLE_INITIATOR, 2, &run->channel)) return 0;
    run->step = "data-hello-exchange";
    if (!transfer_data_hello_exchange(app, run->socket, &run->channel, &run->peer)) return 0;
    DWORD timeout = TRANSFER_DATA_TIMEOUT_MS;
    if (setsockopt(run->socket, SOL_SOCKET, SO_RCVTIMEO, (const char *)&timeout, sizeof(timeout)) != 0 ||
        setsockopt(run->socket, SOL_SOCKET, SO_SNDTIMEO, (const char *)&timeout, sizeof(timeout)) != 0)
        return 0;
    run->step = "data-authorization";
    uint8_t route[16];
    directory_route_id_of(app, &run->peer, route);
    char tail[TRANSFER_DATA_TEXT_MAX];
    if (!transfer_tail_data_authorization(tail, sizeof(tail), route, t->control_session_id, t->transfer_token) ||
        !send_json(run, "DATA_HELLO", tail, NULL, 0))
        return 0;
    TransferDataStream connection = {t, &run->peer, run->socket, &run->channel, &run->sent, &run->acknowledged};
    run->feedback = connection;
    if (!transfer_data_stream_begin(&run->feedback)) return 0;
    run->stream = transfer_data_stream_of(&run->feedback);
    if (!channel_batch_init(&run->batch) || !transfer_read_ahead_start(&run->ahead, t)) return 0;
    for (uint32_t i = 0; i < t->entry_count; ++i) {
        if (transfer_state(t) == TRANSFER_CANCELLED) return 0;
        if (t->entries[i].is_directory) continue;
        if (!send_file(run, i)) return 0;
    }
    transfer_read_ahead_finish(&run->ahead);
    run->step = "data-sender-complete";
    char json[TRANSFER_DATA_TEXT_MAX];
    uint8_t id[16];
    if (!transfer_tail_complete(tail, sizeof(tail), "sender_done", t->total_bytes) ||
        !uuid_pool_next(app, &run->ids, id) ||
        !transfer_build_message(json, sizeof(json), "TRANSFER_COMPLETE", app, id, t->transfer_id, tail) ||
        !queue_frame(run, "data-sender-complete", json, NULL, 0) || !flush(run))
        return 0;
    run->step = "data-await-commit";
    QV_PROF_BEGIN(awaiting);
    while (!run->committed) {
        WireFrame frame;
        memset(&frame, 0, sizeof(frame));
        if (!wire_receive_frame_stream(&run->stream, &run->channel, &frame)) return 0;
        int ok = transfer_check_receiver_feedback(t, &run->peer, &frame, run->sent, 1, &run->acknowledged,
                                                  &run->committed);
        wire_free_frame(&frame);
        if (!ok) return 0;
        transfer_outgoing_update(t, TRANSFER_SENDING, run->acknowledged);
    }
    QV_PROF_END(PROF_SENDER_COMMIT, awaiting, 0);
    return 1;
}

void close_connection(SenderRun *run)
{
    AppState *app = run->t->app;
    channel_batch_release(&run->batch);
    channel_destroy(&run->channel);
    history_lock(app);
    run->t->data_socket = INVALID_SOCKET;
    history_unlock(app);
    if (run->socket != INVALID_SOCKET) {
        shutdown(run->socket, SD_BOTH);
        closesocket(run->socket);
        run->socket = INVALID_SOCKET;
    }
}

}  // namespace

DWORD WINAPI transfer_sender_thread(LPVOID parameter)
{
    SenderRun *run = (SenderRun *)calloc(1, sizeof(SenderRun));
    OutgoingTransfer *t = (OutgoingTransfer *)parameter;
    if (run == NULL) {
        transfer_fail_and_report(t);
        return 0;
    }
    run->t = t;
    run->socket = INVALID_SOCKET;
    uuid_pool_init(&run->ids);
    AppState *app = t->app;
    if (run_sender(run)) {
        close_connection(run);
        // a cancel that set its state first has won: nothing completed on this side then
        if (InterlockedCompareExchange(&t->state, TRANSFER_COMPLETE, TRANSFER_SENDING) == TRANSFER_SENDING) {
            transfer_outgoing_update(t, TRANSFER_COMPLETE, t->total_bytes);
            diag_log_event(app, "data-transfer-complete", 0);
        }
    } else {
        int error = WSAGetLastError();
        // what was gathered before the failure reaches the receiver as it did when every frame
        // had its own send call
        if (run->batch.used > 0 && run->socket != INVALID_SOCKET) {
            channel_batch_flush_stream(&run->stream, &run->channel, &run->batch);
            WSASetLastError(error);
        }
        // the reader may wait for a block or read a file: it is stopped before the socket goes
        transfer_read_ahead_finish(&run->ahead);
        close_connection(run);
        diag_log_event(app, run->step, (unsigned long)error);
        transfer_fail_and_report(t);
    }
    QV_PROF_DUMP("sender");
    volatile uint8_t *w = (volatile uint8_t *)run;
    for (size_t i = 0; i < sizeof(*run); ++i) w[i] = 0;
    free(run);
    return 0;
}
