// The durable outbox, receipts of received items and the per-peer reset.
#include <stdlib.h>
#include <string.h>

#include "store/store_db_internal.h"

// Queues outgoing records for delivery, records which incoming items were accepted, and moves a
// peer to a new epoch. Enqueue and receive both check the epoch, store the payload through
// sdb_put_record_in_txn and add their own row in the same savepoint, so a record does not remain
// without its outbox or receipt row when that step fails. Delivery code lists pending items by
// ascending seq, changes their state by compare and set, and can load payloads later. A reset
// deletes the peer's queue and raises its epoch, after which calls carrying the old epoch get
// STORE_CONFLICT.
int sdb_put_record_in_txn(QH_STORE_s *store, const StoredRecordKey *key, int64_t epoch, const void *payload,
                          uint32_t length, int allow_update, int64_t *out_seq);

// Pending: state below 4, the peer's current epoch, and the record still there. The record is
// required by joining it on its seq (the records' primary key, so one row at most): one lookup
// per entry, where a correlated EXISTS beside the join made two.
static const char k_pending_join[] = " FROM outbox o JOIN records r ON r.seq=o.seq WHERE ";
// A peer with no epochs row counts as epoch 0. The text relies on the aliases o and r from
// k_pending_join, which ends in WHERE and so must be followed by a condition.
static const char k_pending[] =
    "o.state<4 AND o.epoch=COALESCE((SELECT e.epoch FROM epochs e WHERE e.peer=o.peer),0)";

// Returns STORE_DONE for a new entry, STORE_PRESENT for an exact repeat and STORE_CONFLICT for a
// stale epoch or a key already used differently. out_seq is filled for the first two.
static int enqueue_in_savepoint(QH_STORE_s *store, const StoredRecordKey *key, int64_t epoch,
                                const uint8_t recipient_key[32], const void *payload, uint32_t length,
                                int64_t *out_seq)
{
    int64_t current = 0;
    if (!sdb_current_epoch(store, key->peer, &current)) return STORE_FAILED;
    if (current != epoch) return STORE_CONFLICT;
    int64_t seq = 0;
    // Updates are not allowed here, so an existing record comes back as STORE_PRESENT with its
    // seq, whether or not the payload matches. The query below does that comparison.
    int put = sdb_put_record_in_txn(store, key, epoch, payload, length, 0, &seq);
    if (put == STORE_PRESENT) {
        // The same enqueue again (after a crash or retry) is recognised; anything else conflicts.
        sqlite3_stmt *stmt = sdb_prepare(store,
                                         "SELECT r.payload=?2,o.recipient_key=?3,o.epoch=?4 FROM records r JOIN "
                                         "outbox o ON o.seq=r.seq WHERE r.seq=?1");
        int result = STORE_FAILED;
        if (stmt != NULL && sqlite3_bind_int64(stmt, 1, seq) == SQLITE_OK &&
            sdb_bind_blob(stmt, 2, payload, (int)length) && sdb_bind_blob(stmt, 3, recipient_key, 32) &&
            sqlite3_bind_int64(stmt, 4, epoch) == SQLITE_OK) {
            int rc = sqlite3_step(stmt);
            // The record exists but has no outbox row, for example because it was received rather
            // than queued. Its key cannot be taken over for sending.
            if (rc == SQLITE_DONE) {
                result = STORE_CONFLICT;
            } else if (rc == SQLITE_ROW) {
                // The outbox state is not compared, so repeating an enqueue after the item has
                // left the pending states is still recognised and does not queue it again.
                int same = sqlite3_column_int(stmt, 0) == 1 && sqlite3_column_int(stmt, 1) == 1 &&
                           sqlite3_column_int(stmt, 2) == 1;
                result = same ? STORE_PRESENT : STORE_CONFLICT;
            }
        }
        sdb_release(store, stmt);
        if (result == STORE_PRESENT && out_seq) *out_seq = seq;
        return result;
    }
    if (put != STORE_DONE) return put;
    // sdb_bind_key fills ?1 to ?4 with peer, kind, id and item, which is why seq comes first in
    // the column list but is ?5. The entry starts in state 0 with no attempts.
    sqlite3_stmt *stmt = sdb_prepare(store,
                                     "INSERT INTO outbox(seq,peer,kind,id,item,recipient_key,epoch,state,attempts,"
                                     "next_attempt) VALUES(?5,?1,?2,?3,?4,?6,?7,0,0,0)");
    int ok = stmt != NULL && sdb_bind_key(stmt, key) && sqlite3_bind_int64(stmt, 5, seq) == SQLITE_OK &&
             sdb_bind_blob(stmt, 6, recipient_key, 32) && sqlite3_bind_int64(stmt, 7, epoch) == SQLITE_OK &&
             sdb_step_done(stmt);
    sdb_release(store, stmt);
    if (!ok) return STORE_FAILED;
    if (out_seq) *out_seq = seq;
    return STORE_DONE;
}

int store_outbox_enqueue(QH_STORE_s *store, const StoredRecordKey *key, int64_t epoch,
                         const uint8_t recipient_key[32], const void *payload, uint32_t length, int64_t *out_seq)
{
    if (store == NULL || key == NULL || recipient_key == NULL || payload == NULL || length == 0 ||
        length > STORE_PAYLOAD_MAX || epoch < 0)
        return STORE_FAILED;
    int owned = 0;
    if (!sdb_own_begin(store, &owned)) return STORE_FAILED;
    int result = STORE_FAILED;
    if (sdb_savepoint(store, "outbox_enqueue")) {
        result = enqueue_in_savepoint(store, key, epoch, recipient_key, payload, length, out_seq);
        // A recognised repeat counts as success like a new entry. Other results end the savepoint
        // without keeping it, which takes back a record whose outbox insert failed.
        int keep = result == STORE_DONE || result == STORE_PRESENT;
        if (!sdb_savepoint_end(store, "outbox_enqueue", keep) && keep) result = STORE_FAILED;
    }
    return sdb_own_end(store, owned, result);
}

// Shared body of the two list calls. Rows come in ascending seq after after_seq, so the seq of the
// last returned item is the cursor for the next page. On failure the finished items are released
// and the count stays 0.
static int list_outbox(QH_STORE_s *store, const uint8_t *peer_or_null, int64_t after_seq, OutboxItem *out,
                       uint32_t capacity, uint32_t *out_count, int with_payload)
{
    if (out_count == NULL) return 0;
    *out_count = 0;
    if (store == NULL || out == NULL || capacity == 0 || capacity > STORE_LIST_MAX || after_seq < 0) return 0;
    // strcat does not check the size, so the buffer must hold the longest combination of the
    // pieces below. Recheck it when a column or condition is added.
    char sql[640];
    strcpy(sql, "SELECT o.seq,o.peer,o.kind,o.id,o.item,o.recipient_key,o.epoch,o.state,o.attempts,o.next_attempt,");
    strcat(sql, with_payload ? "r.payload" : "length(r.payload)");
    strcat(sql, k_pending_join);
    if (peer_or_null != NULL) strcat(sql, "o.peer=?1 AND ");
    // The parameters are numbered, so ?2 and ?3 keep their meaning when the peer clause with ?1 is
    // left out.
    strcat(sql, "o.seq>?2 AND ");
    strcat(sql, k_pending);
    strcat(sql, " ORDER BY o.seq LIMIT ?3");
    sqlite3_stmt *stmt = sdb_prepare(store, sql);
    if (stmt == NULL) return 0;
    int ok = sqlite3_bind_int64(stmt, 2, after_seq) == SQLITE_OK &&
             sqlite3_bind_int(stmt, 3, (int)capacity) == SQLITE_OK;
    if (ok && peer_or_null != NULL) ok = sdb_bind_blob(stmt, 1, peer_or_null, 16);
    uint32_t n = 0;
    int rc = SQLITE_DONE;
    while (ok && n < capacity && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        OutboxItem *item = &out[n];
        memset(item, 0, sizeof(*item));
        item->record.seq = sqlite3_column_int64(stmt, 0);
        item->record.key.kind = sqlite3_column_int(stmt, 2);
        item->record.key.item = sqlite3_column_int(stmt, 4);
        item->epoch = sqlite3_column_int64(stmt, 6);
        item->state = sqlite3_column_int(stmt, 7);
        item->attempts = sqlite3_column_int64(stmt, 8);
        item->next_attempt = sqlite3_column_int64(stmt, 9);
        ok = sdb_column_fixed(stmt, 1, item->record.key.peer, 16) &&
             sdb_column_fixed(stmt, 3, item->record.key.id, 16) &&
             sdb_column_fixed(stmt, 5, item->recipient_key, 32);
        if (ok && with_payload) {
            ok = sdb_copy_payload(stmt, 10, &item->record.payload, &item->record.payload_length);
        } else if (ok) {
            // Without payloads, column 10 holds the length instead. payload_length is then set
            // while payload stays NULL, and the length must still lie in the range accepted on
            // enqueue.
            int64_t length = sqlite3_column_int64(stmt, 10);
            ok = length > 0 && length <= STORE_PAYLOAD_MAX;
            item->record.payload_length = (uint32_t)length;
        }
        if (!ok) {
            store_record_free(&item->record);
            break;
        }
        ++n;
    }
    // A full page ends the loop with rc still SQLITE_ROW, which is fine. A short page must have
    // ended with SQLITE_DONE, otherwise a step failed midway.
    if (ok && n < capacity && rc != SQLITE_DONE) ok = 0;
    sdb_release(store, stmt);
    if (!ok) {
        sdb_free_items(out, n);
        return 0;
    }
    *out_count = n;
    return 1;
}

int store_outbox_list_due(QH_STORE_s *store, const uint8_t *peer_or_null, int64_t after_seq, OutboxItem *out,
                          uint32_t capacity, uint32_t *out_count)
{
    return list_outbox(store, peer_or_null, after_seq, out, capacity, out_count, 1);
}

int store_outbox_list_heads(QH_STORE_s *store, const uint8_t *peer_or_null, int64_t after_seq, OutboxItem *out,
                            uint32_t capacity, uint32_t *out_count)
{
    return list_outbox(store, peer_or_null, after_seq, out, capacity, out_count, 0);
}

// Counts with the same condition as the list calls, but across all pages.
int store_outbox_count_pending(QH_STORE_s *store, const uint8_t *peer_or_null, uint32_t *out_count)
{
    if (out_count == NULL) return 0;
    *out_count = 0;
    if (store == NULL) return 0;
    char sql[384];
    strcpy(sql, "SELECT count(*)");
    strcat(sql, k_pending_join);
    if (peer_or_null != NULL) strcat(sql, "o.peer=?1 AND ");
    strcat(sql, k_pending);
    sqlite3_stmt *stmt = sdb_prepare(store, sql);
    if (stmt == NULL) return 0;
    // Without a peer the statement has no parameters, and binding index 1 would fail with a range
    // error.
    int ok = peer_or_null == NULL || sdb_bind_blob(stmt, 1, peer_or_null, 16);
    if (ok && sqlite3_step(stmt) == SQLITE_ROW) {
        *out_count = (uint32_t)sqlite3_column_int64(stmt, 0);
    } else {
        ok = 0;
    }
    sdb_release(store, stmt);
    return ok;
}

// Kind and item are not part of the lookup. If several pending entries share the id, the one with
// the lowest seq answers.
int store_outbox_find_state(QH_STORE_s *store, const uint8_t peer[16], const uint8_t id[16], int32_t *out_state)
{
    if (store == NULL || peer == NULL || id == NULL || out_state == NULL) return STORE_FAILED;
    char sql[384];
    strcpy(sql, "SELECT o.state");
    strcat(sql, k_pending_join);
    strcat(sql, "o.peer=?1 AND o.id=?2 AND ");
    strcat(sql, k_pending);
    strcat(sql, " ORDER BY o.seq LIMIT 1");
    sqlite3_stmt *stmt = sdb_prepare(store, sql);
    if (stmt == NULL) return STORE_FAILED;
    int result = STORE_FAILED;
    if (sdb_bind_blob(stmt, 1, peer, 16) && sdb_bind_blob(stmt, 2, id, 16)) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            *out_state = sqlite3_column_int(stmt, 0);
            result = STORE_DONE;
        } else if (rc == SQLITE_DONE) {
            result = STORE_NOT_FOUND;
        }
    }
    sdb_release(store, stmt);
    return result;
}

// Loads the payload for an item that came from a heads listing. On failure the item is left as it
// was.
int store_outbox_read_payload(QH_STORE_s *store, OutboxItem *item)
{
    if (store == NULL || item == NULL) return 0;
    StoredRecord row;
    if (store_get_record(store, &item->record.key, &row) != STORE_DONE) return 0;
    // The key may have been deleted and stored again since the listing. A different seq shows that
    // this is another record, whose payload must not be sent under the old entry.
    if (row.seq != item->record.seq) {
        store_record_free(&row);
        return 0;
    }
    // The old payload is released before the struct copy overwrites its pointer. The item then
    // owns the payload in row, so row must not be freed.
    store_record_free(&item->record);
    item->record = row;
    return 1;
}

// Compare and set on one entry: it changes only if the key, epoch, recipient and expected state
// all match, the epoch is still current and the record still exists. Otherwise the result is
// STORE_CONFLICT. The expected state stops at 3, so entries in state 4 or 5 cannot be moved by
// this call.
int store_outbox_update_state(QH_STORE_s *store, const StoredRecordKey *key, int64_t epoch,
                              const uint8_t recipient_key[32], int32_t expected_state, int32_t new_state,
                              int64_t next_attempt)
{
    if (store == NULL || key == NULL || recipient_key == NULL || epoch < 0 || expected_state < 0 ||
        expected_state > 3 || new_state < 0 || new_state > 5 || next_attempt < 0)
        return STORE_FAILED;
    // attempts grows only on entering state 1. Going 0 to 1 makes it 1, staying in 1 leaves it,
    // and 2 to 1 makes it 2. State 4 needs at least one attempt, and a counter at the 64-bit
    // maximum blocks the update instead of overflowing.
    sqlite3_stmt *stmt = sdb_prepare(
        store,
        "UPDATE outbox SET state=?8,next_attempt=?9,attempts=attempts+(CASE WHEN ?8=1 AND state<>1 THEN 1 ELSE 0 "
        "END) WHERE peer=?1 AND kind=?2 AND id=?3 AND item=?4 AND epoch=?5 AND recipient_key=?6 AND state=?7 AND "
        "epoch=COALESCE((SELECT e.epoch FROM epochs e WHERE e.peer=outbox.peer),0) AND EXISTS(SELECT 1 FROM "
        "records r WHERE r.seq=outbox.seq) AND attempts<9223372036854775807 AND (?8<>4 OR attempts>0)");
    if (stmt == NULL) return STORE_FAILED;
    int result = STORE_FAILED;
    if (sdb_bind_key(stmt, key) && sqlite3_bind_int64(stmt, 5, epoch) == SQLITE_OK &&
        sdb_bind_blob(stmt, 6, recipient_key, 32) && sqlite3_bind_int(stmt, 7, expected_state) == SQLITE_OK &&
        sqlite3_bind_int(stmt, 8, new_state) == SQLITE_OK && sqlite3_bind_int64(stmt, 9, next_attempt) == SQLITE_OK &&
        sdb_step_done(stmt)) {
        // sqlite3_changes must be read before another write on this connection replaces its value.
        // Zero rows means that one of the conditions did not hold.
        result = sqlite3_changes(store->db) == 1 ? STORE_DONE : STORE_CONFLICT;
    }
    sdb_release(store, stmt);
    return result;
}

// Puts the entries in state 1 back to state 2, due at once, for every peer and epoch. attempts
// keeps its value, so the interrupted try still counts. Running this while a send is under way
// would make that send's expected state 1 stale.
int store_outbox_reset_inflight(QH_STORE_s *store)
{
    if (store == NULL) return 0;
    return sdb_exec(store, "UPDATE outbox SET state=2,next_attempt=0 WHERE state=1");
}

// The receipt decides first: the same sender key and digest give STORE_PRESENT, a difference gives
// STORE_CONFLICT. Only a key without a receipt goes on to store the payload.
static int receive_in_savepoint(QH_STORE_s *store, const StoredRecordKey *key, int64_t epoch,
                                const uint8_t sender_key[32], const uint8_t content_digest[32], const void *payload,
                                uint32_t length)
{
    int64_t current = 0;
    if (!sdb_current_epoch(store, key->peer, &current)) return STORE_FAILED;
    if (current != epoch) return STORE_CONFLICT;
    sqlite3_stmt *stmt = sdb_prepare(store,
                                     "SELECT sender_key=?5,content_digest=?6 FROM incoming_receipts WHERE peer=?1 "
                                     "AND kind=?2 AND id=?3 AND item=?4");
    if (stmt == NULL) return STORE_FAILED;
    int result = STORE_FAILED;
    // Starting from an error value makes a failed bind leave through the rc test below instead of
    // passing for a missing receipt.
    int rc = SQLITE_ERROR;
    if (sdb_bind_key(stmt, key) && sdb_bind_blob(stmt, 5, sender_key, 32) &&
        sdb_bind_blob(stmt, 6, content_digest, 32)) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            int same = sqlite3_column_int(stmt, 0) == 1 && sqlite3_column_int(stmt, 1) == 1;
            result = same ? STORE_PRESENT : STORE_CONFLICT;
        }
    }
    sdb_release(store, stmt);
    if (rc != SQLITE_DONE) return result;

    int64_t seq = 0;
    int put = sdb_put_record_in_txn(store, key, epoch, payload, length, 0, &seq);
    // A record without a receipt was not stored by this path, for example one that was queued for
    // sending, so the incoming item may not claim its key.
    if (put == STORE_PRESENT) return STORE_CONFLICT;
    if (put != STORE_DONE) return put;
    stmt = sdb_prepare(store,
                       "INSERT INTO incoming_receipts(peer,kind,id,item,sender_key,content_digest) "
                       "VALUES(?1,?2,?3,?4,?5,?6)");
    int ok = stmt != NULL && sdb_bind_key(stmt, key) && sdb_bind_blob(stmt, 5, sender_key, 32) &&
             sdb_bind_blob(stmt, 6, content_digest, 32) && sdb_step_done(stmt);
    sdb_release(store, stmt);
    return ok ? STORE_DONE : STORE_FAILED;
}

int store_receive_incoming(QH_STORE_s *store, const StoredRecordKey *key, int64_t epoch,
                           const uint8_t sender_key[32], const uint8_t content_digest[32], const void *payload,
                           uint32_t length)
{
    if (store == NULL || key == NULL || sender_key == NULL || content_digest == NULL || payload == NULL ||
        length == 0 || length > STORE_PAYLOAD_MAX || epoch < 0)
        return STORE_FAILED;
    int owned = 0;
    if (!sdb_own_begin(store, &owned)) return STORE_FAILED;
    int result = STORE_FAILED;
    if (sdb_savepoint(store, "incoming_receive")) {
        result = receive_in_savepoint(store, key, epoch, sender_key, content_digest, payload, length);
        // A repeated delivery is reported as STORE_PRESENT and keeps the savepoint, so the caller
        // can tell it from a new item without treating it as an error.
        int keep = result == STORE_DONE || result == STORE_PRESENT;
        if (!sdb_savepoint_end(store, "incoming_receive", keep) && keep) result = STORE_FAILED;
    }
    return sdb_own_end(store, owned, result);
}

// Runs one statement whose ?1 is the peer. has_kind says whether the SQL also has a ?2 to bind.
// Deleting no rows still counts as success.
static int exec_with_peer(QH_STORE_s *store, const char *sql, const uint8_t peer[16], int has_kind, int32_t kind)
{
    sqlite3_stmt *stmt = sdb_prepare(store, sql);
    if (stmt == NULL) return 0;
    int ok = sdb_bind_blob(stmt, 1, peer, 16);
    if (ok && has_kind) ok = sqlite3_bind_int(stmt, 2, kind) == SQLITE_OK;
    ok = ok && sdb_step_done(stmt);
    sdb_release(store, stmt);
    return ok;
}

static int reset_in_transaction(QH_STORE_s *store, const uint8_t peer[16], int32_t kept_kind, int64_t *new_epoch,
                                int64_t *last_seq)
{
    // sqlite_sequence holds the highest seq handed out for records, even if that row is gone. No
    // row there means none was handed out yet, and last_seq becomes 0.
    sqlite3_stmt *stmt = sdb_prepare(store, "SELECT seq FROM sqlite_sequence WHERE name='records'");
    if (stmt == NULL) return 0;
    int rc = sqlite3_step(stmt);
    *last_seq = rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
    sdb_release(store, stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return 0;

    int64_t epoch = 0;
    // The largest epoch is refused because adding 1 below would overflow.
    if (!sdb_current_epoch(store, peer, &epoch) || epoch == INT64_MAX) return 0;
    // The whole queue goes, including entries of the kept kind: those records stay stored but are
    // no longer pending.
    if (!exec_with_peer(store, "DELETE FROM outbox WHERE peer=?1", peer, 0, 0)) return 0;
    // The manifest tables have no kind column, so a peer's manifests are either all removed or all
    // left.
    if (kept_kind != 2) {
        if (!exec_with_peer(store, "DELETE FROM transfer_manifest_entries WHERE peer=?1", peer, 0, 0) ||
            !exec_with_peer(store, "DELETE FROM transfer_manifests WHERE peer=?1", peer, 0, 0))
            return 0;
    }
    if (!exec_with_peer(store, "DELETE FROM records WHERE peer=?1 AND kind<>?2", peer, 1, kept_kind)) return 0;
    stmt = sdb_prepare(store,
                       "INSERT INTO epochs(peer,epoch) VALUES(?1,?2) ON CONFLICT(peer) DO UPDATE SET "
                       "epoch=excluded.epoch");
    int ok = stmt != NULL && sdb_bind_blob(stmt, 1, peer, 16) &&
             sqlite3_bind_int64(stmt, 2, epoch + 1) == SQLITE_OK && sdb_step_done(stmt);
    sdb_release(store, stmt);
    if (ok) *new_epoch = epoch + 1;
    return ok;
}

// Needs a transaction of its own and refuses to run inside the caller's, because it commits or
// rolls back by itself. The outputs are written only after the commit, so a failed reset never
// reports an epoch that was not stored.
int store_reset_peer_ex(QH_STORE_s *store, const uint8_t peer[16], int32_t kept_kind, int64_t *out_new_epoch,
                        int64_t *out_last_seq)
{
    if (store == NULL || peer == NULL || store->in_transaction) return 0;
    if (!store_begin(store)) return 0;
    int64_t new_epoch = 0, last_seq = 0;
    if (!reset_in_transaction(store, peer, kept_kind, &new_epoch, &last_seq) || !store_commit(store)) {
        store_rollback(store);
        return 0;
    }
    if (out_new_epoch) *out_new_epoch = new_epoch;
    if (out_last_seq) *out_last_seq = last_seq;
    return 1;
}

int store_reset_peer(QH_STORE_s *store, const uint8_t peer[16], int32_t kept_kind, int64_t *out_new_epoch)
{
    return store_reset_peer_ex(store, peer, kept_kind, out_new_epoch, NULL);
}
