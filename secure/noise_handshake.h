#pragma once
// The framework's HandshakeState for the one protocol we speak, Noise_XX_25519_ChaChaPoly_BLAKE2s:
//   -> e
//   <- e, ee, s, es
//   -> s, se
// No platform calls.
#include <stddef.h>
#include <stdint.h>

#include "secure/noise_cipherstate.h"
#include "secure/noise_dh.h"
#include "secure/noise_symmetric.h"

#define NOISE_XX_PROTOCOL_NAME "Noise_XX_25519_ChaChaPoly_BLAKE2s"

enum { NOISE_ROLE_INITIATOR = 1, NOISE_ROLE_RESPONDER = 2 };

enum NoiseAction {
    NOISE_ACTION_NONE = 0,        // created, not started
    NOISE_ACTION_WRITE_MESSAGE = 1,
    NOISE_ACTION_READ_MESSAGE = 2,
    NOISE_ACTION_FAILED = 3,
    NOISE_ACTION_SPLIT = 4,
    NOISE_ACTION_COMPLETE = 5,
};

struct NoiseHandshakeState {
    int role;
    int action;
    uint32_t message_index;   // next message of the pattern, 0 to 3
    uint32_t prologue_mixed;
    NoiseSymmetricState symmetric;
    NoiseDHState s, e, rs, re;
};

// Allocates a handshake state for the named protocol (only the XX protocol above is known).
int noise_handshakestate_new_by_name(NoiseHandshakeState **out, const char *protocol_name, int role);
// Wipes and frees; null is ignored.
void noise_handshakestate_free(NoiseHandshakeState *state);
NoiseDHState *noise_handshakestate_get_local_keypair_dh(NoiseHandshakeState *state);
NoiseDHState *noise_handshakestate_get_remote_public_key_dh(NoiseHandshakeState *state);
// Only before start, at most once.
int noise_handshakestate_set_prologue(NoiseHandshakeState *state, const void *prologue, size_t length);
// Needs the local static key pair.
int noise_handshakestate_start(NoiseHandshakeState *state);
int noise_handshakestate_get_action(const NoiseHandshakeState *state);
// Writes the next message with the payload into `message`; any failure fails the handshake.
int noise_handshakestate_write_message(NoiseHandshakeState *state, const uint8_t *payload, size_t payload_length,
                                       uint8_t *message, size_t capacity, size_t *message_length);
// Reads the next message; its payload goes to `payload`, which must hold the encrypted payload
// (payload plus 16 bytes once keyed) since it is checked in place.
int noise_handshakestate_read_message(NoiseHandshakeState *state, const uint8_t *message, size_t message_length,
                                      uint8_t *payload, size_t capacity, size_t *payload_length);
// After the last message: fills the caller's send and receive cipher states.
int noise_handshakestate_split(NoiseHandshakeState *state, NoiseCipherState *send, NoiseCipherState *receive);
int noise_handshakestate_get_handshake_hash(const NoiseHandshakeState *state, uint8_t *hash, size_t length);
