// Verify and replace: the two decisions that change the trust entry of a slot's own device id.
#include <winsock2.h>
#include <windows.h>
#include <string.h>

#include "app/app_state.h"
#include "app/clock.h"
#include "app/ui_text.h"
#include "net/control_session.h"
#include "net/trust_decision_internal.h"
#include "net/trust_slot_edit.h"
#include "secure/secure_compare.h"
#include "secure/trust_store.h"
#include "store/history.h"

namespace {

// Needs the application lock and a non-NULL trust store; it checks neither. A store failure is
// logged and comes back as 0.
int mark_verified_locked(AppState *app, const uint8_t device_id[16], const uint8_t key[32])
{
    TrustPeer after;
    SecureError error;
    secure_channel_error_init(&error);
    if (trust_store_mark_verified(app->trust_store, device_id, key, clock_unix_ms(), &after, &error) != SECURE_OK) {
        trust_log_store_failure(app, &error);
        return 0;
    }
    return 1;
}

// Callers add the note after trust_unlock, and only once the decision has succeeded.
void note(AppState *app, int slot, uint32_t text_id)
{
    history_add_system_note(app, slot, ui_text(app, text_id));
}

}  // namespace

// The caller holds the lock and has checked the slot range. The trust store changes first and the
// slot second, so when the store refuses, the slot keeps its conflict and its old pin, and the
// result is 0.
int trust_replace_locked(AppState *app, int slot, const uint8_t *expected_conflict)
{
    PeerRecord copy = app->peers[slot];
    int replaced = 0;
    TrustPeer entry;
    // a changed key is accepted here only for a device the user verified before
    if (copy.in_use && copy.key_conflict && app->trust_store != NULL &&
        (expected_conflict == NULL || secure_equal(copy.conflicting_key, expected_conflict, 32)) &&
        trust_entry_of(app, copy.device_id, &entry) == 1 && entry.state == 2) {
        TrustPeer after;
        SecureError error;
        secure_channel_error_init(&error);
        if (trust_store_accept_new_key(app->trust_store, copy.device_id, entry.key, copy.conflicting_key,
                                       clock_unix_ms(), &after, &error) == SECURE_OK) {
            PeerRecord *live = &app->peers[slot];
            // The slot is pinned only if it still shows the conflict that was copied. The result
            // reports the store's change, so it is 1 whichever way this test goes.
            if (live->in_use && live->key_conflict && secure_equal(live->conflicting_key, copy.conflicting_key, 32))
                trust_slot_pin_conflicting(live);
            replaced = 1;
        } else {
            trust_log_store_failure(app, &error);
        }
    }
    trust_wipe(app, &copy, sizeof(copy));
    return replaced;
}

// The checks run left to right and stop at the first that fails, so the store is asked only about
// a slot in use with a known key and no conflict.
int trust_confirm_peer_key(AppState *app, int slot)
{
    if (app == NULL || slot < 0 || slot >= APP_PEER_SLOTS) return 0;
    trust_lock(app);
    PeerRecord copy = app->peers[slot];
    int verified = copy.in_use && copy.key_known && !copy.key_conflict && app->trust_store != NULL &&
                   mark_verified_locked(app, copy.device_id, copy.pinned_key);
    trust_unlock(app);
    trust_wipe(app, &copy, sizeof(copy));
    // also when it was verified before: the user confirmed it once more
    if (verified) note(app, slot, UI_TEXT_NOTE_MANUALLY_VERIFIED);
    return verified;
}

int trust_accept_changed_key(AppState *app, int slot)
{
    if (app == NULL || slot < 0 || slot >= APP_PEER_SLOTS) return 0;
    trust_lock(app);
    // NULL skips the comparison with an expected key: the conflicting key the slot holds at this
    // moment is the one accepted.
    int replaced = trust_replace_locked(app, slot, NULL);
    trust_unlock(app);
    if (!replaced) return 0;
    note(app, slot, UI_TEXT_NOTE_KEY_REPLACED);
    session_start_connector(app, slot);
    return 1;
}

// The view is made and acted on under one hold of the lock, so the key compared with expected_key
// is the key the decision applies to. Branches that set nothing leave TRUST_DECISION_NOT_NOW, such
// as replace without a conflict or verify without a live session.
int trust_apply_key_decision(AppState *app, int slot, const uint8_t expected_key[32], int replace)
{
    if (app == NULL || expected_key == NULL || slot < 0 || slot >= APP_PEER_SLOTS) return TRUST_DECISION_NOT_NOW;
    PeerTrustView view;
    int result = TRUST_DECISION_NOT_NOW;
    trust_lock(app);
    const PeerRecord *peer = &app->peers[slot];
    if (!trust_view_locked(app, slot, &view) || !view.key_shown) {
        result = TRUST_DECISION_NOT_NOW;
    } else if (!secure_equal(view.key, expected_key, 32)) {
        result = TRUST_DECISION_OTHER_KEY;
    } else if (replace) {
        // In a conflict the view shows the conflicting key, so that is what expected_key has
        // matched here. A stored entry whose state is not 2 makes trust_replace_locked return 0,
        // which becomes TRUST_DECISION_FAILED.
        if (peer->key_conflict)
            result = trust_replace_locked(app, slot, expected_key) ? TRUST_DECISION_DONE : TRUST_DECISION_FAILED;
    } else {
        // verify only what a live authenticated connection presents and the store has pinned
        const ControlSession *session = peer->current_session;
        // Exchanging 0 for 0 changes nothing; it is an atomic read of a flag that other threads
        // may clear.
        int live = session != NULL && InterlockedCompareExchange((volatile LONG *)&session->alive, 0, 0) != 0;
        if (!peer->key_conflict && live && secure_equal(session->channel.remote_static, expected_key, 32) &&
            view.stored_identity && secure_equal(view.stored_key, expected_key, 32))
            result = mark_verified_locked(app, peer->device_id, expected_key) ? TRUST_DECISION_DONE
                                                                             : TRUST_DECISION_FAILED;
    }
    trust_unlock(app);
    trust_wipe(app, &view, sizeof(view));
    if (result == TRUST_DECISION_DONE && replace) {
        note(app, slot, UI_TEXT_NOTE_KEY_REPLACED);
        session_start_connector(app, slot);
    } else if (result == TRUST_DECISION_DONE) {
        note(app, slot, UI_TEXT_NOTE_MANUALLY_VERIFIED);
    }
    return result;
}
