#pragma once
// Result codes, stages and the 24-byte error out-record shared by every secure-channel,
// identity and trust-store call. No platform calls.
#include <stdint.h>

struct SecureError {
    uint32_t size;          // 24
    uint32_t version;       // 1
    uint32_t code;          // SecureCode
    uint32_t stage;         // SecureStage
    uint32_t system_error;  // Win32 error or 0
    uint32_t detail;        // raw Noise code, a length or the failed check
};
static_assert(sizeof(SecureError) == 24, "secure error layout");

enum SecureCode {
    SECURE_OK = 0,
    SECURE_E_ARGUMENT = 1,
    SECURE_E_STATE = 2,
    SECURE_E_BUFFER = 3,
    SECURE_E_NO_MEMORY = 4,
    SECURE_E_RANDOM = 5,
    SECURE_E_KEY = 6,
    SECURE_E_AUTH = 7,
    SECURE_E_TOO_LARGE = 8,
    SECURE_E_LIMIT = 9,
    SECURE_E_PROTOCOL = 10,
    SECURE_E_SYSTEM = 11,
    SECURE_E_TIMEOUT = 13,
    SECURE_E_IDENTITY_INVALID = 15,
    SECURE_E_VERIFY = 16,
    SECURE_E_TRUST_INVALID = 17,
    SECURE_E_TRUST_NOT_FOUND = 18,
    SECURE_E_TRUST_MISMATCH = 19,
    SECURE_E_TRUST_CAPACITY = 20,
};

enum SecureStage {
    SECURE_STAGE_CONTEXT = 1,
    SECURE_STAGE_RANDOM = 2,
    SECURE_STAGE_KEYPAIR = 3,
    SECURE_STAGE_SESSION = 4,
    SECURE_STAGE_HANDSHAKE_OUT = 5,
    SECURE_STAGE_HANDSHAKE_IN = 6,
    SECURE_STAGE_SPLIT = 7,
    SECURE_STAGE_PREAMBLE = 11,
    SECURE_STAGE_SEND = 12,
    SECURE_STAGE_RECEIVE = 13,
    SECURE_STAGE_IDENTITY_LOAD = 14,
    SECURE_STAGE_IDENTITY_SEAL = 15,
    SECURE_STAGE_IDENTITY_UNSEAL = 16,
    SECURE_STAGE_IDENTITY_WRITE = 17,
    SECURE_STAGE_IDENTITY_ACL = 18,
    SECURE_STAGE_HASHING = 19,
    SECURE_STAGE_TRUST_LOAD = 20,
    SECURE_STAGE_TRUST_SAVE = 21,
    SECURE_STAGE_TRUST_ACL = 22,
    SECURE_STAGE_TRUST_OPS = 23,
    SECURE_STAGE_VERIFY = 24,
};

// Sets size 24, version 1 and zeroes the rest. Null is ignored.
void secure_channel_error_init(SecureError *error);
// Fills the record (when present) and returns the code.
int secure_error_set(SecureError *error, uint32_t code, uint32_t stage, uint32_t system_error, uint32_t detail);
// Maps a Noise layer result onto a code, with the raw value as detail; 0 initialises the record.
int secure_error_from_noise(int noise_code, uint32_t stage, SecureError *error);
// Copies a stored error into the caller's record and returns its code.
int secure_error_copy(SecureError *out, const SecureError *stored);
// The diagnostics code of a failure: the system error, or the stage when that is 0.
uint32_t secure_error_log_code(const SecureError *error);
