/*
 * Holds one peer to the values expected of it: a fingerprint, a device id, a nonce and a kind. The
 * caller creates a verifier, runs secure_verifier_check_key, then secure_verifier_check_peer, and
 * asks secure_verifier_passed for the verdict. The flags in PeerVerifier enforce that order and
 * let each check pass only once. A mismatch sets failed for good, so another attempt needs a new
 * verifier.
 */
#include "secure/secure_verifier.h"

#include <stdlib.h>
#include <string.h>

#include "secure/secure_compare.h"
#include "secure/secure_keys.h"

namespace {

// The numbers are those of SECURE_KIND_CONTROL and SECURE_KIND_DATA in secure_session.h; a new
// kind is refused here until it is added.
bool valid_kind(uint32_t kind) { return kind == 1 || kind == 2; }

// The detail names the mismatch: 1 fingerprint, 2 device id, 3 nonce, 4 kind.
int refuse(PeerVerifier *verifier, uint32_t detail, SecureError *error)
{
    verifier->failed = 1;
    return secure_error_set(error, SECURE_E_VERIFY, SECURE_STAGE_VERIFY, 0, detail);
}

}  // namespace

// The expected values are copied, but context is kept as a pointer and must outlive the verifier.
// *out must be null on entry, so a live verifier is not overwritten.
int secure_verifier_create(const SecureContext *context, const uint8_t expected_device_id[16],
                           const uint8_t expected_fingerprint[32], const uint8_t expected_nonce[32], uint32_t kind,
                           PeerVerifier **out, SecureError *error)
{
    if (context == nullptr || expected_device_id == nullptr || expected_fingerprint == nullptr ||
        expected_nonce == nullptr || !valid_kind(kind) || out == nullptr || *out != nullptr)
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_VERIFY, 0, 0);
    PeerVerifier *verifier = (PeerVerifier *)calloc(1, sizeof(PeerVerifier));
    if (verifier == nullptr) return secure_error_set(error, SECURE_E_NO_MEMORY, SECURE_STAGE_VERIFY, 0, 0);
    verifier->context = context;
    memcpy(verifier->expected_device_id, expected_device_id, 16);
    memcpy(verifier->expected_fingerprint, expected_fingerprint, 32);
    memcpy(verifier->expected_nonce, expected_nonce, 32);
    verifier->kind = kind;
    *out = verifier;
    secure_channel_error_init(error);
    return SECURE_OK;
}

int secure_verifier_check_key(PeerVerifier *verifier, const uint8_t remote_static[32], SecureError *error)
{
    if (verifier == nullptr || remote_static == nullptr)
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_VERIFY, 0, 0);
    // A call out of order is refused without setting failed, so it does not spoil a verifier that
    // is still good.
    if (verifier->failed || verifier->key_passed || verifier->peer_passed)
        return secure_error_set(error, SECURE_E_STATE, SECURE_STAGE_VERIFY, 0, 0);
    uint8_t fingerprint[32];
    SecureError cause;
    if (secure_fingerprint(remote_static, fingerprint, &cause) != SECURE_OK) {
        // A fingerprint that cannot be computed counts as a failed check too.
        verifier->failed = 1;
        secure_wipe(verifier->context, fingerprint, sizeof(fingerprint));
        return secure_error_copy(error, &cause);
    }
    int same = secure_equal(fingerprint, verifier->expected_fingerprint, 32);
    secure_wipe(verifier->context, fingerprint, sizeof(fingerprint));
    if (!same) return refuse(verifier, 1, error);
    // The key is kept only after its fingerprint matched.
    memcpy(verifier->remote_static, remote_static, 32);
    verifier->key_passed = 1;
    secure_channel_error_init(error);
    return SECURE_OK;
}

int secure_verifier_check_peer(PeerVerifier *verifier, const uint8_t claimed_device_id[16],
                               const uint8_t claimed_nonce[32], uint32_t kind, SecureError *error)
{
    if (verifier == nullptr || claimed_device_id == nullptr || claimed_nonce == nullptr || !valid_kind(kind))
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_VERIFY, 0, 0);
    if (verifier->failed || verifier->peer_passed || !verifier->key_passed)
        return secure_error_set(error, SECURE_E_STATE, SECURE_STAGE_VERIFY, 0, 0);
    // every field is compared whole before the first difference is named
    int id_same = secure_equal(claimed_device_id, verifier->expected_device_id, 16);
    int nonce_same = secure_equal(claimed_nonce, verifier->expected_nonce, 32);
    int kind_same = kind == verifier->kind;
    // With several differences the first in this order is reported: a wrong id and a wrong kind
    // give detail 2.
    if (!id_same) return refuse(verifier, 2, error);
    if (!nonce_same) return refuse(verifier, 3, error);
    if (!kind_same) return refuse(verifier, 4, error);
    verifier->peer_passed = 1;
    secure_channel_error_init(error);
    return SECURE_OK;
}

int secure_verifier_passed(const PeerVerifier *verifier)
{
    return verifier != nullptr && verifier->peer_passed && !verifier->failed ? 1 : 0;
}

void secure_verifier_destroy(PeerVerifier *verifier)
{
    if (verifier == nullptr) return;
    // Read first, because the wipe erases the field along with the rest.
    const SecureContext *context = verifier->context;
    secure_wipe(context, verifier, sizeof(PeerVerifier));
    free(verifier);
}
