#pragma once
// Negotiation of one realtime stream: the state machine with its masks, deadline and the session
// ids already used, the session key that ties records to one pair of devices and one control
// connection, and the offer table that admits the media connection. No platform calls.
#include <stdint.h>

enum {
    RT_STATE_IDLE = 0,
    RT_STATE_INVITING = 1,
    RT_STATE_INVITED = 2,
    RT_STATE_ACCEPTED = 3,
    RT_STATE_ACTIVE = 4,
    RT_STATE_CLOSED = 5,
};
enum {
    RT_REASON_STOPPED_HERE = 1,
    RT_REASON_STOPPED_BY_PEER = 2,
    RT_REASON_DECLINED = 3,
    RT_REASON_TIMED_OUT = 4,
    RT_REASON_CONTROL_LOST = 5,
    RT_REASON_LOCAL_FAILURE = 6,
    RT_REASON_STREAM_FAILED = 7,
};
enum {
    RT_REMEMBERED_IDS = 256,
    RT_OFFER_SLOTS = 16,
    RT_OFFER_SIZE = 128,
    RT_OFFER_LIFETIME_MS = 10000,
    RT_CONTROL_RECORD_SIZE = 224,
    RT_ENVELOPE_SIZE = 256,
};

struct RtSessionKey {
    uint8_t session_id[16];
    uint8_t local_device_id[16];
    uint8_t peer_device_id[16];
    uint8_t control_hash[32];
};

struct RtStateSnapshot {
    uint32_t state;
    uint32_t close_reason;
    uint32_t agreed_local;
    uint32_t agreed_remote;
    uint64_t deadline;
};

struct RtState {
    uint32_t allowed_local, allowed_remote;
    uint32_t offered_local, offered_remote;
    uint32_t required_local, required_remote;
    uint32_t proposed_local, proposed_remote;
    uint32_t agreed_local, agreed_remote;
    RtSessionKey key;
    uint32_t state;
    uint32_t close_reason;
    uint64_t deadline;
    uint64_t last_time;
    uint8_t key_set;
    uint8_t proposed;
    // A long-lived control connection runs more than 256 streams: once the list is full the
    // oldest id is forgotten (a ring), so a replay of any recent id is still refused.
    uint8_t remembered[RT_REMEMBERED_IDS][16];
    uint32_t remembered_count;
    uint32_t remembered_next;
};

uint32_t rt_media_mask_for_type(uint32_t media_type);
RtState *rt_state_create(uint32_t allowed_local, uint32_t allowed_remote);
void rt_state_destroy(RtState *state);
int rt_state_open(RtState *state, const RtSessionKey *key, uint32_t offered_local, uint32_t offered_remote,
                  uint32_t required_local, uint32_t required_remote, int incoming, uint64_t now, uint32_t timeout_ms);
int rt_state_propose(RtState *state, const RtSessionKey *key, uint32_t local, uint32_t remote, uint64_t now);
int rt_state_accept(RtState *state, const RtSessionKey *key, uint32_t local, uint32_t remote, uint64_t now);
int rt_state_activate(RtState *state, const RtSessionKey *key, uint64_t now);
int rt_state_close(RtState *state, uint32_t reason);
int rt_state_tick(RtState *state, uint64_t now);
int rt_state_snapshot(const RtState *state, RtStateSnapshot *out);
int rt_state_query(const RtState *state, const RtSessionKey *key, RtStateSnapshot *out);
int rt_state_media_allowed(const RtState *state, const RtSessionKey *key, uint32_t bit, int sending);
bool rt_state_is_live(uint32_t state);
bool rt_state_matches(const RtState *state, const RtSessionKey *key);

typedef int (*RtRandomCallback)(void *user, void *buffer, uint32_t length);   // 1 when filled

struct RtOfferSlot {
    uint8_t token[32];
    uint32_t media_type;
    uint32_t mask;
    uint64_t expiry;
    uint8_t used;
    uint8_t verified;
};

struct RtOfferTable {
    RtOfferSlot slots[RT_OFFER_SLOTS];
    RtState *state;   // not owned
    RtSessionKey key;
    uint8_t expected_remote_key[32];
    RtRandomCallback random;
    void *random_user;
    uint64_t last_time;
    uint32_t slot_count;
    uint8_t closed;
};

RtOfferTable *rt_offers_create(RtState *state, const RtSessionKey *key, const uint8_t expected_remote_key[32],
                               RtRandomCallback random, void *user);
void rt_offers_destroy(RtOfferTable *table);
int rt_offers_refresh(RtOfferTable *table, uint64_t now, RtStateSnapshot *out);
int rt_offer_build(RtOfferTable *table, uint32_t media_type, uint32_t mask, uint64_t now, uint8_t out[RT_OFFER_SIZE]);
int rt_offer_verify(RtOfferTable *table, const uint8_t remote_key[32], const uint8_t *record, uint32_t size,
                    uint64_t now, uint32_t *slot);
int rt_offers_media_allowed(RtOfferTable *table, uint32_t slot, uint32_t bit, uint64_t now);
int rt_offers_slot_verified(RtOfferTable *table, uint32_t slot, uint64_t now);
int rt_offers_slot_release(RtOfferTable *table, uint32_t slot);
void rt_offers_wipe(RtOfferTable *table);

// Big-endian helpers shared by the record and frame codecs.
void rt_put_u16(uint8_t *p, uint16_t v);
void rt_put_u32(uint8_t *p, uint32_t v);
void rt_put_u64(uint8_t *p, uint64_t v);
uint16_t rt_get_u16(const uint8_t *p);
uint32_t rt_get_u32(const uint8_t *p);
uint64_t rt_get_u64(const uint8_t *p);
bool rt_all_zero(const uint8_t *p, uint32_t length);
// Constant-time equality over the whole length.
bool rt_equal(const uint8_t *a, const uint8_t *b, uint32_t length);
void rt_wipe(void *p, uint32_t length);
