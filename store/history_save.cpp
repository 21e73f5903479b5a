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

// Bytes [at, at + n) of the same blob, made entry by entry, for comparing it with the stored one
// without building all 323 KB: a block that large lands in fresh memory under Wine every save.
void history_fill_peers_range(const AppState *app, uint32_t at, uint8_t *out, uint32_t n)
{
    memset(out, 0, n);
    uint32_t end = at + n;
    for (uint32_t i = at / PEERS_BLOB_ENTRY; i < (uint32_t)APP_PEER_SLOTS && i * PEERS_BLOB_ENTRY < end; ++i) {
        const PeerRecord *p = &app->peers[i];
        if (!p->in_use) continue;
        uint8_t entry[PEERS_BLOB_ENTRY];
        memset(entry, 0, sizeof(entry));
        fill_entry(entry, p->device_id, p->display_name, p->key_fingerprint, p->platform);
        uint32_t from = i * PEERS_BLOB_ENTRY;
        uint32_t lo = from > at ? from : at;
        uint32_t hi = from + PEERS_BLOB_ENTRY < end ? from + PEERS_BLOB_ENTRY : end;
        memcpy(out + (lo - at), entry + (lo - from), hi - lo);
    }
}

static void fill_peers_piece(const void *context, uint32_t at, uint8_t *out, uint32_t n)
{
    history_fill_peers_range((const AppState *)context, at, out, n);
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

// The (peer, record id) of every pending outbox entry, read once and sorted, so that each marked
// record is looked up by a binary search.
struct HistoryPendingKey {
    uint8_t peer[16];
    uint8_t id[16];
};

static int compare_pending(const void *a, const void *b) { return memcmp(a, b, sizeof(HistoryPendingKey)); }

int history_collect_pending(AppState *app, HistoryPendingSet *set)
{
    set->keys = NULL;
    set->count = 0;
    OutboxItem *page = (OutboxItem *)malloc(STORE_LIST_MAX * sizeof(OutboxItem));
    if (page == NULL) return 0;
    uint32_t capacity = 0;
    int64_t after = 0;
    int ok = 1;
    for (;;) {
        uint32_t got = 0;
        if (!store_outbox_list_heads(app->store, NULL, after, page, STORE_LIST_MAX, &got)) {
            ok = 0;
            break;
        }
        if (set->count + got > capacity) {
            uint32_t grown = capacity + 4 * STORE_LIST_MAX;
            HistoryPendingKey *more = (HistoryPendingKey *)realloc(set->keys, grown * sizeof(HistoryPendingKey));
            if (more == NULL) {
                ok = 0;
                break;
            }
            set->keys = more;
            capacity = grown;
        }
        for (uint32_t i = 0; i < got; ++i) {
            memcpy(set->keys[set->count + i].peer, page[i].record.key.peer, 16);
            memcpy(set->keys[set->count + i].id, page[i].record.key.id, 16);
        }
        set->count += got;
        if (got < STORE_LIST_MAX) break;
        after = page[got - 1].record.seq;
    }
    free(page);
    if (!ok) {
        history_release_pending(set);
        return 0;
    }
    if (set->count > 1) qsort(set->keys, set->count, sizeof(HistoryPendingKey), compare_pending);
    return 1;
}

void history_release_pending(HistoryPendingSet *set)
{
    if (set == NULL) return;
    free(set->keys);
    set->keys = NULL;
    set->count = 0;
}

static int is_pending(const HistoryPendingSet *set, const StoredRecordKey *key)
{
    HistoryPendingKey wanted;
    memcpy(wanted.peer, key->peer, 16);
    memcpy(wanted.id, key->id, 16);
    return set->count > 0 &&
           bsearch(&wanted, set->keys, set->count, sizeof(HistoryPendingKey), compare_pending) != NULL;
}

static int g_full_rewrite;

void history_set_full_rewrite(int on) { g_full_rewrite = on; }

static int wanted_for_write(const AppState *app, uint32_t i)
{
    const HistoryIndexEntry *entry = &app->history_index[i];
    return entry->seq > 0 && (g_full_rewrite || entry->changed != HISTORY_CHANGED_NONE);
}

// Rewrites every marked cached record that the outbox does not own; a pending one keeps its mark
// until the outbox lets go of it. A record of a reset conversation (old epoch) or whose row is
// gone can never be written again: it is skipped, not a failure. Written records are marked
// "writing" until the transaction ends (finish_write_back). The pending entries are the ones
// given, read in the same transaction, or read here when none are given.
static int write_back_cache(AppState *app, const HistoryPendingSet *known)
{
    uint32_t wanted = 0;
    for (uint32_t i = 0; i < app->history_count; ++i) {
        if (wanted_for_write(app, i)) ++wanted;
    }
    if (wanted == 0) return 1;
    HistoryPendingSet read;
    read.keys = NULL;
    read.count = 0;
    if (known == NULL) {
        if (!history_collect_pending(app, &read)) return 0;
        known = &read;
    }
    int ok = 1;
    for (uint32_t i = 0; ok && i < app->history_count; ++i) {
        HistoryIndexEntry *entry = &app->history_index[i];
        if (!wanted_for_write(app, i) || is_pending(known, &entry->key)) continue;
        int result = history_rewrite_record_result(app, &entry->key, entry->epoch, history_at(app, i));
        if (result == STORE_DONE || result == STORE_CONFLICT || result == STORE_NOT_FOUND) {
            if (entry->changed != HISTORY_CHANGED_NONE) entry->changed = HISTORY_CHANGED_WRITING;
            continue;
        }
        ok = history_check_storage(app, 0) != 0;
    }
    history_release_pending(&read);
    return ok;
}

// After the commit the written records match their rows; after a rollback they are marked again.
static void finish_write_back(AppState *app, int committed)
{
    for (uint32_t i = 0; i < app->history_count; ++i) {
        HistoryIndexEntry *entry = &app->history_index[i];
        if (entry->changed == HISTORY_CHANGED_WRITING) entry->changed = committed ? HISTORY_CHANGED_NONE : HISTORY_CHANGED;
    }
}

// The save's writes, in the open transaction. The directory mostly stands as stored: it is
// compared piece by piece and built whole only when it is to be written.
static int save_in_transaction(AppState *app, const HistoryPendingSet *pending)
{
    if (!write_back_cache(app, pending)) return 0;
    if (!store_metadata_matches(app->store, "xp-peers-v1", PEERS_BLOB_BYTES, fill_peers_piece, app)) {
        uint8_t *blob = (uint8_t *)malloc(PEERS_BLOB_BYTES);
        if (blob == NULL) return 0;
        history_fill_peers_blob(app, blob);
        int ok = store_metadata_put(app->store, "xp-peers-v1", blob, PEERS_BLOB_BYTES);
        free(blob);
        if (!ok) return 0;
    }
    return history_store_routes(app);
}

int history_save_state(AppState *app)
{
    if (app == NULL) return 0;
    if (app->store == NULL) {
        if (app->data_folder[0] == 0) return 1;
        history_note_storage_failure(app, 0);
        return 0;
    }
    history_lock(app);
    int ok = store_begin(app->store);
    if (ok) {
        ok = save_in_transaction(app, NULL) && store_commit(app->store);
        if (!ok) store_rollback(app->store);
        finish_write_back(app, ok);
    }
    if (ok) app->storage_failed = 0;
    history_unlock(app);
    if (!ok) history_note_storage_failure(app, 0);
    return ok;
}

int history_save_state_joined(AppState *app, const HistoryPendingSet *pending)
{
    if (app == NULL || app->store == NULL || !app->store->in_transaction) return 0;
    history_lock(app);
    int64_t changes = store_change_count(app->store);
    int ok = save_in_transaction(app, pending);
    // What the save wrote is committed on its own, as the separate save commits it. Nothing
    // written leaves nothing to make durable: the transaction goes on for the caller.
    if (ok && store_change_count(app->store) != changes) ok = store_commit(app->store);
    if (!ok) store_rollback(app->store);
    finish_write_back(app, ok);
    if (ok) app->storage_failed = 0;
    history_unlock(app);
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
