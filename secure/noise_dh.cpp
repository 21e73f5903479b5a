#include "secure/noise_dh.h"

#include <string.h>

#include <mbedtls/bignum.h>
#include <mbedtls/ecp.h>

#include "secure/noise_errors.h"
#include "secure/noise_hash.h"

namespace {

struct BlindingDraw {
    int failed;
};

int blinding_rng(void *context, unsigned char *out, size_t length)
{
    if (noise_rand_bytes(out, length) != NOISE_ERROR_NONE) {
        ((BlindingDraw *)context)->failed = 1;
        return MBEDTLS_ERR_ECP_RANDOM_FAILED;
    }
    return 0;
}

const uint8_t k_base_point[32] = {9};

}  // namespace

int noise_x25519(const uint8_t scalar[32], const uint8_t u[32], uint8_t out[32])
{
    if (scalar == nullptr || u == nullptr || out == nullptr) return NOISE_ERROR_INVALID_PARAM;
    mbedtls_ecp_keypair key;
    mbedtls_ecp_group group;
    mbedtls_mpi d;
    mbedtls_ecp_point unused, point, product;
    mbedtls_ecp_keypair_init(&key);
    mbedtls_ecp_group_init(&group);
    mbedtls_mpi_init(&d);
    mbedtls_ecp_point_init(&unused);
    mbedtls_ecp_point_init(&point);
    mbedtls_ecp_point_init(&product);
    BlindingDraw draw = {0};
    uint8_t result_bytes[32];
    size_t written = 0;
    int result = NOISE_ERROR_NONE;

    // read_key applies the RFC 7748 clamping to the scalar
    int ret = mbedtls_ecp_read_key(MBEDTLS_ECP_DP_CURVE25519, &key, scalar, 32);
    if (ret == 0) ret = mbedtls_ecp_export(&key, &group, &d, &unused);
    if (ret != 0) {
        result = ret == MBEDTLS_ERR_MPI_ALLOC_FAILED ? NOISE_ERROR_NO_MEMORY : NOISE_ERROR_INVALID_PRIVATE_KEY;
        goto done;
    }
    ret = mbedtls_ecp_point_read_binary(&group, &point, u, 32);
    if (ret == 0) ret = mbedtls_ecp_check_pubkey(&group, &point);
    if (ret != 0) {
        result = ret == MBEDTLS_ERR_MPI_ALLOC_FAILED ? NOISE_ERROR_NO_MEMORY : NOISE_ERROR_INVALID_PUBLIC_KEY;
        goto done;
    }
    ret = mbedtls_ecp_mul(&group, &product, &d, &point, blinding_rng, &draw);
    if (ret == 0) ret = mbedtls_ecp_point_write_binary(&group, &product, MBEDTLS_ECP_PF_UNCOMPRESSED, &written,
                                                       result_bytes, sizeof(result_bytes));
    if (ret != 0 || written != 32) {
        if (draw.failed)
            result = NOISE_ERROR_SYSTEM;
        else if (ret == MBEDTLS_ERR_MPI_ALLOC_FAILED)
            result = NOISE_ERROR_NO_MEMORY;
        else
            result = NOISE_ERROR_INVALID_PUBLIC_KEY;
        goto done;
    }
    memcpy(out, result_bytes, 32);

done:
    noise_clean(result_bytes, sizeof(result_bytes));
    mbedtls_ecp_point_free(&product);
    mbedtls_ecp_point_free(&point);
    mbedtls_ecp_point_free(&unused);
    mbedtls_mpi_free(&d);
    mbedtls_ecp_group_free(&group);
    mbedtls_ecp_keypair_free(&key);
    if (result != NOISE_ERROR_NONE) noise_clean(out, 32);
    return result;
}

void noise_dhstate_init(NoiseDHState *state)
{
    if (state != nullptr) memset(state, 0, sizeof(*state));
}

void noise_dhstate_clear(NoiseDHState *state)
{
    if (state != nullptr) noise_clean(state, sizeof(*state));
}

int noise_dhstate_set_keypair_private(NoiseDHState *state, const uint8_t *private_key, size_t length)
{
    if (state == nullptr || private_key == nullptr) return NOISE_ERROR_INVALID_PARAM;
    if (length != NOISE_DH_KEYLEN) return NOISE_ERROR_INVALID_LENGTH;
    uint8_t copy[NOISE_DH_KEYLEN];
    uint8_t derived[NOISE_DH_KEYLEN];
    memcpy(copy, private_key, sizeof(copy));
    int result = noise_x25519(copy, k_base_point, derived);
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
    if (!state->has_private || !state->has_public) return NOISE_ERROR_INVALID_STATE;
    memcpy(private_key, state->private_key, NOISE_DH_KEYLEN);
    memcpy(public_key, state->public_key, NOISE_DH_KEYLEN);
    return NOISE_ERROR_NONE;
}

int noise_dhstate_calculate(const NoiseDHState *local, const NoiseDHState *remote, uint8_t *shared, size_t length)
{
    if (local == nullptr || remote == nullptr || shared == nullptr) return NOISE_ERROR_INVALID_PARAM;
    if (length != NOISE_DH_KEYLEN) return NOISE_ERROR_INVALID_LENGTH;
    if (!local->has_private || !remote->has_public) return NOISE_ERROR_INVALID_STATE;
    return noise_x25519(local->private_key, remote->public_key, shared);
}
