/*
 * Encrypts and decrypts messages in place under one key, with a counter as nonce that moves on by
 * one after each success. Without a key, data passes through unchanged and the counter stands
 * still. The state must be initialized before use, and setting a key restarts the counter at 0.
 * Both ends have to process messages in the same order, or set the nonce explicitly, for their
 * counters to agree. The state has no locking of its own, so callers must not share it between
 * threads unguarded.
 */
#include "secure/noise_cipherstate.h"

#include <stdlib.h>
#include <string.h>

#include <sodium/crypto_aead_chacha20poly1305.h>

#include "secure/noise_errors.h"
#include "secure/noise_hash.h"
#include "secure/noise_sodium.h"

namespace {

// The highest counter value is kept for rekeying. Encrypt and decrypt refuse it, which also stops
// the counter from wrapping to 0 and repeating nonces under the same key.
const uint64_t k_reserved_nonce = 0xFFFFFFFFFFFFFFFFull;

void nonce_bytes(uint64_t counter, uint8_t out[12])
{
    // Counter 258 gives four zero bytes, then 02 01 and six more zeros.
    memset(out, 0, 4);
    for (int i = 0; i < 8; ++i) out[4 + i] = (uint8_t)(counter >> (8 * i));
}

// The caller must provide 16 bytes after the plaintext, since the tag is written at buffer +
// length. The counter is a parameter so that rekeying can use the reserved value without touching
// the state's nonce.
int seal(NoiseCipherState *state, uint64_t counter, const uint8_t *ad, size_t ad_length, uint8_t *buffer,
         size_t length)
{
    uint8_t nonce[12];
    nonce_bytes(counter, nonce);
    // in place: libsodium lets the ciphertext overwrite the plaintext
    int ret = crypto_aead_chacha20poly1305_ietf_encrypt_detached(buffer, buffer + length, nullptr, buffer, length, ad,
                                                                 ad_length, nullptr, nonce, state->key);
    return ret == 0 ? NOISE_ERROR_NONE : NOISE_ERROR_INVALID_STATE;
}

}  // namespace

void noise_cipherstate_init(NoiseCipherState *state)
{
    if (state == nullptr) return;
    memset(state, 0, sizeof(*state));
}

void noise_cipherstate_clear(NoiseCipherState *state)
{
    if (state == nullptr) return;
    noise_clean(state, sizeof(*state));
}

// Only for states allocated with malloc; one on the stack or inside another structure is to be
// cleared instead.
void noise_cipherstate_free(NoiseCipherState *state)
{
    if (state == nullptr) return;
    noise_cipherstate_clear(state);
    free(state);
}

int noise_cipherstate_initialize_key(NoiseCipherState *state, const uint8_t key[NOISE_CIPHER_KEYLEN])
{
    if (state == nullptr || key == nullptr) return NOISE_ERROR_INVALID_PARAM;
    // the SIMD paths are chosen before the first message under a key
    if (noise_sodium_ready() != NOISE_ERROR_NONE) return NOISE_ERROR_INVALID_STATE;
    // memmove allows the key to overlap the state's own key field. A failure above leaves the
    // earlier key and nonce in place.
    memmove(state->key, key, NOISE_CIPHER_KEYLEN);
    state->has_key = 1;
    state->nonce = 0;
    return NOISE_ERROR_NONE;
}

int noise_cipherstate_has_key(const NoiseCipherState *state)
{
    return state != nullptr && state->has_key ? 1 : 0;
}

int noise_cipherstate_set_nonce(NoiseCipherState *state, uint64_t nonce)
{
    if (state == nullptr) return NOISE_ERROR_INVALID_PARAM;
    // Accepts any value, even the reserved one, with which the next keyed message is refused.
    state->nonce = nonce;
    return NOISE_ERROR_NONE;
}

int noise_cipherstate_encrypt_with_ad(NoiseCipherState *state, const uint8_t *ad, size_t ad_length,
                                      uint8_t *buffer, size_t length, size_t capacity, size_t *out_length)
{
    // Zeroed before the checks so that a failed call never leaves an old length behind.
    if (out_length != nullptr) *out_length = 0;
    if (state == nullptr || out_length == nullptr || (ad == nullptr && ad_length != 0) ||
        (buffer == nullptr && (length != 0 || state->has_key)))
        return NOISE_ERROR_INVALID_PARAM;
    if (length > capacity) return NOISE_ERROR_INVALID_LENGTH;
    if (!state->has_key) {
        *out_length = length;
        return NOISE_ERROR_NONE;
    }
    // The subtraction cannot wrap because length was found not to exceed capacity. For 100 bytes
    // of plaintext the capacity must be at least 116.
    if (capacity - length < NOISE_CIPHER_TAGLEN) return NOISE_ERROR_INVALID_LENGTH;
    if (state->nonce == k_reserved_nonce) return NOISE_ERROR_INVALID_NONCE;
    int result = seal(state, state->nonce, ad, ad_length, buffer, length);
    if (result != NOISE_ERROR_NONE) {
        noise_clean(buffer, length + NOISE_CIPHER_TAGLEN);
        return result;
    }
    // Advanced only after success, so a refused call uses up no nonce.
    ++state->nonce;
    *out_length = length + NOISE_CIPHER_TAGLEN;
    return NOISE_ERROR_NONE;
}

int noise_cipherstate_decrypt_with_ad(NoiseCipherState *state, const uint8_t *ad, size_t ad_length,
                                      uint8_t *buffer, size_t length, size_t *out_length)
{
    if (out_length != nullptr) *out_length = 0;
    if (state == nullptr || out_length == nullptr || (ad == nullptr && ad_length != 0) ||
        (buffer == nullptr && (length != 0 || state->has_key)))
        return NOISE_ERROR_INVALID_PARAM;
    if (!state->has_key) {
        *out_length = length;
        return NOISE_ERROR_NONE;
    }
    // Guards the subtraction below; exactly 16 bytes is valid and stands for an empty plaintext.
    if (length < NOISE_CIPHER_TAGLEN) return NOISE_ERROR_INVALID_LENGTH;
    if (state->nonce == k_reserved_nonce) return NOISE_ERROR_INVALID_NONCE;
    uint8_t nonce[12];
    nonce_bytes(state->nonce, nonce);
    size_t plain = length - NOISE_CIPHER_TAGLEN;
    // the tag is checked before anything is decrypted; on a failed one the buffer is wiped
    int ret = crypto_aead_chacha20poly1305_ietf_decrypt_detached(buffer, nullptr, buffer, plain, buffer + plain, ad,
                                                                 ad_length, nonce, state->key);
    // The nonce stays put, so a forged message does not put the receiver out of step and the
    // genuine one can still be decrypted.
    if (ret != 0) {
        noise_clean(buffer, plain);
        return NOISE_ERROR_MAC_FAILURE;
    }
    ++state->nonce;
    *out_length = plain;
    return NOISE_ERROR_NONE;
}

int noise_cipherstate_rekey(NoiseCipherState *state)
{
    if (state == nullptr) return NOISE_ERROR_INVALID_PARAM;
    if (!state->has_key) return NOISE_ERROR_INVALID_STATE;
    // Room for the tag as well, which seal always writes; only the first 32 bytes become the key
    // and the tag is dropped.
    uint8_t block[NOISE_CIPHER_KEYLEN + NOISE_CIPHER_TAGLEN];
    memset(block, 0, sizeof(block));
    int result = seal(state, k_reserved_nonce, nullptr, 0, block, NOISE_CIPHER_KEYLEN);
    // The old key is replaced only after a successful seal, so a failed rekey leaves the state
    // usable as before.
    if (result == NOISE_ERROR_NONE) memcpy(state->key, block, NOISE_CIPHER_KEYLEN);
    noise_clean(block, sizeof(block));
    return result;
}
