#pragma once
// One connection through the 16-byte preamble exchange and the Noise XX handshake with the
// 54-byte prologue that binds both preambles. The session never touches a socket: the caller
// asks for bytes to send, reports what was sent, hands over received bytes and polls, passing
// its own millisecond clock every time. No platform calls.
#include <stdint.h>

#include "secure/secure_cipher.h"
#include "secure/secure_context.h"

struct NoiseHandshakeState;

enum { SECURE_ROLE_INITIATOR = 1, SECURE_ROLE_RESPONDER = 2 };
enum { SECURE_KIND_CONTROL = 1, SECURE_KIND_DATA = 2 };
enum {
    SECURE_PREAMBLE_SIZE = 16,
    SECURE_PROLOGUE_SIZE = 54,
    SECURE_HANDSHAKE_MAX = 256,
};
enum { SECURE_POLL_WANT_INPUT = 1, SECURE_POLL_OUTPUT = 2, SECURE_POLL_READY = 4, SECURE_POLL_FAILED = 8 };

struct SecureKeyPairRef {
    uint32_t size;   // at least sizeof(SecureKeyPairRef): 20 on the 32-bit target
    const uint8_t *private_key;
    uint32_t private_key_length;   // 32
    const uint8_t *public_key;
    uint32_t public_key_length;    // 32
};

struct SecureSessionParams {
    uint32_t size;      // at least sizeof(SecureSessionParams)
    uint32_t version;   // 1
    uint32_t role;      // SECURE_ROLE_*
    uint32_t kind;      // SECURE_KIND_*
    uint64_t handshake_timeout_ms;   // not 0
    SecureKeyPairRef static_keys;
};

struct SecureSession {
    const SecureContext *context;
    NoiseHandshakeState *handshake;   // null until the peer's preamble is complete
    uint32_t role;
    uint32_t kind;
    uint64_t deadline;
    uint8_t static_private[32];
    uint8_t static_public[32];
    uint8_t peer_preamble[SECURE_PREAMBLE_SIZE];
    uint32_t peer_preamble_count;
    uint8_t prologue[SECURE_PROLOGUE_SIZE];
    uint8_t length_bytes[2];
    uint32_t length_count;
    uint8_t message[SECURE_HANDSHAKE_MAX];
    uint32_t message_count;
    uint32_t message_expected;
    uint8_t output[2 + SECURE_HANDSHAKE_MAX];
    uint32_t output_length;
    uint32_t output_sent;
    uint32_t ready;
    uint32_t failed;
    uint32_t split_done;
    SecureError error;
};

// The local 16-byte preamble.
int secure_preamble_get(uint32_t role, uint32_t kind, uint8_t *out, uint32_t capacity, uint32_t *out_length,
                        SecureError *error);
// Checks the peer's preamble against the local role and kind and writes the 54-byte prologue.
int secure_prologue_build(uint32_t local_role, uint32_t local_kind, const uint8_t *preamble, uint32_t count,
                          uint8_t *out, uint32_t capacity, uint32_t *out_length, SecureError *error);

int secure_session_create(const SecureContext *context, const SecureSessionParams *params, uint64_t now,
                          SecureSession **out, SecureError *error);
// The unsent bytes (count 0 when nothing is pending).
int secure_session_output(SecureSession *session, uint64_t now, const uint8_t **bytes, uint32_t *count,
                          SecureError *error);
int secure_session_sent(SecureSession *session, uint32_t count, uint64_t now, SecureError *error);
// Consumes only what the handshake needs; later bytes stay with the caller.
int secure_session_receive(SecureSession *session, const uint8_t *bytes, uint32_t count, uint32_t *consumed,
                           uint64_t now, SecureError *error);
int secure_session_poll(SecureSession *session, uint64_t now, uint32_t *flags, SecureError *error);
// The two transport ciphers, the peer's static key and the handshake hash.
int secure_session_split(SecureSession *session, SecureCipher **send, SecureCipher **receive,
                         uint8_t remote_static[32], uint8_t handshake_hash[32], SecureError *error);
void secure_session_destroy(SecureSession *session);
