// The data receiver: authenticates the data connection, stages every file hidden while it
// checks offsets, lengths and digests, then commits the top-level items by moves. While files
// come, this thread receives, decrypts and checks the frames; a writer thread writes them and a
// hasher thread digests the same frames beside it, a few frames behind (the digest alone took as
// long as the receiving and the writing together); whichever of the two is done with a frame last
// counts and acknowledges it. The flush, time and close of each proven file run on a few finisher
// threads at once, so that a tree of small files does not wait for one disk flush after another.
#include <winsock2.h>
#include <windows.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/diag_log.h"
#include "app/diag_rate.h"
#include "app/hex_uuid.h"
#include "app/text_convert.h"
#include "net/secure_channel.h"
#include "net/wire_json.h"
#include "secure/secure_compare.h"
#include "secure/uuid_random.h"
#include "store/history.h"
#include "transfer/agent_files.h"
#include "transfer/incoming_transfer.h"
#include "transfer/transfer_files.h"
#include "app/data_path_profile.h"

namespace {

struct ReceiverStart {
    AppState *app;
    SOCKET socket;
};

volatile LONG g_unauthenticated_rate_cell;

LONG state_of(IncomingTransfer *t) { return InterlockedCompareExchange(&t->state, 0, 0); }
void set_stage(IncomingTransfer *t, LONG code) { InterlockedExchange(&t->stage_code, code); }

enum {
    RECEIVE_READ_BUFFER = 262144,
    RECEIVE_WRITE_QUEUE = 4,   // frames checked and waiting for the writer
    RECEIVE_FINISHERS = 8,     // proven files flushed and closed at once
    RECEIVE_FINISHER_STACK = 65536,
};
enum { WRITE_BEGIN = 1, WRITE_CHUNK = 2, WRITE_END = 3, WRITE_STOP = 4 };

// A queued frame, read by the writer and the hasher at once and given back by the last of them.
struct WriteItem {
    LONG kind;
    uint32_t index;
    uint32_t sequence;   // the order the receiving thread queued it in: failures are ranked by it
    volatile LONG pending;   // the writer and the hasher, until each is done with it
    WireFrame frame;   // a chunk's, owned by the item
    HANDLE file;       // an end's: the staged file, handed over by the writer
    char digest[65];   // an end's: the file's digest, from the hasher
};

// A proven file handed to the finishers; sequence orders the failures as the writer met them.
struct FinishItem {
    HANDLE file;
    uint32_t index;
    uint32_t sequence;
    LONG stop;
};

struct Receiver {
    AppState *app;
    IncomingTransfer *t;
    SOCKET socket;
    PeerRecord peer;
    SecureChannel channel;
    SocketReadBuffer read_buffer;   // every read after the data HELLO exchange
    int buffered;
    UuidPool ids;   // the feedback's message ids: the writer's, then this thread's once it ended
    // the writer's while it runs: the staged file; the hasher's: the digest; the bytes counted of
    // all files belong to the one of the two that is done last with a frame, one frame after another
    HANDLE file;
    TransferHash hash;
    int hashing;
    uint64_t all_received;
    uint64_t file_received;   // this thread's: bytes of the current file checked
    HANDLE writer;
    HANDLE hasher;
    HANDLE free_slots;
    HANDLE filled;
    HANDLE hash_filled;
    WriteItem items[RECEIVE_WRITE_QUEUE];
    uint32_t put_at;
    uint32_t take_at;
    uint32_t hash_take_at;
    volatile LONG abort_writes;
    volatile LONG writer_failed;
    LONG writer_stage;   // the stage code of the first failure of the writer or a finisher
    uint32_t failed_sequence;
    uint32_t sequence;   // the receiving thread's: items queued so far
    CRITICAL_SECTION failure_lock;
    int failure_lock_ready;
    HANDLE finishers[RECEIVE_FINISHERS];
    HANDLE finish_free;
    HANDLE finish_filled;
    FinishItem finish_items[RECEIVE_FINISHERS];
    uint32_t finish_put_at;   // the writer's
    uint32_t finish_take_at;  // the finishers', under the failure lock
};

void close_connection(Receiver *r)
{
    channel_destroy(&r->channel);
    socket_read_buffer_release(&r->read_buffer);
    r->buffered = 0;
    if (r->socket != INVALID_SOCKET) {
        shutdown(r->socket, SD_BOTH);
        closesocket(r->socket);
        r->socket = INVALID_SOCKET;
    }
    if (r->t != NULL) {
        history_lock(r->app);
        r->t->data_socket = INVALID_SOCKET;
        history_unlock(r->app);
    }
}

void close_file(Receiver *r)
{
    if (r->file != INVALID_HANDLE_VALUE) CloseHandle(r->file);
    r->file = INVALID_HANDLE_VALUE;
    if (r->hashing) transfer_hash_wipe(&r->hash);
    r->hashing = 0;
}

// Before DATA_HELLO is accepted a connection proves nothing: it is closed and the receiver
// slot given back, the accepted transfer and its staging stay as they are.
void refuse_unauthenticated(Receiver *r)
{
    close_file(r);
    LONG stage = r->t ? InterlockedCompareExchange(&r->t->stage_code, 0, 0) : 0;
    close_connection(r);
    wchar_t staging[1024];
    staging[0] = 0;
    if (r->t != NULL) {
        history_lock(r->app);
        InterlockedExchange(&r->t->receiver_busy, 0);
        // a cancel that came while this connection held the slot left the staging to us
        if (state_of(r->t) == INCOMING_CANCELLED && r->t->staging[0]) {
            wcscpy(staging, r->t->staging);
            r->t->staging[0] = 0;
        }
        history_unlock(r->app);
    }
    if (staging[0]) path_delete_tree(staging);
    if (diag_rate_limit(&g_unauthenticated_rate_cell, DIAG_RATE_INTERVAL_MS))
        diag_log_event(r->app, "data-connection-refused", (unsigned long)stage);
}

void fail(Receiver *r)
{
    close_file(r);
    IncomingTransfer *t = r->t;
    if (t != NULL) {
        diag_log_event(r->app, "data-receive-failure", (unsigned long)InterlockedCompareExchange(&t->stage_code, 0, 0));
        history_lock(r->app);
        wchar_t staging[1024];
        wcscpy(staging, t->staging);
        t->staging[0] = 0;
        history_unlock(r->app);
        if (staging[0]) path_delete_tree(staging);
        // under the lock a cancel either came first (and stays) or finds the failure reported
        history_lock(r->app);
        if (state_of(t) != INCOMING_CANCELLED) {
            InterlockedExchange(&t->state, INCOMING_FAILED);
            transfer_incoming_update(t, INCOMING_FAILED, r->all_received, NULL);
        }
        history_unlock(r->app);
    }
    close_connection(r);
}

void release_receiver(Receiver *r)
{
    uuid_pool_release(&r->ids);
    free(r);
}

bool receive(Receiver *r, WireFrame *frame)
{
    memset(frame, 0, sizeof(*frame));
    if (!r->buffered) return wire_receive_frame(r->socket, &r->channel, frame) != 0;
    ChannelStream stream = socket_buffered_stream(&r->read_buffer);
    QV_PROF_BEGIN(receiving);
    bool got = wire_receive_frame_stream(&stream, &r->channel, frame) != 0;
    QV_PROF_END(PROF_RECEIVER_FRAME, receiving, frame->payload_length);
    return got;
}

bool send_feedback(Receiver *r, const char *status, uint64_t acknowledged)
{
    char tail[TRANSFER_FEEDBACK_TEXT_MAX], json[TRANSFER_FEEDBACK_TEXT_MAX];
    uint8_t id[16];
    int ok = status ? transfer_tail_complete(tail, sizeof(tail), status, acknowledged)
                    : transfer_tail_progress(tail, sizeof(tail), acknowledged);
    ok = ok && uuid_pool_next(r->app, &r->ids, id) &&
         transfer_build_message(json, sizeof(json), status ? "TRANSFER_COMPLETE" : "TRANSFER_PROGRESS", r->app, id,
                                r->t->transfer_id, tail) &&
         channel_send_frame(r->socket, &r->channel, json, NULL, 0);
    return ok != 0;
}

bool check_authorization(Receiver *r, const WireFrame *frame, bool *token_matched)
{
    IncomingTransfer *t = r->t;
    *token_matched = false;
    TransferAuthorizationInfo info;
    if (frame->payload_length != 0 ||
        !transfer_validate_data_message(r->app, &r->peer, frame, "DATA_HELLO", t->transfer_id) ||
        !transfer_read_authorization(frame->json, &info))
        return false;
    *token_matched = t->transfer_token[0] != 0 && secure_equal(info.token, t->transfer_token, 65);
    bool ok = *token_matched && memcmp(info.recipient, r->app->identity_keys.device_id, 16) == 0 &&
              strcmp(info.control_session_id, t->control_session_id) == 0 &&
              InterlockedCompareExchange(&t->data_hello_accepted, 1, 0) == 0;
    SecureZeroMemory(&info, sizeof(info));
    return ok;
}

bool create_staged_file(Receiver *r, const ManifestEntry *e)
{
    wchar_t local[1024], path[1024], parent[1024];
    if (!path_validate_relative(e->path, local, 1024) || !transfer_path_join(path, 1024, r->t->staging, local))
        return false;
    wcscpy(parent, path);
    wchar_t *cut = wcsrchr(parent, L'\\');
    if (cut == NULL) return false;
    *cut = 0;
    if (!path_create_tree(parent)) return false;
    r->file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_NEW,
                          FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    return r->file != INVALID_HANDLE_VALUE;
}

bool write_all(HANDLE file, const uint8_t *bytes, uint32_t length)
{
    while (length > 0) {
        DWORD written = 0;
        if (!transfer_incoming_calls()->write_file(file, bytes, length, &written, NULL) || written == 0) return false;
        bytes += written;
        length -= written;
    }
    return true;
}

bool queue_write(Receiver *r, LONG kind, uint32_t index, WireFrame *frame)
{
    QV_PROF_BEGIN(waited);
    WaitForSingleObject(r->free_slots, INFINITE);
    QV_PROF_END(PROF_RECEIVER_QUEUE, waited, 0);
    WriteItem *item = &r->items[r->put_at];
    r->put_at = (r->put_at + 1) % RECEIVE_WRITE_QUEUE;
    item->kind = kind;
    item->index = index;
    item->sequence = ++r->sequence;
    item->pending = 2;
    item->file = INVALID_HANDLE_VALUE;
    item->digest[0] = 0;
    if (frame != NULL) {
        item->frame = *frame;
        memset(frame, 0, sizeof(*frame));
    } else {
        memset(&item->frame, 0, sizeof(item->frame));
    }
    ReleaseSemaphore(r->filled, 1, NULL);
    ReleaseSemaphore(r->hash_filled, 1, NULL);
    return true;
}

// One chunk of the current file, checked here and handed to the writer; sets the stage code of
// the first failing check.
bool take_chunk(Receiver *r, uint32_t index, const ManifestEntry *e)
{
    IncomingTransfer *t = r->t;
    set_stage(t, RECEIVE_STAGE_CHUNK_WAIT);
    t->current_index = index;
    t->current_received = r->file_received;
    t->current_size = e->size;
    WireFrame frame;
    if (!receive(r, &frame)) return false;
    bool ok = false;
    uint64_t value = 0, offset = 0, length = 0;
    if (!transfer_validate_data_message(r->app, &r->peer, &frame, "FILE_CHUNK", t->transfer_id)) {
        set_stage(t, RECEIVE_STAGE_CHUNK_COMMON);
    } else if (!wire_json_get_u64(frame.json, "index", &value) || value != index) {
        set_stage(t, RECEIVE_STAGE_CHUNK_INDEX);
    } else if (!wire_json_get_u64_string(frame.json, "offset", &offset) || offset != r->file_received) {
        set_stage(t, RECEIVE_STAGE_CHUNK_OFFSET);
    } else if (!wire_json_get_u64(frame.json, "length", &length) || length == 0) {
        set_stage(t, RECEIVE_STAGE_CHUNK_LENGTH);
    } else if (length > TRANSFER_CHUNK_READ_MAX || length != frame.payload_length) {
        set_stage(t, RECEIVE_STAGE_CHUNK_PAYLOAD);
    } else if (length > e->size - r->file_received) {
        set_stage(t, RECEIVE_STAGE_CHUNK_BEYOND);
    } else {
        set_stage(t, 0);
        r->file_received += length;
        ok = queue_write(r, WRITE_CHUNK, index, &frame);
    }
    wire_free_frame(&frame);
    return ok;
}

// The last part of one chunk, once it is written and digested: count, report and acknowledge.
bool count_chunk(Receiver *r, const WireFrame *frame)
{
    r->all_received += frame->payload_length;
    QV_PROF_BEGIN(updating);
    transfer_incoming_update(r->t, INCOMING_ACCEPTED, r->all_received, NULL);
    QV_PROF_END(PROF_WRITER_UPDATE, updating, 0);
    QV_PROF_BEGIN(answering);
    bool answered = send_feedback(r, NULL, r->all_received);
    QV_PROF_END(PROF_WRITER_FEEDBACK, answering, 0);
    return answered;
}

// The first failure in the order the writer took the items wins, as if one thread had done
// them all; the receiving side may wait for the next frame: it fails now.
void record_failure(Receiver *r, uint32_t sequence, LONG stage)
{
    EnterCriticalSection(&r->failure_lock);
    if (!InterlockedCompareExchange(&r->writer_failed, 0, 0) || sequence < r->failed_sequence) {
        r->failed_sequence = sequence;
        r->writer_stage = stage;
    }
    InterlockedExchange(&r->writer_failed, 1);
    LeaveCriticalSection(&r->failure_lock);
    shutdown(r->socket, SD_BOTH);
}

// The writer's end of one file: its digest against the manifest; the finishers flush it.
bool finish_file(Receiver *r, WriteItem *end)
{
    const ManifestEntry *e = &r->t->manifest[end->index];
    if (strcmp(end->digest, e->sha256) != 0) return false;
    WaitForSingleObject(r->finish_free, INFINITE);
    FinishItem *item = &r->finish_items[r->finish_put_at];
    r->finish_put_at = (r->finish_put_at + 1) % RECEIVE_FINISHERS;
    item->file = end->file;
    item->index = end->index;
    item->sequence = end->sequence;
    item->stop = 0;
    end->file = INVALID_HANDLE_VALUE;
    ReleaseSemaphore(r->finish_filled, 1, NULL);
    return true;
}

// A finisher's part of one proven file: flush, time, close, made visible.
bool settle_file(Receiver *r, HANDLE file, uint32_t i)
{
    IncomingTransfer *t = r->t;
    const ManifestEntry *e = &t->manifest[i];
    FILETIME modified;
    modified.dwLowDateTime = (DWORD)e->modified;
    modified.dwHighDateTime = (DWORD)(e->modified >> 32);
    QV_PROF_BEGIN(flushing);
    bool ok = FlushFileBuffers(file) && SetFileTime(file, NULL, NULL, &modified);
    CloseHandle(file);
    QV_PROF_END(PROF_FINISH_FLUSH, flushing, 0);
    if (!ok) return false;
    // proven: the staged file may be seen now
    wchar_t local[1024], path[1024];
    return path_validate_relative(e->path, local, 1024) && transfer_path_join(path, 1024, t->staging, local) &&
           SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
}

DWORD WINAPI finisher_thread(LPVOID parameter)
{
    Receiver *r = (Receiver *)parameter;
    for (;;) {
        WaitForSingleObject(r->finish_filled, INFINITE);
        EnterCriticalSection(&r->failure_lock);
        FinishItem item = r->finish_items[r->finish_take_at];
        memset(&r->finish_items[r->finish_take_at], 0, sizeof(item));
        r->finish_take_at = (r->finish_take_at + 1) % RECEIVE_FINISHERS;
        // a failure the writer met before this file makes its flush pointless
        bool skip = InterlockedCompareExchange(&r->abort_writes, 0, 0) ||
                    (InterlockedCompareExchange(&r->writer_failed, 0, 0) && r->failed_sequence < item.sequence);
        LeaveCriticalSection(&r->failure_lock);
        ReleaseSemaphore(r->finish_free, 1, NULL);
        if (item.stop) break;
        if (skip) {
            CloseHandle(item.file);
        } else if (!settle_file(r, item.file, item.index) && !InterlockedCompareExchange(&r->abort_writes, 0, 0)) {
            record_failure(r, item.sequence, RECEIVE_STAGE_END + (LONG)item.index);
        }
    }
    return 0;
}

bool aborted(Receiver *r) { return InterlockedCompareExchange(&r->abort_writes, 0, 0) != 0; }

bool failed_or_aborted(Receiver *r) { return InterlockedCompareExchange(&r->writer_failed, 0, 0) || aborted(r); }

// The hasher's and the last step's work on an item is skipped after a failure on an item queued
// before it, or after an abort with no such failure. The writer runs ahead of the hasher, and its
// failure shuts the connection, so that an abort follows: neither may hide a digest that fails
// on an earlier file.
bool skip_item(Receiver *r, uint32_t sequence)
{
    EnterCriticalSection(&r->failure_lock);
    bool skip = InterlockedCompareExchange(&r->writer_failed, 0, 0) ? r->failed_sequence < sequence : aborted(r);
    LeaveCriticalSection(&r->failure_lock);
    return skip;
}

// The writer's part of one item: the staged file created, a chunk written, or the file handed
// to the item for its end.
bool write_item(Receiver *r, WriteItem *item, LONG *stage)
{
    switch (item->kind) {
    case WRITE_BEGIN:
        *stage = RECEIVE_STAGE_BEGIN + (LONG)item->index;
        return create_staged_file(r, &r->t->manifest[item->index]);
    case WRITE_CHUNK: {
        *stage = RECEIVE_STAGE_CHUNK_WRITE;
        QV_PROF_BEGIN(writing);
        bool written = write_all(r->file, item->frame.payload, item->frame.payload_length);
        QV_PROF_END(PROF_WRITER_WRITE, writing, item->frame.payload_length);
        return written;
    }
    case WRITE_END:
        item->file = r->file;
        r->file = INVALID_HANDLE_VALUE;
        return true;
    }
    return false;
}

// The hasher's part of one item; a digest cannot fail.
void hash_item(Receiver *r, WriteItem *item)
{
    switch (item->kind) {
    case WRITE_BEGIN:
        transfer_hash_begin(&r->hash);
        r->hashing = 1;
        break;
    case WRITE_CHUNK: {
        QV_PROF_BEGIN(hashing);
        transfer_hash_add(&r->hash, item->frame.payload, item->frame.payload_length);
        QV_PROF_END(PROF_WRITER_HASH, hashing, item->frame.payload_length);
        break;
    }
    case WRITE_END:
        transfer_hash_end(&r->hash, item->digest);
        r->hashing = 0;
        break;
    }
}

// The writer or the hasher is done with the item; the last of the two finishes it: a chunk is
// counted and acknowledged, an end's digest checked and its file given to the finishers. Each
// thread takes the items in order and finishes the one it was last on before it takes the next,
// so the items are finished in order and never two at once.
void item_done(Receiver *r, WriteItem *item)
{
    if (InterlockedDecrement(&item->pending) != 0) return;
    if (item->kind == WRITE_CHUNK && !failed_or_aborted(r)) {
        // after any failure the feedback is moot: the connection is shut
        if (!count_chunk(r, &item->frame) && !failed_or_aborted(r)) record_failure(r, item->sequence, 0);
    } else if (item->kind == WRITE_END && !skip_item(r, item->sequence)) {
        if (!finish_file(r, item) && !skip_item(r, item->sequence))
            record_failure(r, item->sequence, RECEIVE_STAGE_END + (LONG)item->index);
    }
    if (item->file != INVALID_HANDLE_VALUE && item->file != NULL) CloseHandle(item->file);
    wire_free_frame(&item->frame);
    memset(item, 0, sizeof(*item));
    ReleaseSemaphore(r->free_slots, 1, NULL);
}

DWORD WINAPI writer_thread(LPVOID parameter)
{
    Receiver *r = (Receiver *)parameter;
    for (;;) {
        QV_PROF_BEGIN(idle);
        WaitForSingleObject(r->filled, INFINITE);
        QV_PROF_END(PROF_WRITER_IDLE, idle, 0);
        WriteItem *item = &r->items[r->take_at];
        r->take_at = (r->take_at + 1) % RECEIVE_WRITE_QUEUE;
        bool stop = item->kind == WRITE_STOP;
        // after a failure the queue is only emptied, so that the receiving side never waits
        LONG stage = 0;
        if (!stop && !failed_or_aborted(r) && !write_item(r, item, &stage) && !aborted(r))
            record_failure(r, item->sequence, stage);
        item_done(r, item);
        if (stop) break;
    }
    return 0;
}

DWORD WINAPI hasher_thread(LPVOID parameter)
{
    Receiver *r = (Receiver *)parameter;
    for (;;) {
        QV_PROF_BEGIN(idle);
        WaitForSingleObject(r->hash_filled, INFINITE);
        QV_PROF_END(PROF_HASHER_IDLE, idle, 0);
        WriteItem *item = &r->items[r->hash_take_at];
        r->hash_take_at = (r->hash_take_at + 1) % RECEIVE_WRITE_QUEUE;
        bool stop = item->kind == WRITE_STOP;
        if (!stop && !skip_item(r, item->sequence)) hash_item(r, item);
        item_done(r, item);
        if (stop) break;
    }
    return 0;
}

bool start_writer(Receiver *r)
{
    InitializeCriticalSection(&r->failure_lock);
    r->failure_lock_ready = 1;
    r->free_slots = CreateSemaphoreW(NULL, RECEIVE_WRITE_QUEUE, RECEIVE_WRITE_QUEUE, NULL);
    r->filled = CreateSemaphoreW(NULL, 0, RECEIVE_WRITE_QUEUE, NULL);
    r->hash_filled = CreateSemaphoreW(NULL, 0, RECEIVE_WRITE_QUEUE, NULL);
    r->finish_free = CreateSemaphoreW(NULL, RECEIVE_FINISHERS, RECEIVE_FINISHERS, NULL);
    r->finish_filled = CreateSemaphoreW(NULL, 0, RECEIVE_FINISHERS, NULL);
    if (r->free_slots == NULL || r->filled == NULL || r->hash_filled == NULL || r->finish_free == NULL ||
        r->finish_filled == NULL)
        return false;
    for (int k = 0; k < RECEIVE_FINISHERS; ++k) {
        r->finishers[k] = CreateThread(NULL, RECEIVE_FINISHER_STACK, finisher_thread, r,
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
        if (r->finishers[k] == NULL) return false;
    }
    // the writer only with its hasher: a queued item waits for both
    r->hasher = CreateThread(NULL, 0, hasher_thread, r, 0, NULL);
    if (r->hasher == NULL) return false;
    r->writer = CreateThread(NULL, 0, writer_thread, r, 0, NULL);
    return r->writer != NULL;
}

void close_handle_of(HANDLE *handle)
{
    if (*handle != NULL) CloseHandle(*handle);
    *handle = NULL;
}

// Ends the writer and the hasher after what they hold (or, with abort, without writing it), then the finishers
// after the files they hold; false when either failed, whose stage code then stands: it failed
// on an earlier frame.
bool finish_writer(Receiver *r, bool abort)
{
    if (abort) InterlockedExchange(&r->abort_writes, 1);
    // one stop for both: the writer and the hasher each take every item
    if (r->writer != NULL || r->hasher != NULL) queue_write(r, WRITE_STOP, 0, NULL);
    if (r->writer != NULL) {
        WaitForSingleObject(r->writer, INFINITE);
        close_handle_of(&r->writer);
    }
    if (r->hasher != NULL) {
        WaitForSingleObject(r->hasher, INFINITE);
        close_handle_of(&r->hasher);
    }
    for (int k = 0; k < RECEIVE_FINISHERS; ++k) {
        if (r->finishers[k] == NULL) continue;
        WaitForSingleObject(r->finish_free, INFINITE);
        FinishItem *item = &r->finish_items[r->finish_put_at];
        r->finish_put_at = (r->finish_put_at + 1) % RECEIVE_FINISHERS;
        memset(item, 0, sizeof(*item));
        item->stop = 1;
        ReleaseSemaphore(r->finish_filled, 1, NULL);
    }
    for (int k = 0; k < RECEIVE_FINISHERS; ++k) {
        if (r->finishers[k] == NULL) continue;
        WaitForSingleObject(r->finishers[k], INFINITE);
        close_handle_of(&r->finishers[k]);
    }
    close_handle_of(&r->free_slots);
    close_handle_of(&r->filled);
    close_handle_of(&r->hash_filled);
    close_handle_of(&r->finish_free);
    close_handle_of(&r->finish_filled);
    if (r->failure_lock_ready) DeleteCriticalSection(&r->failure_lock);
    r->failure_lock_ready = 0;
    if (!InterlockedCompareExchange(&r->writer_failed, 0, 0)) return true;
    set_stage(r->t, r->writer_stage);
    return false;
}

bool marker_ok(Receiver *r, const char *type, uint32_t index)
{
    WireFrame frame;
    if (!receive(r, &frame)) return false;
    bool ok = transfer_validate_file_marker(r->t, &r->peer, &frame, type, index) != 0;
    wire_free_frame(&frame);
    return ok;
}

bool receive_file(Receiver *r, uint32_t i)
{
    IncomingTransfer *t = r->t;
    const ManifestEntry *e = &t->manifest[i];
    set_stage(t, RECEIVE_STAGE_BEGIN + (LONG)i);
    if (!marker_ok(r, "FILE_BEGIN", i)) {
        set_stage(t, RECEIVE_STAGE_BEGIN_REFUSED + (LONG)i);
        return false;
    }
    queue_write(r, WRITE_BEGIN, i, NULL);
    r->file_received = 0;
    while (r->file_received < e->size) {
        if (state_of(t) == INCOMING_CANCELLED || InterlockedCompareExchange(&r->writer_failed, 0, 0) ||
            !take_chunk(r, i, e))
            return false;
    }
    set_stage(t, RECEIVE_STAGE_END + (LONG)i);
    if (!marker_ok(r, "FILE_END", i)) {
        set_stage(t, RECEIVE_STAGE_END_REFUSED + (LONG)i);
        return false;
    }
    return queue_write(r, WRITE_END, i, NULL);
}

bool sender_done(Receiver *r, uint64_t *acknowledged)
{
    WireFrame frame;
    if (!receive(r, &frame)) return false;
    char status[32];
    bool ok = frame.payload_length == 0 &&
              transfer_validate_data_message(r->app, &r->peer, &frame, "TRANSFER_COMPLETE", r->t->transfer_id) &&
              wire_json_get_string(frame.json, "status", status, sizeof(status)) && strcmp(status, "sender_done") == 0 &&
              wire_json_get_u64_string(frame.json, "acknowledged_bytes", acknowledged);
    wire_free_frame(&frame);
    return ok;
}

// Moves the top-level items into place; on a failure the moved ones go back, last first.
bool commit_moves(IncomingTransfer *t)
{
    const IncomingCalls *calls = transfer_incoming_calls();
    for (uint32_t k = 0; k < t->top_level_count; ++k) {
        wchar_t from[1024], to[1024];
        bool moved = transfer_path_join(from, 1024, t->staging, t->top_level[k].name) &&
                     transfer_path_join(to, 1024, t->destination, t->top_level[k].final_name) &&
                     calls->move_file(from, to);
        if (moved) continue;
        for (uint32_t back = k; back-- > 0;) {
            if (transfer_path_join(from, 1024, t->staging, t->top_level[back].name) &&
                transfer_path_join(to, 1024, t->destination, t->top_level[back].final_name))
                MoveFileW(to, from);
        }
        return false;
    }
    return true;
}

}  // namespace

int transfer_validate_file_marker(IncomingTransfer *t, const PeerRecord *peer, const WireFrame *frame, const char *type,
                                  uint32_t index)
{
    if (t == NULL || peer == NULL || frame == NULL || frame->payload_length != 0 || index >= t->received_entries)
        return 0;
    TransferMarkerInfo info;
    char actual[32];
    if (!wire_json_get_type(frame->json, actual, sizeof(actual)) || strcmp(actual, type) != 0 ||
        !transfer_validate_data_message(t->app, peer, frame, type, t->transfer_id) ||
        !transfer_read_file_marker(frame->json, &info))
        return 0;
    const ManifestEntry *e = &t->manifest[index];
    return info.index == index && strcmp(info.path, e->path) == 0 && info.size == e->size &&
                   strcmp(info.sha256, e->sha256) == 0
               ? 1
               : 0;
}

int transfer_start_receiver(AppState *app, SOCKET socket)
{
    if (app == NULL) return 0;
    HANDLE previous = NULL;
    history_lock(app);
    IncomingTransfer *t = app->incoming_transfer;
    bool usable = t != NULL && InterlockedCompareExchange(&t->state, 0, 0) == INCOMING_ACCEPTED &&
                  InterlockedCompareExchange(&t->data_hello_accepted, 0, 0) == 0 &&
                  InterlockedCompareExchange(&t->receiver_busy, 1, 0) == 0;
    if (usable) {
        previous = t->receiver_thread;
        t->receiver_thread = NULL;
    }
    history_unlock(app);
    if (!usable) return 0;
    // a refused connection's thread has given the slot back and is on its way out
    if (previous != NULL) {
        WaitForSingleObject(previous, INFINITE);
        CloseHandle(previous);
    }
    ReceiverStart *start = (ReceiverStart *)malloc(sizeof(ReceiverStart));
    HANDLE thread = NULL;
    if (start != NULL) {
        start->app = app;
        start->socket = socket;
        thread = CreateThread(NULL, 0, transfer_receiver_thread, start, 0, NULL);
    }
    history_lock(app);
    if (thread != NULL) t->receiver_thread = thread;
    else InterlockedExchange(&t->receiver_busy, 0);
    history_unlock(app);
    if (thread == NULL) free(start);
    return thread != NULL ? 1 : 0;
}

DWORD WINAPI transfer_receiver_thread(LPVOID parameter)
{
    ReceiverStart start = *(ReceiverStart *)parameter;
    free(parameter);
    Receiver *r = (Receiver *)calloc(1, sizeof(Receiver));
    if (r == NULL) {
        closesocket(start.socket);
        history_lock(start.app);
        if (start.app->incoming_transfer) InterlockedExchange(&start.app->incoming_transfer->receiver_busy, 0);
        history_unlock(start.app);
        return 0;
    }
    r->app = start.app;
    r->socket = start.socket;
    uuid_pool_init(&r->ids);
    r->file = INVALID_HANDLE_VALUE;
    AppState *app = r->app;

    history_lock(app);
    IncomingTransfer *t = app->incoming_transfer;
    bool taken = !InterlockedCompareExchange(&app->stopping, 0, 0) && t != NULL && state_of(t) == INCOMING_ACCEPTED &&
                 t->peer_slot >= 0 && t->peer_slot < APP_PEER_SLOTS;
    r->t = t;
    if (taken) {
        r->peer = app->peers[t->peer_slot];
        t->data_socket = r->socket;
        set_stage(t, RECEIVE_STAGE_TAKEN);
    }
    history_unlock(app);
    if (!taken) {
        refuse_unauthenticated(r);
        release_receiver(r);
        return 0;
    }
    set_stage(t, RECEIVE_STAGE_HANDSHAKE);
    transfer_data_socket_hook(r->socket);
    bool authorized = false, token_matched = false;
    if (channel_handshake(app, r->socket, 2 /* responder */, 2 /* data */, &r->channel) &&
        // the data connection must come from the key pinned for this peer
        r->peer.key_known && secure_equal(r->channel.remote_static, r->peer.pinned_key, 32) &&
        !secure_is_zero(r->peer.pinned_key, 32)) {
        set_stage(t, RECEIVE_STAGE_HELLO);
        if (transfer_data_hello_exchange(app, r->socket, &r->channel, &r->peer)) {
            set_stage(t, RECEIVE_STAGE_WAIT_AUTH);
            WireFrame frame;
            if (receive(r, &frame)) {
                set_stage(t, RECEIVE_STAGE_CHECK_AUTH);
                authorized = check_authorization(r, &frame, &token_matched);
                wire_free_frame(&frame);
            }
        }
    }
    if (!authorized) {
        // only the holder of the token can fail the transfer; anyone else is just turned away
        if (token_matched) fail(r);
        else refuse_unauthenticated(r);
        release_receiver(r);
        return 0;
    }
    history_lock(app);
    SecureZeroMemory(t->transfer_token, sizeof(t->transfer_token));
    history_unlock(app);

    // from here on the connection is read through a buffer of its own
    bool ok = socket_read_buffer_init(&r->read_buffer, r->socket, RECEIVE_READ_BUFFER) && start_writer(r);
    r->buffered = ok;
    for (uint32_t i = 0; ok && i < t->received_entries; ++i) {
        if (state_of(t) == INCOMING_CANCELLED) ok = false;
        else if (!t->manifest[i].is_directory) ok = receive_file(r, i);
    }
    // every file staged, proven and visible before the sender's completion is awaited
    QV_PROF_BEGIN(ending);
    if (!finish_writer(r, !ok)) ok = false;
    QV_PROF_END(PROF_RECEIVER_END, ending, 0);
    QV_PROF_BEGIN(committing);
    uint64_t acknowledged = 0;
    if (ok) {
        set_stage(t, RECEIVE_STAGE_COMPLETE);
        ok = sender_done(r, &acknowledged);
    }
    if (ok) {
        set_stage(t, RECEIVE_STAGE_COMMIT);
        ok = state_of(t) != INCOMING_CANCELLED && acknowledged == t->declared_total && acknowledged == r->all_received &&
             commit_moves(t);
    }
    if (!ok) {
        fail(r);
        release_receiver(r);
        return 0;
    }
    history_lock(app);
    wchar_t staging[1024];
    wcscpy(staging, t->staging);
    t->staging[0] = 0;
    history_unlock(app);
    RemoveDirectoryW(staging);   // the hidden staging root stays

    // The files are in place and stay there. Entries the assistant could not keep fail the
    // transfer all the same: completed, it would offer them for open and export with nothing behind.
    uint8_t peer_device[16];
    memcpy(peer_device, r->peer.device_id, 16);
    if (!transfer_incoming_calls()->retain(app, peer_device, t->record_id, t->peer_epoch, t->received_entries,
                                           transfer_received_item_name, t)) {
        diag_log_event(app, "data-receive-handover-failure", 0);
        fail(r);
        release_receiver(r);
        return 0;
    }
    // A failed history write is logged; failing it now would make a retry land everything again.
    InterlockedCompareExchange(&t->state, INCOMING_COMMITTED, INCOMING_ACCEPTED);
    if (!transfer_incoming_update(t, INCOMING_COMMITTED, acknowledged, t))
        diag_log_event(app, "data-receive-history-failure", 0);
    send_feedback(r, "receiver_committed", acknowledged);
    QV_PROF_END(PROF_RECEIVER_COMMIT, committing, 0);
    QV_PROF_DUMP("receiver");
    set_stage(t, 0);
    close_connection(r);
    release_receiver(r);
    return 0;
}

int transfer_received_item_name(void *context, uint32_t index, ReceivedEntryInfo *out)
{
    IncomingTransfer *t = (IncomingTransfer *)context;
    if (t == NULL || out == NULL || index >= t->received_entries) return 0;
    const ManifestEntry *e = &t->manifest[index];
    wchar_t wide[1024];
    if (!text_utf8_to_wide(e->path, wide, 1024)) return 0;
    wchar_t *rest = wcschr(wide, L'/');
    if (rest != NULL) *rest++ = 0;
    const TopLevelItem *item = NULL;
    for (uint32_t k = 0; k < t->top_level_count && item == NULL; ++k)
        if (transfer_names_equal(t->top_level[k].name, wide)) item = &t->top_level[k];
    if (item == NULL) return 0;
    wchar_t saved[1024];
    if (!transfer_path_join(saved, 1024, t->destination, item->final_name)) return 0;
    if (rest != NULL) {
        size_t have = wcslen(saved), more = wcslen(rest);
        if (have + 1 + more + 1 > 1024) return 0;
        saved[have] = L'\\';
        for (size_t i = 0; i <= more; ++i) saved[have + 1 + i] = rest[i] == L'/' ? L'\\' : rest[i];
    }
    out->path = e->path;
    out->sha256 = e->sha256;
    out->size = e->size;
    out->is_directory = e->is_directory;
    wcscpy(out->saved_path, saved);
    return 1;
}

void transfer_incoming_shutdown_socket(AppState *app)
{
    IncomingTransfer *t = app->incoming_transfer;
    if (t != NULL && t->data_socket != INVALID_SOCKET && t->data_socket != 0) shutdown(t->data_socket, SD_BOTH);
}

void transfer_incoming_join(AppState *app)
{
    history_lock(app);
    IncomingTransfer *t = app->incoming_transfer;
    HANDLE thread = t ? t->receiver_thread : NULL;
    history_unlock(app);
    if (thread != NULL) WaitForSingleObject(thread, INFINITE);
}

void transfer_incoming_release(AppState *app)
{
    history_lock(app);
    IncomingTransfer *t = app->incoming_transfer;
    app->incoming_transfer = NULL;
    history_unlock(app);
    if (t == NULL) return;
    if (t->receiver_thread) CloseHandle(t->receiver_thread);
    if (t->staging[0]) path_delete_tree(t->staging);
    transfer_incoming_free(t);
}
