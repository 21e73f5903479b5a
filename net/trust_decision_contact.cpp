// Keep separate: a device that presents a new key gets a contact of its own under an id made
// from its announced id and that key; the old slot goes back to the pinned identity. Both slots
// and the saved directory change together or not at all.
#include <winsock2.h>
#include <windows.h>
#include <string.h>

#include "app/app_events.h"
#include "app/app_state.h"
#include "app/clock.h"
#include "app/ui_text.h"
#include "net/control_session.h"
#include "net/directory.h"
#include "net/trust_decision_internal.h"
#include "net/trust_slot_edit.h"
#include "secure/identity_codes.h"
#include "secure/secure_compare.h"
#include "secure/trust_store.h"
#include "store/history.h"

namespace {

struct SeparateWork {
    PeerRecord conflicting;      // the slot as it was
    PeerRecord target_before;    // the target slot as it was
    PeerRecord made;
    uint8_t target_route_before[16];
    uint8_t target_hidden_before;
    uint8_t route[16];
    uint8_t contact_id[16];
    int target;
    int fresh_slot;              // the contact took a free slot (not an earlier contact's)
};

// The sessions of both slots end: marked and shut at the socket, their own threads free them.
void end_session(ControlSession *session)
{
    if (session == NULL) return;
    InterlockedExchange(&session->alive, 0);
    if (session->socket != INVALID_SOCKET) shutdown(session->socket, SD_BOTH);
}

int pick_target(AppState *app, SeparateWork *work, const uint8_t expected_key[32])
{
    int found = directory_find_by_device(app, work->contact_id);
    if (found >= 0) {
        // an earlier contact of this device and key: reuse it only when it routes to the same device
        uint8_t route[16];
        directory_route_device_id(app, found, route);
        TrustPeer entry;
        if (memcmp(route, work->route, 16) != 0 || trust_entry_of(app, work->contact_id, &entry) != 1 ||
            !secure_equal(entry.key, expected_key, 32))
            return TRUST_DECISION_NOT_NOW;
        work->target = found;
        return TRUST_DECISION_DONE;
    }
    for (int i = 0; i < APP_PEER_SLOTS; ++i) {
        if (!app->peers[i].in_use) {
            work->target = i;
            return TRUST_DECISION_DONE;
        }
    }
    return TRUST_DECISION_NO_SLOT;
}

int keep_separate_locked(AppState *app, int slot, const uint8_t expected_key[32], SeparateWork *work)
{
    PeerRecord *peer = &app->peers[slot];
    if (!peer->in_use || !peer->key_conflict || app->store == NULL || app->trust_store == NULL)
        return TRUST_DECISION_NOT_NOW;
    work->conflicting = *peer;
    if (!secure_equal(work->conflicting.conflicting_key, expected_key, 32)) return TRUST_DECISION_OTHER_KEY;
    TrustPeer pinned;
    if (trust_entry_of(app, work->conflicting.device_id, &pinned) != 1 || secure_equal(pinned.key, expected_key, 32))
        return TRUST_DECISION_NOT_NOW;

    directory_route_device_id(app, slot, work->route);
    SecureError error;
    secure_channel_error_init(&error);
    if (identity_contact_uuid(work->route, expected_key, work->contact_id, &error) != SECURE_OK) {
        trust_log_store_failure(app, &error);
        return TRUST_DECISION_NOT_NOW;
    }
    int picked = pick_target(app, work, expected_key);
    if (picked != TRUST_DECISION_DONE) return picked;

    int target = work->target;
    work->target_before = app->peers[target];
    memcpy(work->target_route_before, app->contact_routes[target], 16);
    work->target_hidden_before = app->peer_hidden[target];

    uint32_t observed = 0;
    TrustPeer contact;
    secure_channel_error_init(&error);
    if (trust_store_observe(app->trust_store, work->contact_id, expected_key, clock_unix_ms(), &observed, &contact,
                            &error) != SECURE_OK) {
        trust_log_store_failure(app, &error);
        return TRUST_DECISION_NOT_NOW;
    }
    if (observed == TRUST_OBSERVED_DIFFERENT) return TRUST_DECISION_NOT_NOW;
    work->fresh_slot = !work->target_before.in_use;

    trust_slot_make_contact(&work->conflicting, &work->target_before, work->contact_id, &work->made);
    app->peers[target] = work->made;
    memcpy(app->contact_routes[target], work->route, 16);
    app->peer_hidden[target] = 0;
    trust_slot_reset_to_pinned(peer, pinned.fingerprint);

    if (!history_save_state(app)) {
        *peer = work->conflicting;
        app->peers[target] = work->target_before;
        memcpy(app->contact_routes[target], work->target_route_before, 16);
        app->peer_hidden[target] = work->target_hidden_before;
        return TRUST_DECISION_FAILED;
    }
    end_session(work->conflicting.current_session);
    if (work->target_before.in_use && work->target_before.current_session != work->conflicting.current_session)
        end_session(work->target_before.current_session);
    return TRUST_DECISION_DONE;
}

}  // namespace

int trust_keep_separate_contact(AppState *app, int slot, const uint8_t expected_key[32], uint8_t contact_id[16])
{
    if (app == NULL || expected_key == NULL || contact_id == NULL || slot < 0 || slot >= APP_PEER_SLOTS)
        return TRUST_DECISION_NOT_NOW;
    SeparateWork work;
    memset(&work, 0, sizeof(work));
    work.target = -1;
    trust_lock(app);
    int result = keep_separate_locked(app, slot, expected_key, &work);
    trust_unlock(app);
    int target = work.target;
    int fresh_slot = work.fresh_slot;
    if (result == TRUST_DECISION_DONE) memcpy(contact_id, work.contact_id, 16);
    trust_wipe(app, &work, sizeof(work));
    if (result != TRUST_DECISION_DONE) return result;
    // a new contact's conversation starts with the note of a first pinning, as a new device's does
    if (fresh_slot) history_add_system_note(app, target, ui_text(app, UI_TEXT_NOTE_FIRST_CONTACT));
    session_start_connector(app, target);
    app_event_directory_changed(app, target);
    return TRUST_DECISION_DONE;
}
