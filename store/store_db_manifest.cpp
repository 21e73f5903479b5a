// Manifests of received transfers, kept for the local assistant interface.
#include <stdlib.h>
#include <string.h>

#include "store/store_db_internal.h"

// Stores a transfer's manifest as one head row plus numbered entry rows, and reads it back in
// pages. A write validates the whole list, then checks inside a savepoint that the item is visible
// in the peer's current epoch, and only then replaces entries and head together. A read makes the
// same item check, takes the digest and entry count from the head, and fetches a contiguous run of
// entries from the requested index. When the item check fails, both paths return its result
// unchanged, so the caller can tell a stale epoch from an absent item.
static int write_entries(QH_STORE_s *store, const uint8_t peer[16], const uint8_t id[16], int64_t epoch,
                         const uint8_t digest[32], const StoredRecord *entries, uint32_t count)
{
    // Old entries go first because the new list may be shorter: five entries replaced by three
    // would otherwise leave indexes 3 and 4 behind.
    sqlite3_stmt *del = sdb_prepare(store, "DELETE FROM transfer_manifest_entries WHERE peer=?1 AND id=?2");
    int ok = del != NULL && sdb_bind_blob(del, 1, peer, 16) && sdb_bind_blob(del, 2, id, 16) && sdb_step_done(del);
    sdb_release(store, del);
    if (!ok) return 0;
    sqlite3_stmt *ins = sdb_prepare(store,
                                    "INSERT INTO transfer_manifest_entries(peer,id,entry_index,payload) "
                                    "VALUES(?1,?2,?3,?4)");
    // Peer and id are bound once. sqlite3_reset keeps bindings, so the loop rebinds just the index
    // and the payload.
    ok = ins != NULL && sdb_bind_blob(ins, 1, peer, 16) && sdb_bind_blob(ins, 2, id, 16);
    for (uint32_t i = 0; ok && i < count; ++i) {
        ok = sqlite3_bind_int64(ins, 3, i) == SQLITE_OK &&
             sdb_bind_blob(ins, 4, entries[i].payload, (int)entries[i].payload_length) && sdb_step_done(ins) &&
             sqlite3_reset(ins) == SQLITE_OK;
    }
    sdb_release(store, ins);
    if (!ok) return 0;
    sqlite3_stmt *head = sdb_prepare(store,
                                     "INSERT INTO transfer_manifests(peer,id,epoch,digest,entry_count) "
                                     "VALUES(?1,?2,?3,?4,?5) ON CONFLICT(peer,id) DO UPDATE SET "
                                     "epoch=excluded.epoch,digest=excluded.digest,entry_count=excluded.entry_count");
    ok = head != NULL && sdb_bind_blob(head, 1, peer, 16) && sdb_bind_blob(head, 2, id, 16) &&
         sqlite3_bind_int64(head, 3, epoch) == SQLITE_OK && sdb_bind_blob(head, 4, digest, 32) &&
         sqlite3_bind_int64(head, 5, count) == SQLITE_OK && sdb_step_done(head);
    sdb_release(store, head);
    return ok;
}

int store_manifest_write(QH_STORE_s *store, int32_t kind, const uint8_t peer[16], const uint8_t id[16],
                         int64_t epoch, const uint8_t digest[32], const StoredRecord *entries, uint32_t count)
{
    if (store == NULL || (kind != 2 && kind != 3) || peer == NULL || id == NULL || digest == NULL ||
        entries == NULL || count == 0 || count > STORE_MANIFEST_COUNT_MAX || epoch < 0)
        return STORE_FAILED;
    // The sum is 64 bits wide and tested after each entry, so it cannot wrap before the limit
    // catches it.
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (entries[i].payload == NULL || entries[i].payload_length == 0 ||
            entries[i].payload_length > STORE_MANIFEST_ENTRY_MAX)
            return STORE_FAILED;
        total += entries[i].payload_length;
        if (total > STORE_MANIFEST_TOTAL_MAX) return STORE_FAILED;
    }
    if (!sdb_savepoint(store, "transfer_manifest_write")) return STORE_FAILED;
    int result = store_has_item(store, kind, peer, id, epoch);
    if (result == STORE_DONE && !write_entries(store, peer, id, epoch, digest, entries, count))
        result = STORE_FAILED;
    // A savepoint that cannot be closed turns success into failure, while an earlier result such
    // as STORE_CONFLICT stays as the more exact answer.
    if (!sdb_savepoint_end(store, "transfer_manifest_write", result == STORE_DONE) && result == STORE_DONE)
        result = STORE_FAILED;
    return result;
}

static int read_entries(QH_STORE_s *store, int32_t kind, const uint8_t peer[16], const uint8_t id[16],
                        int64_t epoch, uint32_t start_index, StoredRecord *out, uint32_t capacity,
                        uint32_t *out_count, uint32_t *out_entry_count, uint8_t out_digest[32])
{
    int result = store_has_item(store, kind, peer, id, epoch);
    if (result != STORE_DONE) return result;
    // The epoch is part of the lookup, so a manifest written under another epoch reads as not
    // found.
    sqlite3_stmt *head =
        sdb_prepare(store, "SELECT digest,entry_count FROM transfer_manifests WHERE peer=?1 AND id=?2 AND epoch=?3");
    if (head == NULL) return STORE_FAILED;
    int64_t entry_count = 0;
    result = STORE_FAILED;
    if (sdb_bind_blob(head, 1, peer, 16) && sdb_bind_blob(head, 2, id, 16) &&
        sqlite3_bind_int64(head, 3, epoch) == SQLITE_OK) {
        int rc = sqlite3_step(head);
        if (rc == SQLITE_DONE) {
            result = STORE_NOT_FOUND;
        } else if (rc == SQLITE_ROW && sdb_column_fixed(head, 0, out_digest, 32)) {
            entry_count = sqlite3_column_int64(head, 1);
            if (entry_count >= 1 && entry_count <= STORE_MANIFEST_COUNT_MAX) result = STORE_DONE;
        }
    }
    sdb_release(store, head);
    if (result != STORE_DONE) return result;
    // An index equal to the count is allowed and gives an empty page with the totals filled in.
    // Only an index beyond it conflicts.
    if (start_index > entry_count) return STORE_CONFLICT;

    uint32_t remaining = (uint32_t)entry_count - start_index;
    // With 10 entries, start index 8 and capacity 4, remaining is 2, so want is 2 and the rows get
    // seq 9 and 10.
    uint32_t want = remaining < capacity ? remaining : capacity;
    sqlite3_stmt *stmt = sdb_prepare(store,
                                     "SELECT entry_index,payload FROM transfer_manifest_entries WHERE peer=?1 AND "
                                     "id=?2 AND entry_index>=?3 ORDER BY entry_index LIMIT ?4");
    if (stmt == NULL) return STORE_FAILED;
    uint32_t n = 0;
    int ok = sdb_bind_blob(stmt, 1, peer, 16) && sdb_bind_blob(stmt, 2, id, 16) &&
             sqlite3_bind_int64(stmt, 3, start_index) == SQLITE_OK && sqlite3_bind_int(stmt, 4, (int)want) == SQLITE_OK;
    int rc = SQLITE_DONE;
    while (ok && n < want && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        StoredRecord *row = &out[n];
        memset(row, 0, sizeof(*row));
        // Entries must be contiguous from the start index.
        if (sqlite3_column_int64(stmt, 0) != (int64_t)start_index + n ||
            !sdb_copy_payload(stmt, 1, &row->payload, &row->payload_length)) {
            ok = 0;
            break;
        }
        memcpy(row->key.peer, peer, 16);
        memcpy(row->key.id, id, 16);
        row->key.kind = kind;
        // This seq is the entry index plus one, not a seq from the records table. The key's item
        // stays 0 from the memset.
        row->seq = (int64_t)start_index + n + 1;
        ++n;
    }
    // Fewer rows than the head promises means the stored manifest is incomplete, so no partial
    // page is returned.
    if (ok && n < want) ok = 0;
    sdb_release(store, stmt);
    if (!ok) {
        sdb_free_rows(out, n);
        return STORE_FAILED;
    }
    *out_count = n;
    *out_entry_count = (uint32_t)entry_count;
    return STORE_DONE;
}

int store_manifest_read(QH_STORE_s *store, int32_t kind, const uint8_t peer[16], const uint8_t id[16],
                        int64_t epoch, uint32_t start_index, StoredRecord *out, uint32_t capacity,
                        uint32_t *out_count, uint32_t *out_entry_count, uint8_t out_digest[32])
{
    // The counts are zeroed before the other checks, so a caller sees 0 entries after a later
    // failure.
    if (out_count == NULL || out_entry_count == NULL || out_digest == NULL) return STORE_FAILED;
    *out_count = 0;
    *out_entry_count = 0;
    if (store == NULL || peer == NULL || id == NULL || out == NULL || capacity == 0 ||
        capacity > STORE_MANIFEST_READ_MAX || epoch < 0)
        return STORE_FAILED;
    if (!sdb_savepoint(store, "transfer_manifest_read")) return STORE_FAILED;
    int result = read_entries(store, kind, peer, id, epoch, start_index, out, capacity, out_count,
                              out_entry_count, out_digest);
    // Nothing was written, so the savepoint is closed as kept whatever the read returned.
    sdb_savepoint_end(store, "transfer_manifest_read", 1);
    return result;
}
