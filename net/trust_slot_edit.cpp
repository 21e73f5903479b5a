/*
 * Composes trust views and edits peer records purely from what the caller passes in, without
 * taking the lock or asking the trust store. A conflict ends in one of two ways: the conflicting
 * key becomes the slot's pin, or the record is split into a separate contact and a slot reset to
 * its old identity. For the split, the contact must be made from a copy taken before the reset,
 * which clears the fields it needs.
 */
#include "net/trust_slot_edit.h"

#include <string.h>

#include "app/hex_uuid.h"
#include "secure/identity_codes.h"
#include "secure/secure_compare.h"
#include "secure/secure_context.h"

// The key shown is chosen in order: conflicting key, live session key, stored key. A code needs
// the hash that belongs to the shown key, so code_hash stays NULL when only the stored key can be
// shown.
void trust_view_compose(const TrustViewInput *in, PeerTrustView *out)
{
    memset(out, 0, sizeof(*out));
    const PeerRecord *slot = in->slot;
    if (in->stored) {
        out->stored_identity = 1;
        memcpy(out->stored_key, in->stored_key, 32);
        out->verified = in->stored_state == 2 ? 1 : 0;
    }
    out->key_conflict = slot->key_conflict ? 1 : 0;
    const uint8_t *code_hash = NULL;
    if (slot->key_conflict) {
        out->verified = 0;
        out->key_shown = 1;
        memcpy(out->key, slot->conflicting_key, 32);
        code_hash = slot->conflicting_key_hash;
    } else if (in->session_live) {
        out->key_shown = 1;
        if (in->stored && !secure_equal(in->stored_key, in->session_key, 32)) {
            // the live key is not the pinned one: show what is pinned, and no code for it
            out->verified = 0;
            memcpy(out->key, in->stored_key, 32);
        } else {
            memcpy(out->key, in->session_key, 32);
            code_hash = in->session_hash;
        }
    } else if (in->stored) {
        out->key_shown = 1;
        memcpy(out->key, in->stored_key, 32);
    }
    if (code_hash == NULL) return;
    if (identity_safety_code(in->own_device_id, in->own_public_key, in->route_id, out->key, code_hash,
                             out->safety_code, NULL) == SECURE_OK)
        out->safety_code_shown = 1;
    else
        memset(out->safety_code, 0, sizeof(out->safety_code));
}

// Generations stay positive: 0 gives 1 and 7 gives 8, while a negative value or INT32_MAX starts
// again at 1, which avoids signed overflow.
int32_t trust_next_generation(int32_t generation)
{
    if (generation < 0 || generation == INT32_MAX) return 1;
    return generation + 1;
}

// The conflicting key and hash must be copied before they are cleared.
void trust_slot_pin_conflicting(PeerRecord *slot)
{
    slot->key_known = 1;
    memcpy(slot->pinned_key, slot->conflicting_key, 32);
    memcpy(slot->pinned_key_hash, slot->conflicting_key_hash, 32);
    slot->key_conflict = 0;
    memset(slot->conflicting_key, 0, 32);
    memset(slot->conflicting_key_hash, 0, 32);
}

static void clear_keys(PeerRecord *slot)
{
    memset(slot->pinned_key, 0, 32);
    memset(slot->pinned_key_hash, 0, 32);
    memset(slot->conflicting_key, 0, 32);
    memset(slot->conflicting_key_hash, 0, 32);
}

void trust_slot_make_contact(const PeerRecord *conflicting, const PeerRecord *previous,
                             const uint8_t contact_id[16], PeerRecord *out)
{
    // names, addresses, platform, announced fingerprint, nonce and sequence come with the copy
    PeerRecord made = *conflicting;
    memcpy(made.device_id, contact_id, 16);
    made.current_session = NULL;
    made.key_conflict = 0;
    made.key_known = 0;
    made.unread_count = previous->in_use ? previous->unread_count : 0;
    // A reused slot in generation 4 goes to 5, while a free slot starts at 1.
    made.endpoint_generation = previous->in_use ? trust_next_generation(previous->endpoint_generation) : 1;
    made.connector_generation = 0;
    clear_keys(&made);
    *out = made;
    secure_wipe(NULL, &made, sizeof(made));
}

// Drops endpoint, session and keys but leaves device_id alone. With key_known at 0, the pinned
// identity remains in the slot only as the fingerprint text.
void trust_slot_reset_to_pinned(PeerRecord *slot, const uint8_t pinned_fingerprint[32])
{
    slot->tcp_port = 0;
    memset(slot->ipv4, 0, sizeof(slot->ipv4));
    memset(slot->process_nonce, 0, sizeof(slot->process_nonce));
    slot->announce_sequence = 0;
    slot->current_session = NULL;
    slot->online = 0;
    slot->connector_generation = 0;
    slot->key_conflict = 0;
    slot->key_known = 0;
    slot->endpoint_generation = trust_next_generation(slot->endpoint_generation);
    hex_encode_lower(pinned_fingerprint, 32, slot->key_fingerprint);
    clear_keys(slot);
}

int trust_code_widen(const char code[TRUST_SAFETY_CODE_UNITS], wchar_t *out, uint32_t capacity)
{
    if (code == NULL || out == NULL || capacity < TRUST_SAFETY_CODE_UNITS) return 0;
    // Going through unsigned char keeps a byte above 127 from being sign-extended. The loop copies
    // 59 characters and the zero takes the sixtieth unit.
    for (uint32_t i = 0; i < TRUST_SAFETY_CODE_UNITS - 1; ++i) out[i] = (wchar_t)(unsigned char)code[i];
    out[TRUST_SAFETY_CODE_UNITS - 1] = 0;
    return 1;
}
