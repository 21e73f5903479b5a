#pragma once
// The one incoming transfer: the offer and its manifest, accept into a hidden staging folder or
// reject, the data receiver with its checks, the commit by moves, and the early ends (cancel,
// the end of the control session, a peer reset).
#include <winsock2.h>
#include <windows.h>
#include <stdint.h>

#include "transfer/transfer_codec.h"

struct AppState;
struct ControlSession;
struct PeerRecord;
struct SecureChannel;
struct WireFrame;
struct ReceivedEntryInfo;

#include "transfer/transfer.h"

enum {
    INCOMING_RECEIVING_MANIFEST = 0,
    INCOMING_OFFERED = 1,
    INCOMING_ACCEPTED = 2,
    INCOMING_COMMITTED = 3,
    INCOMING_FAILED = 4,
    INCOMING_REJECTED = 5,
    INCOMING_CANCELLED = 6,
};

enum {
    INCOMING_DISPLAY_UNITS = 4096,
    INCOMING_UNIQUE_MAX = 9999,
};

// Stage codes of the data receiver (the code of its "data-receive-failure" line).
enum {
    RECEIVE_STAGE_TAKEN = 301,
    RECEIVE_STAGE_HANDSHAKE = 302,
    RECEIVE_STAGE_HELLO = 303,
    RECEIVE_STAGE_WAIT_AUTH = 304,
    RECEIVE_STAGE_CHECK_AUTH = 305,
    RECEIVE_STAGE_BEGIN = 320000,
    RECEIVE_STAGE_BEGIN_REFUSED = 420000,
    RECEIVE_STAGE_CHUNK_WAIT = 330,
    RECEIVE_STAGE_CHUNK_COMMON = 331,
    RECEIVE_STAGE_CHUNK_INDEX = 332,
    RECEIVE_STAGE_CHUNK_OFFSET = 333,
    RECEIVE_STAGE_CHUNK_LENGTH = 334,
    RECEIVE_STAGE_CHUNK_PAYLOAD = 335,
    RECEIVE_STAGE_CHUNK_BEYOND = 336,
    RECEIVE_STAGE_CHUNK_WRITE = 337,
    RECEIVE_STAGE_END = 340000,
    RECEIVE_STAGE_END_REFUSED = 440000,
    RECEIVE_STAGE_COMPLETE = 350,
    RECEIVE_STAGE_COMMIT = 360,
};

struct ManifestEntry {
    char path[1025];
    uint64_t size;
    uint64_t modified;      // FILETIME ticks, UTC
    char sha256[65];        // empty for a directory
    uint32_t is_directory;
};

struct TopLevelItem {
    wchar_t name[1024];
    wchar_t final_name[1024];
};

struct IncomingTransfer {
    AppState *app;
    int32_t peer_slot;
    uint64_t peer_epoch;
    uint8_t transfer_id[16];
    uint8_t offer_id[16];
    uint8_t record_id[16];
    uint32_t declared_entries;
    uint32_t declared_top_level;
    uint64_t declared_total;
    wchar_t display_name[INCOMING_DISPLAY_UNITS];
    ManifestEntry *manifest;
    // per received entry, a digest of its path as manifest_paths_equal compares it (0: never
    // equal), so that the repeat check compares paths only where the digests agree
    uint64_t *manifest_keys;
    TopLevelItem *top_level;
    uint32_t received_entries;
    uint32_t top_level_count;
    TransferHash manifest_digest;
    char control_session_id[65];
    char transfer_token[65];
    wchar_t destination[1024];
    wchar_t staging[1024];
    HANDLE receiver_thread;
    SOCKET data_socket;
    volatile LONG state;
    volatile LONG data_hello_accepted;
    volatile LONG stage_code;
    uint32_t current_index;
    uint64_t current_received;
    uint64_t current_size;
    // 1 while a data connection is being served; an unauthenticated one gives it back
    volatile LONG receiver_busy;
    // 1 while an accept or reject works on the record outside the lock: it is not replaced then
    volatile LONG decision_busy;
};

// Handlers called by the control session for these message types.
void transfer_handle_offer(ControlSession *session, const WireFrame *frame);
void transfer_handle_manifest_entry(ControlSession *session, const WireFrame *frame);
void transfer_handle_manifest_end(ControlSession *session, const WireFrame *frame);

// The user's or an assistant's decision. Non-zero when the answer was sent.
int transfer_accept_offer(AppState *app, const uint8_t transfer_id[16], const wchar_t *destination);
int transfer_reject_offer(AppState *app, const uint8_t id[16]);

int transfer_incoming_update(IncomingTransfer *transfer, LONG new_state, uint64_t done_bytes, const void *commit_marker);
void transfer_incoming_mark_failed(IncomingTransfer *transfer);
int transfer_incoming_check_totals(IncomingTransfer *transfer);
int transfer_unique_name(IncomingTransfer *transfer);
int transfer_prepare_staging(IncomingTransfer *transfer, const wchar_t *destination);
int transfer_already_received(AppState *app, const uint8_t peer_device_id[16], const uint8_t transfer_id[16]);
void transfer_incoming_free(IncomingTransfer *transfer);
// 1 when the record is final (3 to 6) and no receiver thread runs. Lock held.
int transfer_incoming_replaceable(const IncomingTransfer *transfer);

// Paths.
int transfer_path_join(wchar_t *out, size_t capacity, const wchar_t *folder, const wchar_t *name);
int path_create_tree(const wchar_t *path);
int path_delete_tree(const wchar_t *path);
int u64_at_least(uint64_t a, uint64_t b);
// Case-insensitive equality of names as the file system compares them.
int transfer_names_equal(const wchar_t *a, const wchar_t *b);

// The data receiver. The listener hands it a kind-2 connection; 1 when a thread took the socket
// (otherwise the caller closes it).
int transfer_start_receiver(AppState *app, SOCKET socket);
// FILE_BEGIN or FILE_END of the expected entry: no payload, the common data checks, and index,
// path, size and digest equal to the manifest's.
int transfer_validate_file_marker(IncomingTransfer *transfer, const PeerRecord *peer, const WireFrame *frame,
                                  const char *type, uint32_t index);
DWORD WINAPI transfer_receiver_thread(LPVOID start);
struct ReceivedEntryInfo;
int transfer_received_item_name(void *transfer, uint32_t index, ReceivedEntryInfo *out);
// Network shutdown: shut the data socket down, join the receiver, release the record.
void transfer_incoming_shutdown_socket(AppState *app);
void transfer_incoming_join(AppState *app);
void transfer_incoming_release(AppState *app);

// Early ends.
int transfer_abort_by_id(AppState *app, const uint8_t transfer_id[16]);
int transfer_cancel(AppState *app, const uint8_t id[16]);
// Cancels (retry 0) or requeues a held (retry 1) outbox entry of the peer; 1 when its state changed.
// Called without the application lock: a cancel sends CANCEL under a session's send lock.
int outbox_cancel_or_retry(AppState *app, int slot, const uint8_t record_id[16], int retry);
void transfer_handle_cancel(ControlSession *session, const WireFrame *frame);
void transfer_fail_for_session(ControlSession *session);
void session_reset_peer(AppState *app, int slot);

// Seams for tests: the control-session send, the free-space query and the moves of the commit.
struct IncomingCalls {
    int (*send_json)(ControlSession *session, const char *json);
    int (*free_bytes)(const wchar_t *folder, uint64_t *out);
    BOOL(WINAPI *move_file)(LPCWSTR from, LPCWSTR to);
    int (*retain)(AppState *app, const uint8_t peer[16], const uint8_t record_id[16], uint64_t epoch, uint32_t count,
                  int (*getter)(void *, uint32_t, ReceivedEntryInfo *), void *context);
    // Called by a cancel once it has set state 6 and before it reports it; null in the
    // product. A test runs a racing message here.
    void (*cancel_marked)(AppState *app, const uint8_t transfer_id[16]);
    // The writes of the staged files' bytes.
    BOOL(WINAPI *write_file)(HANDLE file, LPCVOID bytes, DWORD length, LPDWORD written, LPOVERLAPPED overlapped);
};
// Null restores the system calls.
void transfer_incoming_set_calls(const IncomingCalls *calls);
const IncomingCalls *transfer_incoming_calls(void);
