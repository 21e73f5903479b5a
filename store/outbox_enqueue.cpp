// Putting texts and attachment batches into the outbox, each with its records, frame key and
// conditional metadata in one transaction.
#include <stdlib.h>
#include <string.h>

#include "app/app_state.h"
#include "app/diag_log.h"
#include "app/hex_uuid.h"
#include "app/text_convert.h"
#include "app/utf8_validate.h"
#include "store/history_internal.h"
#include "store/outbox.h"

namespace {
// Queues outgoing texts and attachment batches so that an entry, its records and its metadata are
// stored together or not at all. Both paths check the input and build the payload before taking
// the history lock, then pass through admit_enqueue and enqueue_transaction, compare the swaps,
// write and commit. Only after the commit do they update the cache, clear storage_failed and wake
// the sessions, still under the lock. finish_enqueue reports a full outbox or a failure once the
// lock is released.
OutboxWakeFn g_wake = NULL;

// The pointer is read once into a local, so the null test and the call work on the same value.
void wake_sessions(AppState *app, const uint8_t device_id[16])
{
    OutboxWakeFn wake = g_wake;
    if (wake != NULL) wake(app, device_id);
}
}  // namespace

void outbox_set_wake(OutboxWakeFn wake)
{
    g_wake = wake;
}

// The 16 prefix characters, 36 of id text and the NUL fill 53 of the 64 bytes. The first copy
// leaves out the prefix's own NUL; the terminator comes with the second.
void outbox_frame_metadata_name(const uint8_t record_id[16], char out[64])
{
    char text[37];
    uuid_format_text(record_id, text);
    memcpy(out, "xp-outbox-frame-", 16);
    memcpy(out + 16, text, 37);
}

// Returns 0 alike for a missing blob, a store failure and a blob that is not exactly 16 bytes;
// out_wire_id is then left as it was.
int outbox_read_wire_id(AppState *app, const uint8_t record_id[16], uint8_t out_wire_id[16])
{
    if (app == NULL || app->store == NULL || record_id == NULL || out_wire_id == NULL) return 0;
    char name[64];
    outbox_frame_metadata_name(record_id, name);
    uint8_t *payload = NULL;
    uint32_t length = 0;
    int ok = store_metadata_get(app->store, name, &payload, &length) == STORE_DONE && length == 16;
    if (ok) memcpy(out_wire_id, payload, 16);
    free(payload);
    return ok;
}

// Bad arguments answer 0, just like a missing entry; -1 comes only from the store lookup.
int outbox_find_entry(AppState *app, const uint8_t peer[16], const uint8_t record_id[16], int32_t *out_state)
{
    if (app == NULL || app->store == NULL || peer == NULL || record_id == NULL || out_state == NULL) return 0;
    int found = store_outbox_find_state(app->store, peer, record_id, out_state);
    if (found == STORE_DONE) return 1;
    return found == STORE_NOT_FOUND ? 0 : -1;
}

static int swaps_valid(const StoreMetadataSwap *swaps, uint32_t count)
{
    if (count > OUTBOX_SWAPS_MAX || (count > 0 && swaps == NULL)) return 0;
    for (uint32_t i = 0; i < count; ++i) {
        const StoreMetadataSwap *s = &swaps[i];
        if (s->name == NULL || s->name[0] == 0 || s->expected == NULL || s->expected_length < 1 ||
            s->expected_length > OUTBOX_SWAP_EXPECTED_MAX || s->payload == NULL || s->payload_length < 1 ||
            s->payload_length > OUTBOX_SWAP_PAYLOAD_MAX)
            return 0;
        // Names must differ because swaps_match tests the whole list before swaps_write changes
        // anything: two swaps of one blob could both match the old value, and the second write
        // would replace the first.
        for (uint32_t j = 0; j < i; ++j) {
            if (strcmp(swaps[j].name, s->name) == 0) return 0;
        }
    }
    return 1;
}

// Called inside the transaction that does the writing, so the values cannot change between test
// and write. A missing blob counts as a mismatch. Lengths are compared first, which keeps memcmp
// within both buffers.
static int swaps_match(QH_STORE_s *store, const StoreMetadataSwap *swaps, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t *current = NULL;
        uint32_t length = 0;
        int ok = store_metadata_get(store, swaps[i].name, &current, &length) == STORE_DONE &&
                 length == swaps[i].expected_length && memcmp(current, swaps[i].expected, length) == 0;
        free(current);
        if (!ok) return 0;
    }
    return 1;
}

// Undoes nothing when a write fails; the caller's rollback removes the earlier ones.
static int swaps_write(QH_STORE_s *store, const StoreMetadataSwap *swaps, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (!store_metadata_put(store, swaps[i].name, swaps[i].payload, swaps[i].payload_length)) return 0;
    }
    return 1;
}

// The 128-entry limit and the durable directory the entry depends on, each a step of its own.
static int admit_separately(AppState *app)
{
    uint32_t pending = 0;
    if (!store_outbox_count_pending(app->store, NULL, &pending)) return OUTBOX_ENQUEUE_FAILED;
    // With 127 pending one more is admitted; 128 is full.
    if (pending >= OUTBOX_PENDING_MAX) return OUTBOX_ENQUEUE_FULL;
    if (!history_save_state(app)) return OUTBOX_ENQUEUE_FAILED;
    return OUTBOX_ENQUEUE_DONE;
}

// The same in the transaction that then takes the entry: under Wine every statement outside a
// transaction locks the database and looks for a leftover journal in the data folder, and the
// save mostly has nothing to write. What the save does write is still committed before the
// entry (history_save_state_joined). On DONE the entry's transaction is open, or none is when
// the save committed; the caller begins one then. Under the lock.
static int admit_enqueue(AppState *app)
{
    // without the transaction (the database busy), the separate steps fail where they fail
    if (!store_begin(app->store)) return admit_separately(app);
    // one listing of the pending entries serves the limit and the save, which would list them
    // again for its marked records
    HistoryPendingSet pending;
    int result = OUTBOX_ENQUEUE_FAILED;
    if (history_collect_pending(app, &pending))
        result = pending.count >= OUTBOX_PENDING_MAX ? OUTBOX_ENQUEUE_FULL : OUTBOX_ENQUEUE_DONE;
    // A full outbox or a failed listing rolls back here. A failed save takes the first branch,
    // which leaves ending the transaction to history_save_state_joined.
    if (result == OUTBOX_ENQUEUE_DONE && !history_save_state_joined(app, &pending)) result = OUTBOX_ENQUEUE_FAILED;
    else if (result != OUTBOX_ENQUEUE_DONE) store_rollback(app->store);
    history_release_pending(&pending);
    return result;
}

// The entry's transaction after admit_enqueue: the one still open, or a new one.
static int enqueue_transaction(AppState *app)
{
    // The flag is tested first because SQLite does not nest BEGIN: a second one inside an open
    // transaction fails.
    return app->store->in_transaction || store_begin(app->store);
}

// A full outbox is only logged. Any other outcome but DONE, bad input included, is noted as a
// storage failure and returned as FAILED.
static int finish_enqueue(AppState *app, int result)
{
    if (result == OUTBOX_ENQUEUE_FULL) {
        diag_log_event(app, "outbox-full", OUTBOX_PENDING_MAX);
    } else if (result != OUTBOX_ENQUEUE_DONE) {
        history_note_storage_failure(app, 0);
        result = OUTBOX_ENQUEUE_FAILED;
    }
    return result;
}

// The last unit must be zero so that reading the text as a string stops inside the field.
static int text_record_valid(const HistoryRecord *record)
{
    return record->kind == HISTORY_KIND_TEXT && record->outgoing && record->text[0] != 0 &&
           record->text[HISTORY_TEXT_UNITS - 1] == 0;
}

// The epoch is read inside the transaction, so a text gets the one in force when it is stored; the
// batch call takes its epoch from the caller instead.
int outbox_enqueue_text_result(AppState *app, const HistoryRecord *record, const char *utf8,
                               const uint8_t recipient_key[32], const uint8_t wire_id[16],
                               const StoreMetadataSwap *swaps, uint32_t swap_count)
{
    if (app == NULL) return OUTBOX_ENQUEUE_FAILED;
    uint8_t *payload = NULL;
    uint32_t payload_length = 0;
    if (record != NULL && utf8 != NULL && recipient_key != NULL && wire_id != NULL && app->store != NULL &&
        text_record_valid(record) && swaps_valid(swaps, swap_count)) {
        // The scan stops one byte past the limit: a text of exactly 1,048,576 bytes passes, a
        // longer one yields 1,048,577 and is refused without reading the rest.
        size_t length = strnlen(utf8, HISTORY_LONG_TEXT_MAX + 1);
        if (length <= HISTORY_LONG_TEXT_MAX)
            payload = history_build_text_record(record, utf8, length, &payload_length);
    }
    // A null payload stands for bad input, an overlong text or a failed build, and all end the
    // same way before the store is touched.
    if (payload == NULL) return finish_enqueue(app, OUTBOX_ENQUEUE_FAILED);

    StoredRecord row;
    memset(&row, 0, sizeof(row));
    history_key_of(record, 0, &row.key);
    history_lock(app);
    int result = admit_enqueue(app);
    HistoryRefreshReads reads;
    memset(&reads, 0, sizeof(reads));
    if (result == OUTBOX_ENQUEUE_DONE) {
        // Admission alone is no success; only the commit below sets DONE again.
        result = OUTBOX_ENQUEUE_FAILED;
        int64_t epoch = 0;
        char frame_name[64];
        outbox_frame_metadata_name(record->id, frame_name);
        if (enqueue_transaction(app)) {
            if (store_get_epoch(app->store, record->peer, &epoch) && swaps_match(app->store, swaps, swap_count) &&
                store_outbox_enqueue(app->store, &row.key, epoch, recipient_key, payload, payload_length,
                                     &row.seq) == STORE_DONE &&
                store_metadata_put(app->store, frame_name, wire_id, 16) &&
                swaps_write(app->store, swaps, swap_count)) {
                // the read-back sees the row as the commit makes it, without a transaction of its own
                row.payload = payload;
                // row merely borrows the buffer, so payload must stay allocated until
                // history_refresh_apply has run.
                row.payload_length = payload_length;
                history_refresh_read(app, &row, &reads);
                if (store_commit(app->store)) result = OUTBOX_ENQUEUE_DONE;
            }
            // Also reached when the commit itself fails, so that no transaction stays open for the
            // next caller.
            if (result != OUTBOX_ENQUEUE_DONE) store_rollback(app->store);
        }
    }
    if (result == OUTBOX_ENQUEUE_DONE) {
        history_refresh_apply(app, &row, payload_length, &reads);
        app->storage_failed = 0;
        // Waking after the commit lets the session find the entry. The callback runs with the
        // history lock held.
        wake_sessions(app, record->peer);
    }
    history_unlock(app);
    free(payload);
    return finish_enqueue(app, result);
}

int outbox_enqueue_text(AppState *app, const HistoryRecord *record, const char *utf8,
                        const uint8_t recipient_key[32], const uint8_t wire_id[16], const StoreMetadataSwap *swaps,
                        uint32_t swap_count)
{
    return outbox_enqueue_text_result(app, record, utf8, recipient_key, wire_id, swaps, swap_count) ==
           OUTBOX_ENQUEUE_DONE;
}

int outbox_enqueue_text_simple(AppState *app, const HistoryRecord *record, const char *utf8,
                               const uint8_t recipient_key[32], const uint8_t wire_id[16])
{
    return outbox_enqueue_text(app, record, utf8, recipient_key, wire_id, NULL, 0);
}

int outbox_enqueue_record_text(AppState *app, const HistoryRecord *record, const uint8_t recipient_key[32],
                               const uint8_t wire_id[16])
{
    if (app == NULL || record == NULL) return 0;
    char *utf8 = (char *)malloc(HISTORY_UTF8_BUFFER);
    if (utf8 == NULL) return 0;
    int ok = 0;
    // The terminator is tested before the conversion, which needs a string that ends.
    // outbox_enqueue_text reports its own failures, so only the other branch calls finish_enqueue.
    if (record->text[HISTORY_TEXT_UNITS - 1] == 0 && text_wide_to_utf8(record->text, utf8, HISTORY_UTF8_BUFFER))
        ok = outbox_enqueue_text(app, record, utf8, recipient_key, wire_id, NULL, 0);
    else
        finish_enqueue(app, OUTBOX_ENQUEUE_FAILED);
    free(utf8);
    return ok;
}

// Peer and id are compared with records[0], since the keys of a batch differ only in their item
// number. A count of 0 would pass here; the caller rules it out.
static int batch_records_valid(const HistoryRecord *records, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        const HistoryRecord *r = &records[i];
        if (r->kind != HISTORY_KIND_TRANSFER || !r->outgoing || r->text[HISTORY_TEXT_UNITS - 1] != 0 ||
            r->local_path[HISTORY_PATH_UNITS - 1] != 0 || memcmp(r->peer, records[0].peer, 16) != 0 ||
            memcmp(r->id, records[0].id, 16) != 0)
            return 0;
    }
    return 1;
}

// Starts at 1 because store_outbox_enqueue has already stored item 0 with the batch data: a batch
// of 3 writes items 1 and 2, a batch of 1 nothing. A result other than STORE_DONE makes the caller
// roll back the whole batch.
static int store_batch_items(AppState *app, const HistoryRecord *records, uint32_t count, int64_t epoch)
{
    for (uint32_t i = 1; i < count; ++i) {
        StoredRecordKey key;
        history_key_of(&records[i], (int32_t)i, &key);
        if (store_put_record(app->store, &key, epoch, &records[i], HISTORY_RECORD_BYTES, 0, NULL) != STORE_DONE)
            return 0;
    }
    return 1;
}

// Runs after the commit, so a row that cannot be read back is skipped and the enqueue still counts
// as done.
static void refresh_batch(AppState *app, const HistoryRecord *records, uint32_t count)
{
    int scope = history_read_scope_begin(app);
    for (uint32_t i = 0; i < count; ++i) {
        StoredRecordKey key;
        history_key_of(&records[i], (int32_t)i, &key);
        StoredRecord row;
        uint32_t stored = 0;
        if (history_read_row_for_cache(app, &key, &row, &stored) == STORE_DONE) history_refresh_head(app, &row, stored);
        store_record_free(&row);
    }
    history_read_scope_end(app, scope);
}

// The caller's epoch applies to all items. If the conversation was cleared in the meantime,
// store_put_record refuses the items after the first with STORE_CONFLICT, and nothing of such a
// batch is kept.
int outbox_enqueue_attachment_batch_result(AppState *app, const HistoryRecord *records, uint32_t count,
                                           const uint8_t recipient_key[32], int64_t epoch, const void *batch_data,
                                           uint32_t data_length, const StoreMetadataSwap *swaps,
                                           uint32_t swap_count)
{
    if (app == NULL) return OUTBOX_ENQUEUE_FAILED;
    uint8_t *payload = NULL;
    uint32_t payload_length = 0;
    if (app->store != NULL && records != NULL && count >= 1 && count <= HISTORY_BATCH_FILES_MAX &&
        recipient_key != NULL && epoch >= 0 && batch_records_valid(records, count) && swaps_valid(swaps, swap_count))
        payload = history_build_batch_payload(&records[0], count, batch_data, data_length, &payload_length);
    if (payload == NULL) return finish_enqueue(app, OUTBOX_ENQUEUE_FAILED);

    StoredRecordKey key;
    history_key_of(&records[0], 0, &key);
    history_lock(app);
    int result = admit_enqueue(app);
    if (result == OUTBOX_ENQUEUE_DONE) {
        result = OUTBOX_ENQUEUE_FAILED;
        int64_t seq = 0;
        if (enqueue_transaction(app)) {
            // The commit is the last link of the chain, so one else branch undoes a mismatch, a
            // failed write and a failed commit alike.
            if (swaps_match(app->store, swaps, swap_count) &&
                store_outbox_enqueue(app->store, &key, epoch, recipient_key, payload, payload_length, &seq) ==
                    STORE_DONE &&
                store_batch_items(app, records, count, epoch) && swaps_write(app->store, swaps, swap_count) &&
                store_commit(app->store))
                result = OUTBOX_ENQUEUE_DONE;
            else
                store_rollback(app->store);
        }
    }
    // Can be freed before the cache update, because refresh_batch reads the rows from the store,
    // unlike the text path.
    free(payload);
    if (result == OUTBOX_ENQUEUE_DONE) {
        refresh_batch(app, records, count);
        app->storage_failed = 0;
        wake_sessions(app, records[0].peer);
    }
    history_unlock(app);
    return finish_enqueue(app, result);
}

int outbox_enqueue_attachment_batch(AppState *app, const HistoryRecord *records, uint32_t count,
                                    const uint8_t recipient_key[32], int64_t epoch, const void *batch_data,
                                    uint32_t data_length, const StoreMetadataSwap *swaps, uint32_t swap_count)
{
    return outbox_enqueue_attachment_batch_result(app, records, count, recipient_key, epoch, batch_data,
                                                  data_length, swaps, swap_count) == OUTBOX_ENQUEUE_DONE;
}

// The data pointer leads into row->payload and lasts only as long as the row does. Outputs are
// cleared before the row is examined, so a refused row leaves null and zeros.
int outbox_parse_attachment_batch(const StoredRecord *row, const uint8_t **out_data, uint32_t *out_length,
                                  uint32_t *out_file_count)
{
    if (row == NULL || out_data == NULL || out_length == NULL || out_file_count == NULL) return 0;
    *out_data = NULL;
    *out_length = 0;
    *out_file_count = 0;
    HistoryRecord record;
    if (row->key.kind != HISTORY_KIND_TRANSFER || row->key.item != 0 ||
        row->payload_length < HISTORY_BATCH_TRAILER_HEAD || !history_decode_row_payload(&record, row))
        return 0;
    // The file count is stored low byte first at 10324, so bytes 03 00 00 00 mean 3. A payload
    // that ends with the trailer head gives a data length of 0.
    const uint8_t *p = row->payload;
    *out_file_count = (uint32_t)p[10324] | ((uint32_t)p[10325] << 8) | ((uint32_t)p[10326] << 16) |
                      ((uint32_t)p[10327] << 24);
    *out_length = row->payload_length - HISTORY_BATCH_TRAILER_HEAD;
    *out_data = p + HISTORY_BATCH_TRAILER_HEAD;
    return 1;
}
