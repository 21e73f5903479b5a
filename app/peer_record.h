#pragma once
#include <stddef.h>
#include <stdint.h>

struct ControlSession;

// One peer directory slot. All 512 slots are stored as "xp-peers-v1", field by field at the
// fixed offsets of the i686 layout (632 bytes a slot, whatever the pointer width): a stored format.
struct PeerRecord {
    uint32_t in_use;
    uint8_t device_id[16];
    wchar_t display_name[128];
    char ipv4[16];
    uint16_t tcp_port;
    char key_fingerprint[65];
    char process_nonce[65];
    char platform[33];
    uint8_t padding[7];
    uint64_t announce_sequence;
    uint32_t last_seen_tick;
    int32_t endpoint_generation;
    int32_t connector_generation;
    uint8_t pinned_key[32];
    uint8_t pinned_key_hash[32];
    uint8_t conflicting_key[32];
    uint8_t conflicting_key_hash[32];
    uint32_t key_known;
    uint32_t key_conflict;
    uint32_t online;
    uint32_t unread_count;
    ControlSession *current_session;  // meaningless once stored
};
#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(PeerRecord) == 632, "peer record layout");
static_assert(offsetof(PeerRecord, announce_sequence) == 464, "peer record layout");
static_assert(offsetof(PeerRecord, pinned_key) == 484, "peer record layout");
static_assert(offsetof(PeerRecord, current_session) == 628, "peer record layout");
#endif
