// The record cache of AppState: insertion with load-time normalisation, eviction, sorting,
// refreshing and writing records back.
#include <string.h>

#include "app/app_state.h"
#include "app/diag_log.h"
#include "store/history.h"
#include "store/history_internal.h"
#include "store/outbox.h"

// Keeps recent records in memory and in step with their stored rows. The records form a ring that
// starts at history_head, while history_index is a plain array holding the key, seq, epoch and
// change mark of the record at the same cache position, so both must be changed together. Rows
// come in through the insert and refresh functions, which append at the end and leave ordering by
// seq to history_cache_sort; a full cache first gives up an inactive record.
// history_refresh_apply, history_refresh_record, history_refresh_head and
// history_write_back_record take the lock, and the other functions that touch the cache leave it
// to their caller.
void history_lock(AppState *app)
{
    if (app != NULL && app->lock_ready) EnterCriticalSection(&app->lock);
}

void history_unlock(AppState *app)
{
    // lock_ready is tested again here, so it must not change between a lock and its unlock.
    if (app != NULL && app->lock_ready) LeaveCriticalSection(&app->lock);
}

int history_read_scope_begin(AppState *app)
{
    // Returning 0 inside an open transaction makes the matching end call do nothing, so the outer
    // transaction keeps running.
    if (app == NULL || app->store == NULL || app->store->in_transaction) return 0;
    return store_begin(app->store);
}

void history_read_scope_end(AppState *app, int began)
{
    if (!began || app == NULL || app->store == NULL) return;
    // A failed commit is followed by a rollback so that the scope does not stay open; it held only
    // reads, so no change is lost.
    if (!store_commit(app->store)) store_rollback(app->store);
}

void history_note_storage_failure(AppState *app, unsigned long code)
{
    if (app == NULL) return;
    app->storage_failed = 1;
    diag_log_event(app, "history-storage-failure", code);
}

int history_check_storage(AppState *app, int status)
{
    // Only 0 counts as a failure. The status is handed back unchanged, so a call can be wrapped in
    // this one.
    if (status == 0) history_note_storage_failure(app, 0);
    return status;
}

// Removing a record closes the gap from the nearer end of the cache: the records before it move
// one slot on and the cache starts one slot later, or the records after it move one slot back.
// Either way the cache order and every other index stay as they were; dropping the oldest moves
// no record at all.
void history_remove_cached(AppState *app, uint32_t index)
{
    if (app == NULL || index >= app->history_count) return;
    uint32_t after = app->history_count - index - 1;
    // With 5 records, removing index 1 leaves 3 after it, so record 0 is copied onto 1, slot 0 is
    // cleared and the head moves on. Removing index 3 leaves 1 after it, so record 4 is copied
    // onto 3 and the last slot is cleared.
    if (index < after) {
        // Runs downwards so that each record is read before it is overwritten.
        for (uint32_t i = index; i > 0; --i) *history_at(app, i) = *history_at(app, i - 1);
        memset(history_at(app, 0), 0, sizeof(HistoryRecord));
        app->history_head = (app->history_head + 1) % APP_HISTORY_CAPACITY;
    } else {
        for (uint32_t i = index; i < index + after; ++i) *history_at(app, i) = *history_at(app, i + 1);
        memset(history_at(app, app->history_count - 1), 0, sizeof(HistoryRecord));
    }
    // The index array has no moving start, so its later entries shift down whichever end the
    // records moved from. Positions behind the removed one are now one lower, and an index kept by
    // a caller must allow for that.
    if (after > 0)
        memmove(&app->history_index[index], &app->history_index[index + 1], after * sizeof(HistoryIndexEntry));
    --app->history_count;
    memset(&app->history_index[app->history_count], 0, sizeof(HistoryIndexEntry));
}

void history_cache_sort(AppState *app)
{
    if (app == NULL) return;
    // Stable insertion sort; the cache is nearly sorted, so this moves little.
    HistoryRecord moving;
    for (uint32_t i = 1; i < app->history_count; ++i) {
        int64_t seq = app->history_index[i].seq;
        // With seqs 3, 7, 5 the entry at 2 is out of order, j stops at 1, 7 moves to 2 and 5 lands
        // in 1. Equal seqs are not moved past each other.
        if (app->history_index[i - 1].seq <= seq) continue;
        uint32_t j = i;
        while (j > 0 && app->history_index[j - 1].seq > seq) --j;
        // The entry and its record are both saved first, because the shifts below overwrite
        // position i.
        HistoryIndexEntry entry = app->history_index[i];
        moving = *history_at(app, i);
        for (uint32_t k = i; k > j; --k) *history_at(app, k) = *history_at(app, k - 1);
        memmove(&app->history_index[j + 1], &app->history_index[j], (i - j) * sizeof(HistoryIndexEntry));
        *history_at(app, j) = moving;
        app->history_index[j] = entry;
    }
}

int history_cache_find_seq(const AppState *app, int64_t seq)
{
    // Records cached without a store all carry seq 0, so 0 identifies none of them and is never
    // matched.
    if (app == NULL || seq <= 0) return -1;
    for (uint32_t i = 0; i < app->history_count; ++i) {
        if (app->history_index[i].seq == seq) return (int)i;
    }
    return -1;
}

int history_cache_evict_one(AppState *app)
{
    for (uint32_t i = 0; i < app->history_count; ++i) {
        // The search starts at the front of the cache, where removal is cheapest. When every
        // record is active, nothing is changed and 0 is returned.
        if (!history_record_is_active(history_at(app, i))) {
            history_remove_cached(app, i);
            return 1;
        }
    }
    return 0;
}

void history_cache_mark_interrupted(AppState *app)
{
    if (app == NULL) return;
    for (uint32_t i = 0; i < app->history_count; ++i) {
        HistoryRecord *r = history_at(app, i);
        if (r->kind == HISTORY_KIND_TRANSFER &&
            (r->transfer_status == TRANSFER_STATUS_OFFERED || r->transfer_status == TRANSFER_STATUS_TRANSFERRING)) {
            r->transfer_status = TRANSFER_STATUS_FAILED;
            // The change is made in memory only; the mark is what gets it to the row at the next
            // save.
            history_mark_changed(app, i);
        }
    }
}

void history_mark_changed(AppState *app, uint32_t index)
{
    if (app != NULL && index < app->history_count) app->history_index[index].changed = HISTORY_CHANGED;
}

// What a record shows while its outbox entry is pending.
void history_apply_outbox_state(HistoryRecord *record, int32_t state, int hold)
{
    // A transfer ignores hold, and every state not listed here, OUTBOX_RETRY_WAIT among them,
    // shows as needing attention.
    if (record->kind == HISTORY_KIND_TRANSFER) {
        switch (state) {
        case OUTBOX_QUEUED: record->transfer_status = TRANSFER_STATUS_QUEUED; break;
        case OUTBOX_IN_FLIGHT: record->transfer_status = TRANSFER_STATUS_OFFERED; break;
        case OUTBOX_DELIVERED: record->transfer_status = TRANSFER_STATUS_COMPLETED; break;
        case OUTBOX_CANCELLED: record->transfer_status = TRANSFER_STATUS_CANCELLED; break;
        default: record->transfer_status = TRANSFER_STATUS_ATTENTION; break;
        }
        return;
    }
    switch (state) {
    case OUTBOX_QUEUED: record->text_state = TEXT_STATE_QUEUED; break;
    case OUTBOX_IN_FLIGHT: record->text_state = TEXT_STATE_SENDING; break;
    case OUTBOX_RETRY_WAIT: record->text_state = TEXT_STATE_UNCERTAIN; break;
    case OUTBOX_DELIVERED: record->text_state = TEXT_STATE_DELIVERED; break;
    case OUTBOX_CANCELLED: record->text_state = TEXT_STATE_CANCELLED; break;
    default:
        // For a held text, HOLD_TOO_LONG and HOLD_ATTENTION set their own state outright.
        // HOLD_KEEP_TOO_LONG leaves a text already shown as too long alone and turns any other
        // state into attention.
        if (hold == HOLD_TOO_LONG) record->text_state = TEXT_STATE_TOO_LONG;
        else if (hold == HOLD_ATTENTION || record->text_state != TEXT_STATE_TOO_LONG)
            record->text_state = TEXT_STATE_ATTENTION;
        break;
    }
}

int history_rewrite_record_result(AppState *app, const StoredRecordKey *key, int64_t epoch,
                                  const HistoryRecord *record)
{
    if (app == NULL || app->store == NULL || key == NULL || record == NULL) return STORE_FAILED;
    return store_replace_record_image(app->store, key, epoch, record, HISTORY_RECORD_BYTES, 1);
}

int history_rewrite_record(AppState *app, const StoredRecordKey *key, int64_t epoch, const HistoryRecord *record)
{
    // Every status except STORE_DONE becomes 0; callers that must tell them apart use
    // history_rewrite_record_result.
    return history_rewrite_record_result(app, key, epoch, record) == STORE_DONE;
}

int history_read_row_for_cache(AppState *app, const StoredRecordKey *key, StoredRecord *out,
                               uint32_t *out_stored_length)
{
    if (app == NULL || app->store == NULL || key == NULL) return STORE_FAILED;
    // A batch is checked from its first 10,332 bytes, so its data, up to 25,165,824 bytes, need
    // not be read. The limit for other kinds is 10,328 + 1,048,576 = 1,058,904 bytes, enough for
    // the longest text with its trailer.
    uint32_t limit = key->kind == HISTORY_KIND_TRANSFER ? (uint32_t)HISTORY_BATCH_TRAILER_HEAD
                                                        : (uint32_t)(HISTORY_TEXT_TRAILER_HEAD + HISTORY_LONG_TEXT_MAX);
    return store_get_record_head(app->store, key, limit, out, out_stored_length);
}

// The store reads of inserting a row: the peer's epoch and the row's pending entry.
static int read_insert_state(AppState *app, const StoredRecord *row, int64_t *epoch, int *pending, int32_t *state)
{
    *epoch = 0;
    *state = 0;
    *pending = 0;
    if (app->store == NULL) return 1;
    if (!store_get_epoch(app->store, row->key.peer, epoch)) return 0;
    *pending = outbox_find_entry(app, row->key.peer, row->key.id, state);
    // A negative result means the lookup itself failed, which must not be taken for "no pending
    // entry": at load that would turn a waiting message into a failed one.
    return *pending >= 0;
}

// Inserts a decoded row that is not cached yet with what read_insert_state read for it.
static int insert_decoded(AppState *app, const StoredRecord *row, HistoryRecord record, int at_load,
                          const HistoryRefreshReads *reads)
{
    if (!reads->insert_ok) return 0;
    int64_t epoch = reads->epoch;
    int32_t state = reads->state;
    int pending = reads->pending;
    // The pending entry is looked at before at_load, so a send the outbox still holds shows its
    // outbox state and is not declared interrupted.
    if (pending) {
        history_apply_outbox_state(&record, state, HOLD_KEEP_TOO_LONG);
    } else if (at_load) {
        int changed = 0;
        // At load, an active transfer or a sending text without an outbox entry has nothing left
        // to finish it, so it becomes failed.
        if (record.kind == HISTORY_KIND_TRANSFER && history_record_is_active(&record)) {
            record.transfer_status = TRANSFER_STATUS_FAILED;
            changed = 1;
        } else if (record.kind == HISTORY_KIND_TEXT && record.outgoing && record.text_state == TEXT_STATE_SENDING) {
            record.text_state = TEXT_STATE_FAILED;
            changed = 1;
        }
        // The row is corrected before the record is cached. If that write fails the record is not
        // cached, so the cache does not show a state the row lacks.
        if (changed && app->store != NULL && !history_rewrite_record(app, &row->key, epoch, &record)) return 0;
    }
    // Returns 1 although nothing was cached: the row is in the store, and only room in the cache
    // was missing.
    if (app->history_count >= APP_HISTORY_CAPACITY && !history_cache_evict_one(app)) return 1;
    uint32_t n = app->history_count;
    *history_at(app, n) = record;
    app->history_index[n].key = row->key;
    app->history_index[n].seq = row->seq;
    app->history_index[n].epoch = epoch;
    // a pending record shows its outbox state, which its stored image does not hold yet
    app->history_index[n].changed = pending ? HISTORY_CHANGED : HISTORY_CHANGED_NONE;
    app->history_count = n + 1;
    return 1;
}

int history_cache_insert_head(AppState *app, const StoredRecord *row, uint32_t stored_length, int at_load)
{
    if (app == NULL || row == NULL) return 0;
    // A row already cached is left as it is and reported as success; replacing the cached copy is
    // the task of the refresh functions.
    if (history_cache_find_seq(app, row->seq) >= 0) return 1;
    HistoryRecord record;
    if (!history_decode_payload_head(&record, &row->key, row->payload, row->payload_length, stored_length))
        return 0;
    HistoryRefreshReads reads;
    memset(&reads, 0, sizeof(reads));
    reads.insert_ok = read_insert_state(app, row, &reads.epoch, &reads.pending, &reads.state);
    return insert_decoded(app, row, record, at_load, &reads);
}

int history_cache_insert_row(AppState *app, const StoredRecord *row, int at_load)
{
    if (row == NULL) return 0;
    // Passing the row's own length as the stored length declares the payload complete.
    return history_cache_insert_head(app, row, row->payload_length, at_load);
}

void history_refresh_read(AppState *app, const StoredRecord *row, HistoryRefreshReads *out)
{
    memset(out, 0, sizeof(*out));
    if (app == NULL || row == NULL) return;
    // Stays 1 when there is no store. With one, a failed visibility lookup counts as not visible,
    // and history_refresh_apply then leaves the cache alone.
    out->visible = 1;
    if (app->store != NULL) {
        int visible = 0;
        out->visible = store_is_visible(app->store, &row->key, &visible) == STORE_DONE && visible;
    }
    if (out->visible) out->insert_ok = read_insert_state(app, row, &out->epoch, &out->pending, &out->state);
}

void history_refresh_apply(AppState *app, const StoredRecord *row, uint32_t stored_length,
                           const HistoryRefreshReads *reads)
{
    if (app == NULL || row == NULL || row->payload == NULL || !reads->visible) return;
    history_lock(app);
    HistoryRecord record;
    if (history_decode_payload_head(&record, &row->key, row->payload, row->payload_length, stored_length)) {
        // A cached record is replaced even when insert_ok is 0, since only a new insertion needs
        // the epoch and the pending state.
        int index = history_cache_find_seq(app, row->seq);
        if (index >= 0) {
            // the cached copy now equals the row: its mark stays as it was, so the next save does
            // not compare an unchanged image again
            *history_at(app, index) = record;
        } else if (insert_decoded(app, row, record, 0, reads)) {
            // The new record was appended at the end and may have a lower seq than those before
            // it. Replacing a record in place keeps the order and needs no sort.
            history_cache_sort(app);
        }
    }
    history_unlock(app);
}

static void refresh_decoded(AppState *app, const StoredRecord *row, uint32_t stored_length)
{
    if (app->store != NULL) {
        int visible = 0;
        if (store_is_visible(app->store, &row->key, &visible) != STORE_DONE || !visible) return;
    }
    HistoryRecord record;
    if (!history_decode_payload_head(&record, &row->key, row->payload, row->payload_length, stored_length)) return;
    int index = history_cache_find_seq(app, row->seq);
    if (index >= 0) {
        // the cached copy now equals the row: its mark stays as it was, so the next save does not
        // compare an unchanged image again
        *history_at(app, index) = record;
        return;
    }
    // at_load is 0 here, so a transfer that is running now is not turned into a failed one.
    if (history_cache_insert_head(app, row, stored_length, 0)) history_cache_sort(app);
}

void history_refresh_record(AppState *app, const StoredRecord *row)
{
    if (app == NULL || row == NULL || row->payload == NULL) return;
    history_lock(app);
    refresh_decoded(app, row, row->payload_length);
    history_unlock(app);
}

void history_refresh_head(AppState *app, const StoredRecord *row, uint32_t stored_length)
{
    if (app == NULL || row == NULL || row->payload == NULL) return;
    history_lock(app);
    refresh_decoded(app, row, stored_length);
    history_unlock(app);
}

int history_write_back_record(AppState *app, uint32_t index)
{
    if (app == NULL) return 0;
    history_lock(app);
    int result = 0;
    // A record with seq 0 has no row to write to, so the result stays 0 and it is not marked.
    if (index < app->history_count && app->history_index[index].seq > 0) {
        // marked whatever happens here: a skipped, failed or rolled-back write is made by the next save
        history_mark_changed(app, index);
        if (app->store == NULL) {
            result = app->data_folder[0] == 0 ? 1 : history_check_storage(app, 0);
        } else {
            const HistoryIndexEntry *entry = &app->history_index[index];
            int32_t state = 0;
            int pending = outbox_find_entry(app, entry->key.peer, entry->key.id, &state);
            if (pending > 0) {
                result = 1;  // the outbox owns the record's state meanwhile
            } else {
                // A negative pending means the lookup failed, and the write is then skipped and
                // noted as a storage failure. Inside a caller's transaction the mark stays set,
                // because that transaction can still be rolled back.
                result = pending == 0 && history_rewrite_record(app, &entry->key, entry->epoch, history_at(app, index));
                history_check_storage(app, result);
                // committed on its own: the row holds the record as it is, the next save has nothing to add
                if (result && !app->store->in_transaction) app->history_index[index].changed = HISTORY_CHANGED_NONE;
            }
        }
    }
    history_unlock(app);
    return result;
}
