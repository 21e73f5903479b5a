#pragma once
// Pinned peer keys with their append-only event log, in "trust-v1.bin": loaded whole at start-up,
// saved whole and atomically after every change. A change whose save fails changes nothing.
// Windows file I/O; the layout and its checks are in trust_format.h.
#include <stdint.h>

#include "secure/trust_format.h"

struct TrustStore {
    wchar_t *path;        // owned
    TrustPeer *peers;     // owned, sorted by device id
    uint32_t peer_count;
    TrustEvent *events;   // owned
    uint32_t event_count;
    uint64_t next_sequence;   // event_count + 1
};

enum { TRUST_OBSERVED_NEW = 1, TRUST_OBSERVED_KNOWN = 2, TRUST_OBSERVED_VERIFIED = 3, TRUST_OBSERVED_DIFFERENT = 4 };

// Opens the store in the folder (created when missing), creating an empty file when there is none.
int trust_store_open(const wchar_t *folder, TrustStore **out, SecureError *error);
// Frees the arrays, the path and the store; null is ignored.
void trust_store_close(TrustStore *store);
int trust_store_lookup(const TrustStore *store, const uint8_t device_id[16], TrustPeer *out, uint32_t *found,
                       SecureError *error);
// First contact pins (1); the pinned key again is 2, or 3 once verified; another key is 4 and is
// logged as a conflict, once per distinct key against the pinned one.
int trust_store_observe(TrustStore *store, const uint8_t device_id[16], const uint8_t key[32], uint64_t time,
                        uint32_t *result, TrustPeer *out, SecureError *error);
int trust_store_mark_verified(TrustStore *store, const uint8_t device_id[16], const uint8_t expected_key[32],
                              uint64_t time, TrustPeer *out, SecureError *error);
int trust_store_accept_new_key(TrustStore *store, const uint8_t device_id[16], const uint8_t old_key[32],
                               const uint8_t new_key[32], uint64_t time, TrustPeer *out, SecureError *error);
uint32_t trust_store_event_count(const TrustStore *store);

// Internal steps, open to the tests.
int trust_store_load_file(TrustStore *store, SecureError *error);
int trust_store_save_file(const wchar_t *path, const TrustPeer *peers, uint32_t peer_count, const TrustEvent *events,
                          uint32_t event_count, uint64_t next_sequence, int replace, SecureError *error);
