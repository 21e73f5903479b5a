// Moving an outbox entry to another state together with the state its records show.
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

int outbox_set_status_ex(AppState *app, const OutboxItem *item, int32_t new_state, int64_t next_attempt,
                         int long_text_hold)
{
    if (app == NULL || item == NULL || app->store == NULL || new_state < 0 || new_state > 5) return 0;
    history_lock(app);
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
            history_unlock(app);
            history_note_storage_failure(app, 0);
            return 0;
        }
        row = &head;
    }
    HistoryRecord record;
    int decoded = history_decode_payload_head(&record, &row->key, row->payload, row->payload_length, stored_length);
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
    if (!decoded) {
        history_unlock(app);
        return 0;  // a payload that does not decode fails without a log line
    }
    history_apply_outbox_state(&record, new_state, long_text_hold ? HOLD_TOO_LONG : HOLD_ATTENTION);
    int final_state = new_state == OUTBOX_DELIVERED || new_state == OUTBOX_CANCELLED;
    int keep_trailer = !(is_batch && final_state);

    StoredRecord fresh;
    memset(&fresh, 0, sizeof(fresh));
    uint32_t fresh_length = 0;
    int read_back = 0;
    HistoryRefreshReads reads;
    memset(&reads, 0, sizeof(reads));
    int ok = store_begin(app->store);
    if (ok) {
        ok = store_outbox_update_state(app->store, &item->record.key, item->epoch, item->recipient_key, item->state,
                                       new_state, next_attempt) == STORE_DONE &&
             store_replace_record_image(app->store, &item->record.key, item->epoch, &record, HISTORY_RECORD_BYTES,
                                        keep_trailer) == STORE_DONE &&
             (!is_batch || update_batch_items(app, item, file_count, record.transfer_status));
        if (ok) {
            // the read-back sees the row as the commit makes it, without a transaction of its own
            read_back = history_read_row_for_cache(app, &item->record.key, &fresh, &fresh_length) == STORE_DONE;
            if (read_back) history_refresh_read(app, &fresh, &reads);
            ok = store_commit(app->store);
        }
        if (!ok) store_rollback(app->store);
    }
    if (ok) {
        if (read_back) history_refresh_apply(app, &fresh, fresh_length, &reads);
        app->storage_failed = 0;
        if (is_batch) {
            for (uint32_t i = 0; i < app->history_count; ++i) {
                HistoryRecord *cached = history_at(app, i);
                if (cached->kind == HISTORY_KIND_TRANSFER && memcmp(cached->peer, record.peer, 16) == 0 &&
                    memcmp(cached->id, record.id, 16) == 0) {
                    cached->transfer_status = record.transfer_status;
                    history_mark_changed(app, i);
                }
            }
        }
    }
    store_record_free(&fresh);
    history_unlock(app);
    if (!ok) history_note_storage_failure(app, 0);
    return ok;
}

int outbox_set_status(AppState *app, const OutboxItem *item, int32_t new_state, int64_t next_attempt)
{
    return outbox_set_status_ex(app, item, new_state, next_attempt, 0);
}
