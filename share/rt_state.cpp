// The negotiation state machine of one realtime stream.
#include "share/rt_state.h"
#include "share/rt_memory.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Drives one stream from idle through inviting or invited, accepted and active to closed, refusing
// calls that don't fit the current step. rt_state_open stores the key and masks; rt_state_propose,
// rt_state_accept and rt_state_activate then check the key, run rt_state_tick with the caller's
// time, and only after that look at the state. The masks narrow on the way: agreed lies within
// proposed, proposed within offered and allowed, and agreed still covers what was required. No
// lock is taken here, so callers must serialise calls on one RtState.
bool key_parts_valid(const RtSessionKey *key)
{
    return !rt_all_zero(key->session_id, 16) && !rt_all_zero(key->local_device_id, 16) &&
           !rt_all_zero(key->peer_device_id, 16) && !rt_all_zero(key->control_hash, 32) &&
           !rt_equal(key->local_device_id, key->peer_device_id, 16);
}

// Checks both directions by looking for bits the outer mask lacks: 1 fits in 3 because 1 & ~3 is
// 0, while 4 does not because 4 & ~3 is 4.
bool mask_subset(uint32_t local, uint32_t remote, uint32_t outer_local, uint32_t outer_remote)
{
    return (local & ~outer_local) == 0 && (remote & ~outer_remote) == 0;
}

// Leaves the key and the remembered ids alone, so a closed session can still be queried by its key
// and its id stays refused.
void set_closed(RtState *state, uint32_t reason)
{
    state->state = RT_STATE_CLOSED;
    state->close_reason = reason;
    state->proposed_local = state->proposed_remote = 0;
    state->agreed_local = state->agreed_remote = 0;
    state->proposed = 0;
    state->deadline = 0;
}

bool id_remembered(const RtState *state, const uint8_t id[16])
{
    for (uint32_t i = 0; i < state->remembered_count; ++i)
        if (rt_equal(state->remembered[i], id, 16)) return true;
    return false;
}

}  // namespace

void rt_put_u16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
void rt_put_u32(uint8_t *p, uint32_t v)
{
    // The first byte takes the highest bits: 0x01020304 is shifted by 24, 16, 8 and 0 and stored
    // as 01 02 03 04.
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (24 - 8 * i));
}
void rt_put_u64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = (uint8_t)(v >> (56 - 8 * i));
}
uint16_t rt_get_u16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }
uint32_t rt_get_u32(const uint8_t *p)
{
    // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit
    // a signed int.
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
uint64_t rt_get_u64(const uint8_t *p) { return ((uint64_t)rt_get_u32(p) << 32) | rt_get_u32(p + 4); }

bool rt_all_zero(const uint8_t *p, uint32_t length)
{
    uint8_t any = 0;
    // ORs the bytes together instead of stopping at the first non-zero one, so the loop length
    // depends only on length.
    for (uint32_t i = 0; i < length; ++i) any |= p[i];
    return any == 0;
}

bool rt_equal(const uint8_t *a, const uint8_t *b, uint32_t length)
{
    uint8_t diff = 0;
    for (uint32_t i = 0; i < length; ++i) diff |= (uint8_t)(a[i] ^ b[i]);
    return diff == 0;
}

void rt_wipe(void *p, uint32_t length)
{
    // Writing through volatile keeps the compiler from dropping the stores when the memory is
    // freed right afterwards.
    volatile uint8_t *b = (volatile uint8_t *)p;
    for (uint32_t i = 0; i < length; ++i) b[i] = 0;
}

uint32_t rt_media_mask_for_type(uint32_t media_type)
{
    return media_type == 1 ? 3u : media_type == 2 ? 12u : 0u;
}

// Relies on the enum order: the values 1 to 4 count as live, idle and closed do not.
bool rt_state_is_live(uint32_t state) { return state >= RT_STATE_INVITING && state <= RT_STATE_ACTIVE; }

bool rt_state_matches(const RtState *state, const RtSessionKey *key)
{
    // Comparing the struct as raw bytes works because RtSessionKey holds only byte arrays and so
    // has no padding; adding a wider field could break this.
    return state->key_set && rt_equal((const uint8_t *)&state->key, (const uint8_t *)key, sizeof(RtSessionKey));
}

RtState *rt_state_create(uint32_t allowed_local, uint32_t allowed_remote)
{
    // Each mask has four bits, so 15 is the largest value, and at least one direction must allow
    // something.
    if (allowed_local >= 16 || allowed_remote >= 16 || (allowed_local == 0 && allowed_remote == 0)) return NULL;
    RtState *state = (RtState *)rt_calloc(1, sizeof(RtState));
    if (state == NULL) return NULL;
    state->allowed_local = allowed_local;
    state->allowed_remote = allowed_remote;
    return state;
}

void rt_state_destroy(RtState *state)
{
    if (state == NULL) return;
    rt_wipe(state, sizeof(*state));
    rt_free(state);
}

// Returns 0 normally, 1 if time runs backwards and 7 if this call closed the session. An equal
// time is accepted.
int rt_state_tick(RtState *state, uint64_t now)
{
    if (state == NULL || now < state->last_time) return 1;
    state->last_time = now;
    // The deadline itself is already too late: opened at 5000 with a timeout of 1000, a tick at
    // 5999 passes and one at 6000 closes. An active session has no deadline.
    if (state->state >= RT_STATE_INVITING && state->state <= RT_STATE_ACCEPTED && now >= state->deadline) {
        set_closed(state, RT_REASON_TIMED_OUT);
        return 7;
    }
    return 0;
}

int rt_state_open(RtState *state, const RtSessionKey *key, uint32_t offered_local, uint32_t offered_remote,
                  uint32_t required_local, uint32_t required_remote, int incoming, uint64_t now, uint32_t timeout_ms)
{
    if (state == NULL || key == NULL || !key_parts_valid(key)) return 1;
    if (offered_local >= 16 || offered_remote >= 16 || required_local >= 16 || required_remote >= 16) return 1;
    if (offered_local == 0 && offered_remote == 0) return 1;
    if (!mask_subset(required_local, required_remote, offered_local, offered_remote)) return 1;
    if (incoming != 0 && incoming != 1) return 1;
    if (timeout_ms < 1000 || timeout_ms > 60000) return 1;
    // Keeps now + timeout_ms from wrapping round to a deadline in the past.
    if (now > UINT64_MAX - timeout_ms) return 1;
    if (!mask_subset(required_local, required_remote, state->allowed_local, state->allowed_remote)) return 5;
    // Only our own invitation must stay within the allowed masks. A peer may offer more, and
    // rt_state_propose then has to narrow it.
    if (!incoming && !mask_subset(offered_local, offered_remote, state->allowed_local, state->allowed_remote))
        return 5;
    // A result of 7 is fine here: the previous session has just expired and is closed, which makes
    // room for this one.
    if (rt_state_tick(state, now) == 1) return 1;
    if (state->state != RT_STATE_IDLE && state->state != RT_STATE_CLOSED) return 3;
    if (id_remembered(state, key->session_id)) return 4;
    // The id is stored once every check has passed, so a refused open does not use it up. After
    // slot 255 the next index is 256 % 256 = 0.
    memcpy(state->remembered[state->remembered_next], key->session_id, 16);
    state->remembered_next = (state->remembered_next + 1) % RT_REMEMBERED_IDS;
    if (state->remembered_count < RT_REMEMBERED_IDS) ++state->remembered_count;
    state->key = *key;
    state->offered_local = offered_local;
    state->offered_remote = offered_remote;
    state->required_local = required_local;
    state->required_remote = required_remote;
    state->key_set = 1;
    state->proposed = 0;
    state->proposed_local = state->proposed_remote = 0;
    state->agreed_local = state->agreed_remote = 0;
    state->close_reason = 0;
    state->state = incoming ? RT_STATE_INVITED : RT_STATE_INVITING;
    state->deadline = now + timeout_ms;
    return 0;
}

int rt_state_propose(RtState *state, const RtSessionKey *key, uint32_t local, uint32_t remote, uint64_t now)
{
    if (state == NULL || key == NULL) return 1;
    if (!rt_state_matches(state, key)) return 4;
    int tick = rt_state_tick(state, now);
    if (tick != 0) return tick;
    if (state->state != RT_STATE_INVITING && state->state != RT_STATE_INVITED) return 2;
    // The earlier proposal is dropped before the new masks are checked, so a refused one leaves
    // nothing to accept.
    state->proposed = 0;
    state->proposed_local = state->proposed_remote = 0;
    if (local >= 16 || remote >= 16 || (local == 0 && remote == 0) ||
        !mask_subset(local, remote, state->offered_local, state->offered_remote))
        return 1;
    if (!mask_subset(local, remote, state->allowed_local, state->allowed_remote)) return 5;
    if (!mask_subset(state->required_local, state->required_remote, local, remote)) return 6;
    state->proposed_local = local;
    state->proposed_remote = remote;
    state->proposed = 1;
    return 0;
}

int rt_state_accept(RtState *state, const RtSessionKey *key, uint32_t local, uint32_t remote, uint64_t now)
{
    if (state == NULL || key == NULL) return 1;
    if (!rt_state_matches(state, key)) return 4;
    int tick = rt_state_tick(state, now);
    if (tick != 0) return tick;
    if (state->state != RT_STATE_INVITING && state->state != RT_STATE_INVITED) return 2;
    if (local >= 16 || remote >= 16 || (local == 0 && remote == 0) ||
        !mask_subset(local, remote, state->offered_local, state->offered_remote))
        return 1;
    // Accepting may narrow the proposal but not below the required bits: with 3 proposed and 1
    // required in one direction, 1 passes there and 2 gives 6.
    if (!state->proposed || !mask_subset(local, remote, state->proposed_local, state->proposed_remote) ||
        !mask_subset(state->required_local, state->required_remote, local, remote))
        return 6;
    if (!mask_subset(local, remote, state->allowed_local, state->allowed_remote)) return 5;
    state->agreed_local = local;
    state->agreed_remote = remote;
    // The deadline keeps running after acceptance, until rt_state_activate clears it.
    state->state = RT_STATE_ACCEPTED;
    return 0;
}

int rt_state_activate(RtState *state, const RtSessionKey *key, uint64_t now)
{
    if (state == NULL || key == NULL) return 1;
    if (!rt_state_matches(state, key)) return 4;
    int tick = rt_state_tick(state, now);
    if (tick != 0) return tick;
    if (state->state != RT_STATE_ACCEPTED) return 2;
    state->state = RT_STATE_ACTIVE;
    state->deadline = 0;
    return 0;
}

int rt_state_close(RtState *state, uint32_t reason)
{
    if (state == NULL || reason < 1 || reason > 7) return 1;
    if (state->state == RT_STATE_IDLE) return 2;
    // Closing twice succeeds but keeps the first reason.
    if (state->state == RT_STATE_CLOSED) return 0;
    set_closed(state, reason);
    return 0;
}

int rt_state_snapshot(const RtState *state, RtStateSnapshot *out)
{
    if (state == NULL || out == NULL) return 1;
    out->state = state->state;
    out->close_reason = state->close_reason;
    out->agreed_local = state->agreed_local;
    out->agreed_remote = state->agreed_remote;
    out->deadline = state->deadline;
    return 0;
}

int rt_state_query(const RtState *state, const RtSessionKey *key, RtStateSnapshot *out)
{
    // Cleared before the checks, so a failed query never leaves stale values in out.
    if (out != NULL) memset(out, 0, sizeof(*out));
    if (state == NULL || key == NULL || out == NULL) return 1;
    if (!rt_state_matches(state, key)) return 4;
    return rt_state_snapshot(state, out);
}

// Takes exactly one bit, not a mask. It does not tick, and it gives 0 only while active and if the
// bit was agreed for that direction.
int rt_state_media_allowed(const RtState *state, const RtSessionKey *key, uint32_t bit, int sending)
{
    if (state == NULL || key == NULL) return 1;
    if ((bit != 1 && bit != 2 && bit != 4 && bit != 8) || (sending != 0 && sending != 1)) return 1;
    if (!rt_state_matches(state, key)) return 4;
    if (state->state != RT_STATE_ACTIVE) return 2;
    uint32_t mask = sending ? state->agreed_local : state->agreed_remote;
    return (mask & bit) ? 0 : 6;
}
