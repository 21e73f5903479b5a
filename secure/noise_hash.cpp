/*
 * Puts BLAKE2s and SHA-256 behind one incremental state, tagged by id, and builds HMAC and HKDF
 * for BLAKE2s on top. A state goes through init, any number of updates and finalize, which also
 * clears it. noise_hkdf_blake2s chains calls of noise_hmac_blake2s, which in turn runs two nested
 * hashes through the same state functions. Intermediate keys and digests are wiped before the
 * functions return.
 */
#include "secure/noise_hash.h"

#include <string.h>

#include <mbedtls/platform_util.h>

#include "secure/noise_errors.h"

void noise_clean(void *data, size_t length)
{
    if (data != nullptr && length != 0) mbedtls_platform_zeroize(data, length);
}

// The id is set last, so after a failed init it is 0 and update with data or finalize refuses the
// state. Former contents are overwritten without being released, so a state in use must be cleared
// first.
int noise_hashstate_init(NoiseHashState *state, int hash_id)
{
    if (state == nullptr) return NOISE_ERROR_INVALID_PARAM;
    memset(state, 0, sizeof(*state));
    if (hash_id == NOISE_HASH_BLAKE2s) {
        if (blake2s_init(&state->u.blake2s, NOISE_HASHLEN) != 0) return NOISE_ERROR_INVALID_STATE;
    } else if (hash_id == NOISE_HASH_SHA256) {
        mbedtls_sha256_init(&state->u.sha256);
        // The 0 selects SHA-256 rather than SHA-224.
        if (mbedtls_sha256_starts(&state->u.sha256, 0) != 0) {
            // Must be freed here, because noise_hashstate_clear frees the context only when id is
            // set.
            mbedtls_sha256_free(&state->u.sha256);
            return NOISE_ERROR_INVALID_STATE;
        }
    } else {
        return NOISE_ERROR_UNKNOWN_NAME;
    }
    state->id = hash_id;
    return NOISE_ERROR_NONE;
}

int noise_hashstate_update(NoiseHashState *state, const void *data, size_t length)
{
    if (state == nullptr || (data == nullptr && length != 0)) return NOISE_ERROR_INVALID_PARAM;
    // Empty input succeeds before the id is looked at, and a null pointer never reaches the hash
    // libraries.
    if (length == 0) return NOISE_ERROR_NONE;
    if (state->id == NOISE_HASH_BLAKE2s) {
        if (blake2s_update(&state->u.blake2s, (const uint8_t *)data, length) != 0) return NOISE_ERROR_INVALID_STATE;
    } else if (state->id == NOISE_HASH_SHA256) {
        if (mbedtls_sha256_update(&state->u.sha256, (const unsigned char *)data, length) != 0)
            return NOISE_ERROR_INVALID_STATE;
    } else {
        return NOISE_ERROR_INVALID_STATE;
    }
    return NOISE_ERROR_NONE;
}

// Reads id, so the state must have been initialized or zeroed. Clearing twice is harmless, as the
// first call leaves id at 0.
void noise_hashstate_clear(NoiseHashState *state)
{
    if (state == nullptr) return;
    if (state->id == NOISE_HASH_SHA256) mbedtls_sha256_free(&state->u.sha256);
    noise_clean(state, sizeof(*state));
}

int noise_hashstate_finalize(NoiseHashState *state, uint8_t digest[NOISE_HASHLEN])
{
    if (state == nullptr || digest == nullptr) return NOISE_ERROR_INVALID_PARAM;
    int result = NOISE_ERROR_NONE;
    if (state->id == NOISE_HASH_BLAKE2s) {
        if (blake2s_final(&state->u.blake2s, digest, NOISE_HASHLEN) != 0) result = NOISE_ERROR_INVALID_STATE;
    } else if (state->id == NOISE_HASH_SHA256) {
        if (mbedtls_sha256_finish(&state->u.sha256, digest) != 0) result = NOISE_ERROR_INVALID_STATE;
    } else {
        result = NOISE_ERROR_INVALID_STATE;
    }
    // On failure the digest is zeroed, and the state is cleared either way, so it needs a new init
    // before further use.
    if (result != NOISE_ERROR_NONE) noise_clean(digest, NOISE_HASHLEN);
    noise_hashstate_clear(state);
    return result;
}

// The inputs are hashed back to back with no separator: "ab" and "c" give the same digest as "a"
// and "bc". noise_hashstate_finalize clears the state itself, so only the paths that don't reach
// it clear it here.
int noise_hashstate_hash_two(int hash_id, const void *first, size_t first_length, const void *second,
                             size_t second_length, uint8_t digest[NOISE_HASHLEN])
{
    if (digest == nullptr) return NOISE_ERROR_INVALID_PARAM;
    NoiseHashState state;
    int result = noise_hashstate_init(&state, hash_id);
    if (result == NOISE_ERROR_NONE) result = noise_hashstate_update(&state, first, first_length);
    if (result == NOISE_ERROR_NONE) result = noise_hashstate_update(&state, second, second_length);
    if (result == NOISE_ERROR_NONE) return noise_hashstate_finalize(&state, digest);
    noise_hashstate_clear(&state);
    noise_clean(digest, NOISE_HASHLEN);
    return result;
}

int noise_hashstate_hash_one(int hash_id, const void *data, size_t length, uint8_t digest[NOISE_HASHLEN])
{
    return noise_hashstate_hash_two(hash_id, data, length, nullptr, 0, digest);
}

int noise_hmac_blake2s(const uint8_t *key, size_t key_length, const void *first, size_t first_length,
                       const void *second, size_t second_length, uint8_t mac[NOISE_HASHLEN])
{
    if ((key == nullptr && key_length != 0) || mac == nullptr) return NOISE_ERROR_INVALID_PARAM;
    uint8_t block[NOISE_HASH_BLOCKLEN];
    uint8_t inner[NOISE_HASHLEN];
    memset(block, 0, sizeof(block));
    int result = NOISE_ERROR_NONE;
    // A key above 64 bytes is replaced by its 32-byte digest; a shorter one is used as it is. The
    // zeroes already in block pad either to 64, so the 32-byte keys of HKDF are followed by 32
    // zeroes.
    if (key_length > NOISE_HASH_BLOCKLEN) {
        result = noise_hashstate_hash_one(NOISE_HASH_BLAKE2s, key, key_length, block);
    } else if (key_length != 0) {
        memcpy(block, key, key_length);
    }
    NoiseHashState state;
    // If hashing a long key fails, init is skipped, and the clear at the end would otherwise read
    // an unset id.
    memset(&state, 0, sizeof(state));
    if (result == NOISE_ERROR_NONE) {
        for (size_t i = 0; i < sizeof(block); ++i) block[i] ^= 0x36;
        result = noise_hashstate_init(&state, NOISE_HASH_BLAKE2s);
        if (result == NOISE_ERROR_NONE) result = noise_hashstate_update(&state, block, sizeof(block));
        if (result == NOISE_ERROR_NONE) result = noise_hashstate_update(&state, first, first_length);
        if (result == NOISE_ERROR_NONE) result = noise_hashstate_update(&state, second, second_length);
        if (result == NOISE_ERROR_NONE) result = noise_hashstate_finalize(&state, inner);
    }
    // The pad is switched in place, without a second copy of the key: 0x36 ^ 0x5c is 0x6a, and a
    // zero key byte, now 0x36, becomes 0x36 ^ 0x6a = 0x5c.
    if (result == NOISE_ERROR_NONE) {
        // ipad ^ opad turns the inner pad into the outer one
        for (size_t i = 0; i < sizeof(block); ++i) block[i] ^= (0x36 ^ 0x5c);
        result = noise_hashstate_hash_two(NOISE_HASH_BLAKE2s, block, sizeof(block), inner, sizeof(inner), mac);
    }
    noise_hashstate_clear(&state);
    noise_clean(block, sizeof(block));
    noise_clean(inner, sizeof(inner));
    if (result != NOISE_ERROR_NONE) noise_clean(mac, NOISE_HASHLEN);
    return result;
}

// The chaining key and input give temp_key, which keys the outputs: the first is the HMAC of 0x01,
// the second of the first output and 0x02, the third of the second output and 0x03. Each needs the
// one before, so the order is fixed. On a failure after the parameter checks, out1 and out2 keep
// their former contents, while out3, if given, is zeroed.
int noise_hkdf_blake2s(const uint8_t chaining_key[NOISE_HASHLEN], const uint8_t *ikm, size_t ikm_length,
                       uint8_t out1[NOISE_HASHLEN], uint8_t out2[NOISE_HASHLEN], uint8_t *out3)
{
    if (chaining_key == nullptr || (ikm == nullptr && ikm_length != 0) || out1 == nullptr || out2 == nullptr)
        return NOISE_ERROR_INVALID_PARAM;
    uint8_t temp_key[NOISE_HASHLEN];
    uint8_t first[NOISE_HASHLEN];
    uint8_t second[NOISE_HASHLEN];
    const uint8_t one = 0x01, two = 0x02, three = 0x03;
    int result = noise_hmac_blake2s(chaining_key, NOISE_HASHLEN, ikm, ikm_length, nullptr, 0, temp_key);
    if (result == NOISE_ERROR_NONE) result = noise_hmac_blake2s(temp_key, NOISE_HASHLEN, &one, 1, nullptr, 0, first);
    if (result == NOISE_ERROR_NONE)
        result = noise_hmac_blake2s(temp_key, NOISE_HASHLEN, first, NOISE_HASHLEN, &two, 1, second);
    // Writing out3 directly is fine even if it is the chaining key's buffer, which isn't read
    // again once temp_key exists.
    if (result == NOISE_ERROR_NONE && out3 != nullptr)
        result = noise_hmac_blake2s(temp_key, NOISE_HASHLEN, second, NOISE_HASHLEN, &three, 1, out3);
    if (result == NOISE_ERROR_NONE) {
        // outputs may alias the chaining key, so they are written last
        memcpy(out1, first, NOISE_HASHLEN);
        memcpy(out2, second, NOISE_HASHLEN);
    } else if (out3 != nullptr) {
        noise_clean(out3, NOISE_HASHLEN);
    }
    noise_clean(temp_key, sizeof(temp_key));
    noise_clean(first, sizeof(first));
    noise_clean(second, sizeof(second));
    return result;
}
