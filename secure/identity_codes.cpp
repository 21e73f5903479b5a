/*
 * Hashes a fixed label, device ids and public keys with BLAKE2s and shapes the front of the digest
 * into a readable code or a 16-byte UUID. Both public functions check their pointers, list their
 * inputs as parts and let one helper hash these in order. The label goes first, its terminating
 * zero included, so the two uses never hash the same input. Changing the order or length of a part
 * changes the derived values.
 */
#include "secure/identity_codes.h"

#include <string.h>

#include "secure/noise_errors.h"
#include "secure/noise_hash.h"

const char IDENTITY_SAFETY_CODE_LABEL[25] = "Quorvesti safety code v1";
const char IDENTITY_CONTACT_UUID_LABEL[35] = "Quorvesti separate contact uuid v1";

namespace {

// Unsigned byte order of (device id, key); the own pair first on a tie.
bool peer_comes_first(const uint8_t *own_id, const uint8_t *own_key, const uint8_t *peer_id, const uint8_t *peer_key)
{
    // Each end sees itself as own, so both must settle on one order: the smaller pair goes first,
    // and the key decides only when the ids are equal. With an own id starting 7F and a peer id
    // starting 80 this returns false, while the peer's call returns true, and both hash 7F first.
    int order = memcmp(peer_id, own_id, 16);
    if (order == 0) order = memcmp(peer_key, own_key, 32);
    return order < 0;
}

struct HashPart {
    const void *bytes;
    size_t length;
};

// BLAKE2s-256 of the parts in order; a NOISE_ERROR_* code.
int hash_parts(const HashPart *parts, int count, uint8_t digest[NOISE_HASHLEN])
{
    NoiseHashState state;
    int result = noise_hashstate_init(&state, NOISE_HASH_BLAKE2s);
    for (int i = 0; i < count && result == NOISE_ERROR_NONE; ++i)
        result = noise_hashstate_update(&state, parts[i].bytes, parts[i].length);
    // The digest is finalized only when every part went in, so callers must not use it on another
    // result.
    if (result == NOISE_ERROR_NONE)
        result = noise_hashstate_finalize(&state, digest);
    else
        noise_hashstate_clear(&state);
    return result;
}

}  // namespace

int identity_safety_code(const uint8_t own_device_id[16], const uint8_t own_public_key[32],
                         const uint8_t peer_device_id[16], const uint8_t peer_public_key[32],
                         const uint8_t context[32], char out[60], SecureError *error)
{
    if (own_device_id == nullptr || own_public_key == nullptr || peer_device_id == nullptr ||
        peer_public_key == nullptr || context == nullptr || out == nullptr)
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_HASHING, 0, 0);
    bool swap = peer_comes_first(own_device_id, own_public_key, peer_device_id, peer_public_key);
    const uint8_t *first_id = swap ? peer_device_id : own_device_id;
    const uint8_t *first_key = swap ? peer_public_key : own_public_key;
    const uint8_t *second_id = swap ? own_device_id : peer_device_id;
    const uint8_t *second_key = swap ? own_public_key : peer_public_key;

    uint8_t digest[NOISE_HASHLEN];
    const HashPart parts[] = {{IDENTITY_SAFETY_CODE_LABEL, 25}, {first_id, 16}, {first_key, 32},
                              {second_id, 16},                 {second_key, 32}, {context, 32}};
    int result = hash_parts(parts, 6, digest);
    if (result != NOISE_ERROR_NONE) {
        noise_clean(digest, sizeof(digest));
        noise_clean(out, 60);
        return secure_error_from_noise(result, SECURE_STAGE_HASHING, error);
    }
    static const char digits[] = "0123456789ABCDEF";
    size_t pos = 0;
    // 24 digest bytes give 48 digits and the even indexes after 0 add 11 dashes, so pos ends at 59
    // and the terminator takes the last of the 60 places. Bytes 3A F0 5C start the code as
    // 3AF0-5C.
    for (int i = 0; i < 24; ++i) {
        if (i > 0 && i % 2 == 0) out[pos++] = '-';
        out[pos++] = digits[digest[i] >> 4];
        out[pos++] = digits[digest[i] & 15];
    }
    out[pos] = 0;
    noise_clean(digest, sizeof(digest));
    secure_channel_error_init(error);
    return SECURE_OK;
}

int identity_contact_uuid(const uint8_t device_id[16], const uint8_t public_key[32], uint8_t out[16],
                          SecureError *error)
{
    if (device_id == nullptr || public_key == nullptr || out == nullptr)
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_HASHING, 0, 0);
    uint8_t digest[NOISE_HASHLEN];
    const HashPart parts[] = {{IDENTITY_CONTACT_UUID_LABEL, 35}, {device_id, 16}, {public_key, 32}};
    int result = hash_parts(parts, 3, digest);
    if (result != NOISE_ERROR_NONE) {
        noise_clean(digest, sizeof(digest));
        noise_clean(out, 16);
        return secure_error_from_noise(result, SECURE_STAGE_HASHING, error);
    }
    memcpy(out, digest, 16);
    // Version 8 goes into the high half of byte 6 and the variant into the top two bits of byte 8;
    // the other bits stay digest. 3C in byte 6 becomes 8C, FF in byte 8 becomes BF.
    out[6] = (uint8_t)((out[6] & 0x0F) | 0x80);
    out[8] = (uint8_t)((out[8] & 0x3F) | 0x80);
    noise_clean(digest, sizeof(digest));
    secure_channel_error_init(error);
    return SECURE_OK;
}
