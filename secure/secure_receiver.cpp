/*
 * Turns a byte stream into plaintext messages, one at a time. secure_receiver_push collects a
 * two-byte length and then that many ciphertext bytes, and stops once a message is complete;
 * secure_receiver_next decrypts it, copies it out and resets the receiver for the next length. The
 * caller alternates the two, offering again the bytes that push did not consume. A bad length, a
 * refused rekey check or a failed decryption is final: the collected bytes are wiped, and later
 * calls to either return the stored error.
 */
#include "secure/secure_receiver.h"

#include <stdlib.h>
#include <string.h>

#include "secure/noise_cipherstate.h"
#include "secure/noise_errors.h"

namespace {

// The receiver has no context of its own, so its cipher must still exist when it is reset or
// destroyed.
const SecureContext *context_of(const SecureReceiver *receiver)
{
    return receiver->cipher != nullptr ? receiver->cipher->context : nullptr;
}

// The error and the failed flag are left alone, so a failed receiver stays failed.
void reset(SecureReceiver *receiver)
{
    const SecureContext *context = context_of(receiver);
    secure_wipe(context, receiver->length_bytes, sizeof(receiver->length_bytes));
    // bytes past message_count were never written since the last wipe
    secure_wipe(context, receiver->message, receiver->message_count);
    receiver->length_count = 0;
    receiver->message_count = 0;
    receiver->message_length = 0;
    receiver->ready = 0;
}

// Stores the error with the receive stage, whatever stage it came from.
int fail(SecureReceiver *receiver, const SecureError *cause, SecureError *error)
{
    reset(receiver);
    receiver->error = *cause;
    receiver->error.stage = SECURE_STAGE_RECEIVE;
    receiver->failed = 1;
    return secure_error_copy(error, &receiver->error);
}

int fail_with(SecureReceiver *receiver, uint32_t code, uint32_t detail, SecureError *error)
{
    SecureError cause;
    secure_error_set(&cause, code, SECURE_STAGE_RECEIVE, 0, detail);
    return fail(receiver, &cause, error);
}

}  // namespace

int secure_receiver_create(SecureCipher *cipher, SecureReceiver **out, SecureError *error)
{
    if (cipher == nullptr || out == nullptr || *out != nullptr)
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_RECEIVE, 0, 0);
    SecureReceiver *receiver = (SecureReceiver *)calloc(1, sizeof(SecureReceiver));
    if (receiver == nullptr) return secure_error_set(error, SECURE_E_NO_MEMORY, SECURE_STAGE_RECEIVE, 0, 0);
    receiver->cipher = cipher;
    secure_channel_error_init(&receiver->error);
    *out = receiver;
    secure_channel_error_init(error);
    return SECURE_OK;
}

void secure_receiver_destroy(SecureReceiver *receiver)
{
    if (receiver == nullptr) return;
    // Taken before the wipe, which also clears the cipher pointer that leads to it.
    const SecureContext *context = context_of(receiver);
    secure_wipe(context, receiver, sizeof(SecureReceiver));
    free(receiver);
}

int secure_receiver_ready(const SecureReceiver *receiver)
{
    return receiver != nullptr && receiver->ready && !receiver->failed ? 1 : 0;
}

int secure_receiver_push(SecureReceiver *receiver, const void *bytes, uint32_t count, uint32_t *consumed,
                         SecureError *error)
{
    if (consumed != nullptr) *consumed = 0;
    if (receiver == nullptr || consumed == nullptr || (bytes == nullptr && count != 0))
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_RECEIVE, 0, 0);
    if (receiver->failed) return secure_error_copy(error, &receiver->error);
    const uint8_t *in = (const uint8_t *)bytes;
    uint32_t taken = 0;
    // A complete message ends the loop, so bytes of the following message stay with the caller.
    while (taken < count && !receiver->ready) {
        if (receiver->length_count < 2) {
            receiver->length_bytes[receiver->length_count++] = in[taken++];
            if (receiver->length_count == 2) {
                // The length is big-endian: bytes 01 2C give 300.
                uint32_t length = ((uint32_t)receiver->length_bytes[0] << 8) | receiver->length_bytes[1];
                // secure_receiver_next subtracts 16 from this length without a test of its own, so
                // the minimum must not be below 16.
                if (length < SECURE_MIN_CIPHERTEXT) {
                    *consumed = taken;
                    return fail_with(receiver, SECURE_E_PROTOCOL, length, error);
                }
                if (length > SECURE_MAX_CIPHERTEXT) {
                    *consumed = taken;
                    return fail_with(receiver, SECURE_E_TOO_LARGE, length, error);
                }
                receiver->message_length = length;
            }
            continue;
        }
        uint32_t want = receiver->message_length - receiver->message_count;
        // With a length of 300, 100 bytes held and 250 offered, this takes 200 and leaves 50
        // unconsumed.
        uint32_t chunk = count - taken < want ? count - taken : want;
        memcpy(receiver->message + receiver->message_count, in + taken, chunk);
        receiver->message_count += chunk;
        taken += chunk;
        if (receiver->message_count == receiver->message_length) receiver->ready = 1;
    }
    *consumed = taken;
    secure_channel_error_init(error);
    return SECURE_OK;
}

int secure_receiver_next(SecureReceiver *receiver, uint8_t *out, uint32_t capacity, uint32_t *plaintext_length,
                         SecureError *error)
{
    if (plaintext_length != nullptr) *plaintext_length = 0;
    if (receiver == nullptr || out == nullptr || plaintext_length == nullptr)
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_RECEIVE, 0, 0);
    if (receiver->failed) return secure_error_copy(error, &receiver->error);
    if (!receiver->ready) return secure_error_set(error, SECURE_E_STATE, SECURE_STAGE_RECEIVE, 0, 0);
    uint32_t length = receiver->message_length;
    uint32_t plain = length - 16;
    // Too small a buffer is not a failure: the message stays waiting, and detail gives the size to
    // retry with.
    if (capacity < plain) return secure_error_set(error, SECURE_E_BUFFER, SECURE_STAGE_RECEIVE, 0, plain);

    SecureError cause;
    if (secure_cipher_check_rekey(receiver->cipher, plain, SECURE_STAGE_RECEIVE, &cause) != SECURE_OK)
        return fail(receiver, &cause, error);
    const SecureContext *context = context_of(receiver);
    // decrypted where it was collected: the reset below wipes it either way
    size_t produced = 0;
    // The two length bytes are the associated data, so they are authenticated along with the
    // ciphertext and have to be kept until here.
    int result = noise_cipherstate_decrypt_with_ad(receiver->cipher->state, receiver->length_bytes, 2,
                                                   receiver->message, length, &produced);
    if (result != NOISE_ERROR_NONE) {
        // The cipher is marked failed as well as the receiver, and the caller's buffer is wiped
        // over its whole capacity, not just the plaintext size.
        receiver->cipher->failed = 1;
        secure_wipe(context, out, capacity);
        secure_error_from_noise(result, SECURE_STAGE_RECEIVE, &cause);
        return fail(receiver, &cause, error);
    }
    // The copy has to precede the reset, which wipes the plaintext in the message buffer. Only a
    // successful decryption is counted on the cipher.
    memcpy(out, receiver->message, produced);
    *plaintext_length = (uint32_t)produced;
    secure_cipher_count(receiver->cipher, (uint32_t)produced);
    reset(receiver);
    secure_channel_error_init(error);
    return SECURE_OK;
}
