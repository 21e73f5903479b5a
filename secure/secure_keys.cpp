/*
 * Makes X25519 key pairs, derives a public key from a private one and hashes a public key, each
 * through the Noise library. Nothing is kept between calls, so they need no order, and each DH
 * state is cleared before its function returns. When the library fails, the output buffers are
 * wiped or zeroed first, and the library's code is then turned into a SecureError for the keypair
 * or hashing stage.
 */
#include "secure/secure_keys.h"

#include <string.h>

#include "secure/noise_dh.h"
#include "secure/noise_errors.h"
#include "secure/noise_hash.h"

int secure_keypair_generate(const SecureContext *context, uint8_t private_key[32], uint8_t public_key[32],
                            SecureError *error)
{
    if (context == nullptr || private_key == nullptr || public_key == nullptr)
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_KEYPAIR, 0, 0);
    NoiseDHState dh;
    noise_dhstate_init(&dh);
    int result;
    {
        // Only the generation draws random bytes, so the context's source is in force for just
        // this block.
        SecureRngScope scope(context);
        result = noise_dhstate_generate_keypair(&dh);
    }
    if (result == NOISE_ERROR_NONE) result = noise_dhstate_get_keypair(&dh, private_key, 32, public_key, 32);
    noise_dhstate_clear(&dh);
    if (result != NOISE_ERROR_NONE) {
        // Both halves are wiped, since a read-out that failed midway may have left one of them
        // filled.
        secure_wipe(context, private_key, 32);
        secure_wipe(context, public_key, 32);
    }
    return secure_error_from_noise(result, SECURE_STAGE_KEYPAIR, error);
}

int secure_public_from_private(const SecureContext *context, const uint8_t private_key[32], uint8_t public_key[32],
                               SecureError *error)
{
    if (context == nullptr || private_key == nullptr || public_key == nullptr)
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_KEYPAIR, 0, 0);
    uint8_t copy[32];
    memcpy(copy, private_key, sizeof(copy));
    NoiseDHState dh;
    noise_dhstate_init(&dh);
    // a derivation draws no random bytes
    int result = noise_dhstate_set_keypair_private(&dh, copy, sizeof(copy));
    if (result == NOISE_ERROR_NONE) result = noise_dhstate_get_public_key(&dh, public_key, 32);
    noise_dhstate_clear(&dh);
    secure_wipe(context, copy, sizeof(copy));
    if (result != NOISE_ERROR_NONE) secure_wipe(context, public_key, 32);
    return secure_error_from_noise(result, SECURE_STAGE_KEYPAIR, error);
}

int secure_fingerprint(const uint8_t public_key[32], uint8_t fingerprint[32], SecureError *error)
{
    if (public_key == nullptr || fingerprint == nullptr) {
        // A null key still clears a usable fingerprint buffer, so an old value cannot pass for a
        // result.
        if (fingerprint != nullptr) memset(fingerprint, 0, 32);
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_HASHING, 0, 0);
    }
    int result = noise_hashstate_hash_one(NOISE_HASH_BLAKE2s, public_key, 32, fingerprint);
    if (result != NOISE_ERROR_NONE) memset(fingerprint, 0, 32);
    return secure_error_from_noise(result, SECURE_STAGE_HASHING, error);
}
