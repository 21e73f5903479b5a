#pragma once
// The one outgoing transfer: preparation of a batch (walk, identity, hashing), its sealed
// snapshot in the outbox, revalidation, the offer with its manifest and the data sender.
#include <winsock2.h>
#include <windows.h>
#include <stdint.h>

#include "net/channel_core.h"
#include "transfer/transfer_codec.h"

struct AppState;
struct ControlSession;
struct OutboxItem;
struct PeerRecord;
struct SecureChannel;
struct StoreMetadataSwap;
struct WireFrame;

enum {
    TRANSFER_PREPARING = 0,
    TRANSFER_OFFERED = 1,
    TRANSFER_SENDING = 2,
    TRANSFER_COMPLETE = 3,
    TRANSFER_FAILED = 4,
    TRANSFER_REJECTED = 5,
    TRANSFER_CANCELLED = 6,
    TRANSFER_QUEUED = 7,
};

enum {
    TRANSFER_SEALED_MAX = 25165824,
    TRANSFER_HASH_BLOCK = 65536,
    TRANSFER_DATA_TIMEOUT_MS = 60000,
    TRANSFER_FEEDBACK_DRAIN_MAX = 64,
};

struct OutgoingTransfer {
    AppState *app;
    int32_t peer_slot;
    uint64_t peer_epoch;
    uint8_t transfer_id[16];
    uint8_t offer_id[16];
    uint8_t record_id[16];
    wchar_t top_paths[64][1024];
    uint32_t top_count;
    OutgoingEntry *entries;   // 4,096 of them
    uint32_t entry_count;
    uint64_t total_bytes;
    char transfer_token[65];
    char control_session_id[65];
    HANDLE thread;
    SOCKET data_socket;
    volatile LONG state;
    uint32_t from_outbox;
    uint32_t prepare_for_outbox;
    uint8_t recipient_key[32];
    volatile LONG *external_cancel;
    uint32_t sending_reported;   // a report of state 2 went through (progress then stays in memory)
};

// Records.
OutgoingTransfer *transfer_outgoing_new(AppState *app);
// Wipes and frees; closes the thread handle (the thread must have ended or never started).
void transfer_outgoing_free(OutgoingTransfer *transfer);
// 1 when there is no outgoing transfer or it is final and its thread has ended. Lock held.
int transfer_outgoing_replaceable(AppState *app);
LONG transfer_state(OutgoingTransfer *transfer);
// 1 when the program stops, the state is 6 or the external cancel word reads 6.
int transfer_cancelled(OutgoingTransfer *transfer);
// Sets state 4 unless the state is 6; 1 when it did.
int transfer_fail_unless_cancelled(OutgoingTransfer *transfer);
// The same and, when it failed, its report, in one step under the application lock.
void transfer_fail_and_report(OutgoingTransfer *transfer);


// Messages that need the application record or a connection.
int transfer_build_message(char *out, size_t capacity, const char *type, AppState *app, const uint8_t message_id[16],
                           const uint8_t transfer_id[16], const char *tail);
int transfer_validate_control_message(ControlSession *session, const WireFrame *frame, const char *expected_type,
                                      uint8_t out_transfer_id[16]);
int transfer_validate_data_message(AppState *app, const PeerRecord *peer, const WireFrame *frame,
                                   const char *expected_type, const uint8_t expected_transfer_id[16]);
int transfer_send_file_marker(OutgoingTransfer *transfer, SOCKET socket, SecureChannel *channel, const char *type,
                              uint32_t index);
int transfer_check_receiver_feedback(OutgoingTransfer *transfer, const PeerRecord *peer, const WireFrame *frame,
                                     uint64_t bytes_sent, int completion_allowed, uint64_t *acknowledged,
                                     int *committed);
// The HELLO exchange of a data connection. The channel's remote static key must equal the
// expected peer's pinned key over all 32 bytes.
int transfer_data_hello_exchange(AppState *app, SOCKET socket, SecureChannel *channel, const PeerRecord *peer);

// Preparation.
int transfer_send_paths(AppState *app, int slot, const wchar_t (*paths)[1024], uint32_t count);
void transfer_cancel_preparation(AppState *app);
int transfer_prepare_attachments(AppState *app, int slot, const wchar_t (*paths)[1024], uint32_t count,
                                 volatile LONG *external_cancel, uint8_t **out_blob, uint32_t *out_size,
                                 uint64_t *out_total_bytes, uint32_t *out_entry_count, uint8_t out_recipient_key[32],
                                 uint64_t *out_epoch);
// admission: the conditional metadata changes handed unchanged to the outbox enqueue.
int transfer_queue_prepared_attachments(AppState *app, int slot, const uint8_t *blob, uint32_t blob_size,
                                        uint32_t top_level_count, const uint8_t recipient_key[32], uint64_t epoch,
                                        const uint8_t record_id[16], volatile LONG *external_cancel,
                                        const StoreMetadataSwap *admission, uint32_t admission_count);
// The offer thread's preparation mode: walk, seal into the outbox, ask for a connection.
void transfer_prepare_for_outbox(OutgoingTransfer *transfer);
void transfer_start_queued_batch(ControlSession *session);
int transfer_seal_snapshot(OutgoingTransfer *transfer, const StoreMetadataSwap *admission, uint32_t admission_count,
                           int publish);
OutgoingTransfer *transfer_unseal_snapshot(AppState *app, int slot, const OutboxItem *item);
int transfer_clone_outgoing(OutgoingTransfer *transfer);
int transfer_walk_top_paths(OutgoingTransfer *transfer);
int transfer_add_folder_tree(OutgoingTransfer *transfer, const wchar_t *local_path, const wchar_t *manifest_path);
int transfer_add_entry(OutgoingTransfer *transfer, const wchar_t *local_path, const wchar_t *manifest_path,
                       const WIN32_FILE_ATTRIBUTE_DATA *data, int is_directory);
int transfer_hash_file(OutgoingTransfer *transfer, const wchar_t *path, char out_hex[65]);
const wchar_t *path_last_component(const wchar_t *path);

// State reports.
int transfer_outgoing_update(OutgoingTransfer *transfer, LONG new_state, uint64_t acknowledged_bytes);
void transfer_notify_ui(AppState *app, LONG state, int slot);

// Offer and data sender.
DWORD WINAPI transfer_offer_thread(LPVOID transfer);
void transfer_handle_response(ControlSession *session, const WireFrame *frame);
DWORD WINAPI transfer_sender_thread(LPVOID transfer);
// Feedback frames already waiting on a blocking socket, up to TRANSFER_FEEDBACK_DRAIN_MAX, each
// checked against the bytes sent and reported; 0 on a failed check or receive, or a cancel.
int transfer_drain_feedback(OutgoingTransfer *transfer, const PeerRecord *peer, SOCKET socket,
                            SecureChannel *channel, uint64_t bytes_sent, uint64_t *acknowledged);

// The data sender's connection after DATA_HELLO: the socket does not block; a send hands over
// what the socket has room for and reads the feedback waiting while there is none, a receive
// waits for bytes, each wait bounded by the data time-out.
struct TransferDataStream {
    OutgoingTransfer *transfer;
    const PeerRecord *peer;
    SOCKET socket;
    SecureChannel *channel;
    const uint64_t *bytes_sent;   // what feedback may acknowledge
    uint64_t *acknowledged;
};
// Makes the socket non-blocking; 1 on success.
int transfer_data_stream_begin(TransferDataStream *stream);
ChannelStream transfer_data_stream_of(TransferDataStream *stream);
// transfer_drain_feedback over the stream.
int transfer_data_stream_drain(TransferDataStream *stream);

// The data sender's read-ahead: a thread that reads and hashes the batch's files in manifest
// order into 4 blocks of 262,144 bytes (1 MiB per transfer), ahead of the sender.
enum {
    TRANSFER_READ_AHEAD_BLOCKS = 4,
};
enum {
    TRANSFER_READ_DATA = 1,          // length bytes at offset of file index
    TRANSFER_READ_END = 2,           // the file ended at offset bytes; digest holds its SHA-256
    TRANSFER_READ_OPEN_FAILED = 3,   // the reader ends after these three
    TRANSFER_READ_FAILED = 4,
    TRANSFER_READ_STOPPED = 5,       // cancelled
};
struct TransferReadBlock {
    uint8_t *bytes;
    uint32_t length;
    uint32_t index;
    uint64_t offset;
    LONG kind;
    char digest[65];
};
struct TransferReadAhead {
    OutgoingTransfer *transfer;
    uint8_t *memory;
    TransferReadBlock blocks[TRANSFER_READ_AHEAD_BLOCKS];
    HANDLE free_slots;
    HANDLE filled;
    uint32_t write_at;   // the reader's
    uint32_t read_at;    // the sender's
    volatile LONG stop;
    HANDLE thread;
};
int transfer_read_ahead_start(TransferReadAhead *ahead, OutgoingTransfer *transfer);
// The next block in order; waits for the reader.
TransferReadBlock *transfer_read_ahead_next(TransferReadAhead *ahead);
// The same without waiting: null when the reader has not filled it yet.
TransferReadBlock *transfer_read_ahead_poll(TransferReadAhead *ahead);
void transfer_read_ahead_release(TransferReadAhead *ahead, TransferReadBlock *block);
// Stops and joins the reader, wipes and frees the blocks; safe after a failed start.
void transfer_read_ahead_finish(TransferReadAhead *ahead);

// Shutdown steps: shut the data socket down, join the record's thread, release the record.
void transfer_outgoing_shutdown_socket(AppState *app);
void transfer_outgoing_join(AppState *app);
void transfer_outgoing_release(AppState *app);
