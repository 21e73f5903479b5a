#pragma once
// The pure steps of the trust decisions: composing the trust view from what was read under the
// lock, and the slot rewrites of a replacement and a separate contact. No platform calls.
#include <stddef.h>
#include <stdint.h>

#include "app/peer_record.h"
#include "net/trust_decision.h"

// What the view is made of, read under the application lock.
struct TrustViewInput {
    const PeerRecord *slot;
    uint32_t stored;             // the trust store has an entry for the slot's device id
    uint32_t stored_state;       // 1 seen, 2 verified
    uint8_t stored_key[32];
    uint32_t session_live;       // the slot has a current session whose alive flag is set
    uint8_t session_key[32];     // its remote static key
    uint8_t session_hash[32];    // its handshake hash
    const uint8_t *own_device_id;
    const uint8_t *own_public_key;
    uint8_t route_id[16];        // the slot's route device id
};

// Fills the view (zeroed first) by the rules of the trust menu.
void trust_view_compose(const TrustViewInput *in, PeerTrustView *out);
// The slot's conflicting key becomes its pinned key (after a replacement).
void trust_slot_pin_conflicting(PeerRecord *slot);
// The separate contact made from the conflicting slot; previous is what the target slot held.
void trust_slot_make_contact(const PeerRecord *conflicting, const PeerRecord *previous,
                             const uint8_t contact_id[16], PeerRecord *out);
// The conflicting slot back to an offline entry of its pinned identity.
void trust_slot_reset_to_pinned(PeerRecord *slot, const uint8_t pinned_fingerprint[32]);
// Widens a 59-character code with its zero; 0 when capacity is under 60 units.
int trust_code_widen(const char code[TRUST_SAFETY_CODE_UNITS], wchar_t *out, uint32_t capacity);
// The next endpoint generation: one more, and never below 1.
int32_t trust_next_generation(int32_t generation);
