// Saving the cached records, the peer directory, the contact routes and the hidden-device list.
#include <stdlib.h>
#include <string.h>

#include "app/app_state.h"
#include "store/history_internal.h"
#include "store/outbox.h"

static void write_u32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// One "xp-peers-v1" entry: in use, device id, name, fingerprint and platform; zero elsewhere.
// Each text keeps its terminating NUL, or the next open would refuse the blob.
static void fill_entry(uint8_t *entry, const uint8_t device_id[16], const wchar_t *name, const char *fingerprint,
                       const char *platform)
{
    write_u32(entry, 1);
    memcpy(entry + 4, device_id, 16);
    memcpy(entry + 20, name, 127 * sizeof(wchar_t));
    memcpy(entry + 294, fingerprint, 64);
    memcpy(entry + 424, platform, 32);
}

void history_fill_peers_blob(const AppState *app, uint8_t *blob)
{
    memset(blob, 0, PEERS_BLOB_BYTES);
    for (int i = 0; i < APP_PEER_SLOTS; ++i) {
        const PeerRecord *p = &app->peers[i];
        if (p->in_use)
            fill_entry(blob + (size_t)i * PEERS_BLOB_ENTRY, p->device_id, p->display_name, p->key_fingerprint,
                       p->platform);
    }
}

void history_fill_peers_blob_from_scratch(const HistoryOpenScratch *scratch, uint8_t *blob)
{
    memset(blob, 0, PEERS_BLOB_BYTES);
    for (int i = 0; i < APP_PEER_SLOTS; ++i) {
        const RestoredPeer *p = &scratch->peers[i];
        if (p->in_use)
            fill_entry(blob + (size_t)i * PEERS_BLOB_ENTRY, p->device_id, p->display_name, p->key_fingerprint,
                       p->platform);
    }
}

static int all_zero(const uint8_t *bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i]) return 0;
    }
    return 1;
}

int history_store_routes(AppState *app)
{
    uint8_t blob[4 + 32 * APP_PEER_SLOTS];
    uint32_t n = 0;
    for (int i = 0; i < APP_PEER_SLOTS; ++i) {
        if (!app->peers[i].in_use || all_zero(app->contact_routes[i], 16)) continue;
        memcpy(blob + 4 + 32 * n, app->peers[i].device_id, 16);
        memcpy(blob + 4 + 32 * n + 16, app->contact_routes[i], 16);
        ++n;
    }
    write_u32(blob, n);
    return store_metadata_put(app->store, "xp-contact-routes-v1", blob, 4 + 32 * n);
}

// The (peer, record id) of every pending outbox entry, read once instead of once per record.
struct PendingSet {
    OutboxItem *items;
    uint32_t count;
};

static int collect_pending(AppState *app, PendingSet *set)
{
    set->items = NULL;
    set->count = 0;
    uint32_t capacity = 0;
    int64_t after = 0;
    for (;;) {
        if (set->count + STORE_LIST_MAX > capacity) {
            uint32_t grown = capacity + 4 * STORE_LIST_MAX;
            OutboxItem *more = (OutboxItem *)realloc(set->items, grown * sizeof(OutboxItem));
            if (more == NULL) return 0;
            set->items = more;
            capacity = grown;
        }
        uint32_t got = 0;
        if (!store_outbox_list_heads(app->store, NULL, after, set->items + set->count, STORE_LIST_MAX, &got)) return 0;
        set->count += got;
        if (got < STORE_LIST_MAX) return 1;
        after = set->items[set->count - 1].record.seq;
    }
}

static int is_pending(const PendingSet *set, const StoredRecordKey *key)
{
    for (uint32_t i = 0; i < set->count; ++i) {
        const StoredRecordKey *k = &set->items[i].record.key;
        if (memcmp(k->id, key->id, 16) == 0 && memcmp(k->peer, key->peer, 16) == 0) return 1;
    }
    return 0;
}

// Rewrites every cached record that the outbox does not own. A record of a reset conversation
// (old epoch) or whose row is gone can never be written again: it is skipped, not a failure.
static int write_back_cache(AppState *app)
{
    PendingSet pending;
    if (!collect_pending(app, &pending)) {
        free(pending.items);
        return 0;
    }
    int ok = 1;
    for (uint32_t i = 0; ok && i < app->history_count; ++i) {
        const HistoryIndexEntry *entry = &app->history_index[i];
        if (entry->seq <= 0 || is_pending(&pending, &entry->key)) continue;
        int result = history_rewrite_record_result(app, &entry->key, entry->epoch, &app->history[i]);
        if (result == STORE_CONFLICT || result == STORE_NOT_FOUND) continue;
        ok = history_check_storage(app, result == STORE_DONE) != 0;
    }
    free(pending.items);
    return ok;
}

int history_save_state(AppState *app)
{
    if (app == NULL) return 0;
    if (app->store == NULL) {
        if (app->data_folder[0] == 0) return 1;
        history_note_storage_failure(app, 0);
        return 0;
    }
    uint8_t *blob = (uint8_t *)calloc(1, PEERS_BLOB_BYTES);
    if (blob == NULL) {
        history_note_storage_failure(app, 0);
        return 0;
    }
    history_lock(app);
    int ok = store_begin(app->store);
    if (ok) {
        history_fill_peers_blob(app, blob);
        ok = write_back_cache(app) && store_metadata_put(app->store, "xp-peers-v1", blob, PEERS_BLOB_BYTES) &&
             history_store_routes(app) && store_commit(app->store);
        if (!ok) store_rollback(app->store);
    }
    if (ok) app->storage_failed = 0;
    history_unlock(app);
    free(blob);
    if (!ok) history_note_storage_failure(app, 0);
    return ok;
}

int history_save_hidden_directory(AppState *app, int all)
{
    if (app == NULL) return 0;
    if (app->store == NULL) return app->data_folder[0] == 0;
    uint8_t blob[4 + 16 * APP_PEER_SLOTS];
    uint32_t n = 0;
    for (int i = 0; i < APP_PEER_SLOTS; ++i) {
        const PeerRecord *p = &app->peers[i];
        if (!p->in_use || !(all || app->peer_hidden[i])) continue;
        uint32_t pending = 0;
        if (!store_outbox_count_pending(app->store, p->device_id, &pending)) return 0;
        if (pending > 0) continue;
        memcpy(blob + 4 + 16 * n, p->device_id, 16);
        ++n;
    }
    write_u32(blob, n);
    return store_metadata_put(app->store, "xp-hidden-directory-v1", blob, 4 + 16 * n);
}
