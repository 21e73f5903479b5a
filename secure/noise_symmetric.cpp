/*
 * Carries the secrets of one Noise handshake from the protocol name to the transport keys.
 * Initialize must come first, because it zeroes the state and seeds both h and ck. Key material
 * enters through mix_key, which advances ck and rekeys the cipher, while handshake data enters
 * through mix_hash. Encryption and decryption bind each message to h as associated data and then
 * fold its ciphertext into h, so two peers stay in step only by making matching calls in the same
 * order. Split turns the final ck into two ciphers.
 */
#include "secure/noise_symmetric.h"

#include <string.h>

#include "secure/noise_errors.h"

int noise_symmetric_initialize(NoiseSymmetricState *state, const char *protocol_name)
{
    if (state == nullptr || protocol_name == nullptr) return NOISE_ERROR_INVALID_PARAM;
    memset(state, 0, sizeof(*state));
    noise_cipherstate_init(&state->cipher);
    size_t length = strlen(protocol_name);
    // A name that fits is used as it is, and the memset above supplies its zero padding. A longer
    // one is hashed: "Noise_XX_25519_ChaChaPoly_BLAKE2s" has 33 bytes, one more than a BLAKE2s
    // hash holds.
    if (length <= NOISE_HASHLEN) {
        memcpy(state->h, protocol_name, length);
    } else {
        int result = noise_hashstate_hash_one(NOISE_HASH_BLAKE2s, protocol_name, length, state->h);
        if (result != NOISE_ERROR_NONE) return result;
    }
    memcpy(state->ck, state->h, NOISE_HASHLEN);
    return NOISE_ERROR_NONE;
}

void noise_symmetric_clear(NoiseSymmetricState *state)
{
    if (state == nullptr) return;
    noise_cipherstate_clear(&state->cipher);
    noise_clean(state, sizeof(*state));
}

int noise_symmetric_mix_key(NoiseSymmetricState *state, const uint8_t *ikm, size_t length)
{
    if (state == nullptr) return NOISE_ERROR_INVALID_PARAM;
    uint8_t temp_k[NOISE_HASHLEN];
    // ck is both input and first output, so its earlier value is gone afterwards; the second
    // output keys the cipher. If keying then fails, ck has already moved on, and repeating the
    // call would not give the same keys.
    int result = noise_hkdf_blake2s(state->ck, ikm, length, state->ck, temp_k, nullptr);
    if (result == NOISE_ERROR_NONE) result = noise_cipherstate_initialize_key(&state->cipher, temp_k);
    noise_clean(temp_k, sizeof(temp_k));
    return result;
}

int noise_symmetric_mix_hash(NoiseSymmetricState *state, const void *data, size_t length)
{
    if (state == nullptr) return NOISE_ERROR_INVALID_PARAM;
    uint8_t next[NOISE_HASHLEN];
    // The digest goes to a separate buffer so that a failed hash leaves h unchanged.
    int result = noise_hashstate_hash_two(NOISE_HASH_BLAKE2s, state->h, NOISE_HASHLEN, data, length, next);
    if (result == NOISE_ERROR_NONE) memcpy(state->h, next, NOISE_HASHLEN);
    noise_clean(next, sizeof(next));
    return result;
}

int noise_symmetric_encrypt_and_hash(NoiseSymmetricState *state, uint8_t *buffer, size_t length, size_t capacity,
                                     size_t *out_length)
{
    if (state == nullptr || out_length == nullptr) return NOISE_ERROR_INVALID_PARAM;
    int result = noise_cipherstate_encrypt_with_ad(&state->cipher, state->h, NOISE_HASHLEN, buffer, length, capacity,
                                                   out_length);
    // Hashes the *out_length bytes the cipher reported, not length, so that a tag added by
    // encryption enters the transcript too.
    if (result == NOISE_ERROR_NONE) result = noise_symmetric_mix_hash(state, buffer, *out_length);
    return result;
}

int noise_symmetric_decrypt_and_hash(NoiseSymmetricState *state, uint8_t *buffer, size_t length,
                                     size_t *out_length)
{
    if (state == nullptr || out_length == nullptr || (buffer == nullptr && length != 0))
        return NOISE_ERROR_INVALID_PARAM;
    // the hash takes the ciphertext, which decryption in place overwrites
    uint8_t next[NOISE_HASHLEN];
    int result = noise_hashstate_hash_two(NOISE_HASH_BLAKE2s, state->h, NOISE_HASHLEN, buffer, length, next);
    if (result == NOISE_ERROR_NONE)
        result = noise_cipherstate_decrypt_with_ad(&state->cipher, state->h, NOISE_HASHLEN, buffer, length,
                                                   out_length);
    // h must keep its old value through decryption, where it is the associated data, and a
    // rejected message leaves it as it was.
    if (result == NOISE_ERROR_NONE) memcpy(state->h, next, NOISE_HASHLEN);
    noise_clean(next, sizeof(next));
    return result;
}

int noise_symmetric_split(const NoiseSymmetricState *state, NoiseCipherState *first, NoiseCipherState *second)
{
    if (state == nullptr || first == nullptr || second == nullptr) return NOISE_ERROR_INVALID_PARAM;
    uint8_t k1[NOISE_HASHLEN], k2[NOISE_HASHLEN];
    int result = noise_hkdf_blake2s(state->ck, nullptr, 0, k1, k2, nullptr);
    // Both are initialised even when the HKDF failed, so the cleanup below can clear them
    // whichever step went wrong.
    noise_cipherstate_init(first);
    noise_cipherstate_init(second);
    if (result == NOISE_ERROR_NONE) result = noise_cipherstate_initialize_key(first, k1);
    if (result == NOISE_ERROR_NONE) result = noise_cipherstate_initialize_key(second, k2);
    if (result != NOISE_ERROR_NONE) {
        noise_cipherstate_clear(first);
        noise_cipherstate_clear(second);
    }
    noise_clean(k1, sizeof(k1));
    noise_clean(k2, sizeof(k2));
    return result;
}
