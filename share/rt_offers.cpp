// The offer table: issues one offer per media type with a fresh random token and verifies,
// once, the offer that comes back as the first message of the media connection.
#include "share/rt_state.h"
#include "share/rt_memory.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Manages the offers of one session, bound to its key and to the remote key expected on the media
// connection. rt_offer_build fills a slot and writes the record, rt_offer_verify turns that slot
// from used to verified, and the two query calls then test it by number, which is index plus one
// so that 0 means none. All four first run rt_offers_refresh, which advances the clock, expires
// offers and wipes the table once the session has ended. Slots are not reused, so a table issues
// at most RT_OFFER_SLOTS offers in its life.
bool slot_index_ok(const RtOfferTable *table, uint32_t slot) { return slot >= 1 && slot <= table->slot_count; }

}  // namespace

RtOfferTable *rt_offers_create(RtState *state, const RtSessionKey *key, const uint8_t expected_remote_key[32],
                               RtRandomCallback random, void *user)
{
    if (state == NULL || key == NULL || expected_remote_key == NULL || random == NULL) return NULL;
    if (rt_all_zero(expected_remote_key, 32) || !rt_state_matches(state, key)) return NULL;
    if (state->state != RT_STATE_ACCEPTED && state->state != RT_STATE_ACTIVE) return NULL;
    RtOfferTable *table = (RtOfferTable *)rt_calloc(1, sizeof(RtOfferTable));
    if (table == NULL) return NULL;
    table->state = state;
    table->key = *key;
    memcpy(table->expected_remote_key, expected_remote_key, 32);
    table->random = random;
    table->random_user = user;
    // Starts from the session's clock, so the table refuses times the session has already passed.
    table->last_time = state->last_time;
    return table;
}

// Leaves slot_count alone, so a link that still holds a slot number gets the closed code 2 from
// the refresh.
void rt_offers_wipe(RtOfferTable *table)
{
    if (table == NULL) return;
    table->closed = 1;
    for (uint32_t i = 0; i < RT_OFFER_SLOTS; ++i) {
        rt_wipe(table->slots[i].token, 32);
        table->slots[i].used = 0;
        table->slots[i].verified = 0;
    }
}

void rt_offers_destroy(RtOfferTable *table)
{
    if (table == NULL) return;
    rt_offers_wipe(table);
    rt_wipe(table->expected_remote_key, 32);
    rt_wipe(table, sizeof(*table));
    rt_free(table);
}

// Returns 0 when the table may be used. Code 1, for a bad call or a time the table or session
// refuses, leaves the offers in place; a failed query, tick code 7 or a state other than accepted
// or active wipes them for good.
int rt_offers_refresh(RtOfferTable *table, uint64_t now, RtStateSnapshot *out)
{
    if (table == NULL || out == NULL) return 1;
    memset(out, 0, sizeof(*out));
    if (now < table->last_time) return 1;
    if (table->closed) return 2;
    table->last_time = now;
    int code = rt_state_query(table->state, &table->key, out);
    if (code != 0) {
        rt_offers_wipe(table);
        return code;
    }
    int tick = rt_state_tick(table->state, now);
    if (tick == 7) {
        rt_offers_wipe(table);
        return 7;
    }
    if (tick == 1) return 1;
    if (table->state->state != RT_STATE_ACCEPTED && table->state->state != RT_STATE_ACTIVE) {
        rt_offers_wipe(table);
        return 2;
    }
    for (uint32_t i = 0; i < table->slot_count; ++i) {
        // An offer is already dead at its expiry time. Verified slots have used at 0 and do not
        // expire here.
        if (table->slots[i].used && table->slots[i].expiry <= now) table->slots[i].used = 0;
    }
    return 0;
}

int rt_offer_build(RtOfferTable *table, uint32_t media_type, uint32_t mask, uint64_t now, uint8_t out[RT_OFFER_SIZE])
{
    if (out != NULL) memset(out, 0, RT_OFFER_SIZE);
    if (table == NULL || out == NULL || (media_type != 1 && media_type != 2)) return 1;
    if (mask == 0 || (mask & ~rt_media_mask_for_type(media_type)) != 0) return 1;
    // Keeps the expiry sum below from overflowing.
    if (now > UINT64_MAX - RT_OFFER_LIFETIME_MS) return 1;
    RtStateSnapshot snap;
    int code = rt_offers_refresh(table, now, &snap);
    if (code != 0) return code;
    // With mask 3 and agreed_remote 1, bit 2 is left over and the offer is refused.
    if ((mask & ~table->state->agreed_remote) != 0) return 6;
    for (uint32_t i = 0; i < table->slot_count; ++i) {
        const RtOfferSlot &s = table->slots[i];
        // An expired offer was cleared by the refresh and does not block a new one; a verified one
        // blocks until rt_offers_slot_release.
        if (s.media_type == media_type && (s.used || s.verified)) return 3;
    }
    if (table->slot_count >= RT_OFFER_SLOTS) return 8;
    uint8_t token[32];
    if (table->random(table->random_user, token, sizeof(token)) != 1 || rt_all_zero(token, 32)) {
        rt_wipe(token, sizeof(token));
        return 2;
    }
    // Compares with expired and released slots too, because rt_offer_verify finds the slot by its
    // token alone.
    for (uint32_t i = 0; i < table->slot_count; ++i) {
        if (rt_equal(table->slots[i].token, token, 32)) {
            rt_wipe(token, sizeof(token));
            return 2;
        }
    }
    RtOfferSlot &slot = table->slots[table->slot_count++];
    memcpy(slot.token, token, 32);
    slot.media_type = media_type;
    slot.mask = mask;
    slot.expiry = now + RT_OFFER_LIFETIME_MS;
    // Before the session is active, an offer must not outlive its deadline: if that is 2000 ms
    // away and the lifetime is longer, the offer ends after 2000 ms.
    if (table->state->state == RT_STATE_ACCEPTED && table->state->deadline < slot.expiry)
        slot.expiry = table->state->deadline;
    slot.used = 1;
    slot.verified = 0;
    // rt_offer_verify checks this layout field by field, including the bytes left at zero, so both
    // must change together. The peer's id comes before the local one.
    memcpy(out, "QVRA", 4);
    out[4] = 1;
    out[5] = (uint8_t)media_type;
    memcpy(out + 8, table->key.session_id, 16);
    memcpy(out + 24, table->key.peer_device_id, 16);
    memcpy(out + 40, table->key.local_device_id, 16);
    memcpy(out + 56, table->key.control_hash, 32);
    memcpy(out + 88, token, 32);
    rt_put_u32(out + 120, mask);
    out[124] = media_type == 1 ? 1 : 2;
    rt_wipe(token, sizeof(token));
    return 0;
}

int rt_offer_verify(RtOfferTable *table, const uint8_t remote_key[32], const uint8_t *record, uint32_t size,
                    uint64_t now, uint32_t *slot)
{
    if (slot != NULL) *slot = 0;
    if (table == NULL || remote_key == NULL || record == NULL || slot == NULL || size != RT_OFFER_SIZE) return 1;
    RtStateSnapshot snap;
    int code = rt_offers_refresh(table, now, &snap);
    if (code != 0) return code;
    // The remote key comes from the finished handshake, so a correct record sent under another key
    // is refused.
    if (!rt_equal(remote_key, table->expected_remote_key, 32)) return 4;
    if (memcmp(record, "QVRA", 4) != 0 || record[4] != 1 || (record[5] != 1 && record[5] != 2)) return 4;
    if (record[6] != 0 || record[7] != 0) return 4;
    if (record[124] != (record[5] == 1 ? 1 : 2) || record[125] != 0 || record[126] != 0 || record[127] != 0)
        return 4;
    if (!rt_equal(record + 8, table->key.session_id, 16) || !rt_equal(record + 24, table->key.peer_device_id, 16) ||
        !rt_equal(record + 40, table->key.local_device_id, 16) || !rt_equal(record + 56, table->key.control_hash, 32))
        return 4;
    uint32_t found = 0;
    for (uint32_t i = 0; i < table->slot_count; ++i) {
        if (rt_equal(table->slots[i].token, record + 88, 32)) found = i + 1;
    }
    if (found == 0) return 4;
    RtOfferSlot &s = table->slots[found - 1];
    // An expired, released or already verified offer still matches by token and is stopped here.
    if (!s.used || s.verified || s.media_type != record[5] || rt_get_u32(record + 120) != s.mask) return 4;
    // The agreed mask may have shrunk since the offer was built. The slot stays used, so the offer
    // can be tried again until it expires.
    if ((s.mask & ~table->state->agreed_remote) != 0) return 6;
    s.verified = 1;
    s.used = 0;
    *slot = found;
    return 0;
}

int rt_offers_media_allowed(RtOfferTable *table, uint32_t slot, uint32_t bit, uint64_t now)
{
    if (table == NULL || !slot_index_ok(table, slot)) return 1;
    RtStateSnapshot snap;
    int code = rt_offers_refresh(table, now, &snap);
    if (code != 0) return code;
    const RtOfferSlot &s = table->slots[slot - 1];
    if (!s.verified) return 4;
    // Exactly one bit may be asked for: 4 & 3 is 0 and passes, 6 & 5 is 4 and is refused. It must
    // also lie within the mask that was offered.
    if (bit == 0 || (bit & (bit - 1)) != 0 || (bit & ~s.mask) != 0) return 6;
    return rt_state_media_allowed(table->state, &table->key, bit, 0);
}

int rt_offers_slot_verified(RtOfferTable *table, uint32_t slot, uint64_t now)
{
    if (table == NULL || !slot_index_ok(table, slot)) return 1;
    RtStateSnapshot snap;
    int code = rt_offers_refresh(table, now, &snap);
    if (code != 0) return code;
    return table->slots[slot - 1].verified ? 0 : 4;
}

// Takes no time and runs no refresh, so a link can release its slot even after the table was
// closed.
int rt_offers_slot_release(RtOfferTable *table, uint32_t slot)
{
    if (table == NULL || !slot_index_ok(table, slot)) return 1;
    table->slots[slot - 1].used = 0;
    table->slots[slot - 1].verified = 0;
    return 0;
}
