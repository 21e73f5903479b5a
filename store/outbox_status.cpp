// Moving an outbox entry to another state together with the state its records show.
#include <stdlib.h>
#include <string.h>

#include "app/app_state.h"
#include "store/history_internal.h"
#include "store/outbox.h"

// Items 1 to count-1 of a batch get the same transfer status.
static int update_batch_items(AppState *app, const OutboxItem *item, uint32_t file_count, uint32_t status)
{
    for (uint32_t i = 1; i < file_count; ++i) {
        StoredRecordKey key = item->record.key;
        key.item = (int32_t)i;
        StoredRecord row;
        HistoryRecord record;
        if (store_get_record(app->store, &key, &row) != STORE_DONE) return 0;
        int ok = history_decode_row_payload(&record, &row);
        store_record_free(&row);
        if (!ok) return 0;
        record.transfer_status = status;
        if (store_replace_record_image(app->store, &key, item->epoch, &record, HISTORY_RECORD_BYTES, 1) !=
            STORE_DONE)
            return 0;
    }
    return 1;
}

// The guarded update, the record's new image and, for a batch, its other items, in the open
// transaction; the row is read back for the cache there too. 1 written, 0 when the payload does
// not decode (no log line), -1 on a store failure.
static int write_status(AppState *app, const OutboxItem *item, int32_t new_state, int64_t next_attempt,
                        int long_text_hold, OutboxStatusChange *change)
{
    // The record's image: from the listed payload, or read now for an item listed without it.
    StoredRecord head;
    memset(&head, 0, sizeof(head));
    uint32_t stored_length = 0;
    const StoredRecord *row = &item->record;
    if (row->payload != NULL) {
        stored_length = row->payload_length;
    } else {
        if (history_read_row_for_cache(app, &item->record.key, &head, &stored_length) != STORE_DONE ||
            head.seq != item->record.seq) {
            store_record_free(&head);
            return -1;
        }
        row = &head;
    }
    HistoryRecord *record = &change->record;
    int decoded = history_decode_payload_head(record, &row->key, row->payload, row->payload_length, stored_length);
    uint32_t file_count = 0;
    int is_batch = row->key.kind == HISTORY_KIND_TRANSFER;
    if (decoded && is_batch) {
        // Only item 0 with its "XPQ1" trailer stands for a batch.
        decoded = row->key.item == 0 && stored_length >= HISTORY_BATCH_TRAILER_HEAD;
        if (decoded) {
            const uint8_t *p = row->payload;
            file_count = (uint32_t)p[10324] | ((uint32_t)p[10325] << 8) | ((uint32_t)p[10326] << 16) |
                         ((uint32_t)p[10327] << 24);
        }
    }
    store_record_free(&head);
    if (!decoded) return 0;
    history_apply_outbox_state(record, new_state, long_text_hold ? HOLD_TOO_LONG : HOLD_ATTENTION);
    int final_state = new_state == OUTBOX_DELIVERED || new_state == OUTBOX_CANCELLED;
    int keep_trailer = !(is_batch && final_state);
    change->is_batch = is_batch;
    if (store_outbox_update_state(app->store, &item->record.key, item->epoch, item->recipient_key, item->state,
                                  new_state, next_attempt) != STORE_DONE ||
        store_replace_record_image(app->store, &item->record.key, item->epoch, record, HISTORY_RECORD_BYTES,
                                   keep_trailer) != STORE_DONE ||
        (is_batch && !update_batch_items(app, item, file_count, record->transfer_status)))
        return -1;
    // the read-back sees the row as the commit makes it, without a transaction of its own
    change->read_back =
        history_read_row_for_cache(app, &item->record.key, &change->fresh, &change->fresh_length) == STORE_DONE;
    if (change->read_back) history_refresh_read(app, &change->fresh, &change->reads);
    return 1;
}

int outbox_status_write(AppState *app, const OutboxItem *item, int32_t new_state, int64_t next_attempt,
                        int long_text_hold, OutboxStatusChange *change)
{
    if (change == NULL) return 0;
    memset(change, 0, sizeof(*change));
    if (app == NULL || item == NULL || app->store == NULL || !app->store->in_transaction || new_state < 0 ||
        new_state > 5)
        return 0;
    history_lock(app);
    int written = write_status(app, item, new_state, next_attempt, long_text_hold, change);
    history_unlock(app);
    change->written = written == 1;
    change->failed = written == -1;
    return change->written;
}

void outbox_status_end(AppState *app, OutboxStatusChange *change, int committed)
{
    if (app == NULL || change == NULL) return;
    int ok = change->written && committed;
    history_lock(app);
    if (ok) {
        if (change->read_back) history_refresh_apply(app, &change->fresh, change->fresh_length, &change->reads);
        app->storage_failed = 0;
        if (change->is_batch) {
            const HistoryRecord *record = &change->record;
            for (uint32_t i = 0; i < app->history_count; ++i) {
                HistoryRecord *cached = history_at(app, i);
                if (cached->kind == HISTORY_KIND_TRANSFER && memcmp(cached->peer, record->peer, 16) == 0 &&
                    memcmp(cached->id, record->id, 16) == 0) {
                    cached->transfer_status = record->transfer_status;
                    history_mark_changed(app, i);
                }
            }
        }
    }
    store_record_free(&change->fresh);
    history_unlock(app);
    // a payload that does not decode fails without a log line; everything else that failed logs
    if (!ok && (change->written || change->failed)) history_note_storage_failure(app, 0);
    change->written = 0;
    change->failed = 0;
}

int outbox_set_status_ex(AppState *app, const OutboxItem *item, int32_t new_state, int64_t next_attempt,
                         int long_text_hold)
{
    if (app == NULL || item == NULL || app->store == NULL || new_state < 0 || new_state > 5) return 0;
    OutboxStatusChange *change = (OutboxStatusChange *)calloc(1, sizeof(OutboxStatusChange));
    if (change == NULL) {
        history_note_storage_failure(app, 0);
        return 0;
    }
    history_lock(app);
    int ok = 0;
    if (!store_begin(app->store)) {
        change->failed = 1;
    } else {
        ok = outbox_status_write(app, item, new_state, next_attempt, long_text_hold, change) &&
             store_commit(app->store);
        if (!ok) store_rollback(app->store);
    }
    outbox_status_end(app, change, ok);
    history_unlock(app);
    free(change);
    return ok;
}

int outbox_set_status(AppState *app, const OutboxItem *item, int32_t new_state, int64_t next_attempt)
{
    return outbox_set_status_ex(app, item, new_state, next_attempt, 0);
}
