// Conversation clear, device-list reset and showing a hidden device again.
#include <string.h>

#include "app/app_state.h"
#include "store/history_internal.h"
#include "store/outbox.h"

// Clears a peer's notes, hides the listed devices and shows a hidden one again, keeping the state
// in memory in step with the store. Each operation holds the history lock while it changes both.
// Storage failures are noted through history_note_storage_failure and returned as 0.
int history_clear_conversation(AppState *app, int slot)
{
    if (app == NULL || slot < 0 || slot >= APP_PEER_SLOTS) return 0;
    // Without a store this succeeds only when no data folder is set; a folder without an open
    // store counts as failure.
    if (app->store == NULL) return app->data_folder[0] == 0;
    history_lock(app);
    const uint8_t *peer = app->peers[slot].device_id;
    int64_t epoch = 0;
    int ok = store_reset_peer(app->store, peer, HISTORY_KIND_NOTE, &epoch);
    if (ok) {
        for (uint32_t i = 0; i < app->history_count; ++i) {
            HistoryIndexEntry *entry = &app->history_index[i];
            // Notes of this peer already in the index take the epoch the store returned; other
            // kinds and peers keep theirs.
            if (entry->key.kind == HISTORY_KIND_NOTE && memcmp(entry->key.peer, peer, 16) == 0) entry->epoch = epoch;
        }
        app->history_paged = 0;
        app->history_more = 0;
        app->history_cursor = 0;
    } else {
        history_note_storage_failure(app, 0);
    }
    history_unlock(app);
    return ok;
}

// 1 when the peer has a pending entry, 0 when not, -1 on failure.
static int peer_has_pending(AppState *app, const uint8_t peer[16])
{
    if (app->store == NULL) return 0;
    uint32_t count = 0;
    if (!store_outbox_count_pending(app->store, peer, &count)) return -1;
    return count > 0;
}

int directory_reset_devices(AppState *app)
{
    if (app == NULL) return 0;
    history_lock(app);
    int ok = history_save_hidden_directory(app, 1);
    if (ok) {
        uint8_t hidden[APP_PEER_SLOTS];
        for (int i = 0; i < APP_PEER_SLOTS && ok; ++i) {
            hidden[i] = 0;
            if (!app->peers[i].in_use) continue;
            int pending = peer_has_pending(app, app->peers[i].device_id);
            if (pending < 0) ok = 0;
            // A peer with pending entries stays visible: a count of 2 gives 0, a count of 0 gives
            // 1.
            hidden[i] = pending == 0;
        }
        // The flags change only once the stored list and every lookup succeeded.
        if (ok) memcpy(app->peer_hidden, hidden, sizeof(hidden));
    }
    // Only a completed reset asks for an announcement.
    if (ok) InterlockedExchange(&app->announce_now, 1);
    else history_note_storage_failure(app, 0);
    history_unlock(app);
    return ok;
}

int directory_unhide_peer(AppState *app, int slot)
{
    if (app == NULL || slot < 0 || slot >= APP_PEER_SLOTS) return 0;
    history_lock(app);
    int ok = 1;
    if (app->peer_hidden[slot]) {
        // Cleared before the save and set again if it fails, so the device does not stay visible
        // on an unsaved change.
        app->peer_hidden[slot] = 0;
        ok = history_save_hidden_directory(app, 0);
        if (!ok) {
            app->peer_hidden[slot] = 1;
            history_note_storage_failure(app, 0);
        }
    }
    history_unlock(app);
    return ok;
}
