#pragma once
// The history database "history-xp-v2.sqlite": records under a four-part key, per-peer epochs,
// the durable outbox, receipts of received items, hidden marks, metadata blobs and received
// transfer manifests. Payloads are opaque here. No platform calls: also built natively.
// Every call is made under the application lock; one connection, one thread at a time.
#include <stddef.h>
#include <stdint.h>

#include "app/history_record.h"

struct sqlite3;
struct StoreStatementCache;

#if defined(_WIN32)
typedef wchar_t StoreChar16;
#else
typedef char16_t StoreChar16;
#endif

// Results of the calls with several outcomes.
enum {
    STORE_FAILED = 0,
    STORE_DONE = 1,
    STORE_PRESENT = 2,   // already there, nothing changed
    STORE_CONFLICT = 3,  // stale epoch, other content or key, or a guard that did not match
    STORE_NOT_FOUND = 4,
};

enum {
    STORE_PAYLOAD_MAX = 33554432,
    STORE_LIST_MAX = 200,
    STORE_MANIFEST_ENTRY_MAX = 262144,
    STORE_MANIFEST_TOTAL_MAX = 67108864,
    STORE_MANIFEST_COUNT_MAX = 100000,
    STORE_MANIFEST_READ_MAX = 100,
};

// Outbox entry states.
enum {
    OUTBOX_QUEUED = 0,
    OUTBOX_IN_FLIGHT = 1,
    OUTBOX_RETRY_WAIT = 2,
    OUTBOX_HELD = 3,
    OUTBOX_DELIVERED = 4,
    OUTBOX_CANCELLED = 5,
};

struct QH_STORE_s {
    sqlite3 *db;
    uint32_t in_transaction;    // 1 while a transaction begun by store_begin is open
    uint32_t kind_index_ready;  // 1 once peer_kind_order exists outside any transaction
    StoreStatementCache *statements;  // prepared statements kept for the connection, or null
};

// One stored row as read; the payload is a heap copy that store_record_free releases.
struct StoredRecord {
    StoredRecordKey key;
    int64_t seq;
    uint8_t *payload;
    uint32_t payload_length;
};

// One outbox row with its record. Listings "without payloads" leave record.payload null.
struct OutboxItem {
    StoredRecord record;
    uint8_t recipient_key[32];
    int64_t epoch;
    int32_t state;
    int64_t attempts;
    int64_t next_attempt;  // Unix milliseconds, 0 = at once
};

// Handle and transactions.
int store_open(const StoreChar16 *path, QH_STORE_s **out);
// Test seam, left null by the product: called with every connection store_open made, once its
// schema is ready, so a test can make the store refuse chosen writes (a TEMP trigger).
typedef void (*StoreOpenHook)(sqlite3 *db);
void store_set_open_hook(StoreOpenHook hook);
void store_close(QH_STORE_s *store);
int store_begin(QH_STORE_s *store);
int store_commit(QH_STORE_s *store);
void store_rollback(QH_STORE_s *store);
// Rows inserted, updated or deleted on the connection since it was opened (triggers included):
// an unchanged count means a transaction has written nothing.
int64_t store_change_count(QH_STORE_s *store);

// Records, epochs, hidden marks, metadata.
void store_record_free(StoredRecord *record);
int store_get_epoch(QH_STORE_s *store, const uint8_t peer[16], int64_t *out_epoch);
int store_get_record(QH_STORE_s *store, const StoredRecordKey *key, StoredRecord *out);
// Reads at most `limit` bytes of the payload (1 to STORE_PAYLOAD_MAX) and the stored length.
int store_get_record_head(QH_STORE_s *store, const StoredRecordKey *key, uint32_t limit, StoredRecord *out,
                          uint32_t *out_stored_length);
int store_put_record(QH_STORE_s *store, const StoredRecordKey *key, int64_t epoch, const void *payload,
                     uint32_t length, int allow_update, int64_t *out_seq);
// Replaces the first image_length bytes of a stored payload that is at least that long, keeping
// what follows (keep_trailer) or dropping it. 1 done (or already equal), 3 stale epoch,
// 4 absent or too short, 0 failure. Own-or-join transaction like store_put_record.
int store_replace_record_image(QH_STORE_s *store, const StoredRecordKey *key, int64_t epoch, const void *image,
                               uint32_t image_length, int keep_trailer);
int store_count_visible(QH_STORE_s *store, const uint8_t peer[16], int64_t *out_count);
int store_list_records(QH_STORE_s *store, const uint8_t *peer_or_null, int64_t before_seq, StoredRecord *out,
                       uint32_t capacity, uint32_t *out_count);
int store_list_records_by_kind(QH_STORE_s *store, const uint8_t peer[16], int32_t kind, int64_t before_seq,
                               StoredRecord *out, uint32_t capacity, uint32_t *out_count);
int store_is_visible(QH_STORE_s *store, const StoredRecordKey *key, int *out_visible);
int store_hide_record_if_sent(QH_STORE_s *store, const StoredRecordKey *key, int64_t seq, int32_t expected_kind);
int store_hide_record(QH_STORE_s *store, const StoredRecordKey *key, int64_t seq);
int store_find_owners(QH_STORE_s *store, int32_t kind, const uint8_t id[16], uint8_t out_peer[16]);
int store_has_item(QH_STORE_s *store, int32_t kind, const uint8_t peer[16], const uint8_t id[16], int64_t epoch);
// The payload is a heap copy freed with free().
int store_metadata_get(QH_STORE_s *store, const char *name, uint8_t **out_payload, uint32_t *out_length);
int store_metadata_put(QH_STORE_s *store, const char *name, const void *payload, uint32_t length);
// Bytes [at, at + n) of a value made on demand, n at most 8,192.
typedef void (*StoreFillFn)(const void *context, uint32_t at, uint8_t *out, uint32_t n);
// 1 when the named blob holds exactly the `length` bytes that `fill` makes, so that a large value
// is compared without being built whole; 0 when it differs, is missing or cannot be read.
int store_metadata_matches(QH_STORE_s *store, const char *name, uint32_t length, StoreFillFn fill,
                           const void *context);

// Outbox and receipts.
int store_outbox_enqueue(QH_STORE_s *store, const StoredRecordKey *key, int64_t epoch,
                         const uint8_t recipient_key[32], const void *payload, uint32_t length, int64_t *out_seq);
int store_outbox_list_due(QH_STORE_s *store, const uint8_t *peer_or_null, int64_t after_seq, OutboxItem *out,
                          uint32_t capacity, uint32_t *out_count);
// The same rows without payload copies (record.payload null, payload_length the stored length),
// for counting, lookups and the sender's per-turn checks.
int store_outbox_list_heads(QH_STORE_s *store, const uint8_t *peer_or_null, int64_t after_seq, OutboxItem *out,
                            uint32_t capacity, uint32_t *out_count);
// Pending rows (state below 4, current epoch, record present) of one peer or of all peers.
int store_outbox_count_pending(QH_STORE_s *store, const uint8_t *peer_or_null, uint32_t *out_count);
// State of the first pending row of the peer whose record id matches: 1 found, 4 none, 0 failure.
int store_outbox_find_state(QH_STORE_s *store, const uint8_t peer[16], const uint8_t id[16], int32_t *out_state);
// Copies the payload of a listed item's record into item->record (freed with store_record_free).
int store_outbox_read_payload(QH_STORE_s *store, OutboxItem *item);
int store_outbox_update_state(QH_STORE_s *store, const StoredRecordKey *key, int64_t epoch,
                              const uint8_t recipient_key[32], int32_t expected_state, int32_t new_state,
                              int64_t next_attempt);
int store_outbox_reset_inflight(QH_STORE_s *store);
int store_receive_incoming(QH_STORE_s *store, const StoredRecordKey *key, int64_t epoch,
                           const uint8_t sender_key[32], const uint8_t content_digest[32], const void *payload,
                           uint32_t length);
int store_reset_peer(QH_STORE_s *store, const uint8_t peer[16], int32_t kept_kind, int64_t *out_new_epoch);
int store_reset_peer_ex(QH_STORE_s *store, const uint8_t peer[16], int32_t kept_kind, int64_t *out_new_epoch,
                        int64_t *out_last_seq);

// Received transfer manifests. Entries travel as StoredRecords whose payload is the entry.
int store_manifest_write(QH_STORE_s *store, int32_t kind, const uint8_t peer[16], const uint8_t id[16],
                         int64_t epoch, const uint8_t digest[32], const StoredRecord *entries, uint32_t count);
int store_manifest_read(QH_STORE_s *store, int32_t kind, const uint8_t peer[16], const uint8_t id[16],
                        int64_t epoch, uint32_t start_index, StoredRecord *out, uint32_t capacity,
                        uint32_t *out_count, uint32_t *out_entry_count, uint8_t out_digest[32]);
