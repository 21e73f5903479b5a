#pragma once
// Statement helpers shared by the store's files. Not part of the store's interface.
#include <sqlite3.h>

#include "store/store_db.h"

// Statements come from the connection's cache and go back with sdb_release (never finalize).
sqlite3_stmt *sdb_prepare(QH_STORE_s *store, const char *sql);
void sdb_release(QH_STORE_s *store, sqlite3_stmt *stmt);
int sdb_exec(QH_STORE_s *store, const char *sql);
// Binds peer (blob 16), kind, id (blob 16), item to parameters 1 to 4.
int sdb_bind_key(sqlite3_stmt *stmt, const StoredRecordKey *key);
int sdb_bind_blob(sqlite3_stmt *stmt, int index, const void *bytes, int length);
// Steps a statement that must finish without rows.
int sdb_step_done(sqlite3_stmt *stmt);
// Heap copy of a payload column: refused when empty or above STORE_PAYLOAD_MAX.
int sdb_copy_payload(sqlite3_stmt *stmt, int column, uint8_t **out, uint32_t *out_length);
// Copies a blob column of exactly `length` bytes.
int sdb_column_fixed(sqlite3_stmt *stmt, int column, void *out, int length);
// The peer's epoch, 0 without a row; fails on a negative stored epoch.
int sdb_current_epoch(QH_STORE_s *store, const uint8_t peer[16], int64_t *out_epoch);

// A transaction of the call's own when none is open, else the caller's.
int sdb_own_begin(QH_STORE_s *store, int *owned);
// Commits an owned transaction on results 1 and 2 (a failed commit gives 0), rolls back otherwise.
int sdb_own_end(QH_STORE_s *store, int owned, int result);

int sdb_savepoint(QH_STORE_s *store, const char *name);
// Releases on success; rolls back to the savepoint and releases otherwise.
int sdb_savepoint_end(QH_STORE_s *store, const char *name, int success);

void sdb_free_rows(StoredRecord *rows, uint32_t count);
void sdb_free_items(OutboxItem *items, uint32_t count);
