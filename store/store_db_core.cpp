// Opening, schema, transactions and the statement helpers of the history database.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "store/store_db_internal.h"

// Opens the history database, creates or extends its tables, and provides the statement,
// transaction and savepoint helpers that queries are built on. A query takes a statement from
// sdb_prepare, binds and steps it, and hands it back with sdb_release, which either resets it for
// reuse or finalizes it. The in_transaction flag is shared state: store_begin sets it,
// store_commit and store_rollback clear it, and sdb_own_begin reads it to decide between joining
// and starting a transaction. On closing, an open transaction is rolled back first, then the kept
// statements are finalized, then the connection goes.
static const char k_schema_v1[] =
    "BEGIN IMMEDIATE; CREATE TABLE records(seq INTEGER PRIMARY KEY AUTOINCREMENT,peer BLOB NOT NULL "
    "CHECK(length(peer)=16),kind INTEGER NOT NULL,id BLOB NOT NULL CHECK(length(id)=16),item INTEGER NOT "
    "NULL,payload BLOB NOT NULL,UNIQUE(peer,kind,id,item)); CREATE INDEX peer_order ON records(peer,seq); "
    "CREATE TABLE epochs(peer BLOB PRIMARY KEY,epoch INTEGER NOT NULL); CREATE TABLE metadata(name TEXT "
    "PRIMARY KEY,payload BLOB NOT NULL); PRAGMA user_version=1; COMMIT;";

// Additive statements run at every open, each followed by the probe of its columns (if any).
static const char *const k_additive[][2] = {
    {"CREATE TABLE IF NOT EXISTS hidden_records(seq INTEGER PRIMARY KEY);",
     "SELECT seq,peer,kind,id,item,payload FROM records LIMIT 0"},
    {"CREATE TABLE IF NOT EXISTS outbox(seq INTEGER PRIMARY KEY,peer BLOB NOT NULL CHECK(length(peer)=16),kind "
     "INTEGER NOT NULL,id BLOB NOT NULL CHECK(length(id)=16),item INTEGER NOT NULL,recipient_key BLOB NOT NULL "
     "CHECK(length(recipient_key)=32),epoch INTEGER NOT NULL CHECK(epoch>=0),state INTEGER NOT NULL CHECK(state "
     "BETWEEN 0 AND 5),attempts INTEGER NOT NULL DEFAULT 0,next_attempt INTEGER NOT NULL DEFAULT "
     "0,UNIQUE(peer,kind,id,item)); CREATE INDEX IF NOT EXISTS outbox_peer_order ON outbox(peer,state,seq);",
     "SELECT seq,peer,kind,id,item,recipient_key,epoch,state,attempts,next_attempt FROM outbox LIMIT 0"},
    {"CREATE TABLE IF NOT EXISTS incoming_receipts(peer BLOB NOT NULL CHECK(length(peer)=16),kind INTEGER NOT "
     "NULL,id BLOB NOT NULL CHECK(length(id)=16),item INTEGER NOT NULL,sender_key BLOB NOT NULL "
     "CHECK(length(sender_key)=32),content_digest BLOB NOT NULL CHECK(length(content_digest)=32),PRIMARY "
     "KEY(peer,kind,id,item));",
     "SELECT peer,kind,id,item,sender_key,content_digest FROM incoming_receipts LIMIT 0"},
    {"CREATE TABLE IF NOT EXISTS transfer_manifests(peer BLOB NOT NULL,id BLOB NOT NULL,epoch INTEGER NOT "
     "NULL,digest BLOB NOT NULL CHECK(length(digest)=32),entry_count INTEGER NOT NULL,PRIMARY KEY(peer,id)); "
     "CREATE TABLE IF NOT EXISTS transfer_manifest_entries(peer BLOB NOT NULL,id BLOB NOT NULL,entry_index "
     "INTEGER NOT NULL,payload BLOB NOT NULL,PRIMARY KEY(peer,id,entry_index));",
     NULL},
};

// Prepared statements are kept per connection: preparing costs more than running most of them.
// A statement in use is never handed out twice; the same text then gets a fresh one.
enum { SDB_CACHE_SLOTS = 48 };
// Three parallel arrays, one slot per SQL text. A null sql entry marks a free slot; a filled slot
// keeps its text and statement until the connection closes, so once 48 texts are held, further
// ones are prepared on each use.
struct StoreStatementCache {
    char *sql[SDB_CACHE_SLOTS];
    sqlite3_stmt *stmt[SDB_CACHE_SLOTS];
    uint8_t busy[SDB_CACHE_SLOTS];
};

// Looks for an idle statement with the same text and prepares one only when there is none. The
// caller owes one sdb_release for each non-null result; null means no connection or SQL that does
// not compile.
sqlite3_stmt *sdb_prepare(QH_STORE_s *store, const char *sql)
{
    if (store == NULL || store->db == NULL) return NULL;
    StoreStatementCache *cache = store->statements;
    int free_slot = -1, known = 0;
    for (int i = 0; cache != NULL && i < SDB_CACHE_SLOTS; ++i) {
        if (cache->sql[i] == NULL) {
            if (free_slot < 0) free_slot = i;
        } else if (strcmp(cache->sql[i], sql) == 0) {
            // The text already has a slot, even if its statement is busy. The extra statement made
            // below then stays out of the cache, so a text never fills two slots, and sdb_release
            // finalizes it.
            known = 1;
            if (!cache->busy[i]) {
                cache->busy[i] = 1;
                return cache->stmt[i];
            }
        }
    }
    sqlite3_stmt *stmt = NULL;
    if (sqlite3_prepare_v2(store->db, sql, -1, &stmt, NULL) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return NULL;
    }
    if (!known && free_slot >= 0) {
        size_t length = strlen(sql) + 1;
        char *copy = (char *)malloc(length);
        // Without memory for the text the statement still works; it is just not kept.
        if (copy != NULL) {
            memcpy(copy, sql, length);
            cache->sql[free_slot] = copy;
            cache->stmt[free_slot] = stmt;
            cache->busy[free_slot] = 1;
        }
    }
    return stmt;
}

// Recognizes a kept statement by its pointer. One that is in no slot was made as an extra or
// without a cache, and is finalized instead.
void sdb_release(QH_STORE_s *store, sqlite3_stmt *stmt)
{
    if (stmt == NULL) return;
    StoreStatementCache *cache = store != NULL ? store->statements : NULL;
    for (int i = 0; cache != NULL && i < SDB_CACHE_SLOTS; ++i) {
        if (cache->stmt[i] == stmt) {
            // Reset at once: a statement left running would hold the database open.
            sqlite3_reset(stmt);
            // Resetting keeps bound values, so they are cleared here; the next user of this text
            // would otherwise inherit any parameter it left unbound.
            sqlite3_clear_bindings(stmt);
            cache->busy[i] = 0;
            return;
        }
    }
    sqlite3_finalize(stmt);
}

// Must run before the connection is closed. Free slots need no test, since finalizing or freeing
// null does nothing.
static void drop_statements(QH_STORE_s *store)
{
    StoreStatementCache *cache = store->statements;
    if (cache == NULL) return;
    for (int i = 0; i < SDB_CACHE_SLOTS; ++i) {
        sqlite3_finalize(cache->stmt[i]);
        free(cache->sql[i]);
    }
    free(cache);
    store->statements = NULL;
}

// The text may hold several statements; they run in order and stop at the first failure, with the
// effects of earlier ones left in place.
int sdb_exec(QH_STORE_s *store, const char *sql)
{
    if (store == NULL || store->db == NULL) return 0;
    return sqlite3_exec(store->db, sql, NULL, NULL, NULL) == SQLITE_OK;
}

int sdb_bind_blob(sqlite3_stmt *stmt, int index, const void *bytes, int length)
{
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's buffer may change or go
    // away before the statement is stepped.
    return sqlite3_bind_blob(stmt, index, bytes, length, SQLITE_TRANSIENT) == SQLITE_OK;
}

int sdb_bind_key(sqlite3_stmt *stmt, const StoredRecordKey *key)
{
    return sdb_bind_blob(stmt, 1, key->peer, 16) && sqlite3_bind_int(stmt, 2, key->kind) == SQLITE_OK &&
           sdb_bind_blob(stmt, 3, key->id, 16) && sqlite3_bind_int(stmt, 4, key->item) == SQLITE_OK;
}

int sdb_step_done(sqlite3_stmt *stmt)
{
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    return rc == SQLITE_DONE;
}

// The column's memory belongs to SQLite and lasts only until the statement is stepped or reset,
// hence the heap copy, which the caller frees. On failure the outputs stay null and 0.
int sdb_copy_payload(sqlite3_stmt *stmt, int column, uint8_t **out, uint32_t *out_length)
{
    *out = NULL;
    *out_length = 0;
    if (sqlite3_column_type(stmt, column) != SQLITE_BLOB) return 0;
    int length = sqlite3_column_bytes(stmt, column);
    if (length <= 0 || length > STORE_PAYLOAD_MAX) return 0;
    const void *bytes = sqlite3_column_blob(stmt, column);
    if (bytes == NULL) return 0;
    uint8_t *copy = (uint8_t *)malloc((size_t)length);
    if (copy == NULL) return 0;
    memcpy(copy, bytes, (size_t)length);
    *out = copy;
    *out_length = (uint32_t)length;
    return 1;
}

// The exact length test protects the fixed-size destination, which is left untouched on failure.
int sdb_column_fixed(sqlite3_stmt *stmt, int column, void *out, int length)
{
    if (sqlite3_column_type(stmt, column) != SQLITE_BLOB || sqlite3_column_bytes(stmt, column) != length) return 0;
    const void *bytes = sqlite3_column_blob(stmt, column);
    if (bytes == NULL) return 0;
    memcpy(out, bytes, (size_t)length);
    return 1;
}

int sdb_current_epoch(QH_STORE_s *store, const uint8_t peer[16], int64_t *out_epoch)
{
    *out_epoch = 0;
    sqlite3_stmt *stmt = sdb_prepare(store, "SELECT epoch FROM epochs WHERE peer=?1");
    if (stmt == NULL) return 0;
    int ok = 0;
    if (sdb_bind_blob(stmt, 1, peer, 16)) {
        int rc = sqlite3_step(stmt);
        // A peer without a row is a success with epoch 0, so a return of 0 always means the read
        // itself failed or the stored value was unusable.
        if (rc == SQLITE_DONE) {
            ok = 1;
        } else if (rc == SQLITE_ROW && sqlite3_column_type(stmt, 0) == SQLITE_INTEGER) {
            int64_t epoch = sqlite3_column_int64(stmt, 0);
            if (epoch >= 0) {
                *out_epoch = epoch;
                ok = 1;
            }
        }
    }
    sdb_release(store, stmt);
    return ok;
}

int store_get_epoch(QH_STORE_s *store, const uint8_t peer[16], int64_t *out_epoch)
{
    if (out_epoch == NULL) return 0;
    *out_epoch = 0;
    if (store == NULL || peer == NULL) return 0;
    return sdb_current_epoch(store, peer, out_epoch);
}

// The owned flag must be passed on to sdb_own_end. It is 0 when the call joined an open
// transaction, whose outcome then stays with whoever began it.
int sdb_own_begin(QH_STORE_s *store, int *owned)
{
    *owned = 0;
    if (store->in_transaction) return 1;
    if (!store_begin(store)) return 0;
    *owned = 1;
    return 1;
}

int sdb_own_end(QH_STORE_s *store, int owned, int result)
{
    // A joined call changes nothing here, even on failure: the outer caller sees the result and
    // decides whether to roll back.
    if (!owned) return result;
    if (result == STORE_DONE || result == STORE_PRESENT) {
        // A failed commit leaves the transaction open, so it is rolled back before STORE_FAILED is
        // returned. STORE_CONFLICT and STORE_NOT_FOUND skip the commit and come back unchanged
        // after a rollback.
        if (store_commit(store)) return result;
        store_rollback(store);
        return STORE_FAILED;
    }
    store_rollback(store);
    return result;
}

// A savepoint name cannot be a bound parameter, so it is written into the text. It must be a plain
// SQL identifier of at most 69 characters: 80 bytes less "SAVEPOINT " and the terminator.
int sdb_savepoint(QH_STORE_s *store, const char *name)
{
    char sql[80];
    snprintf(sql, sizeof(sql), "SAVEPOINT %s", name);
    return sdb_exec(store, sql);
}

int sdb_savepoint_end(QH_STORE_s *store, const char *name, int success)
{
    char sql[96];
    // When the release fails, control falls through to the rollback and the call reports 0, as if
    // success had not been passed.
    if (success) {
        snprintf(sql, sizeof(sql), "RELEASE %s", name);
        if (sdb_exec(store, sql)) return 1;
    }
    snprintf(sql, sizeof(sql), "ROLLBACK TO %s", name);
    sdb_exec(store, sql);
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so it still has to be
    // released.
    snprintf(sql, sizeof(sql), "RELEASE %s", name);
    sdb_exec(store, sql);
    return 0;
}

void store_record_free(StoredRecord *record)
{
    if (record == NULL) return;
    free(record->payload);
    // Clearing the whole record nulls the payload pointer, so a second call on the same record, or
    // one on a zeroed record, does nothing harmful.
    memset(record, 0, sizeof(*record));
}

void sdb_free_rows(StoredRecord *rows, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) store_record_free(&rows[i]);
}

void sdb_free_items(OutboxItem *items, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        store_record_free(&items[i].record);
        memset(&items[i], 0, sizeof(items[i]));
    }
}

// user_version, or -1 when it cannot be read.
static int64_t read_user_version(QH_STORE_s *store)
{
    sqlite3_stmt *stmt = sdb_prepare(store, "PRAGMA user_version");
    if (stmt == NULL) return -1;
    int64_t version = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW) version = sqlite3_column_int64(stmt, 0);
    sdb_release(store, stmt);
    return version;
}

// Compiling the SELECT is the whole test: it fails if a named column is absent. CREATE TABLE IF
// NOT EXISTS would accept an existing table with other columns without complaint.
static int probe_columns(QH_STORE_s *store, const char *sql)
{
    sqlite3_stmt *stmt = sdb_prepare(store, sql);
    if (stmt == NULL) return 0;
    sdb_release(store, stmt);
    return 1;
}

static int prepare_schema(QH_STORE_s *store)
{
    // Set before the first read, so that a lock held by another connection is waited for, up to 3
    // seconds, instead of failing at once.
    if (sqlite3_busy_timeout(store->db, 3000) != SQLITE_OK) return 0;
    int64_t version = read_user_version(store);
    // A later version is never touched: nothing below runs on it.
    if (version != 0 && version != 1) return 0;
    if (!sdb_exec(store, "PRAGMA synchronous=FULL; PRAGMA journal_mode=DELETE;")) return 0;
    // The connection's page cache only (nothing stored): 16 MiB instead of 2 keeps the pages that
    // every enqueue and pending count walks, records of 10 KB each spread over many pages.
    sdb_exec(store, "PRAGMA cache_size=-16384;");
    // A new file reads as version 0. The script sets version 1 inside its own transaction, so an
    // interrupted creation leaves 0 and is run again at the next open.
    if (version == 0 && !sdb_exec(store, k_schema_v1)) return 0;
    for (size_t i = 0; i < sizeof(k_additive) / sizeof(k_additive[0]); ++i) {
        if (!sdb_exec(store, k_additive[i][0])) return 0;
        if (k_additive[i][1] != NULL && !probe_columns(store, k_additive[i][1])) return 0;
    }
    return 1;
}

static StoreOpenHook volatile g_open_hook = NULL;

void store_set_open_hook(StoreOpenHook hook) { g_open_hook = hook; }

int store_open(const StoreChar16 *path, QH_STORE_s **out)
{
    if (out == NULL) return 0;
    *out = NULL;
    if (path == NULL || path[0] == 0) return 0;
    QH_STORE_s *store = (QH_STORE_s *)calloc(1, sizeof(QH_STORE_s));
    if (store == NULL) return 0;
    store->statements = (StoreStatementCache *)calloc(1, sizeof(StoreStatementCache));  // optional
    if (sqlite3_open16(path, &store->db) != SQLITE_OK) {
        // SQLite usually hands back a connection even when opening fails, and it has to be closed
        // too. No statement has been prepared yet, so freeing the cache array is enough.
        if (store->db != NULL) sqlite3_close(store->db);
        free(store->statements);
        free(store);
        return 0;
    }
    if (!prepare_schema(store)) {
        // The schema script begins its transaction in SQL, without setting in_transaction, so
        // store_rollback would skip it; SQLite's autocommit state shows whether it is still open.
        if (sqlite3_get_autocommit(store->db) == 0) sdb_exec(store, "ROLLBACK");
        // sqlite3_close refuses while statements remain, so they go first.
        drop_statements(store);
        sqlite3_close(store->db);
        free(store);
        return 0;
    }
    // Read once, so the pointer tested is the pointer called.
    StoreOpenHook hook = g_open_hook;
    if (hook != NULL) hook(store->db);
    *out = store;
    return 1;
}

void store_close(QH_STORE_s *store)
{
    if (store == NULL) return;
    store_rollback(store);
    drop_statements(store);
    if (store->db != NULL) sqlite3_close_v2(store->db);
    free(store);
}

int store_begin(QH_STORE_s *store)
{
    // Transactions do not nest; code that may run inside one uses sdb_own_begin.
    if (store == NULL || store->db == NULL || store->in_transaction) return 0;
    // IMMEDIATE takes the write lock now, so contention shows up here rather than at a later
    // write.
    if (!sdb_exec(store, "BEGIN IMMEDIATE")) return 0;
    store->in_transaction = 1;
    return 1;
}

int store_commit(QH_STORE_s *store)
{
    if (store == NULL || store->db == NULL || !store->in_transaction) return 0;
    // On failure in_transaction stays 1, and the caller must still call store_rollback, as
    // outbox_set_status_ex does.
    if (!sdb_exec(store, "COMMIT")) return 0;
    store->in_transaction = 0;
    return 1;
}

// A running total that a rollback does not lower; compare two readings.
int64_t store_change_count(QH_STORE_s *store)
{
    if (store == NULL || store->db == NULL) return 0;
    return (int64_t)sqlite3_total_changes64(store->db);
}

void store_rollback(QH_STORE_s *store)
{
    if (store == NULL || store->db == NULL || !store->in_transaction) return;
    sdb_exec(store, "ROLLBACK");
    // Cleared even if ROLLBACK fails, because SQLite may already have rolled back by itself after
    // an error such as a full disk.
    store->in_transaction = 0;
}
