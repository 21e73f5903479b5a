// Records, hidden marks, owner searches and metadata blobs.
#include <stdlib.h>
#include <string.h>

#include "store/store_db_internal.h"

// Stores payloads under a key of peer, kind, id and item, lists and hides them, and keeps named
// metadata blobs. Each record has a seq that serves as its rowid, as the list cursor and as the
// link to hidden marks and outbox entries, so updates change the payload in place and keep the
// seq. Writes check the caller's epoch against the peer's current one before touching a row. Large
// values are read through incremental blob I/O, and unchanged ones are detected before writing.
// Hiding adds a mark and leaves the record itself, which lists, counts and owner searches then
// skip.
static const char k_not_hidden[] = "NOT EXISTS(SELECT 1 FROM hidden_records h WHERE h.seq=r.seq)";

// Finds a record by its full key, hidden or not. out is zeroed first, so on failure it holds no
// payload. On success the caller releases the payload with store_record_free.
int store_get_record(QH_STORE_s *store, const StoredRecordKey *key, StoredRecord *out)
{
    if (out == NULL) return STORE_FAILED;
    memset(out, 0, sizeof(*out));
    if (store == NULL || key == NULL) return STORE_FAILED;
    sqlite3_stmt *stmt =
        sdb_prepare(store, "SELECT seq,payload FROM records WHERE peer=?1 AND kind=?2 AND id=?3 AND item=?4");
    if (stmt == NULL) return STORE_FAILED;
    int result = STORE_FAILED;
    if (sdb_bind_key(stmt, key)) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) {
            result = STORE_NOT_FOUND;
        } else if (rc == SQLITE_ROW && sdb_copy_payload(stmt, 1, &out->payload, &out->payload_length)) {
            out->key = *key;
            out->seq = sqlite3_column_int64(stmt, 0);
            result = STORE_DONE;
        }
    }
    sdb_release(store, stmt);
    // Covers a failure at any step, and leaves nothing for the caller to release.
    if (result != STORE_DONE) store_record_free(out);
    return result;
}

// Returns at most limit bytes from the start of the payload, plus the full stored length, so the
// caller can see whether it got everything. A stored payload of 100000 bytes with limit 4096 gives
// payload_length 4096 and stored length 100000.
int store_get_record_head(QH_STORE_s *store, const StoredRecordKey *key, uint32_t limit, StoredRecord *out,
                          uint32_t *out_stored_length)
{
    if (out == NULL || out_stored_length == NULL) return STORE_FAILED;
    memset(out, 0, sizeof(*out));
    *out_stored_length = 0;
    if (store == NULL || key == NULL || limit == 0 || limit > STORE_PAYLOAD_MAX) return STORE_FAILED;
    sqlite3_stmt *stmt =
        sdb_prepare(store, "SELECT seq FROM records WHERE peer=?1 AND kind=?2 AND id=?3 AND item=?4");
    if (stmt == NULL) return STORE_FAILED;
    int result = STORE_FAILED;
    int64_t seq = 0;
    if (sdb_bind_key(stmt, key)) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) result = STORE_NOT_FOUND;
        else if (rc == SQLITE_ROW) seq = sqlite3_column_int64(stmt, 0), result = STORE_DONE;
    }
    sdb_release(store, stmt);
    if (result != STORE_DONE) return result;

    // Incremental blob I/O reads only the pages of the head, so a large trailer is never loaded.
    result = STORE_FAILED;
    sqlite3_blob *blob = NULL;
    // Blob I/O addresses a row by rowid, which is why the seq was looked up first. The 0 after it
    // opens the blob for reading only.
    if (sqlite3_blob_open(store->db, "main", "records", "payload", seq, 0, &blob) == SQLITE_OK) {
        int stored = sqlite3_blob_bytes(blob);
        if (stored > 0 && stored <= STORE_PAYLOAD_MAX) {
            // The smaller of the two lengths, so a short record is returned whole and the read
            // never runs past its end.
            uint32_t take = (uint32_t)stored < limit ? (uint32_t)stored : limit;
            uint8_t *copy = (uint8_t *)malloc(take);
            if (copy != NULL && sqlite3_blob_read(blob, copy, (int)take, 0) == SQLITE_OK) {
                out->key = *key;
                out->seq = seq;
                out->payload = copy;
                out->payload_length = take;
                *out_stored_length = (uint32_t)stored;
                result = STORE_DONE;
            } else {
                free(copy);
            }
        }
    }
    // Closing a NULL handle does nothing, so this also serves the case where the open failed.
    sqlite3_blob_close(blob);
    return result;
}

// Looks the key up: 1 with its seq and whether its payload equals the given one, 4 absent.
static int find_record(QH_STORE_s *store, const StoredRecordKey *key, const void *payload, uint32_t length,
                       int64_t *out_seq, int *out_equal)
{
    // The comparison is made by SQLite, so the stored payload is not copied out just to be
    // checked.
    sqlite3_stmt *stmt = sdb_prepare(
        store, "SELECT seq,payload=?5 FROM records WHERE peer=?1 AND kind=?2 AND id=?3 AND item=?4");
    if (stmt == NULL) return STORE_FAILED;
    int result = STORE_FAILED;
    if (sdb_bind_key(stmt, key) && sdb_bind_blob(stmt, 5, payload, (int)length)) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) {
            result = STORE_NOT_FOUND;
        } else if (rc == SQLITE_ROW) {
            *out_seq = sqlite3_column_int64(stmt, 0);
            *out_equal = sqlite3_column_int(stmt, 1) == 1;
            result = STORE_DONE;
        }
    }
    sdb_release(store, stmt);
    return result;
}

static int insert_record(QH_STORE_s *store, const StoredRecordKey *key, const void *payload, uint32_t length,
                         int64_t *out_seq)
{
    sqlite3_stmt *stmt =
        sdb_prepare(store, "INSERT INTO records(peer,kind,id,item,payload) VALUES(?1,?2,?3,?4,?5)");
    if (stmt == NULL) return 0;
    int ok = sdb_bind_key(stmt, key) && sdb_bind_blob(stmt, 5, payload, (int)length) && sdb_step_done(stmt);
    sdb_release(store, stmt);
    // The new rowid is the seq. It must be read before another insert on this connection replaces
    // it.
    if (ok) *out_seq = sqlite3_last_insert_rowid(store->db);
    return ok;
}

// Stores a new record or reports the existing one; used by put, enqueue and receive.
int sdb_put_record_in_txn(QH_STORE_s *store, const StoredRecordKey *key, int64_t epoch, const void *payload,
                          uint32_t length, int allow_update, int64_t *out_seq)
{
    // The epoch is checked before the lookup, so a caller with an old epoch gets STORE_CONFLICT
    // even if the record exists.
    int64_t current = 0;
    if (!sdb_current_epoch(store, key->peer, &current)) return STORE_FAILED;
    if (current != epoch) return STORE_CONFLICT;
    int64_t seq = 0;
    int equal = 0;
    int found = find_record(store, key, payload, length, &seq, &equal);
    if (found == STORE_FAILED) return STORE_FAILED;
    if (found == STORE_DONE) {
        // The seq is handed out before the update decision, because enqueue needs it to compare an
        // existing record with its own.
        if (out_seq) *out_seq = seq;
        // STORE_PRESENT says nothing about the content: the payload may differ, and callers that
        // care must compare it. With updates allowed, an equal payload returns STORE_DONE without
        // a write.
        if (!allow_update) return STORE_PRESENT;
        if (equal) return STORE_DONE;
        // Updating by seq keeps the row's identity, so outbox entries and hidden marks that refer
        // to it stay valid.
        sqlite3_stmt *stmt = sdb_prepare(store, "UPDATE records SET payload=?2 WHERE seq=?1");
        if (stmt == NULL) return STORE_FAILED;
        int ok = sqlite3_bind_int64(stmt, 1, seq) == SQLITE_OK && sdb_bind_blob(stmt, 2, payload, (int)length) &&
                 sdb_step_done(stmt) && sqlite3_changes(store->db) == 1;
        sdb_release(store, stmt);
        return ok ? STORE_DONE : STORE_FAILED;
    }
    if (!insert_record(store, key, payload, length, &seq)) return STORE_FAILED;
    if (out_seq) *out_seq = seq;
    return STORE_DONE;
}

// Checks the arguments and supplies the transaction handling around sdb_put_record_in_txn, which
// expects both to be done. With allow_update the result is STORE_DONE whether the record was new,
// changed or already equal.
int store_put_record(QH_STORE_s *store, const StoredRecordKey *key, int64_t epoch, const void *payload,
                     uint32_t length, int allow_update, int64_t *out_seq)
{
    if (store == NULL || key == NULL || payload == NULL || length == 0 || length > STORE_PAYLOAD_MAX || epoch < 0)
        return STORE_FAILED;
    int owned = 0;
    if (!sdb_own_begin(store, &owned)) return STORE_FAILED;
    int result = sdb_put_record_in_txn(store, key, epoch, payload, length, allow_update, out_seq);
    return sdb_own_end(store, owned, result);
}

// Writes the image over the head of the stored payload and keeps the bytes after it. The new
// payload is built here rather than with SQL's ||, which works on text: the database is UTF-16
// (made by sqlite3_open16), and there it drops an odd last byte. Only the trailer's pages are
// read, through incremental blob I/O.
static int write_image_keeping_trailer(QH_STORE_s *store, int64_t seq, const void *image, uint32_t image_length)
{
    sqlite3_blob *blob = NULL;
    uint8_t *payload = NULL;
    int stored = 0;
    int ok = sqlite3_blob_open(store->db, "main", "records", "payload", seq, 0, &blob) == SQLITE_OK;
    if (ok) {
        stored = sqlite3_blob_bytes(blob);
        // The image must fit inside the stored payload, otherwise the length of the rest below
        // would be negative.
        ok = stored >= (int)image_length && stored <= STORE_PAYLOAD_MAX;
    }
    if (ok) ok = (payload = (uint8_t *)malloc((size_t)stored)) != NULL;
    if (ok) {
        memcpy(payload, image, image_length);
        int rest = stored - (int)image_length;
        // The offset is the same in the blob and in the buffer. With 1000 stored bytes and an
        // image of 200, the 800 bytes from offset 200 are read to payload + 200. When the image
        // covers the whole payload there is nothing to read.
        ok = rest == 0 || sqlite3_blob_read(blob, payload + image_length, rest, (int)image_length) == SQLITE_OK;
    }
    // The handle is closed before the UPDATE, since changing the row would expire it.
    sqlite3_blob_close(blob);
    if (ok) {
        sqlite3_stmt *update = sdb_prepare(store, "UPDATE records SET payload=?2 WHERE seq=?1");
        // static binding: the statement is reset and its bindings cleared before the buffer is freed
        ok = update != NULL && sqlite3_bind_int64(update, 1, seq) == SQLITE_OK &&
             sqlite3_bind_blob(update, 2, payload, stored, SQLITE_STATIC) == SQLITE_OK && sdb_step_done(update) &&
             sqlite3_changes(store->db) == 1;
        sdb_release(store, update);
    }
    free(payload);
    return ok;
}

// Replaces the start of an existing payload and does not create a record. With keep_trailer the
// bytes after the image survive and the length stays the same. Without it the payload becomes the
// image alone.
int store_replace_record_image(QH_STORE_s *store, const StoredRecordKey *key, int64_t epoch, const void *image,
                               uint32_t image_length, int keep_trailer)
{
    if (store == NULL || key == NULL || image == NULL || image_length == 0 || image_length > STORE_PAYLOAD_MAX ||
        epoch < 0)
        return STORE_FAILED;
    int owned = 0;
    if (!sdb_own_begin(store, &owned)) return STORE_FAILED;
    int64_t current = 0;
    int result = STORE_FAILED;
    if (!sdb_current_epoch(store, key->peer, &current)) {
        result = STORE_FAILED;
    } else if (current != epoch) {
        result = STORE_CONFLICT;
    } else {
        // The comparison is made inside SQLite: an unchanged image reads no trailer.
        sqlite3_stmt *find = sdb_prepare(store,
                                         "SELECT seq,length(payload)>=?6,substr(payload,1,?6)=?5 FROM records "
                                         "WHERE peer=?1 AND kind=?2 AND id=?3 AND item=?4");
        // These are filled only when a row is found. long_enough tells whether the payload has at
        // least image_length bytes, and equal whether its first image_length bytes already match
        // the image.
        int64_t seq = 0;
        int long_enough = 0, equal = 0;
        if (find != NULL && sdb_bind_key(find, key) && sdb_bind_blob(find, 5, image, (int)image_length) &&
            sqlite3_bind_int64(find, 6, image_length) == SQLITE_OK) {
            int rc = sqlite3_step(find);
            if (rc == SQLITE_DONE) {
                result = STORE_NOT_FOUND;
            } else if (rc == SQLITE_ROW) {
                seq = sqlite3_column_int64(find, 0);
                long_enough = sqlite3_column_int(find, 1) == 1;
                equal = sqlite3_column_int(find, 2) == 1;
                result = STORE_DONE;
            }
        }
        sdb_release(store, find);
        // A payload shorter than the image is reported like a missing record, in both modes.
        if (result == STORE_DONE && !long_enough) result = STORE_NOT_FOUND;
        // If the start already matches and the trailer is kept, neither branch runs and STORE_DONE
        // is returned without a write.
        if (result == STORE_DONE && keep_trailer && !equal) {
            if (!write_image_keeping_trailer(store, seq, image, image_length)) result = STORE_FAILED;
        } else if (result == STORE_DONE && !keep_trailer) {
            // An equal start is not enough here, because a trailer may still have to be dropped.
            // The IS NOT condition skips the write only if the whole payload equals the image, so
            // zero changed rows is a success and is not tested.
            sqlite3_stmt *update =
                sdb_prepare(store, "UPDATE records SET payload=?2 WHERE seq=?1 AND payload IS NOT ?2");
            int ok = update != NULL && sqlite3_bind_int64(update, 1, seq) == SQLITE_OK &&
                     sdb_bind_blob(update, 2, image, (int)image_length) && sdb_step_done(update);
            sdb_release(store, update);
            if (!ok) result = STORE_FAILED;
        }
    }
    return sdb_own_end(store, owned, result);
}

// Counts the peer's records of all kinds that carry no hidden mark. The count is 0 after a
// failure, so the return value must be checked to tell that from an empty peer.
int store_count_visible(QH_STORE_s *store, const uint8_t peer[16], int64_t *out_count)
{
    if (out_count == NULL) return 0;
    *out_count = 0;
    if (store == NULL || peer == NULL) return 0;
    sqlite3_stmt *stmt = sdb_prepare(store,
                                     "SELECT count(*) FROM records r WHERE peer=?1 AND NOT EXISTS(SELECT 1 FROM "
                                     "hidden_records h WHERE h.seq=r.seq)");
    if (stmt == NULL) return 0;
    int ok = 0;
    if (sdb_bind_blob(stmt, 1, peer, 16) && sqlite3_step(stmt) == SQLITE_ROW) {
        *out_count = sqlite3_column_int64(stmt, 0);
        ok = 1;
    }
    sdb_release(store, stmt);
    return ok;
}

// Reads rows of the form seq,peer,kind,id,item,payload.
static int collect_rows(sqlite3_stmt *stmt, StoredRecord *out, uint32_t capacity, uint32_t *out_count)
{
    uint32_t n = 0;
    int rc;
    while (n < capacity && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        StoredRecord *row = &out[n];
        memset(row, 0, sizeof(*row));
        row->seq = sqlite3_column_int64(stmt, 0);
        row->key.kind = sqlite3_column_int(stmt, 2);
        row->key.item = sqlite3_column_int(stmt, 4);
        if (!sdb_column_fixed(stmt, 1, row->key.peer, 16) || !sdb_column_fixed(stmt, 3, row->key.id, 16) ||
            !sdb_copy_payload(stmt, 5, &row->payload, &row->payload_length)) {
            // The failing row is not yet counted in n, so it is released separately from the
            // finished ones.
            store_record_free(row);
            sdb_free_rows(out, n);
            return 0;
        }
        ++n;
    }
    // rc is read only when the page is short, and then the loop ended on a step that set it.
    // Anything but SQLITE_DONE is a read error, and a partial list would look complete.
    if (n < capacity && rc != SQLITE_DONE) {
        sdb_free_rows(out, n);
        return 0;
    }
    *out_count = n;
    return 1;
}

// Fixes the parameter numbers for the list queries: ?1 peer, ?2 upper seq bound, ?3 limit and ?4
// kind. Peer and kind are bound only when the SQL text contains them.
static int list_rows(QH_STORE_s *store, const char *sql, const uint8_t *peer, int has_kind, int32_t kind,
                     int64_t before_seq, StoredRecord *out, uint32_t capacity, uint32_t *out_count)
{
    sqlite3_stmt *stmt = sdb_prepare(store, sql);
    if (stmt == NULL) return 0;
    // A before_seq of 0 asks for the newest rows. The bound is exclusive, so after a page with
    // seqs 9, 8 and 7 the caller passes 7 to continue with 6 and below.
    int ok = sqlite3_bind_int64(stmt, 2, before_seq == 0 ? INT64_MAX : before_seq) == SQLITE_OK &&
             sqlite3_bind_int(stmt, 3, (int)capacity) == SQLITE_OK;
    if (ok && peer != NULL) ok = sdb_bind_blob(stmt, 1, peer, 16);
    if (ok && has_kind) ok = sqlite3_bind_int(stmt, 4, kind) == SQLITE_OK;
    if (ok) ok = collect_rows(stmt, out, capacity, out_count);
    sdb_release(store, stmt);
    return ok;
}

// Newest records first, for one peer or, with NULL, for all of them. Hidden records are filtered
// in SQL, so they take no place in the page and a short page means the end was reached.
int store_list_records(QH_STORE_s *store, const uint8_t *peer_or_null, int64_t before_seq, StoredRecord *out,
                       uint32_t capacity, uint32_t *out_count)
{
    if (out_count == NULL) return 0;
    *out_count = 0;
    if (store == NULL || out == NULL || capacity == 0 || capacity > STORE_LIST_MAX || before_seq < 0) return 0;
    char sql[320];
    strcpy(sql, "SELECT seq,peer,kind,id,item,payload FROM records r WHERE ");
    if (peer_or_null != NULL) strcat(sql, "peer=?1 AND ");
    strcat(sql, "seq<?2 AND ");
    // k_not_hidden refers to the outer table as r, so the query has to keep that alias.
    strcat(sql, k_not_hidden);
    strcat(sql, " ORDER BY seq DESC LIMIT ?3");
    return list_rows(store, sql, peer_or_null, 0, 0, before_seq, out, capacity, out_count);
}

// Like store_list_records, but for one kind of one peer. The first call may create an index, so
// this read can also write to the database, and it fails if the index cannot be made.
int store_list_records_by_kind(QH_STORE_s *store, const uint8_t peer[16], int32_t kind, int64_t before_seq,
                               StoredRecord *out, uint32_t capacity, uint32_t *out_count)
{
    if (out_count == NULL) return 0;
    *out_count = 0;
    if (store == NULL || peer == NULL || out == NULL || capacity == 0 || capacity > STORE_LIST_MAX ||
        before_seq < 0)
        return 0;
    // Inside a transaction the index could be rolled back with it, so it is made every time.
    if (!store->kind_index_ready || store->in_transaction) {
        if (!sdb_exec(store, "CREATE INDEX IF NOT EXISTS peer_kind_order ON records(peer,kind,seq)")) return 0;
        // The flag is set only outside a transaction, where the index can no longer be undone by a
        // rollback. Later calls then skip the statement.
        if (!store->in_transaction) store->kind_index_ready = 1;
    }
    char sql[320];
    strcpy(sql, "SELECT seq,peer,kind,id,item,payload FROM records r WHERE peer=?1 AND kind=?4 AND seq<?2 AND ");
    strcat(sql, k_not_hidden);
    strcat(sql, " ORDER BY seq DESC LIMIT ?3");
    return list_rows(store, sql, peer, 1, kind, before_seq, out, capacity, out_count);
}

// Tells a hidden record from a missing one: a hidden record gives STORE_DONE with out_visible 0, a
// missing one STORE_NOT_FOUND. out_visible is written only with STORE_DONE.
int store_is_visible(QH_STORE_s *store, const StoredRecordKey *key, int *out_visible)
{
    if (store == NULL || key == NULL || out_visible == NULL) return STORE_FAILED;
    sqlite3_stmt *stmt = sdb_prepare(store,
                                     "SELECT EXISTS(SELECT 1 FROM hidden_records h WHERE h.seq=r.seq) FROM "
                                     "records r WHERE peer=?1 AND kind=?2 AND id=?3 AND item=?4");
    if (stmt == NULL) return STORE_FAILED;
    int result = STORE_FAILED;
    if (sdb_bind_key(stmt, key)) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) {
            result = STORE_NOT_FOUND;
        } else if (rc == SQLITE_ROW) {
            *out_visible = sqlite3_column_int(stmt, 0) == 0;
            result = STORE_DONE;
        }
    }
    sdb_release(store, stmt);
    return result;
}

// Adds a hidden mark unless the record still has an outbox entry in a state below 4. A return of 1
// means the statement ran, not that a mark was added: a record still queued, already hidden or not
// matching gives 1 as well.
int store_hide_record_if_sent(QH_STORE_s *store, const StoredRecordKey *key, int64_t seq, int32_t expected_kind)
{
    if (store == NULL || key == NULL || seq <= 0 || key->kind != expected_kind) return 0;
    // Both the seq and the full key must match, so a seq paired with the wrong key cannot hide
    // another record. INSERT OR IGNORE makes hiding the same record twice harmless.
    sqlite3_stmt *stmt = sdb_prepare(store,
                                     "INSERT OR IGNORE INTO hidden_records(seq) SELECT r.seq FROM records r WHERE "
                                     "r.seq=?5 AND r.peer=?1 AND r.kind=?2 AND r.id=?3 AND r.item=?4 AND NOT "
                                     "EXISTS(SELECT 1 FROM outbox o WHERE o.seq=r.seq AND o.state<4)");
    if (stmt == NULL) return 0;
    int ok = sdb_bind_key(stmt, key) && sqlite3_bind_int64(stmt, 5, seq) == SQLITE_OK && sdb_step_done(stmt);
    sdb_release(store, stmt);
    return ok;
}

// Restricts hiding to records of kind 3. Any other kind returns 0 before the database is touched.
int store_hide_record(QH_STORE_s *store, const StoredRecordKey *key, int64_t seq)
{
    return store_hide_record_if_sent(store, key, seq, 3);
}

// Finds which peer has a visible record with this kind and id at item 0. One owner gives
// STORE_DONE and fills out_peer, none gives STORE_NOT_FOUND, and more than one gives STORE_PRESENT
// with out_peer left alone.
int store_find_owners(QH_STORE_s *store, int32_t kind, const uint8_t id[16], uint8_t out_peer[16])
{
    if (store == NULL || kind <= 0 || id == NULL || out_peer == NULL) return STORE_FAILED;
    // The other keys start with the peer, which is unknown here, so this search gets an index that
    // starts with kind and id.
    if (!sdb_exec(store, "CREATE INDEX IF NOT EXISTS record_identity_owner ON records(kind,id,item,peer)"))
        return STORE_FAILED;
    char sql[256];
    strcpy(sql, "SELECT DISTINCT peer FROM records r WHERE kind=?1 AND id=?2 AND item=0 AND ");
    strcat(sql, k_not_hidden);
    // Two distinct peers are enough to know that the owner is not unique, so the search stops
    // there.
    strcat(sql, " LIMIT 2");
    sqlite3_stmt *stmt = sdb_prepare(store, sql);
    if (stmt == NULL) return STORE_FAILED;
    int result = STORE_FAILED;
    if (sqlite3_bind_int(stmt, 1, kind) == SQLITE_OK && sdb_bind_blob(stmt, 2, id, 16)) {
        int found = 0, rc;
        uint8_t first[16];
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            // Leaving here keeps rc at SQLITE_ROW, so the test after the loop fails and the result
            // stays STORE_FAILED.
            if (found == 0 && !sdb_column_fixed(stmt, 0, first, 16)) break;
            ++found;
        }
        if (rc == SQLITE_DONE) {
            if (found == 0) {
                result = STORE_NOT_FOUND;
            } else if (found == 1) {
                memcpy(out_peer, first, 16);
                result = STORE_DONE;
            } else {
                result = STORE_PRESENT;
            }
        }
    }
    sdb_release(store, stmt);
    return result;
}

// Checks that a visible record exists for item 0 of the given id in the peer's current epoch. Only
// kinds 2 and 3 are accepted, and the manifest reader relies on this test because it does not
// check the kind itself.
int store_has_item(QH_STORE_s *store, int32_t kind, const uint8_t peer[16], const uint8_t id[16], int64_t epoch)
{
    if (store == NULL || (kind != 2 && kind != 3) || peer == NULL || id == NULL || epoch < 0) return STORE_FAILED;
    int64_t current = 0;
    if (!sdb_current_epoch(store, peer, &current)) return STORE_FAILED;
    // A stale epoch is reported before the lookup, so it is not mistaken for a missing item.
    if (current != epoch) return STORE_CONFLICT;
    char sql[256];
    strcpy(sql, "SELECT 1 FROM records r WHERE peer=?1 AND kind=?2 AND id=?3 AND item=0 AND ");
    strcat(sql, k_not_hidden);
    sqlite3_stmt *stmt = sdb_prepare(store, sql);
    if (stmt == NULL) return STORE_FAILED;
    int result = STORE_FAILED;
    if (sdb_bind_blob(stmt, 1, peer, 16) && sqlite3_bind_int(stmt, 2, kind) == SQLITE_OK &&
        sdb_bind_blob(stmt, 3, id, 16)) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) result = STORE_DONE;
        else if (rc == SQLITE_DONE) result = STORE_NOT_FOUND;
    }
    sdb_release(store, stmt);
    return result;
}

// On STORE_DONE the caller owns a malloc'd copy and must free it. In the other cases the outputs
// are NULL and 0, provided both pointers were given. A stored value that is empty or above the
// payload limit is a failure, not a missing name.
int store_metadata_get(QH_STORE_s *store, const char *name, uint8_t **out_payload, uint32_t *out_length)
{
    if (out_payload == NULL || out_length == NULL) return STORE_FAILED;
    *out_payload = NULL;
    *out_length = 0;
    if (store == NULL || name == NULL) return STORE_FAILED;
    sqlite3_stmt *stmt = sdb_prepare(store, "SELECT payload FROM metadata WHERE name=?1");
    if (stmt == NULL) return STORE_FAILED;
    int result = STORE_FAILED;
    if (sqlite3_bind_text(stmt, 1, name, -1, SQLITE_TRANSIENT) == SQLITE_OK) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) {
            result = STORE_NOT_FOUND;
        } else if (rc == SQLITE_ROW) {
            // A text value is read as its bytes, so a blob written by another tool still reads.
            int length = sqlite3_column_bytes(stmt, 0);
            const void *bytes = sqlite3_column_blob(stmt, 0);
            if (length > 0 && length <= STORE_PAYLOAD_MAX && bytes != NULL) {
                // SQLite's column pointer stops being valid once the statement is reset or
                // finalized, so the bytes are copied before the release.
                uint8_t *copy = (uint8_t *)malloc((size_t)length);
                if (copy != NULL) {
                    memcpy(copy, bytes, (size_t)length);
                    *out_payload = copy;
                    *out_length = (uint32_t)length;
                    result = STORE_DONE;
                }
            }
        }
    }
    sdb_release(store, stmt);
    return result;
}

// two pieces on the stack, no more than the one 16 KB piece of before: small stacks call saves too
enum { METADATA_COMPARE_FROM = 32768, METADATA_COMPARE_PIECE = 8192 };

// 1 when the named blob is stored with exactly the bytes `fill` makes. Read in pieces through
// incremental blob I/O: a statement would copy the whole value in and out, and under Wine each
// large copy lands in fresh memory. Any failure answers 0, so the write decides.
int store_metadata_matches(QH_STORE_s *store, const char *name, uint32_t length, StoreFillFn fill,
                           const void *context)
{
    if (store == NULL || store->db == NULL || name == NULL || fill == NULL || length == 0) return 0;
    sqlite3_stmt *find =
        sdb_prepare(store, "SELECT rowid,typeof(payload)='blob',length(payload) FROM metadata WHERE name=?1");
    if (find == NULL) return 0;
    int64_t rowid = 0;
    int same_length = 0;
    if (sqlite3_bind_text(find, 1, name, -1, SQLITE_STATIC) == SQLITE_OK && sqlite3_step(find) == SQLITE_ROW) {
        // Metadata is looked up by name, but blob I/O needs the rowid.
        rowid = sqlite3_column_int64(find, 0);
        // For a text value length() counts characters, not bytes, so the value must be a blob
        // before the two lengths can be compared. A mismatch ends the check without opening the
        // blob.
        same_length = sqlite3_column_int(find, 1) == 1 && sqlite3_column_int64(find, 2) == (int64_t)length;
    }
    sdb_release(store, find);
    if (!same_length) return 0;
    sqlite3_blob *blob = NULL;
    int equal = sqlite3_blob_open(store->db, "main", "metadata", "payload", rowid, 0, &blob) == SQLITE_OK &&
                sqlite3_blob_bytes(blob) == (int)length;
    uint8_t piece[METADATA_COMPARE_PIECE], wanted[METADATA_COMPARE_PIECE];
    // A length of 20000 is compared at offsets 0, 8192 and 16384, with 8192, 8192 and 3616 bytes.
    // The loop ends at the first piece that differs or cannot be read.
    for (uint32_t at = 0; equal && at < length; at += METADATA_COMPARE_PIECE) {
        uint32_t n = length - at < (uint32_t)METADATA_COMPARE_PIECE ? length - at : (uint32_t)METADATA_COMPARE_PIECE;
        // The callback must write exactly n bytes for the range starting at `at`. Both depend on
        // the piece size, so it cannot assume that it is asked for the whole value at once.
        fill(context, at, wanted, n);
        equal = sqlite3_blob_read(blob, piece, (int)n, (int)at) == SQLITE_OK && memcmp(piece, wanted, n) == 0;
    }
    sqlite3_blob_close(blob);
    return equal;
}

// Lets a plain buffer serve as the source for store_metadata_matches: context is the start of the
// payload and at is a byte offset into it.
static void fill_from_payload(const void *context, uint32_t at, uint8_t *out, uint32_t n)
{
    memcpy(out, (const uint8_t *)context + at, n);
}

// Inserts or replaces a named value and returns 1 also when it was already stored unchanged. Empty
// payloads are refused, which fits store_metadata_get treating a stored length of 0 as a failure.
int store_metadata_put(QH_STORE_s *store, const char *name, const void *payload, uint32_t length)
{
    if (store == NULL || name == NULL || payload == NULL || length == 0 || length > STORE_PAYLOAD_MAX) return 0;
    // an unchanged value writes no page: the peers blob alone is 323 KB and goes through every save
    if (length >= METADATA_COMPARE_FROM && store_metadata_matches(store, name, length, fill_from_payload, payload))
        return 1;
    // Values too small for the piecewise comparison are compared here by the WHERE clause, which
    // turns an equal value into no update. The step still ends normally, so this counts as success
    // too.
    sqlite3_stmt *stmt = sdb_prepare(store,
                                     "INSERT INTO metadata(name,payload) VALUES(?1,?2) ON CONFLICT(name) DO "
                                     "UPDATE SET payload=excluded.payload WHERE payload IS NOT excluded.payload");
    if (stmt == NULL) return 0;
    // static binding: the statement is reset and its bindings cleared before this returns
    int ok = sqlite3_bind_text(stmt, 1, name, -1, SQLITE_STATIC) == SQLITE_OK &&
             sqlite3_bind_blob(stmt, 2, payload, (int)length, SQLITE_STATIC) == SQLITE_OK && sdb_step_done(stmt);
    sdb_release(store, stmt);
    return ok;
}
