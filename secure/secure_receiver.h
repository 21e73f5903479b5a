#pragma once
// Reassembles transport messages from an arbitrary byte stream and decrypts them one at a time.
// No platform calls.
#include <stdint.h>

#include "secure/secure_cipher.h"

struct SecureReceiver {
    SecureCipher *cipher;                     // not owned
    uint8_t length_bytes[2];
    uint32_t length_count;
    uint8_t message[SECURE_MAX_CIPHERTEXT];
    uint32_t message_count;
    uint32_t message_length;                  // L
    uint32_t ready;
    uint32_t failed;
    SecureError error;
};

int secure_receiver_create(SecureCipher *cipher, SecureReceiver **out, SecureError *error);
// Takes bytes up to the end of the current message; *consumed says how many. A receiver that
// holds a complete message takes nothing until secure_receiver_next has taken it.
int secure_receiver_push(SecureReceiver *receiver, const void *bytes, uint32_t count, uint32_t *consumed,
                         SecureError *error);
// 1 when a complete message waits and the receiver has not failed.
int secure_receiver_ready(const SecureReceiver *receiver);
// Decrypts the waiting message into the caller's buffer.
int secure_receiver_next(SecureReceiver *receiver, uint8_t *out, uint32_t capacity, uint32_t *plaintext_length,
                         SecureError *error);
// Wipes the whole receiver through the cipher's context and frees it; null is ignored.
void secure_receiver_destroy(SecureReceiver *receiver);
