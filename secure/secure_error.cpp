/*
 * Fills the error record and translates Noise layer results into SecureCode values.
 * secure_error_set returns the code it was given, so a failing call can record and return in one
 * statement, and a caller that passes no record still gets the code.
 */
#include "secure/secure_error.h"

#include "secure/noise_errors.h"

void secure_channel_error_init(SecureError *error)
{
    if (error == nullptr) return;
    error->size = sizeof(SecureError);
    error->version = 1;
    error->code = 0;
    error->stage = 0;
    error->system_error = 0;
    error->detail = 0;
}

int secure_error_set(SecureError *error, uint32_t code, uint32_t stage, uint32_t system_error, uint32_t detail)
{
    if (error != nullptr) {
        secure_channel_error_init(error);
        error->code = code;
        error->stage = stage;
        error->system_error = system_error;
        error->detail = detail;
    }
    return (int)code;
}

int secure_error_from_noise(int noise_code, uint32_t stage, SecureError *error)
{
    uint32_t code;
    switch (noise_code) {
    case NOISE_ERROR_NONE:
        secure_channel_error_init(error);
        return SECURE_OK;
    case NOISE_ERROR_NO_MEMORY: code = SECURE_E_NO_MEMORY; break;
    case NOISE_ERROR_MAC_FAILURE: code = SECURE_E_AUTH; break;
    case NOISE_ERROR_SYSTEM:
        // a failed draw from the random source surfaces as a system error of the Noise layer
        code = (stage == SECURE_STAGE_RANDOM || stage == SECURE_STAGE_KEYPAIR || stage == SECURE_STAGE_HANDSHAKE_OUT ||
                stage == SECURE_STAGE_HANDSHAKE_IN)
                   ? SECURE_E_RANDOM
                   : SECURE_E_SYSTEM;
        break;
    case NOISE_ERROR_INVALID_LENGTH: code = SECURE_E_BUFFER; break;
    case NOISE_ERROR_INVALID_PARAM: code = SECURE_E_ARGUMENT; break;
    case NOISE_ERROR_INVALID_STATE: code = SECURE_E_STATE; break;
    // A nonce the Noise layer refuses is reported like a used-up message or byte budget.
    case NOISE_ERROR_INVALID_NONCE: code = SECURE_E_LIMIT; break;
    case NOISE_ERROR_INVALID_PRIVATE_KEY:
    case NOISE_ERROR_INVALID_PUBLIC_KEY: code = SECURE_E_KEY; break;
    default: code = SECURE_E_PROTOCOL; break;
    }
    // Several results can share one code, as both invalid-key cases do, so the raw value in detail
    // keeps them apart.
    return secure_error_set(error, code, stage, 0, (uint32_t)noise_code);
}

// Only out may be null; stored is read either way.
int secure_error_copy(SecureError *out, const SecureError *stored)
{
    if (out != nullptr) *out = *stored;
    return (int)stored->code;
}

uint32_t secure_error_log_code(const SecureError *error)
{
    if (error == nullptr) return 0;
    // System error 5 at stage 14 gives 5, and system error 0 at stage 12 gives 12. The number
    // alone does not say which kind it is.
    return error->system_error != 0 ? error->system_error : error->stage;
}
