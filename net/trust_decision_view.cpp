// Which key a slot is pinned to, the trust view and the safety code text.
#include <winsock2.h>
#include <windows.h>
#include <string.h>

#include "app/app_state.h"
#include "app/diag_log.h"
#include "net/control_session.h"
#include "net/directory.h"
#include "net/trust_decision_internal.h"
#include "net/trust_slot_edit.h"
#include "secure/identity_codes.h"
#include "secure/secure_context.h"
#include "secure/trust_store.h"

// The owning thread may enter a critical section again, but each entry needs its own trust_unlock.
void trust_lock(AppState *app) { EnterCriticalSection(&app->lock); }
void trust_unlock(AppState *app) { LeaveCriticalSection(&app->lock); }

// Without an app the wipe still runs, with a NULL context.
void trust_wipe(AppState *app, void *buffer, uint32_t length)
{
    secure_wipe(app != NULL ? app->secure_context : NULL, buffer, length);
}

void trust_log_store_failure(AppState *app, const SecureError *error)
{
    diag_log_event(app, "identity-trust-store-failure", error != NULL ? secure_error_log_code(error) : 0);
}

// The caller makes sure that trust_store is not NULL. Callers that test for anything but 1 treat a
// missing entry and a failed lookup alike; trust_view_locked keeps them apart.
int trust_entry_of(AppState *app, const uint8_t device_id[16], TrustPeer *out)
{
    uint32_t found = 0;
    SecureError error;
    secure_channel_error_init(&error);
    if (trust_store_lookup(app->trust_store, device_id, out, &found, &error) != SECURE_OK) {
        trust_log_store_failure(app, &error);
        return -1;
    }
    return found ? 1 : 0;
}

int trust_pinned_key(AppState *app, int slot, uint8_t out[32])
{
    // Zeroed before any check, so a caller that ignores a 0 result cannot go on with an older key
    // left in the buffer.
    if (out != NULL) memset(out, 0, 32);
    if (app == NULL || out == NULL || slot < 0 || slot >= APP_PEER_SLOTS) return 0;
    const PeerRecord *peer = &app->peers[slot];
    if (!peer->in_use || peer->key_conflict || app->trust_store == NULL) return 0;
    TrustPeer entry;
    // The key comes from the trust store entry, not from the slot's own pinned_key. An entry in
    // state 0 does not count as pinned.
    if (trust_entry_of(app, peer->device_id, &entry) != 1 || entry.state == 0) return 0;
    memcpy(out, entry.key, 32);
    return 1;
}

int trust_peer_is_pinned(AppState *app, int slot)
{
    if (app == NULL || slot < 0 || slot >= APP_PEER_SLOTS) return 0;
    uint8_t key[32];
    trust_lock(app);
    int pinned = app->store != NULL && trust_pinned_key(app, slot, key);
    trust_unlock(app);
    return pinned;
}

// Gathers the slot, the store entry and the live session into one input and leaves the choice
// between them to trust_view_compose. The caller checks the slot range and out.
int trust_view_locked(AppState *app, int slot, PeerTrustView *out)
{
    memset(out, 0, sizeof(*out));
    const PeerRecord *peer = &app->peers[slot];
    if (!peer->in_use || app->trust_store == NULL) return 0;
    TrustViewInput in;
    memset(&in, 0, sizeof(in));
    in.slot = peer;
    TrustPeer entry;
    int found = trust_entry_of(app, peer->device_id, &entry);
    // Only a failed lookup ends the view. A device without an entry goes on with stored at 0, so
    // the key of its live session can still be shown.
    if (found < 0) return 0;
    if (found) {
        in.stored = 1;
        in.stored_state = entry.state;
        memcpy(in.stored_key, entry.key, 32);
    }
    ControlSession *session = peer->current_session;
    // The channel's key and handshake hash are taken only while alive is set; otherwise
    // session_live stays 0 and the view falls back to the stored key.
    if (session != NULL && InterlockedCompareExchange(&session->alive, 0, 0) != 0) {
        in.session_live = 1;
        memcpy(in.session_key, session->channel.remote_static, 32);
        memcpy(in.session_hash, session->channel.handshake_hash, 32);
    }
    // These two are borrowed pointers into app, good for this call because the view is composed
    // before the function returns.
    in.own_device_id = app->identity_keys.device_id;
    in.own_public_key = app->identity_keys.public_key;
    directory_route_device_id(app, slot, in.route_id);
    trust_view_compose(&in, out);
    trust_wipe(app, &in, sizeof(in));
    return 1;
}

int trust_read_peer_entry(AppState *app, int slot, PeerTrustView *out)
{
    if (out != NULL) memset(out, 0, sizeof(*out));
    if (app == NULL || out == NULL || slot < 0 || slot >= APP_PEER_SLOTS) return 0;
    trust_lock(app);
    int made = trust_view_locked(app, slot, out);
    trust_unlock(app);
    return made;
}

int trust_safety_code(AppState *app, int slot, wchar_t *out, uint32_t capacity)
{
    if (app == NULL || out == NULL || capacity == 0 || slot < 0 || slot >= APP_PEER_SLOTS) return 0;
    PeerRecord copy;
    trust_lock(app);
    // The code is worked out from this copy after the lock is released, so key and hash belong
    // together even if the slot changes meanwhile.
    copy = app->peers[slot];
    trust_unlock(app);
    int written = 0;
    const uint8_t *key = NULL, *hash = NULL;
    if (copy.in_use && copy.key_known && !copy.key_conflict) {
        key = copy.pinned_key;
        hash = copy.pinned_key_hash;
    } else if (copy.in_use && copy.key_conflict) {
        key = copy.conflicting_key;
        hash = copy.conflicting_key_hash;
    }
    // A capacity of 59 has no room for the terminating zero, so nothing is written and the result
    // is 0.
    if (key != NULL && capacity >= TRUST_SAFETY_CODE_UNITS) {
        uint8_t route[16];
        directory_route_id_of(app, &copy, route);
        char code[TRUST_SAFETY_CODE_UNITS];
        if (identity_safety_code(app->identity_keys.device_id, app->identity_keys.public_key, route, key, hash,
                                 code, NULL) == SECURE_OK)
            written = trust_code_widen(code, out, capacity);
        trust_wipe(app, code, sizeof(code));
    }
    trust_wipe(app, &copy, sizeof(copy));
    return written;
}
