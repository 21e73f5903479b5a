/*
 * Wraps libsodium's Curve25519 operations and keeps key pairs in a small state whose two flags say
 * which halves are filled. Setters load a full pair or a peer's public key alone;
 * noise_dhstate_calculate then passes the private half of one state and the public half of another
 * to noise_x25519. Local buffers that held key material are wiped before the functions return.
 */
#include "secure/noise_dh.h"

#include <string.h>

#include <sodium/crypto_scalarmult_curve25519.h>

#include "secure/noise_errors.h"
#include "secure/noise_hash.h"
#include "secure/noise_sodium.h"

// The product is built in a local buffer and copied out only on success, so out may be the same
// buffer as scalar or u. Once the null checks have passed, a failure leaves out zeroed.
int noise_x25519(const uint8_t scalar[32], const uint8_t u[32], uint8_t out[32])
{
    if (scalar == nullptr || u == nullptr || out == nullptr) return NOISE_ERROR_INVALID_PARAM;
    int result = noise_sodium_ready();
    uint8_t product[32];
    // libsodium clamps the scalar, ignores the top bit of u and refuses the points of small order
    // (and an all-zero result) with -1
    if (result == NOISE_ERROR_NONE && crypto_scalarmult_curve25519(product, scalar, u) != 0)
        result = NOISE_ERROR_INVALID_PUBLIC_KEY;
    if (result == NOISE_ERROR_NONE)
        memcpy(out, product, 32);
    else
        noise_clean(out, 32);
    noise_clean(product, sizeof(product));
    return result;
}

namespace {

// The public key of a private one, through libsodium's fixed-base path (faster than the ladder).
int derive_public_key(const uint8_t scalar[32], uint8_t out[32])
{
    int result = noise_sodium_ready();
    if (result == NOISE_ERROR_NONE && crypto_scalarmult_curve25519_base(out, scalar) != 0)
        result = NOISE_ERROR_INVALID_PRIVATE_KEY;
    if (result != NOISE_ERROR_NONE) noise_clean(out, 32);
    return result;
}

}  // namespace

void noise_dhstate_init(NoiseDHState *state)
{
    if (state != nullptr) memset(state, 0, sizeof(*state));
}

void noise_dhstate_clear(NoiseDHState *state)
{
    if (state != nullptr) noise_clean(state, sizeof(*state));
}

// Works on local copies and writes to the state only after the derivation has succeeded, so on an
// error the state keeps its former keys. The copy also lets private_key point into the state
// itself.
int noise_dhstate_set_keypair_private(NoiseDHState *state, const uint8_t *private_key, size_t length)
{
    if (state == nullptr || private_key == nullptr) return NOISE_ERROR_INVALID_PARAM;
    if (length != NOISE_DH_KEYLEN) return NOISE_ERROR_INVALID_LENGTH;
    uint8_t copy[NOISE_DH_KEYLEN];
    uint8_t derived[NOISE_DH_KEYLEN];
    memcpy(copy, private_key, sizeof(copy));
    int result = derive_public_key(copy, derived);
    if (result == NOISE_ERROR_NONE) {
        memcpy(state->private_key, copy, sizeof(copy));
        memcpy(state->public_key, derived, sizeof(derived));
        state->has_private = 1;
        state->has_public = 1;
    }
    noise_clean(copy, sizeof(copy));
    noise_clean(derived, sizeof(derived));
    return result;
}

// The public half is derived by noise_dhstate_set_keypair_private. Unlike that function, a failure
// here wipes the whole state, including a pair it held before.
int noise_dhstate_generate_keypair(NoiseDHState *state)
{
    if (state == nullptr) return NOISE_ERROR_INVALID_PARAM;
    uint8_t fresh[NOISE_DH_KEYLEN];
    int result = noise_rand_bytes(fresh, sizeof(fresh));
    if (result == NOISE_ERROR_NONE) result = noise_dhstate_set_keypair_private(state, fresh, sizeof(fresh));
    noise_clean(fresh, sizeof(fresh));
    if (result != NOISE_ERROR_NONE) noise_dhstate_clear(state);
    return result;
}

// Stores both halves as given without comparing them, so the caller must pass a pair that belongs
// together.
int noise_dhstate_set_keypair(NoiseDHState *state, const uint8_t *private_key, size_t private_length,
                              const uint8_t *public_key, size_t public_length)
{
    if (state == nullptr || private_key == nullptr || public_key == nullptr) return NOISE_ERROR_INVALID_PARAM;
    if (private_length != NOISE_DH_KEYLEN || public_length != NOISE_DH_KEYLEN) return NOISE_ERROR_INVALID_LENGTH;
    memcpy(state->private_key, private_key, NOISE_DH_KEYLEN);
    memcpy(state->public_key, public_key, NOISE_DH_KEYLEN);
    state->has_private = 1;
    state->has_public = 1;
    return NOISE_ERROR_NONE;
}

int noise_dhstate_set_public_key(NoiseDHState *state, const uint8_t *public_key, size_t length)
{
    if (state == nullptr || public_key == nullptr) return NOISE_ERROR_INVALID_PARAM;
    if (length != NOISE_DH_KEYLEN) return NOISE_ERROR_INVALID_LENGTH;
    // The old private key wouldn't match the new public one, so it is dropped. The state can then
    // serve only as the remote side of noise_dhstate_calculate until a key pair is set again.
    noise_clean(state->private_key, sizeof(state->private_key));
    state->has_private = 0;
    memcpy(state->public_key, public_key, NOISE_DH_KEYLEN);
    state->has_public = 1;
    return NOISE_ERROR_NONE;
}

int noise_dhstate_get_public_key(const NoiseDHState *state, uint8_t *public_key, size_t length)
{
    if (state == nullptr || public_key == nullptr) return NOISE_ERROR_INVALID_PARAM;
    if (length != NOISE_DH_KEYLEN) return NOISE_ERROR_INVALID_LENGTH;
    if (!state->has_public) return NOISE_ERROR_INVALID_STATE;
    memcpy(public_key, state->public_key, NOISE_DH_KEYLEN);
    return NOISE_ERROR_NONE;
}

int noise_dhstate_get_keypair(const NoiseDHState *state, uint8_t *private_key, size_t private_length,
                              uint8_t *public_key, size_t public_length)
{
    if (state == nullptr || private_key == nullptr || public_key == nullptr) return NOISE_ERROR_INVALID_PARAM;
    if (private_length != NOISE_DH_KEYLEN || public_length != NOISE_DH_KEYLEN) return NOISE_ERROR_INVALID_LENGTH;
    // A state holding just a peer's public key is refused here, though
    // noise_dhstate_get_public_key accepts it.
    if (!state->has_private || !state->has_public) return NOISE_ERROR_INVALID_STATE;
    memcpy(private_key, state->private_key, NOISE_DH_KEYLEN);
    memcpy(public_key, state->public_key, NOISE_DH_KEYLEN);
    return NOISE_ERROR_NONE;
}

int noise_dhstate_calculate(const NoiseDHState *local, const NoiseDHState *remote, uint8_t *shared, size_t length)
{
    if (local == nullptr || remote == nullptr || shared == nullptr) return NOISE_ERROR_INVALID_PARAM;
    if (length != NOISE_DH_KEYLEN) return NOISE_ERROR_INVALID_LENGTH;
    // Only one half of each side is needed. A low-order peer key gets past
    // noise_dhstate_set_public_key, which checks just the length, and is refused by the call below
    // with NOISE_ERROR_INVALID_PUBLIC_KEY.
    if (!local->has_private || !remote->has_public) return NOISE_ERROR_INVALID_STATE;
    return noise_x25519(local->private_key, remote->public_key, shared);
}
