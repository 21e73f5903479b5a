/*
 * Seals outgoing messages and keeps the budget that decides when a direction changes its key or
 * stops for good. A send checks its arguments, lets secure_cipher_check_rekey admit the message,
 * writes the length prefix, encrypts with that prefix as associated data and counts the message
 * last. The two since_rekey counters restart at each automatic rekey, while the totals run for the
 * cipher's whole life. Once failed is set, secure_cipher_check_rekey refuses every later message.
 */
#include "secure/secure_cipher.h"

#include <stdlib.h>
#include <string.h>

#include "secure/noise_cipherstate.h"
#include "secure/noise_errors.h"

int secure_cipher_create(const SecureContext *context, NoiseCipherState *state, SecureCipher **out,
                         SecureError *error)
{
    // The state belongs to this call from the start, so a refusal frees it and the caller must not
    // use it again. *out must arrive null, which keeps a cipher already stored there from being
    // overwritten and leaked.
    if (context == nullptr || state == nullptr || out == nullptr || *out != nullptr) {
        noise_cipherstate_free(state);
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_SPLIT, 0, 0);
    }
    SecureCipher *cipher = (SecureCipher *)calloc(1, sizeof(SecureCipher));
    if (cipher == nullptr) {
        noise_cipherstate_free(state);
        return secure_error_set(error, SECURE_E_NO_MEMORY, SECURE_STAGE_SPLIT, 0, 0);
    }
    cipher->context = context;
    cipher->state = state;
    *out = cipher;
    secure_channel_error_init(error);
    return SECURE_OK;
}

void secure_cipher_free(SecureCipher *cipher)
{
    if (cipher == nullptr) return;
    noise_cipherstate_free(cipher->state);
    // The context is borrowed, not owned: it must outlive its ciphers, because this wipe runs
    // through its callback.
    const SecureContext *context = cipher->context;
    secure_wipe(context, cipher, sizeof(SecureCipher));
    free(cipher);
}

int secure_cipher_rekey(NoiseCipherState *state)
{
    if (state == nullptr) return NOISE_ERROR_INVALID_PARAM;
    if (!noise_cipherstate_has_key(state)) return NOISE_ERROR_INVALID_STATE;
    return noise_cipherstate_rekey(state);
}

int secure_cipher_check_rekey(SecureCipher *cipher, uint32_t length, uint32_t stage, SecureError *error)
{
    if (cipher == nullptr || cipher->state == nullptr || cipher->failed)
        return secure_error_set(error, SECURE_E_STATE, stage, 0, 0);
    // Exactly SECURE_LIFETIME_BYTES is still allowed. A message that would go past it retires the
    // cipher, even if a shorter one would have fitted.
    if (cipher->messages_total >= SECURE_LIFETIME_MESSAGES || cipher->bytes_total + length > SECURE_LIFETIME_BYTES) {
        cipher->failed = 1;
        return secure_error_set(error, SECURE_E_LIMIT, stage, 0, 0);
    }
    // The rekey comes before the message that would overrun the budget. After 1,092 messages of
    // 61,440 bytes the count is 67,092,480, so a further full one would pass 67,108,864 and goes
    // out under the new key.
    if (cipher->messages_since_rekey >= SECURE_REKEY_MESSAGES || cipher->bytes_since_rekey >= SECURE_REKEY_BYTES ||
        cipher->bytes_since_rekey + length > SECURE_REKEY_BYTES) {
        int result = secure_cipher_rekey(cipher->state);
        if (result != NOISE_ERROR_NONE) {
            cipher->failed = 1;
            return secure_error_from_noise(result, stage, error);
        }
        cipher->messages_since_rekey = 0;
        cipher->bytes_since_rekey = 0;
    }
    secure_channel_error_init(error);
    return SECURE_OK;
}

// Counts plaintext bytes, without the tag and length prefix. The receiving side must count the
// same lengths, or the two ends would rekey at different messages and decryption would fail.
void secure_cipher_count(SecureCipher *cipher, uint32_t length)
{
    cipher->messages_since_rekey += 1;
    cipher->bytes_since_rekey += length;
    cipher->messages_total += 1;
    cipher->bytes_total += length;
}

int secure_send_message(SecureCipher *cipher, const void *plaintext, uint32_t length, uint8_t *out,
                        uint32_t capacity, uint32_t *written, SecureError *error)
{
    if (written != nullptr) *written = 0;
    if (cipher == nullptr || out == nullptr || written == nullptr || (plaintext == nullptr && length != 0))
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_SEND, 0, 0);
    if (length > SECURE_MAX_PLAINTEXT) return secure_error_set(error, SECURE_E_TOO_LARGE, SECURE_STAGE_SEND, 0, length);
    // The 18 bytes are the two-byte prefix and the 16-byte tag. The size check above keeps this
    // sum from wrapping, and detail tells the caller the capacity needed.
    if (capacity < length + 18) return secure_error_set(error, SECURE_E_BUFFER, SECURE_STAGE_SEND, 0, length + 18);
    int code = secure_cipher_check_rekey(cipher, length, SECURE_STAGE_SEND, error);
    if (code != SECURE_OK) return code;
    uint32_t sealed = length + 16;
    // High byte first: 300 plaintext bytes give sealed = 316, sent as 01 3C.
    out[0] = (uint8_t)(sealed >> 8);
    out[1] = (uint8_t)sealed;
    if (cipher->state == nullptr || cipher->failed) {
        secure_wipe(cipher->context, out, length + 18);
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_SEND, 0, 0);
    }
    if (length != 0) memmove(out + 2, plaintext, length);
    size_t produced = 0;
    int result = noise_cipherstate_encrypt_with_ad(cipher->state, out, 2, out + 2, length, capacity - 2, &produced);
    // Encryption works in place, so the buffer may still hold plaintext when it fails. It is wiped
    // to its full capacity, and the cipher is retired.
    if (result != NOISE_ERROR_NONE) {
        cipher->failed = 1;
        secure_wipe(cipher->context, out + 2, capacity - 2);
        secure_wipe(cipher->context, out, length + 18);
        return secure_error_from_noise(result, SECURE_STAGE_SEND, error);
    }
    if (produced != (size_t)length + 16) {
        secure_wipe(cipher->context, out, length + 18);
        return secure_error_set(error, SECURE_E_PROTOCOL, SECURE_STAGE_SEND, 0, (uint32_t)produced);
    }
    *written = length + 18;
    secure_cipher_count(cipher, length);
    secure_channel_error_init(error);
    return SECURE_OK;
}
