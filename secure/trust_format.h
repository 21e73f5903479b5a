#pragma once
// The layout of "trust-v1.bin" and its checks: a 96-byte header with a BLAKE2s digest, the peer
// records sorted by device id, then the append-only event log, which every load replays against
// the records. No platform calls.
#include <stdint.h>

#include "secure/secure_error.h"

enum {
    TRUST_HEADER_SIZE = 96,
    TRUST_PEER_RECORD_SIZE = 128,
    TRUST_EVENT_RECORD_SIZE = 112,
    TRUST_MAX_PEERS = 1024,
    TRUST_MAX_EVENTS = 4096,
    TRUST_FILE_MAX = 1048576,
};
enum { TRUST_STATE_SEEN = 1, TRUST_STATE_VERIFIED = 2 };
enum { TRUST_EVENT_FIRST_CONTACT = 1, TRUST_EVENT_VERIFIED = 2, TRUST_EVENT_CONFLICT = 3, TRUST_EVENT_REPLACED = 4 };

// The fixed label at the start of the digest; every build that reads the same files uses it.
extern const uint8_t TRUST_DIGEST_LABEL[23];

struct TrustPeer {
    uint32_t size;      // 128
    uint32_t version;   // 1
    uint8_t device_id[16];
    uint8_t key[32];
    uint8_t fingerprint[32];
    uint64_t first_seen;
    uint64_t last_seen;
    uint32_t state;
    uint32_t event_count;
    uint64_t first_event;
    uint64_t last_event;
};
static_assert(sizeof(TrustPeer) == 128, "trust peer layout");

struct TrustEvent {
    uint32_t size;      // 112
    uint32_t version;   // 1
    uint64_t sequence;
    uint64_t time;
    uint8_t device_id[16];
    uint32_t type;
    uint32_t reserved;  // 0
    uint8_t old_fingerprint[32];
    uint8_t new_fingerprint[32];
};
static_assert(sizeof(TrustEvent) == 112, "trust event layout");

void trust_peer_init(TrustPeer *peer);
void trust_event_init(TrustEvent *event);

// Assembles the whole file into a new buffer (free()); capacity refusals are code 20, stage 21.
int trust_file_build(const TrustPeer *peers, uint32_t peer_count, const TrustEvent *events, uint32_t event_count,
                     uint64_t next_sequence, uint8_t **out, uint32_t *out_length, SecureError *error);
// Checks and reads a whole file into new arrays (free()); every refusal of the content is code 17
// at stage 20 with the detail of the failed test. Nothing is returned on failure.
int trust_file_parse(const uint8_t *bytes, uint32_t length, TrustPeer **peers, uint32_t *peer_count,
                     TrustEvent **events, uint32_t *event_count, uint64_t *next_sequence, SecureError *error);
// The records and the log must agree: sorted distinct peers, fingerprints of their keys, and a
// replay of the log that ends in exactly the stored entries.
int trust_store_validate(const TrustPeer *peers, uint32_t peer_count, const TrustEvent *events, uint32_t event_count,
                         SecureError *error);
// Index of the device id in the sorted array, or -1; *insert_at gets its sorted place.
int32_t trust_find_peer(const TrustPeer *peers, uint32_t count, const uint8_t device_id[16], uint32_t *insert_at);
