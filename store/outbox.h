#pragma once
// The durable outbox: texts and attachment batches enter it together with their records in one
// transaction; session threads move entries through their states. Also the three operations that
// reset delivery-related state (conversation clear, device-list reset, un-hiding a device).
#include <stdint.h>

#include "store/history.h"
#include "store/history_internal.h"
#include "store/store_db.h"

struct AppState;

enum {
    OUTBOX_PENDING_MAX = 128,
    OUTBOX_SWAPS_MAX = 3,
    OUTBOX_SWAP_EXPECTED_MAX = 25165824,
    OUTBOX_SWAP_PAYLOAD_MAX = 2097152,
};

// Detailed enqueue results. The plain calls return 1 only for OUTBOX_ENQUEUE_DONE, else 0.
enum {
    OUTBOX_ENQUEUE_FAILED = 0,  // storage failure or bad input: storage_failed set and logged
    OUTBOX_ENQUEUE_DONE = 1,
    OUTBOX_ENQUEUE_FULL = 2,    // 128 entries pending: "outbox-full" logged, storage_failed untouched
};

// One conditional metadata change: the named blob must hold exactly `expected`, then becomes
// `payload`, in the enqueue's transaction.
struct StoreMetadataSwap {
    const char *name;
    const void *expected;
    uint32_t expected_length;  // 1 byte to 24 MiB
    const void *payload;
    uint32_t payload_length;   // 1 byte to 2 MiB
};

// Called after an entry for the device is added, so its session sends at once instead of at its
// next step. The service registers the sessions' wake before its threads run; NULL takes it back.
typedef void (*OutboxWakeFn)(AppState *app, const uint8_t device_id[16]);
void outbox_set_wake(OutboxWakeFn wake);

// Texts. `utf8` is NUL-terminated, at most 1,048,576 bytes; the record is a complete outgoing
// text record. Swaps may be null with a count of 0 (at most 3, distinct names).
int outbox_enqueue_text_result(AppState *app, const HistoryRecord *record, const char *utf8,
                               const uint8_t recipient_key[32], const uint8_t wire_id[16],
                               const StoreMetadataSwap *swaps, uint32_t swap_count);
int outbox_enqueue_text(AppState *app, const HistoryRecord *record, const char *utf8,
                        const uint8_t recipient_key[32], const uint8_t wire_id[16], const StoreMetadataSwap *swaps,
                        uint32_t swap_count);
int outbox_enqueue_text_simple(AppState *app, const HistoryRecord *record, const char *utf8,
                               const uint8_t recipient_key[32], const uint8_t wire_id[16]);
// Takes the text from the record's own text field.
int outbox_enqueue_record_text(AppState *app, const HistoryRecord *record, const uint8_t recipient_key[32],
                               const uint8_t wire_id[16]);

// Attachment batches: 1 to 64 transfer records of one peer and id; item 0 carries the batch data.
int outbox_enqueue_attachment_batch_result(AppState *app, const HistoryRecord *records, uint32_t count,
                                           const uint8_t recipient_key[32], int64_t epoch, const void *batch_data,
                                           uint32_t data_length, const StoreMetadataSwap *swaps,
                                           uint32_t swap_count);
int outbox_enqueue_attachment_batch(AppState *app, const HistoryRecord *records, uint32_t count,
                                    const uint8_t recipient_key[32], int64_t epoch, const void *batch_data,
                                    uint32_t data_length, const StoreMetadataSwap *swaps, uint32_t swap_count);
// Points into the row's payload: the batch data, its length and the file count.
int outbox_parse_attachment_batch(const StoredRecord *row, const uint8_t **out_data, uint32_t *out_length,
                                  uint32_t *out_file_count);

// Wire id of a queued text, kept as "xp-outbox-frame-<record id>". The caller holds the lock.
void outbox_frame_metadata_name(const uint8_t record_id[16], char out[64]);
int outbox_read_wire_id(AppState *app, const uint8_t record_id[16], uint8_t out_wire_id[16]);
// 1 found (state set), 0 none, -1 store failure. No payload is read.
int outbox_find_entry(AppState *app, const uint8_t peer[16], const uint8_t record_id[16], int32_t *out_state);

// Guarded state change of a listed entry and its record. An item listed without its payload
// (store_outbox_list_heads) has its record read from the store.
int outbox_set_status_ex(AppState *app, const OutboxItem *item, int32_t new_state, int64_t next_attempt,
                         int long_text_hold);
int outbox_set_status(AppState *app, const OutboxItem *item, int32_t new_state, int64_t next_attempt);

// The same change in a transaction the caller opened with store_begin, so that the reads that
// decide it share that transaction instead of each locking the database on its own. The caller
// holds the lock, commits or rolls back, and then calls outbox_status_end, which brings the
// cache up to date after a commit and logs a failure. 1 when the change was written.
struct OutboxStatusChange {
    HistoryRecord record;   // the record's new image
    StoredRecord fresh;     // the row read back for the cache
    uint32_t fresh_length;
    int read_back;
    int is_batch;
    int written;
    int failed;             // a store failure (a payload that does not decode is none)
    HistoryRefreshReads reads;
};
int outbox_status_write(AppState *app, const OutboxItem *item, int32_t new_state, int64_t next_attempt,
                        int long_text_hold, OutboxStatusChange *change);
void outbox_status_end(AppState *app, OutboxStatusChange *change, int committed);

int history_clear_conversation(AppState *app, int slot);
int directory_reset_devices(AppState *app);
int directory_unhide_peer(AppState *app, int slot);
