#pragma once
// Checks that the peer behind a finished handshake is the device that discovery announced: first
// its static key against the announced fingerprint, then its claimed device id, nonce and kind.
// No platform calls.
#include <stdint.h>

#include "secure/secure_context.h"

struct PeerVerifier {
    const SecureContext *context;
    uint8_t expected_device_id[16];
    uint8_t expected_fingerprint[32];
    uint8_t expected_nonce[32];
    uint8_t remote_static[32];
    uint32_t kind;
    uint32_t key_passed;
    uint32_t peer_passed;
    uint32_t failed;
};

int secure_verifier_create(const SecureContext *context, const uint8_t expected_device_id[16],
                           const uint8_t expected_fingerprint[32], const uint8_t expected_nonce[32], uint32_t kind,
                           PeerVerifier **out, SecureError *error);
int secure_verifier_check_key(PeerVerifier *verifier, const uint8_t remote_static[32], SecureError *error);
int secure_verifier_check_peer(PeerVerifier *verifier, const uint8_t claimed_device_id[16],
                               const uint8_t claimed_nonce[32], uint32_t kind, SecureError *error);
// 1 when both checks passed and the verifier has not failed.
int secure_verifier_passed(const PeerVerifier *verifier);
void secure_verifier_destroy(PeerVerifier *verifier);
