#pragma once
// Curve25519 Diffie-Hellman of the Noise layer over libsodium (constant-time ladder, no random
// draws); key generation draws through noise_rand_bytes. No platform calls.
#include <stddef.h>
#include <stdint.h>

enum { NOISE_DH_KEYLEN = 32 };

// The random hook of the Noise layer: fills the bytes from the thread's current random source.
// 0 on success, NOISE_ERROR_SYSTEM on failure (supplied by secure_random.cpp).
int noise_rand_bytes(void *bytes, size_t size);

// X25519(scalar, u) as RFC 7748 defines it; low-order peer points are refused.
int noise_x25519(const uint8_t scalar[32], const uint8_t u[32], uint8_t out[32]);

struct NoiseDHState {
    uint32_t has_private;
    uint32_t has_public;
    uint8_t private_key[NOISE_DH_KEYLEN];
    uint8_t public_key[NOISE_DH_KEYLEN];
};

void noise_dhstate_init(NoiseDHState *state);
void noise_dhstate_clear(NoiseDHState *state);
// Draws a private key through noise_rand_bytes and derives its public key.
int noise_dhstate_generate_keypair(NoiseDHState *state);
int noise_dhstate_set_keypair(NoiseDHState *state, const uint8_t *private_key, size_t private_length,
                              const uint8_t *public_key, size_t public_length);
// Sets the private key and derives the public key from it.
int noise_dhstate_set_keypair_private(NoiseDHState *state, const uint8_t *private_key, size_t length);
int noise_dhstate_set_public_key(NoiseDHState *state, const uint8_t *public_key, size_t length);
int noise_dhstate_get_public_key(const NoiseDHState *state, uint8_t *public_key, size_t length);
int noise_dhstate_get_keypair(const NoiseDHState *state, uint8_t *private_key, size_t private_length,
                              uint8_t *public_key, size_t public_length);
// DH(local private, remote public) into 32 bytes.
int noise_dhstate_calculate(const NoiseDHState *local, const NoiseDHState *remote, uint8_t *shared, size_t length);
