#pragma once
// The framework's SymmetricState over BLAKE2s and ChaChaPoly. No platform calls.
#include <stddef.h>
#include <stdint.h>

#include "secure/noise_cipherstate.h"
#include "secure/noise_hash.h"

struct NoiseSymmetricState {
    NoiseCipherState cipher;
    uint8_t ck[NOISE_HASHLEN];
    uint8_t h[NOISE_HASHLEN];
};

int noise_symmetric_initialize(NoiseSymmetricState *state, const char *protocol_name);
void noise_symmetric_clear(NoiseSymmetricState *state);
int noise_symmetric_mix_key(NoiseSymmetricState *state, const uint8_t *ikm, size_t length);
int noise_symmetric_mix_hash(NoiseSymmetricState *state, const void *data, size_t length);
// In place, as the cipher state's calls.
int noise_symmetric_encrypt_and_hash(NoiseSymmetricState *state, uint8_t *buffer, size_t length, size_t capacity,
                                     size_t *out_length);
int noise_symmetric_decrypt_and_hash(NoiseSymmetricState *state, uint8_t *buffer, size_t length,
                                     size_t *out_length);
// Two fresh cipher states from the chaining key; the symmetric state is left as it was.
int noise_symmetric_split(const NoiseSymmetricState *state, NoiseCipherState *first, NoiseCipherState *second);
