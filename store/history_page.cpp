// Paging of older records into the cache.
#include <stdlib.h>
#include <string.h>

#include "app/app_state.h"
#include "store/history.h"
#include "store/history_internal.h"

// Trims finished records from the newest end until `keep` remain or none is left to remove.
static void trim_newest_finished(AppState *app, uint32_t keep)
{
    // Going down from the end keeps the positions still to be visited valid while entries are
    // removed.
    for (uint32_t i = app->history_count; i > 0 && app->history_count > keep; --i) {
        if (!history_record_is_active(history_at(app, i - 1))) history_remove_cached(app, i - 1);
    }
}

// Closes the gaps in place and keeps the order. With active, finished, active, the third record
// moves to position 1, position 2 is zeroed and the count becomes 2.
static void drop_finished(AppState *app)
{
    uint32_t kept = 0;
    for (uint32_t i = 0; i < app->history_count; ++i) {
        if (!history_record_is_active(history_at(app, i))) continue;
        if (kept != i) {
            *history_at(app, kept) = *history_at(app, i);
            app->history_index[kept] = app->history_index[i];
        }
        ++kept;
    }
    for (uint32_t i = kept; i < app->history_count; ++i) {
        memset(history_at(app, i), 0, sizeof(HistoryRecord));
        memset(&app->history_index[i], 0, sizeof(HistoryIndexEntry));
    }
    app->history_count = kept;
}

int history_load_page(AppState *app, int slot, int continue_older)
{
    if (app == NULL) return 0;
    history_lock(app);
    if (app->store == NULL) {
        // Without a data folder there is nothing to load and that is a success; with one, a
        // missing store is a failure.
        int ok = app->data_folder[0] == 0;
        if (!ok) history_note_storage_failure(app, 0);
        history_unlock(app);
        return ok;
    }
    // A slot outside the table, such as HISTORY_ALL_PEERS, gives NULL and so no single peer.
    const uint8_t *peer = slot >= 0 && slot < APP_PEER_SLOTS ? app->peers[slot].device_id : NULL;
    int64_t cursor = continue_older ? app->history_cursor : 0;
    int result = 1;
    StoredRecord *rows = (StoredRecord *)calloc(HISTORY_PAGE_ROWS, sizeof(StoredRecord));
    uint32_t count = 0;
    if (rows == NULL || !store_list_records(app->store, peer, cursor, rows, HISTORY_PAGE_ROWS, &count)) {
        result = 0;
        count = 0;
    }
    if (result) {
        // A fresh page replaces the finished records. An older page is added to them, and from
        // 1000 records on the newest finished ones make room down to 900, or fewer go when too
        // many are active.
        if (!continue_older) drop_finished(app);
        else if (app->history_count >= 1000) trim_newest_finished(app, 900);
        for (uint32_t i = count; i > 0; --i) {
            // A row that does not decode is left in the store and out of the cache.
            HistoryRecord probe;
            if (!history_decode_row_payload(&probe, &rows[i - 1])) continue;
            if (!history_cache_insert_row(app, &rows[i - 1], 1)) result = 0;
        }
        if (count > 0) {
            // Taken from the last row listed, even if it did not decode, so a bad row cannot hold
            // up the paging.
            app->history_cursor = rows[count - 1].seq;
            StoredRecord probe;
            uint32_t more = 0;
            // Asks for a single row beyond the page just to learn whether there is one.
            if (store_list_records(app->store, peer, app->history_cursor, &probe, 1, &more)) {
                app->history_more = more > 0;
                if (more > 0) store_record_free(&probe);
            } else {
                app->history_more = 0;
                result = 0;
            }
        } else {
            app->history_more = 0;
        }
        app->history_paged = continue_older ? 1 : 0;
        history_cache_sort(app);
    }
    if (rows != NULL) {
        // After a failed listing count is 0, and only the array is freed.
        for (uint32_t i = 0; i < count; ++i) store_record_free(&rows[i]);
        free(rows);
    }
    if (!result) history_note_storage_failure(app, 0);
    history_unlock(app);
    return result;
}
