#pragma once
// Transport ciphers: one SecureCipher per direction, made by the handshake's split. Each
// transport message is a u16 big-endian length L (16 to 61,456) and a ChaCha20-Poly1305
// ciphertext of L - 16 plaintext bytes with the two length bytes as associated data. Both ends
// rekey at the same points, so no key protects more than 4,096 messages or 64 MiB.
// No platform calls.
#include <stdint.h>

#include "secure/secure_context.h"

struct NoiseCipherState;

enum {
    SECURE_MAX_PLAINTEXT = 61440,
    SECURE_MAX_CIPHERTEXT = SECURE_MAX_PLAINTEXT + 16,   // 61,456
    SECURE_MAX_TRANSPORT = SECURE_MAX_CIPHERTEXT + 2,    // 61,458 on the wire
    SECURE_MIN_CIPHERTEXT = 16,
    SECURE_REKEY_MESSAGES = 4096,
};
static const uint64_t SECURE_REKEY_BYTES = 64ull * 1024 * 1024;
static const uint64_t SECURE_LIFETIME_MESSAGES = 1ull << 32;
static const uint64_t SECURE_LIFETIME_BYTES = 1ull << 40;

struct SecureCipher {
    const SecureContext *context;
    NoiseCipherState *state;   // owned
    uint64_t messages_since_rekey;
    uint64_t bytes_since_rekey;
    uint64_t messages_total;
    uint64_t bytes_total;
    uint32_t failed;
};

// A cipher over a keyed cipher state, which it takes over (also on failure).
int secure_cipher_create(const SecureContext *context, NoiseCipherState *state, SecureCipher **out,
                         SecureError *error);
// Frees the cipher state, wipes the record through the context and frees it; null is ignored.
void secure_cipher_free(SecureCipher *cipher);

// One plaintext of at most 61,440 bytes into one transport message of length + 18 bytes.
int secure_send_message(SecureCipher *cipher, const void *plaintext, uint32_t length, uint8_t *out,
                        uint32_t capacity, uint32_t *written, SecureError *error);

// Run before every encryption and decryption with the coming plaintext length.
int secure_cipher_check_rekey(SecureCipher *cipher, uint32_t length, uint32_t stage, SecureError *error);
// After every successful encryption and decryption.
void secure_cipher_count(SecureCipher *cipher, uint32_t length);
// REKEY of the cipher state, keeping its nonce; a NOISE_ERROR_* code.
int secure_cipher_rekey(NoiseCipherState *state);
