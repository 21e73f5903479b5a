#pragma once
// The user's decisions about a peer's identity, joining the peer slots to the trust store: the
// key a slot is pinned to (the gate for all queued work), the trust view and safety code shown,
// verify, replace a changed key, and keep a changed key as a separate contact.
#include <stddef.h>
#include <stdint.h>

struct AppState;

enum { TRUST_SAFETY_CODE_UNITS = 60 };

// What the trust menu and the assistant's trust tools read about one slot.
struct PeerTrustView {
    uint32_t key_shown;           // 1 when key holds a key
    uint32_t stored_identity;     // 1 when the trust store has an entry for the slot's device id
    uint32_t safety_code_shown;   // 1 when safety_code is filled
    uint32_t verified;            // the entry is verified and nothing contradicts it
    uint32_t key_conflict;        // the slot's key-conflict flag
    uint8_t key[32];
    uint8_t stored_key[32];
    char safety_code[TRUST_SAFETY_CODE_UNITS];
};

// Results of trust_apply_key_decision and trust_keep_separate_contact.
enum {
    TRUST_DECISION_DONE = 1,
    TRUST_DECISION_FAILED = 0,       // the trust store refused or saving failed; nothing changed
    TRUST_DECISION_NOT_NOW = -1,     // the slot's state does not allow it
    TRUST_DECISION_OTHER_KEY = -2,   // the key in question is not the expected key
    TRUST_DECISION_NO_SLOT = -3,     // no free slot for the separate contact
};

// 1 and the pinned key of a slot in use without a key conflict, else 0 (out zeroed). The caller
// holds the application lock. Outbox, chat, transfers and reminders bind their work to this key.
int trust_pinned_key(AppState *app, int slot, uint8_t out[32]);
// 1 when the history store is open and the slot has a pinned key. Takes the lock.
int trust_peer_is_pinned(AppState *app, int slot);
// 1 when the view was made (zeroed first).
int trust_read_peer_entry(AppState *app, int slot, PeerTrustView *out);
// The 59-character safety code of the slot's pinned or conflicting key, widened with a
// terminating zero; 1 when written (capacity at least 60 units).
int trust_safety_code(AppState *app, int slot, wchar_t *out, uint32_t capacity);
// Device list: marks the slot's known key verified (note 37). 1 verified, 0 not.
int trust_confirm_peer_key(AppState *app, int slot);
// Device list: pins the changed key of a verified device (note 40) and reconnects. 1 or 0.
int trust_accept_changed_key(AppState *app, int slot);
// Assistant: verify (replace 0) or replace (replace 1), only when the key shown is expected_key.
int trust_apply_key_decision(AppState *app, int slot, const uint8_t expected_key[32], int replace);
// Moves the slot's conflicting key, which must be expected_key, to a contact of its own; the
// old slot goes back to its pinned identity, offline. On 1 contact_id receives the new id.
int trust_keep_separate_contact(AppState *app, int slot, const uint8_t expected_key[32], uint8_t contact_id[16]);
