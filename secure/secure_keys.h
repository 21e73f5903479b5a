#pragma once
// Static X25519 key pairs and key fingerprints. No platform calls.
#include <stdint.h>

#include "secure/secure_context.h"

// A fresh key pair from the context's random source; a failing source gives code 5, stage 3.
int secure_keypair_generate(const SecureContext *context, uint8_t private_key[32], uint8_t public_key[32],
                            SecureError *error);
int secure_public_from_private(const SecureContext *context, const uint8_t private_key[32], uint8_t public_key[32],
                               SecureError *error);
// BLAKE2s-256 of the 32 public key bytes (no key, no label).
int secure_fingerprint(const uint8_t public_key[32], uint8_t fingerprint[32], SecureError *error);
