// Storing new conversation records and appending them to the cache: store first, cache second.
#include <string.h>
#include <wchar.h>

#include "app/app_events.h"
#include "app/app_state.h"
#include "app/clock.h"
#include "app/hex_uuid.h"
#include "app/peer_lookup.h"
#include "secure/uuid_random.h"
#include "store/history.h"
#include "store/history_internal.h"

// Writes a new record to the store under its peer's epoch and, once the row exists, adds it to the
// end of the cache and raises the event that tells the rest of the program. Control runs from
// history_add_system_note through history_store_and_append, which reads the epoch, and
// history_append_cached, which caches, down to history_store_insert, which builds the key and
// writes the row. The lock is taken again at each level, which a critical section allows the same
// thread, so events reached through history_store_and_append run with it still held.
void history_key_of(const HistoryRecord *record, int32_t item, StoredRecordKey *out)
{
    memset(out, 0, sizeof(*out));
    memcpy(out->peer, record->peer, 16);
    memcpy(out->id, record->id, 16);
    out->kind = (int32_t)record->kind;
    out->item = item;
}

int history_store_insert(AppState *app, const HistoryRecord *record, int64_t epoch, int64_t *out_seq,
                         StoredRecordKey *out_key)
{
    if (out_seq) *out_seq = 0;
    if (app == NULL || record == NULL) return STORE_FAILED;
    StoredRecordKey key;
    history_key_of(record, 0, &key);
    if (out_key) *out_key = key;
    // Without a data folder there is nothing to write to, so this reports STORE_DONE with seq 0
    // and the record lives in the cache only. With a folder set, a store that is not open is a
    // failure.
    if (app->store == NULL) return app->data_folder[0] == 0 ? STORE_DONE : STORE_FAILED;
    if (key.kind == HISTORY_KIND_TRANSFER) {
        // A further transfer record under the same id takes the next free item.
        for (;;) {
            StoredRecord existing;
            // Items 0 and 1 already taken make this probe 0, 1 and 2 and store under 2. A read
            // that neither finds a row nor reports it absent ends the insert.
            int found = store_get_record(app->store, &key, &existing);
            store_record_free(&existing);
            if (found == STORE_NOT_FOUND) break;
            if (found != STORE_DONE || key.item >= 0x7FFFFFFF) return STORE_FAILED;
            ++key.item;
        }
        if (out_key) *out_key = key;
    }
    int result = store_put_record(app->store, &key, epoch, record, HISTORY_RECORD_BYTES, 0, out_seq);
    if (result == STORE_FAILED) history_note_storage_failure(app, 0);
    return result;
}

int history_append_cached(AppState *app, const HistoryRecord *record, int count_unread, int64_t epoch)
{
    if (app == NULL || record == NULL) return 0;
    history_lock(app);
    int64_t seq = 0;
    StoredRecordKey key;
    int stored = history_store_insert(app, record, epoch, &seq, &key);
    if (stored != STORE_DONE) {
        // STORE_PRESENT counts as success, but nothing is cached and no unread message is counted
        // a second time.
        history_unlock(app);
        if (stored == STORE_FAILED) app_event_conversation_changed(app, -1);
        return stored == STORE_PRESENT ? 1 : 0;
    }
    if (app->history_count >= APP_HISTORY_CAPACITY && !history_cache_evict_one(app)) {
        history_unlock(app);  // every cached record is still active: stored, not cached
        return 1;
    }
    // Read after the eviction above, which lowers history_count by one.
    uint32_t n = app->history_count;
    *history_at(app, n) = *record;
    app->history_index[n].key = key;
    app->history_index[n].seq = seq;
    app->history_index[n].epoch = epoch;
    app->history_index[n].changed = HISTORY_CHANGED_NONE;   // stored as cached
    app->history_count = n + 1;
    int slot = directory_find_by_device(app, record->peer);
    if (count_unread && slot >= 0) {
        int seen = app_conversation_on_screen(app, slot);
        if (!seen) ++app->peers[slot].unread_count;
    }
    history_unlock(app);
    if (record->kind == HISTORY_KIND_NOTE)
        app_event_note_added(app, slot);
    else
        app_event_conversation_changed(app, slot);
    return 1;
}

int history_store_and_append(AppState *app, const HistoryRecord *record, int count_unread)
{
    if (app == NULL || record == NULL) return 0;
    history_lock(app);
    int64_t epoch = 0;
    // Without a store the epoch stays 0 and the append goes ahead. The lock is held from this read
    // until the record is cached, so no other holder of it can act between the two.
    int ok = app->store == NULL || store_get_epoch(app->store, record->peer, &epoch);
    if (!ok) app->storage_failed = 1;
    int result = ok && history_append_cached(app, record, count_unread, epoch);
    history_unlock(app);
    return result;
}

int history_add_system_note(AppState *app, int slot, const wchar_t *text)
{
    if (app == NULL || slot < 0 || slot >= APP_PEER_SLOTS || text == NULL) return 0;
    HistoryRecord record;
    // The whole image is stored, so unused fields must be zero; history_payload_check also refuses
    // an image whose last text or path unit is not zero.
    memset(&record, 0, sizeof(record));
    memcpy(record.peer, app->peers[slot].device_id, 16);
    if (!uuid_generate_v4(app, record.id)) return 0;
    record.kind = HISTORY_KIND_NOTE;
    record.time_ms = clock_unix_ms();
    history_set_inline_text(&record, text, wcslen(text));
    return history_store_and_append(app, &record, 0);
}
