#pragma once
// Results of our Noise Protocol Framework layer. 0 is success; the values are ours and travel
// as the raw detail of a SecureError.
enum NoiseErrorCode {
    NOISE_ERROR_NONE = 0,
    NOISE_ERROR_NO_MEMORY = 0x4E01,
    NOISE_ERROR_UNKNOWN_NAME = 0x4E02,
    NOISE_ERROR_MAC_FAILURE = 0x4E03,
    NOISE_ERROR_SYSTEM = 0x4E04,
    NOISE_ERROR_INVALID_LENGTH = 0x4E05,
    NOISE_ERROR_INVALID_PARAM = 0x4E06,
    NOISE_ERROR_INVALID_STATE = 0x4E07,
    NOISE_ERROR_INVALID_NONCE = 0x4E08,
    NOISE_ERROR_INVALID_PRIVATE_KEY = 0x4E09,
    NOISE_ERROR_INVALID_PUBLIC_KEY = 0x4E0A,
};
