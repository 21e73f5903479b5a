#pragma once
// Pieces shared by the store's history files. Not part of the module's interface.
#include <stdint.h>

#include "store/history.h"

struct AppState;

enum {
    PEERS_BLOB_ENTRY = 632,
    PEERS_BLOB_BYTES = 512 * 632,
    LEGACY_PEER_ENTRY = 370,
    LEGACY_PEERS_MAX = 512,
    LEGACY_RECORDS_MAX = 2048,
};

// Ways a held text shows (see history_apply_outbox_state).
enum { HOLD_KEEP_TOO_LONG = 0, HOLD_ATTENTION = 1, HOLD_TOO_LONG = 2 };

// One restored directory entry: only these fields survive a restart.
struct RestoredPeer {
    uint32_t in_use;
    uint8_t device_id[16];
    wchar_t display_name[128];
    char key_fingerprint[65];
    char platform[33];
};

// What an open restores, kept apart from AppState until the whole open has succeeded.
struct HistoryOpenScratch {
    RestoredPeer peers[512];
    uint8_t peer_hidden[512];
    uint8_t contact_routes[512][16];
    uint8_t *legacy_records;   // R images of the older file, heap
    uint32_t legacy_count;
};

void history_apply_outbox_state(HistoryRecord *record, int32_t state, int hold);
int history_rewrite_record_result(AppState *app, const StoredRecordKey *key, int64_t epoch,
                                  const HistoryRecord *record);
int history_cache_insert_head(AppState *app, const StoredRecord *row, uint32_t stored_length, int at_load);
void history_refresh_head(AppState *app, const StoredRecord *row, uint32_t stored_length);
// A refresh in two halves: the store reads, made inside the transaction that writes the row
// (before its commit, so no transaction of their own is needed), and the cache change, made only
// once that commit succeeded. Together they do what history_refresh_head does after the commit.
struct HistoryRefreshReads {
    int visible;    // the row is visible (always with no store)
    int insert_ok;  // the epoch and pending lookups succeeded
    int64_t epoch;
    int pending;
    int32_t state;
};
void history_refresh_read(AppState *app, const StoredRecord *row, HistoryRefreshReads *out);
void history_refresh_apply(AppState *app, const StoredRecord *row, uint32_t stored_length,
                           const HistoryRefreshReads *reads);
int history_cache_evict_one(AppState *app);
uint8_t *history_build_batch_payload(const HistoryRecord *record, uint32_t file_count, const void *data,
                                     uint32_t data_length, uint32_t *out_length);
void history_key_of(const HistoryRecord *record, int32_t item, StoredRecordKey *out);

// Legacy file "history-xp.bin" into the scratch: 1 absent or read whole, 0 otherwise.
int history_import_legacy_file(AppState *app, HistoryOpenScratch *scratch);
// Builds the "xp-peers-v1" blob (PEERS_BLOB_BYTES) from the slots.
void history_fill_peers_blob(const AppState *app, uint8_t *blob);
// Bytes [at, at + n) of that blob, at + n at most PEERS_BLOB_BYTES.
void history_fill_peers_range(const AppState *app, uint32_t at, uint8_t *out, uint32_t n);
void history_fill_peers_blob_from_scratch(const HistoryOpenScratch *scratch, uint8_t *blob);
// The (peer, record id) of every pending outbox entry, sorted; count is the number of entries.
struct HistoryPendingKey;
struct HistoryPendingSet {
    HistoryPendingKey *keys;  // heap, count of them
    uint32_t count;
};
// 1 with the set read under the lock; 0 with nothing held. history_release_pending frees it.
int history_collect_pending(AppState *app, HistoryPendingSet *set);
void history_release_pending(HistoryPendingSet *set);
// history_save_state inside a transaction the caller began under the lock (the enqueue's, which
// checked the outbox limit in it). When the save wrote something it commits that, and the caller
// begins the next transaction; when it wrote nothing the caller's transaction stays open. On
// failure the transaction is rolled back and the failure noted as history_save_state notes it.
// pending: the pending entries the caller read in this transaction (the save reads them itself
// when null); nothing the save writes changes them.
int history_save_state_joined(AppState *app, const HistoryPendingSet *pending);
// Stores "xp-contact-routes-v1" from the in-use slots with a route.
int history_store_routes(AppState *app);

// A group of reads under the lock in one store transaction when none is open, so the database is
// locked and its journal looked for once rather than for every statement. Nothing is written in
// it. 1 when it began one; history_read_scope_end ends exactly that one.
int history_read_scope_begin(AppState *app);
void history_read_scope_end(AppState *app, int began);
