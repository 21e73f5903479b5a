#pragma once
// Hash functions of the Noise layer: BLAKE2s (libb2) and SHA-256 (mbedTLS), and the framework's
// HMAC (RFC 2104 over BLAKE2s with its 64-byte block) and HKDF. No platform calls.
#include <stddef.h>
#include <stdint.h>

#include <blake2.h>
#include <mbedtls/sha256.h>

enum { NOISE_HASH_BLAKE2s = 1, NOISE_HASH_SHA256 = 2 };
enum { NOISE_HASHLEN = 32, NOISE_HASH_BLOCKLEN = 64 };

struct NoiseHashState {
    int id;
    union {
        blake2s_state blake2s;
        mbedtls_sha256_context sha256;
    } u;
};

// Every call returns a NOISE_ERROR_* code.
int noise_hashstate_init(NoiseHashState *state, int hash_id);
int noise_hashstate_update(NoiseHashState *state, const void *data, size_t length);
// Writes the 32-byte digest and wipes the state.
int noise_hashstate_finalize(NoiseHashState *state, uint8_t digest[NOISE_HASHLEN]);
void noise_hashstate_clear(NoiseHashState *state);
int noise_hashstate_hash_one(int hash_id, const void *data, size_t length, uint8_t digest[NOISE_HASHLEN]);
int noise_hashstate_hash_two(int hash_id, const void *first, size_t first_length, const void *second,
                             size_t second_length, uint8_t digest[NOISE_HASHLEN]);

// HMAC-BLAKE2s over the concatenation of two inputs (either may be empty).
int noise_hmac_blake2s(const uint8_t *key, size_t key_length, const void *first, size_t first_length,
                       const void *second, size_t second_length, uint8_t mac[NOISE_HASHLEN]);
// HKDF(chaining_key, input_key_material) with two or three 32-byte outputs (out3 may be null).
int noise_hkdf_blake2s(const uint8_t chaining_key[NOISE_HASHLEN], const uint8_t *ikm, size_t ikm_length,
                       uint8_t out1[NOISE_HASHLEN], uint8_t out2[NOISE_HASHLEN], uint8_t *out3);

// Overwrites memory in a way the compiler keeps.
void noise_clean(void *data, size_t length);
