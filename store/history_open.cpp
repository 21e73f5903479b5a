// Opening the history at start-up: the one-time legacy import, the restored directory blobs,
// interrupted deliveries and the first page. Parsed into scratch memory first, so a failed open
// leaves the peer table, routes, hidden flags and cache as they were.
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "store/history_internal.h"
#include "store/outbox.h"

// history_open_store snapshots the cache, opens the database and runs open_steps under the history
// lock. The steps work through app->store and gather peers, routes and hidden flags in a
// HistoryOpenScratch, while the cache is filled in place. Only when all steps succeed does
// commit_scratch copy the scratch into the app; otherwise the store is closed and restore_cache
// puts the snapshot back. Peers come first, because routes and hidden devices are matched to slots
// by device id.
static const char k_legacy_done[9] = "complete";

static uint32_t read_u32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static int all_zero(const uint8_t *bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i]) return 0;
    }
    return 1;
}

// After the commit a slot holds the restored entry when there is one, else what it had.
static int slot_in_use(const AppState *app, const HistoryOpenScratch *s, int i)
{
    return s->peers[i].in_use || app->peers[i].in_use;
}

// Meaningful only for a slot that slot_in_use accepts: for a free one it still returns whatever id
// the app holds there.
static const uint8_t *slot_device(const AppState *app, const HistoryOpenScratch *s, int i)
{
    return s->peers[i].in_use ? s->peers[i].device_id : app->peers[i].device_id;
}

static int find_slot(const AppState *app, const HistoryOpenScratch *s, const uint8_t device[16])
{
    for (int i = 0; i < APP_PEER_SLOTS; ++i) {
        if (slot_in_use(app, s, i) && memcmp(slot_device(app, s, i), device, 16) == 0) return i;
    }
    return -1;
}

// Records, directory and marker go into one transaction, so the marker never stands without the
// data. After a failure the next open finds no marker and imports again. With no legacy file, an
// empty directory and the marker are still stored, and later opens take the restore path.
static int import_legacy(AppState *app, HistoryOpenScratch *s)
{
    if (!history_import_legacy_file(app, s)) return 0;
    uint8_t *blob = (uint8_t *)calloc(1, PEERS_BLOB_BYTES);
    // The transaction is begun last, so a failed allocation leaves none to roll back.
    if (blob == NULL || !store_begin(app->store)) {
        free(blob);
        return 0;
    }
    int ok = 1;
    for (uint32_t i = 0; ok && i < s->legacy_count; ++i) {
        const HistoryRecord *r = (const HistoryRecord *)(s->legacy_records + (size_t)i * HISTORY_RECORD_BYTES);
        int64_t epoch = 0;
        // A record the file holds twice is stored once; the copy is no reason to refuse the file.
        int stored = store_get_epoch(app->store, r->peer, &epoch) ? history_store_insert(app, r, epoch, NULL, NULL)
                                                                  : STORE_FAILED;
        ok = stored == STORE_DONE || stored == STORE_PRESENT;
    }
    history_fill_peers_blob_from_scratch(s, blob);
    ok = ok && store_metadata_put(app->store, "xp-peers-v1", blob, PEERS_BLOB_BYTES) &&
         store_metadata_put(app->store, "xp-legacy-v1", k_legacy_done, sizeof(k_legacy_done)) &&
         store_commit(app->store);
    if (!ok) store_rollback(app->store);
    free(blob);
    return ok;
}

// Entry i of the blob belongs to slot i. A missing blob is a failure here, unlike for routes and
// hidden devices, because the import commits it together with the marker.
static int restore_peers(AppState *app, HistoryOpenScratch *s)
{
    uint8_t *blob = NULL;
    uint32_t length = 0;
    if (store_metadata_get(app->store, "xp-peers-v1", &blob, &length) != STORE_DONE) return 0;
    // With the exact length known, each entry can be read without a bounds check of its own.
    int ok = length == PEERS_BLOB_BYTES;
    for (int i = 0; ok && i < APP_PEER_SLOTS; ++i) {
        const uint8_t *e = blob + (size_t)i * PEERS_BLOB_ENTRY;
        uint32_t in_use = read_u32(e);
        // The scratch slot stays unused, so the commit leaves the app's own entry in place.
        if (in_use == 0) continue;
        // Texts must end inside their fields.
        ok = in_use == 1 && e[20 + 254] == 0 && e[20 + 255] == 0 && e[294 + 64] == 0 && e[424 + 32] == 0;
        if (!ok) break;
        RestoredPeer *p = &s->peers[i];
        p->in_use = 1;
        memcpy(p->device_id, e + 4, 16);
        // The name's last unit is number 127, at 127 * 2 = 254; that is why bytes 254 and 255 were
        // tested above.
        memcpy(p->display_name, e + 20, sizeof(p->display_name));
        memcpy(p->key_fingerprint, e + 294, sizeof(p->key_fingerprint));
        memcpy(p->platform, e + 424, sizeof(p->platform));
    }
    free(blob);
    return ok;
}

// The blob is a count followed by 32-byte pairs of device id and route. No blob means no routes,
// but one bad pair fails the whole open.
static int restore_routes(AppState *app, HistoryOpenScratch *s)
{
    uint8_t *blob = NULL;
    uint32_t length = 0;
    int found = store_metadata_get(app->store, "xp-contact-routes-v1", &blob, &length);
    if (found == STORE_NOT_FOUND) return 1;
    if (found != STORE_DONE) return 0;
    int ok = length >= 4 && length <= 4 + 32 * APP_PEER_SLOTS;
    uint32_t n = ok ? read_u32(blob) : 0;
    // The limit on n comes before the product, which could wrap: n = 0x08000000 would make 32 * n
    // zero and match a length of 4. For n = 2 the length must be 68.
    ok = ok && n <= APP_PEER_SLOTS && length == 4 + 32 * n;
    for (uint32_t i = 0; ok && i < n; ++i) {
        const uint8_t *device = blob + 4 + 32 * i;
        const uint8_t *route = device + 16;
        int slot = find_slot(app, s, device);
        // The slot is tested before it is used as an index. A slot that already has a route means
        // the device is listed twice, which is refused, as is a route that is zero or equal to its
        // own device.
        ok = memcmp(route, device, 16) != 0 && slot >= 0 && all_zero(s->contact_routes[slot], 16) &&
             !all_zero(route, 16);
        if (ok) memcpy(s->contact_routes[slot], route, 16);
    }
    free(blob);
    return ok;
}

// Same shape as the routes, with 16 bytes per device. A device that has no slot is passed over and
// does not fail the open.
static int restore_hidden(AppState *app, HistoryOpenScratch *s)
{
    uint8_t *blob = NULL;
    uint32_t length = 0;
    int found = store_metadata_get(app->store, "xp-hidden-directory-v1", &blob, &length);
    if (found == STORE_NOT_FOUND) return 1;
    if (found != STORE_DONE) return 0;
    int ok = length >= 4 && length <= 4 + 16 * APP_PEER_SLOTS;
    uint32_t n = ok ? read_u32(blob) : 0;
    ok = ok && n <= APP_PEER_SLOTS && length == 4 + 16 * n;
    for (uint32_t i = 0; ok && i < n; ++i) {
        const uint8_t *device = blob + 4 + 16 * i;
        for (int slot = 0; slot < APP_PEER_SLOTS; ++slot) {
            if (slot_in_use(app, s, slot) && memcmp(slot_device(app, s, slot), device, 16) == 0)
                s->peer_hidden[slot] = 1;
        }
    }
    free(blob);
    return ok;
}

// Every pending outbox record is cached, and a device with pending messages is always listed.
static int cache_pending(AppState *app, HistoryOpenScratch *s)
{
    OutboxItem *items = (OutboxItem *)calloc(OUTBOX_PENDING_MAX, sizeof(OutboxItem));
    uint32_t count = 0;
    // A failed listing ends here, before the cache is touched.
    if (items == NULL || !store_outbox_list_heads(app->store, NULL, 0, items, OUTBOX_PENDING_MAX, &count)) {
        free(items);
        return 0;
    }
    int ok = 1;
    for (uint32_t i = 0; i < count; ++i) {
        StoredRecord row;
        uint32_t stored = 0;
        if (history_read_row_for_cache(app, &items[i].record.key, &row, &stored) != STORE_DONE ||
            !history_cache_insert_head(app, &row, stored, 0))
            ok = 0;
        store_record_free(&row);
        for (int slot = 0; slot < APP_PEER_SLOTS; ++slot) {
            // This undoes what restore_hidden set, so it has to run after it.
            if (slot_in_use(app, s, slot) && memcmp(slot_device(app, s, slot), items[i].record.key.peer, 16) == 0)
                s->peer_hidden[slot] = 0;
        }
    }
    // The heads are inserted without regard to the page already cached, so the order is made once
    // at the end.
    history_cache_sort(app);
    free(items);
    return ok;
}

// Nothing in here can fail, which is why it waits until all steps are done. Peers are copied only
// for restored slots, but the hidden flags and routes are replaced whole, so a slot that was not
// restored loses its earlier ones unless the blobs name its device.
static void commit_scratch(AppState *app, const HistoryOpenScratch *s)
{
    for (int i = 0; i < APP_PEER_SLOTS; ++i) {
        const RestoredPeer *p = &s->peers[i];
        if (!p->in_use) continue;
        PeerRecord *slot = &app->peers[i];
        slot->in_use = 1;
        memcpy(slot->device_id, p->device_id, 16);
        // The length is that of the destination, so the text fields of RestoredPeer must not be
        // smaller than those of PeerRecord.
        memcpy(slot->display_name, p->display_name, sizeof(slot->display_name));
        memcpy(slot->key_fingerprint, p->key_fingerprint, sizeof(slot->key_fingerprint));
        memcpy(slot->platform, p->platform, sizeof(slot->platform));
    }
    memcpy(app->peer_hidden, s->peer_hidden, sizeof(app->peer_hidden));
    memcpy(app->contact_routes, s->contact_routes, sizeof(app->contact_routes));
}

// The cache as it was before the open, for a failed open to put back.
struct CacheSnapshot {
    HistoryRecord *records;
    HistoryIndexEntry *index;
    // These belong with the records: history_load_page continues from the cursor, which would not
    // fit the restored cache if it were left at the new value.
    uint32_t count, paged, more;
    int64_t cursor;
};

// On failure one of the arrays may already be allocated; the caller frees both, and the memset
// makes an unset one NULL.
static int snapshot_cache(const AppState *app, CacheSnapshot *snap)
{
    memset(snap, 0, sizeof(*snap));
    snap->count = app->history_count;
    snap->paged = app->history_paged;
    snap->more = app->history_more;
    snap->cursor = app->history_cursor;
    // An empty cache needs no arrays, and malloc(0) may return NULL, which would look like a
    // failure.
    if (snap->count == 0) return 1;
    snap->records = (HistoryRecord *)malloc(snap->count * sizeof(HistoryRecord));
    snap->index = (HistoryIndexEntry *)malloc(snap->count * sizeof(HistoryIndexEntry));
    if (snap->records == NULL || snap->index == NULL) return 0;
    // Taken in cache order through history_at, so that restore_cache can lay the records out from
    // the first slot on.
    for (uint32_t i = 0; i < snap->count; ++i) snap->records[i] = *history_at(app, i);
    memcpy(snap->index, app->history_index, snap->count * sizeof(HistoryIndexEntry));
    return 1;
}

static void restore_cache(AppState *app, const CacheSnapshot *snap)
{
    history_clear_slots(app);
    memset(app->history_index, 0, sizeof(app->history_index));
    if (snap->count > 0) {
        memcpy(app->history_slots, snap->records, snap->count * sizeof(HistoryRecord));
        memcpy(app->history_index, snap->index, snap->count * sizeof(HistoryIndexEntry));
    }
    app->history_count = snap->count;
    app->history_paged = snap->paged;
    app->history_more = snap->more;
    app->history_cursor = snap->cursor;
}

static int open_steps(AppState *app, HistoryOpenScratch *s)
{
    uint8_t *marker = NULL;
    uint32_t marker_length = 0;
    int legacy = store_metadata_get(app->store, "xp-legacy-v1", &marker, &marker_length);
    // Only the marker's presence counts, not its content.
    free(marker);
    if (legacy == STORE_NOT_FOUND) {
        // The import has already filled the scratch peers, so restore_peers is not needed on this
        // path. Its transaction is committed by now: a later step that fails does not undo it, and
        // the next open finds the marker.
        if (!import_legacy(app, s)) return 0;
        app->history_count = 0;  // the records are read back from the store below
    } else if (legacy != STORE_DONE || !restore_peers(app, s)) {
        return 0;
    }
    if (!restore_routes(app, s) || !restore_hidden(app, s)) return 0;
    // Done before rows are read into the cache, so that none is cached from the state before the
    // reset.
    if (!store_outbox_reset_inflight(app->store)) return 0;
    // The page goes first because it drops finished records and sets the cursor; cache_pending
    // then adds pending records the page did not reach. The history lock is taken again inside
    // while history_open_store holds it, so it must allow re-entry by the same thread.
    if (!history_load_page(app, HISTORY_ALL_PEERS, 0)) return 0;
    return cache_pending(app, s);
}

int history_open_store(AppState *app)
{
    if (app == NULL) return 0;
    size_t folder = wcslen(app->data_folder);
    static const wchar_t name[] = L"\\history-xp-v2.sqlite";
    int ok = 0;
    QH_STORE_s *store = NULL;
    wchar_t *path = NULL;
    HistoryOpenScratch *scratch = NULL;
    CacheSnapshot snap;
    memset(&snap, 0, sizeof(snap));
    // An empty or longer folder leaves both pointers NULL, and the open fails below. The longest
    // one taken gives 32735 + 21 = 32756 units before the NUL.
    if (folder > 0 && folder < 32736) {
        path = (wchar_t *)malloc((folder + wcslen(name) + 1) * sizeof(wchar_t));
        scratch = (HistoryOpenScratch *)calloc(1, sizeof(HistoryOpenScratch));
    }
    // The snapshot is made before the database is opened, so running out of memory shows while
    // nothing has changed.
    if (path != NULL && scratch != NULL && snapshot_cache(app, &snap)) {
        wmemcpy(path, app->data_folder, folder);
        wcscpy(path + folder, name);
        if (store_open(path, &store)) {
            history_lock(app);
            // Set before the steps, which reach the database through the app.
            app->store = store;
            ok = open_steps(app, scratch);
            if (ok) {
                commit_scratch(app, scratch);
            } else {
                // Cleared before the close and still under the lock, so that whoever takes the
                // lock next does not find a closed store.
                app->store = NULL;
                store_close(store);
                restore_cache(app, &snap);
            }
            history_unlock(app);
        }
    }
    if (!ok) history_note_storage_failure(app, 0);
    // The imported records are not handed to the app, which has them from the store, so the buffer
    // goes on success too.
    if (scratch != NULL) free(scratch->legacy_records);
    free(scratch);
    free(snap.records);
    free(snap.index);
    free(path);
    return ok;
}
