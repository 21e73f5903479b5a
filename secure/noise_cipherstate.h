#pragma once
// The framework's CipherState for ChaChaPoly (libsodium's IETF ChaCha20-Poly1305): a key, a
// 64-bit nonce sent as 4 zero bytes and the counter little-endian, and REKEY. No platform calls.
#include <stddef.h>
#include <stdint.h>

enum { NOISE_CIPHER_KEYLEN = 32, NOISE_CIPHER_TAGLEN = 16 };

struct NoiseCipherState {
    uint32_t has_key;
    uint64_t nonce;
    uint8_t key[NOISE_CIPHER_KEYLEN];
};

// Starts empty (no key); encryption then passes data through unchanged.
void noise_cipherstate_init(NoiseCipherState *state);
// Wipes the key schedule.
void noise_cipherstate_clear(NoiseCipherState *state);
// A heap cipher state (the split's outputs) is cleared and freed.
void noise_cipherstate_free(NoiseCipherState *state);
int noise_cipherstate_initialize_key(NoiseCipherState *state, const uint8_t key[NOISE_CIPHER_KEYLEN]);
int noise_cipherstate_has_key(const NoiseCipherState *state);
int noise_cipherstate_set_nonce(NoiseCipherState *state, uint64_t nonce);
// In place: the buffer holds `length` plaintext bytes and room for `capacity`; the ciphertext
// (plaintext plus tag when keyed) replaces it and its length goes to *out_length.
int noise_cipherstate_encrypt_with_ad(NoiseCipherState *state, const uint8_t *ad, size_t ad_length,
                                      uint8_t *buffer, size_t length, size_t capacity, size_t *out_length);
// In place: ciphertext in, plaintext out. A failed tag leaves the nonce unchanged.
int noise_cipherstate_decrypt_with_ad(NoiseCipherState *state, const uint8_t *ad, size_t ad_length,
                                      uint8_t *buffer, size_t length, size_t *out_length);
// REKEY: the key becomes the first 32 bytes of ENCRYPT(k, 2^64-1, empty, 32 zero bytes); the
// nonce is kept.
int noise_cipherstate_rekey(NoiseCipherState *state);
