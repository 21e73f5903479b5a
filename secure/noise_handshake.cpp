/*
 * Runs the three-message XX handshake as a state machine in which the action field decides which
 * call is allowed next. A caller creates the state, fills the local key pair, may set a prologue,
 * starts, then writes and reads in turn until the action is SPLIT and the two transport ciphers
 * can be taken. Writing and reading walk the same token table, feeding keys and Diffie-Hellman
 * results into the shared symmetric state in the same order on both sides. An error while a
 * message is being processed wipes the keys and ends the handshake for good.
 */
#include "secure/noise_handshake.h"

#include <stdlib.h>
#include <string.h>

#include "secure/noise_errors.h"

namespace {

enum Token { T_END = 0, T_E, T_S, T_EE, T_ES, T_SE };

// One row per message, indexed by message_index, each closed by T_END. The longest row has four
// tokens, hence five columns. With 32-byte keys and 16-byte tags the messages take 32, 96 and 64
// bytes besides the payload: the second is 32 for e, 48 for the encrypted s and 16 for the
// payload's tag.
const uint8_t k_xx_pattern[3][5] = {
    {T_E, T_END},
    {T_E, T_EE, T_S, T_ES, T_END},
    {T_S, T_SE, T_END},
};
const uint32_t k_message_count = 3;

// For message 1 on the responder's side both comparisons are false, so they are equal and the
// responder writes.
bool is_writer(const NoiseHandshakeState *state)
{
    // even messages are the initiator's
    return (state->message_index % 2 == 0) == (state->role == NOISE_ROLE_INITIATOR);
}

// No call leads out of FAILED, so the state can then only be freed. The keys go at once rather
// than waiting for that.
void fail(NoiseHandshakeState *state)
{
    noise_symmetric_clear(&state->symmetric);
    noise_dhstate_clear(&state->s);
    noise_dhstate_clear(&state->e);
    noise_dhstate_clear(&state->rs);
    noise_dhstate_clear(&state->re);
    state->action = NOISE_ACTION_FAILED;
}

int mix_dh(NoiseHandshakeState *state, const NoiseDHState *local, const NoiseDHState *remote)
{
    uint8_t shared[NOISE_DH_KEYLEN];
    int result = noise_dhstate_calculate(local, remote, shared, sizeof(shared));
    if (result == NOISE_ERROR_NONE) result = noise_symmetric_mix_key(&state->symmetric, shared, sizeof(shared));
    noise_clean(shared, sizeof(shared));
    return result;
}

// ee, es, se, seen from this side
int mix_token_dh(NoiseHandshakeState *state, uint8_t token)
{
    // The first letter of es and se names the initiator's key and the second the responder's. For
    // T_ES the initiator combines its private e with rs, and the responder its private s with re;
    // both reach the same secret.
    bool initiator = state->role == NOISE_ROLE_INITIATOR;
    switch (token) {
    case T_EE: return mix_dh(state, &state->e, &state->re);
    case T_ES: return initiator ? mix_dh(state, &state->e, &state->rs) : mix_dh(state, &state->s, &state->re);
    case T_SE: return initiator ? mix_dh(state, &state->s, &state->re) : mix_dh(state, &state->e, &state->rs);
    default: return NOISE_ERROR_INVALID_STATE;
    }
}

// Called only after a whole message has succeeded. On the initiator, index 0 becomes 1 and the
// action READ_MESSAGE; when the index reaches 3, both sides go to SPLIT.
void advance(NoiseHandshakeState *state)
{
    ++state->message_index;
    if (state->message_index >= k_message_count)
        state->action = NOISE_ACTION_SPLIT;
    else
        state->action = is_writer(state) ? NOISE_ACTION_WRITE_MESSAGE : NOISE_ACTION_READ_MESSAGE;
}

}  // namespace

int noise_handshakestate_new_by_name(NoiseHandshakeState **out, const char *protocol_name, int role)
{
    if (out == nullptr || protocol_name == nullptr) return NOISE_ERROR_INVALID_PARAM;
    *out = nullptr;
    if (strcmp(protocol_name, NOISE_XX_PROTOCOL_NAME) != 0) return NOISE_ERROR_UNKNOWN_NAME;
    if (role != NOISE_ROLE_INITIATOR && role != NOISE_ROLE_RESPONDER) return NOISE_ERROR_INVALID_PARAM;
    // The zeroed memory matters: it leaves the key flags, prologue_mixed and message_index at 0,
    // which noise_handshakestate_start and the prologue check rely on.
    NoiseHandshakeState *state = (NoiseHandshakeState *)calloc(1, sizeof(NoiseHandshakeState));
    if (state == nullptr) return NOISE_ERROR_NO_MEMORY;
    state->role = role;
    state->action = NOISE_ACTION_NONE;
    int result = noise_symmetric_initialize(&state->symmetric, protocol_name);
    if (result != NOISE_ERROR_NONE) {
        noise_handshakestate_free(state);
        return result;
    }
    *out = state;
    return NOISE_ERROR_NONE;
}

void noise_handshakestate_free(NoiseHandshakeState *state)
{
    if (state == nullptr) return;
    noise_symmetric_clear(&state->symmetric);
    // Covers the four key states as well, so it must come before free.
    noise_clean(state, sizeof(*state));
    free(state);
}

// The pointer leads into the handshake state, which keeps ownership, so it must not be used after
// noise_handshakestate_free. The caller fills the key pair through it before starting.
NoiseDHState *noise_handshakestate_get_local_keypair_dh(NoiseHandshakeState *state)
{
    return state != nullptr ? &state->s : nullptr;
}

// Holds the peer's static key once the message carrying it has been read: the second message for
// the initiator, the third for the responder.
NoiseDHState *noise_handshakestate_get_remote_public_key_dh(NoiseHandshakeState *state)
{
    return state != nullptr ? &state->rs : nullptr;
}

// Both sides must give the same bytes, since they enter the handshake hash that authenticates the
// encrypted fields. An explicitly empty prologue also sets prologue_mixed, so start won't mix a
// second one.
int noise_handshakestate_set_prologue(NoiseHandshakeState *state, const void *prologue, size_t length)
{
    if (state == nullptr || (prologue == nullptr && length != 0)) return NOISE_ERROR_INVALID_PARAM;
    if (state->action != NOISE_ACTION_NONE || state->prologue_mixed) return NOISE_ERROR_INVALID_STATE;
    int result = noise_symmetric_mix_hash(&state->symmetric, prologue, length);
    if (result != NOISE_ERROR_NONE) return result;
    state->prologue_mixed = 1;
    return NOISE_ERROR_NONE;
}

int noise_handshakestate_start(NoiseHandshakeState *state)
{
    if (state == nullptr) return NOISE_ERROR_INVALID_PARAM;
    if (state->action != NOISE_ACTION_NONE) return NOISE_ERROR_INVALID_STATE;
    // The peer's static key isn't required, because XX delivers it during the handshake.
    if (!state->s.has_private || !state->s.has_public) return NOISE_ERROR_INVALID_STATE;
    if (!state->prologue_mixed) {
        // an absent prologue is an empty one, and still mixed into h
        int result = noise_symmetric_mix_hash(&state->symmetric, nullptr, 0);
        if (result != NOISE_ERROR_NONE) return result;
        state->prologue_mixed = 1;
    }
    state->message_index = 0;
    state->action = state->role == NOISE_ROLE_INITIATOR ? NOISE_ACTION_WRITE_MESSAGE : NOISE_ACTION_READ_MESSAGE;
    return NOISE_ERROR_NONE;
}

int noise_handshakestate_get_action(const NoiseHandshakeState *state)
{
    return state != nullptr ? state->action : NOISE_ACTION_NONE;
}

int noise_handshakestate_write_message(NoiseHandshakeState *state, const uint8_t *payload, size_t payload_length,
                                       uint8_t *message, size_t capacity, size_t *message_length)
{
    if (message_length != nullptr) *message_length = 0;
    if (state == nullptr || message == nullptr || message_length == nullptr ||
        (payload == nullptr && payload_length != 0))
        return NOISE_ERROR_INVALID_PARAM;
    // Up to here a refused call leaves the handshake usable; errors past this point end it.
    if (state->action != NOISE_ACTION_WRITE_MESSAGE) return NOISE_ERROR_INVALID_STATE;
    size_t used = 0;
    int result = NOISE_ERROR_NONE;
    const uint8_t *tokens = k_xx_pattern[state->message_index];
    // Space checks compare with capacity - used, the room left after the tokens already written.
    for (int i = 0; tokens[i] != T_END && result == NOISE_ERROR_NONE; ++i) {
        uint8_t token = tokens[i];
        if (token == T_E) {
            result = noise_dhstate_generate_keypair(&state->e);
            if (result != NOISE_ERROR_NONE) break;
            if (capacity - used < NOISE_DH_KEYLEN) {
                result = NOISE_ERROR_INVALID_LENGTH;
                break;
            }
            memcpy(message + used, state->e.public_key, NOISE_DH_KEYLEN);
            // The ephemeral key travels in clear and is only hashed, which binds it to the
            // encrypted fields that follow.
            result = noise_symmetric_mix_hash(&state->symmetric, message + used, NOISE_DH_KEYLEN);
            used += NOISE_DH_KEYLEN;
        } else if (token == T_S) {
            if (capacity - used < NOISE_DH_KEYLEN) {
                result = NOISE_ERROR_INVALID_LENGTH;
                break;
            }
            // The static key is encrypted in place in the message, and written includes the tag
            // that follows it.
            memcpy(message + used, state->s.public_key, NOISE_DH_KEYLEN);
            size_t written = 0;
            result = noise_symmetric_encrypt_and_hash(&state->symmetric, message + used, NOISE_DH_KEYLEN,
                                                      capacity - used, &written);
            used += written;
        } else {
            result = mix_token_dh(state, token);
        }
    }
    if (result == NOISE_ERROR_NONE) {
        if (capacity - used < payload_length) {
            result = NOISE_ERROR_INVALID_LENGTH;
        } else {
            // memmove allows payload to lie inside message, but only behind the bytes the tokens
            // have already filled: in the second message that is 32 + 48 = 80 bytes.
            if (payload_length != 0) memmove(message + used, payload, payload_length);
            size_t written = 0;
            result = noise_symmetric_encrypt_and_hash(&state->symmetric, message + used, payload_length,
                                                      capacity - used, &written);
            used += written;
        }
    }
    if (result != NOISE_ERROR_NONE) {
        // The whole capacity is wiped, so a half-built message can't be sent; a payload lying
        // inside this buffer goes with it.
        noise_clean(message, capacity);
        fail(state);
        return result;
    }
    *message_length = used;
    advance(state);
    return NOISE_ERROR_NONE;
}

int noise_handshakestate_read_message(NoiseHandshakeState *state, const uint8_t *message, size_t message_length,
                                      uint8_t *payload, size_t capacity, size_t *payload_length)
{
    if (payload_length != nullptr) *payload_length = 0;
    if (state == nullptr || payload_length == nullptr || (message == nullptr && message_length != 0) ||
        (payload == nullptr && capacity != 0))
        return NOISE_ERROR_INVALID_PARAM;
    if (state->action != NOISE_ACTION_READ_MESSAGE) return NOISE_ERROR_INVALID_STATE;
    size_t used = 0;
    int result = NOISE_ERROR_NONE;
    uint8_t key_field[NOISE_DH_KEYLEN + NOISE_CIPHER_TAGLEN];
    const uint8_t *tokens = k_xx_pattern[state->message_index];
    for (int i = 0; tokens[i] != T_END && result == NOISE_ERROR_NONE; ++i) {
        uint8_t token = tokens[i];
        if (token == T_E) {
            if (message_length - used < NOISE_DH_KEYLEN) {
                result = NOISE_ERROR_INVALID_LENGTH;
                break;
            }
            // Only the length is checked here. An unusable point shows up when a later token runs
            // a Diffie-Hellman with it.
            result = noise_dhstate_set_public_key(&state->re, message + used, NOISE_DH_KEYLEN);
            if (result == NOISE_ERROR_NONE)
                result = noise_symmetric_mix_hash(&state->symmetric, message + used, NOISE_DH_KEYLEN);
            used += NOISE_DH_KEYLEN;
        } else if (token == T_S) {
            // The tag is there only once a key has been mixed in. In XX the ee token comes before
            // the first s, so the field is 32 + 16 = 48 bytes.
            size_t field = NOISE_DH_KEYLEN + (noise_cipherstate_has_key(&state->symmetric.cipher) ? NOISE_CIPHER_TAGLEN : 0);
            if (message_length - used < field) {
                result = NOISE_ERROR_INVALID_LENGTH;
                break;
            }
            // Decryption works in place, so it runs on a copy and the caller's const message stays
            // unchanged.
            memcpy(key_field, message + used, field);
            size_t plain = 0;
            result = noise_symmetric_decrypt_and_hash(&state->symmetric, key_field, field, &plain);
            if (result == NOISE_ERROR_NONE) result = noise_dhstate_set_public_key(&state->rs, key_field, plain);
            used += field;
        } else {
            result = mix_token_dh(state, token);
        }
    }
    noise_clean(key_field, sizeof(key_field));
    if (result == NOISE_ERROR_NONE) {
        // Can't wrap, as used grew only by amounts checked against the bytes left. A 96-byte
        // second message has 16 left after its 80 bytes of keys: an empty payload and its tag, for
        // which capacity must still be at least 16.
        size_t rest = message_length - used;
        size_t tag = noise_cipherstate_has_key(&state->symmetric.cipher) ? NOISE_CIPHER_TAGLEN : 0;
        size_t plain = 0;
        // the payload is checked in place, so its buffer must also hold the tag
        if (rest < tag || rest > capacity) {
            result = NOISE_ERROR_INVALID_LENGTH;
        } else {
            if (rest != 0) memcpy(payload, message + used, rest);
            result = noise_symmetric_decrypt_and_hash(&state->symmetric, payload, rest, &plain);
            if (result == NOISE_ERROR_NONE) *payload_length = plain;
        }
    }
    if (result != NOISE_ERROR_NONE) {
        // The buffer may hold data that failed its check, so nothing of it is left for the caller.
        if (payload != nullptr && capacity != 0) noise_clean(payload, capacity);
        *payload_length = 0;
        fail(state);
        return result;
    }
    advance(state);
    return NOISE_ERROR_NONE;
}

int noise_handshakestate_split(NoiseHandshakeState *state, NoiseCipherState *send, NoiseCipherState *receive)
{
    if (state == nullptr || send == nullptr || receive == nullptr || send == receive) return NOISE_ERROR_INVALID_PARAM;
    if (state->action != NOISE_ACTION_SPLIT) return NOISE_ERROR_INVALID_STATE;
    // The first cipher carries initiator to responder traffic and the second the reverse. Swapping
    // by role makes one side's send match the other's receive.
    NoiseCipherState *first = state->role == NOISE_ROLE_INITIATOR ? send : receive;
    NoiseCipherState *second = state->role == NOISE_ROLE_INITIATOR ? receive : send;
    int result = noise_symmetric_split(&state->symmetric, first, second);
    if (result != NOISE_ERROR_NONE) return result;
    // Lets the pair be taken only once: a further split is refused. A failed split leaves the
    // action at SPLIT.
    state->action = NOISE_ACTION_COMPLETE;
    return NOISE_ERROR_NONE;
}

int noise_handshakestate_get_handshake_hash(const NoiseHandshakeState *state, uint8_t *hash, size_t length)
{
    if (state == nullptr || hash == nullptr) return NOISE_ERROR_INVALID_PARAM;
    if (length != NOISE_HASHLEN) return NOISE_ERROR_INVALID_LENGTH;
    // A started handshake is enough, so a call before SPLIT returns the hash so far, not the final
    // one.
    if (state->action == NOISE_ACTION_NONE || state->action == NOISE_ACTION_FAILED) return NOISE_ERROR_INVALID_STATE;
    memcpy(hash, state->symmetric.h, NOISE_HASHLEN);
    return NOISE_ERROR_NONE;
}
