/*
 * Drives one side of a Noise XX handshake as a state machine without doing any I/O: the caller
 * moves the bytes and passes in the time. Creation queues the local preamble; the caller sends
 * what secure_session_output shows, reports it to secure_session_sent and feeds the peer's bytes
 * to secure_session_receive. The peer's preamble starts the handshake, whose messages each follow
 * a two-byte length. Once the output is empty and the library asks for the split,
 * secure_session_split hands out two ciphers. A failed session stays failed: its buffers are wiped
 * and later calls return the stored error.
 */
#include "secure/secure_session.h"

#include <stdlib.h>
#include <string.h>

#include "secure/noise_cipherstate.h"
#include "secure/noise_errors.h"
#include "secure/noise_handshake.h"

namespace {

void wipe(SecureSession *session, void *buffer, uint32_t length) { secure_wipe(session->context, buffer, length); }

// The keys are needed only until the handshake object holds them, so start_handshake calls this
// early; wipe_buffers covers the sessions that end before that.
void wipe_static_keys(SecureSession *session)
{
    wipe(session, session->static_private, sizeof(session->static_private));
    wipe(session, session->static_public, sizeof(session->static_public));
}

void wipe_incoming(SecureSession *session)
{
    wipe(session, session->length_bytes, sizeof(session->length_bytes));
    wipe(session, session->message, sizeof(session->message));
    session->length_count = 0;
    session->message_count = 0;
    session->message_expected = 0;
}

// Zero output_length is what tells advance that the buffer is free, so this must run only when the
// content is sent or given up.
void wipe_output(SecureSession *session)
{
    wipe(session, session->output, sizeof(session->output));
    session->output_length = 0;
    session->output_sent = 0;
}

void wipe_buffers(SecureSession *session)
{
    wipe_static_keys(session);
    wipe(session, session->peer_preamble, sizeof(session->peer_preamble));
    session->peer_preamble_count = 0;
    wipe(session, session->prologue, sizeof(session->prologue));
    wipe_incoming(session);
    wipe_output(session);
}

// Ends the session for good. The handshake pointer is cleared because secure_session_destroy frees
// it again. A cause without a code becomes a protocol error, so a failed session does not store
// success.
int fail(SecureSession *session, const SecureError *cause, SecureError *error)
{
    noise_handshakestate_free(session->handshake);
    session->handshake = nullptr;
    wipe_buffers(session);
    if (cause != nullptr && cause->code != 0)
        session->error = *cause;
    else
        secure_error_set(&session->error, SECURE_E_PROTOCOL, SECURE_STAGE_HANDSHAKE_IN, 0, 0);
    session->ready = 0;
    session->failed = 1;
    return secure_error_copy(error, &session->error);
}

int fail_with(SecureSession *session, uint32_t code, uint32_t stage, uint32_t detail, SecureError *error)
{
    SecureError cause;
    secure_error_set(&cause, code, stage, 0, detail);
    return fail(session, &cause, error);
}

int fail_noise(SecureSession *session, int noise_code, uint32_t stage, SecureError *error)
{
    SecureError cause;
    secure_error_from_noise(noise_code, stage, &cause);
    return fail(session, &cause, error);
}

// Gates the calls that take the time: a failed session gets its stored error, and a handshake that
// has reached its deadline fails now. A session created at 1000 with a timeout of 5000 still works
// at 5999 and fails at 6000. Once it is ready or split, the deadline no longer counts.
int deadline_test(SecureSession *session, uint64_t now, SecureError *error)
{
    if (session == nullptr) return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_SESSION, 0, 0);
    if (session->failed) return secure_error_copy(error, &session->error);
    if (!session->ready && !session->split_done && now >= session->deadline)
        return fail_with(session, SECURE_E_TIMEOUT, SECURE_STAGE_HANDSHAKE_IN, 0, error);
    secure_channel_error_init(error);
    return SECURE_OK;
}

// Does what the session can do without the peer: writes the next message when it is our turn, and
// sets ready when the library asks for the split. With nothing to do it only clears the caller's
// error, so it can be called after each event.
int advance(SecureSession *session, SecureError *error)
{
    if (session->failed) return secure_error_copy(error, &session->error);
    // A message not yet fully sent must not be overwritten, so writing waits for an empty output.
    // An initiator whose own preamble is still pending therefore writes its first message only
    // from a later call.
    if (session->handshake != nullptr && session->output_length == 0 &&
        noise_handshakestate_get_action(session->handshake) == NOISE_ACTION_WRITE_MESSAGE) {
        size_t length = 0;
        int result;
        {
            SecureRngScope scope(session->context);
            result = noise_handshakestate_write_message(session->handshake, nullptr, 0, session->output + 2,
                                                        SECURE_HANDSHAKE_MAX, &length);
        }
        if (result != NOISE_ERROR_NONE) {
            wipe_output(session);
            return fail_noise(session, result, SECURE_STAGE_HANDSHAKE_OUT, error);
        }
        if (length == 0 || length > SECURE_HANDSHAKE_MAX)
            return fail_with(session, SECURE_E_TOO_LARGE, SECURE_STAGE_HANDSHAKE_OUT, (uint32_t)length, error);
        // The message was written at offset 2 to leave room for its big-endian length. A 32-byte
        // message gets 00 20 in front and counts as 34 bytes to send.
        session->output[0] = (uint8_t)(length >> 8);
        session->output[1] = (uint8_t)length;
        session->output_length = (uint32_t)length + 2;
        session->output_sent = 0;
    }
    // Ready also waits for the output to drain. The initiator writes the last message in XX, and a
    // split before it was sent would wipe it from the buffer.
    if (session->handshake != nullptr && session->output_length == 0 &&
        noise_handshakestate_get_action(session->handshake) == NOISE_ACTION_SPLIT)
        session->ready = 1;
    secure_channel_error_init(error);
    return SECURE_OK;
}

// The peer's preamble is complete: check it and start the Noise handshake.
int start_handshake(SecureSession *session, SecureError *error)
{
    SecureError cause;
    uint32_t length = 0;
    if (secure_prologue_build(session->role, session->kind, session->peer_preamble, session->peer_preamble_count,
                              session->prologue, sizeof(session->prologue), &length, &cause) != SECURE_OK)
        return fail(session, &cause, error);
    int noise_role = session->role == SECURE_ROLE_INITIATOR ? NOISE_ROLE_INITIATOR : NOISE_ROLE_RESPONDER;
    NoiseHandshakeState *handshake = nullptr;
    int result = noise_handshakestate_new_by_name(&handshake, NOISE_XX_PROTOCOL_NAME, noise_role);
    if (result == NOISE_ERROR_NONE)
        result = noise_dhstate_set_keypair(noise_handshakestate_get_local_keypair_dh(handshake), session->static_private,
                                           32, session->static_public, 32);
    // The prologue has to be set before the start. Both ends must have the same bytes, or the
    // authentication of the handshake messages fails.
    if (result == NOISE_ERROR_NONE) result = noise_handshakestate_set_prologue(handshake, session->prologue, length);
    if (result == NOISE_ERROR_NONE) result = noise_handshakestate_start(handshake);
    // Stored even after an error, so that fail frees it.
    session->handshake = handshake;
    if (result != NOISE_ERROR_NONE) return fail_noise(session, result, SECURE_STAGE_SESSION, error);
    wipe_static_keys(session);
    return advance(session, error);
}

// A complete incoming handshake message.
int read_message(SecureSession *session, SecureError *error)
{
    uint32_t length = session->message_expected;
    // secure_session_receive has refused a length of zero, so a null result means that memory ran
    // out.
    uint8_t *copy = (uint8_t *)malloc(length);
    if (copy == nullptr) return fail_with(session, SECURE_E_NO_MEMORY, SECURE_STAGE_HANDSHAKE_IN, 0, error);
    memcpy(copy, session->message, length);
    uint8_t payload[SECURE_HANDSHAKE_MAX];
    size_t payload_length = 0;
    // reading draws no random bytes (X25519 is not blinded), so no source is set here
    int result = noise_handshakestate_read_message(session->handshake, copy, length, payload, sizeof(payload),
                                                   &payload_length);
    // Both local buffers and the collected message are wiped before the result is looked at, so
    // success and failure alike leave none of it behind.
    wipe(session, copy, length);
    free(copy);
    wipe(session, payload, sizeof(payload));
    wipe_incoming(session);
    if (result != NOISE_ERROR_NONE) return fail_noise(session, result, SECURE_STAGE_HANDSHAKE_IN, error);
    // Handshake messages carry no payload here: advance writes its own with a null one, and a peer
    // that sends any is refused.
    if (payload_length != 0)
        return fail_with(session, SECURE_E_PROTOCOL, SECURE_STAGE_HANDSHAKE_IN, (uint32_t)payload_length, error);
    return advance(session, error);
}

}  // namespace

int secure_session_create(const SecureContext *context, const SecureSessionParams *params, uint64_t now,
                          SecureSession **out, SecureError *error)
{
    // Nothing is allocated until all parameters hold. The size may exceed this struct's but not
    // fall short of it, and the target pointer must be null so that a session stored there is not
    // lost.
    if (context == nullptr || params == nullptr || out == nullptr || *out != nullptr ||
        params->size < sizeof(SecureSessionParams) || params->version != 1 ||
        (params->role != SECURE_ROLE_INITIATOR && params->role != SECURE_ROLE_RESPONDER) ||
        (params->kind != SECURE_KIND_CONTROL && params->kind != SECURE_KIND_DATA) ||
        params->handshake_timeout_ms == 0 || params->static_keys.size < sizeof(SecureKeyPairRef) ||
        params->static_keys.private_key == nullptr || params->static_keys.public_key == nullptr ||
        params->static_keys.private_key_length != 32 || params->static_keys.public_key_length != 32)
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_SESSION, 0, 0);
    SecureSession *session = (SecureSession *)calloc(1, sizeof(SecureSession));
    if (session == nullptr) return secure_error_set(error, SECURE_E_NO_MEMORY, SECURE_STAGE_SESSION, 0, 0);
    session->context = context;
    session->role = params->role;
    session->kind = params->kind;
    uint64_t timeout = params->handshake_timeout_ms;
    // The sum saturates: ten units before UINT64_MAX, a timeout of 100 gives UINT64_MAX instead of
    // wrapping to a deadline already past.
    session->deadline = now > UINT64_MAX - timeout ? UINT64_MAX : now + timeout;
    memcpy(session->static_private, params->static_keys.private_key, 32);
    memcpy(session->static_public, params->static_keys.public_key, 32);
    uint32_t length = 0;
    // The preamble waits as the first output, without a length prefix.
    secure_preamble_get(session->role, session->kind, session->output, sizeof(session->output), &length, nullptr);
    session->output_length = length;
    secure_channel_error_init(&session->error);
    *out = session;
    secure_channel_error_init(error);
    return SECURE_OK;
}

int secure_session_output(SecureSession *session, uint64_t now, const uint8_t **bytes, uint32_t *count,
                          SecureError *error)
{
    if (bytes != nullptr) *bytes = nullptr;
    if (count != nullptr) *count = 0;
    if (session == nullptr || bytes == nullptr || count == nullptr)
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_HANDSHAKE_OUT, 0, 0);
    int code = deadline_test(session, now, error);
    if (code == SECURE_OK) code = advance(session, error);
    if (code != SECURE_OK) return code;
    // The pointer leads into the session's own buffer and is good only until the bytes are
    // reported sent or the session fails or is destroyed. After 20 of 34 bytes were reported, it
    // shows the other 14.
    if (session->output_length > session->output_sent) {
        *bytes = session->output + session->output_sent;
        *count = session->output_length - session->output_sent;
    }
    return SECURE_OK;
}

int secure_session_sent(SecureSession *session, uint32_t count, uint64_t now, SecureError *error)
{
    int code = deadline_test(session, now, error);
    if (code != SECURE_OK) return code;
    uint32_t pending = session->output_length - session->output_sent;
    // Reporting more than was pending fails the session for good, unlike the argument errors of
    // the other calls.
    if (count > pending) return fail_with(session, SECURE_E_ARGUMENT, SECURE_STAGE_HANDSHAKE_OUT, count, error);
    session->output_sent += count;
    if (session->output_sent == session->output_length) wipe_output(session);
    return advance(session, error);
}

int secure_session_receive(SecureSession *session, const uint8_t *bytes, uint32_t count, uint32_t *consumed,
                           uint64_t now, SecureError *error)
{
    if (consumed != nullptr) *consumed = 0;
    if (session == nullptr || consumed == nullptr || (bytes == nullptr && count != 0))
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_HANDSHAKE_IN, 0, 0);
    int code = deadline_test(session, now, error);
    if (code != SECURE_OK) return code;
    uint32_t taken = 0;
    // Bytes after the handshake are not taken: once the session is ready they belong to the
    // transport and stay with the caller.
    while (taken < count && !session->ready && !session->failed && !session->split_done) {
        if (session->handshake == nullptr) {
            uint32_t want = SECURE_PREAMBLE_SIZE - session->peer_preamble_count;
            uint32_t chunk = count - taken < want ? count - taken : want;
            memcpy(session->peer_preamble + session->peer_preamble_count, bytes + taken, chunk);
            session->peer_preamble_count += chunk;
            taken += chunk;
            if (session->peer_preamble_count == SECURE_PREAMBLE_SIZE) {
                code = start_handshake(session, error);
                if (code != SECURE_OK) break;
            }
            continue;
        }
        // It is not the peer's turn, as when our reply waits for earlier output to be sent. The
        // rest is left unconsumed and has to be offered again after secure_session_sent.
        if (noise_handshakestate_get_action(session->handshake) != NOISE_ACTION_READ_MESSAGE) break;
        if (session->length_count < 2) {
            session->length_bytes[session->length_count++] = bytes[taken++];
            if (session->length_count == 2) {
                uint32_t length = ((uint32_t)session->length_bytes[0] << 8) | session->length_bytes[1];
                // The message buffer has to hold whatever length passes here, and zero would ask
                // read_message for an empty allocation.
                if (length == 0 || length > SECURE_HANDSHAKE_MAX) {
                    code = fail_with(session, SECURE_E_TOO_LARGE, SECURE_STAGE_HANDSHAKE_IN, length, error);
                    break;
                }
                session->message_expected = length;
            }
            continue;
        }
        uint32_t want = session->message_expected - session->message_count;
        uint32_t chunk = count - taken < want ? count - taken : want;
        memcpy(session->message + session->message_count, bytes + taken, chunk);
        session->message_count += chunk;
        taken += chunk;
        if (session->message_count == session->message_expected) {
            code = read_message(session, error);
            if (code != SECURE_OK) break;
        }
    }
    *consumed = taken;
    // A failure inside the loop still reports the bytes taken, the ones that caused it included.
    if (session->failed) return secure_error_copy(error, &session->error);
    secure_channel_error_init(error);
    return SECURE_OK;
}

int secure_session_poll(SecureSession *session, uint64_t now, uint32_t *flags, SecureError *error)
{
    if (flags != nullptr) *flags = 0;
    if (flags == nullptr) return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_SESSION, 0, 0);
    int code = deadline_test(session, now, error);
    if (code == SECURE_OK) code = advance(session, error);
    if (code != SECURE_OK) {
        if (session != nullptr && session->failed) *flags = SECURE_POLL_FAILED;
        return code;
    }
    uint32_t result = 0;
    if (session->ready) result |= SECURE_POLL_READY;
    // The flags can combine: a new session has its preamble to send and also wants the peer's.
    if (session->output_length > session->output_sent) result |= SECURE_POLL_OUTPUT;
    if (!session->ready && !session->split_done) {
        if (session->handshake == nullptr ||
            noise_handshakestate_get_action(session->handshake) == NOISE_ACTION_READ_MESSAGE)
            result |= SECURE_POLL_WANT_INPUT;
    }
    *flags = result;
    return SECURE_OK;
}

int secure_session_split(SecureSession *session, SecureCipher **send, SecureCipher **receive,
                         uint8_t remote_static[32], uint8_t handshake_hash[32], SecureError *error)
{
    if (session == nullptr || send == nullptr || receive == nullptr || *send != nullptr || *receive != nullptr ||
        remote_static == nullptr || handshake_hash == nullptr)
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_SPLIT, 0, 0);
    if (session->failed) return secure_error_copy(error, &session->error);
    // A call that comes too early, or a second one after success, is refused but leaves the
    // session as it was.
    if (!session->ready || session->split_done) return secure_error_set(error, SECURE_E_STATE, SECURE_STAGE_SPLIT, 0, 0);

    SecureError cause;
    secure_channel_error_init(&cause);
    NoiseCipherState *send_state = nullptr;
    NoiseCipherState *receive_state = nullptr;
    SecureCipher *send_cipher = nullptr;
    SecureCipher *receive_cipher = nullptr;
    // The peer's key and the hash are read now because the handshake object is freed at the end,
    // on success and on failure.
    int result = noise_dhstate_get_public_key(noise_handshakestate_get_remote_public_key_dh(session->handshake),
                                              remote_static, 32);
    if (result != NOISE_ERROR_NONE) {
        secure_error_from_noise(result, SECURE_STAGE_HANDSHAKE_IN, &cause);
    } else {
        result = noise_handshakestate_get_handshake_hash(session->handshake, handshake_hash, 32);
        if (result != NOISE_ERROR_NONE) secure_error_from_noise(result, SECURE_STAGE_SPLIT, &cause);
    }
    if (cause.code == 0) {
        send_state = (NoiseCipherState *)calloc(1, sizeof(NoiseCipherState));
        receive_state = (NoiseCipherState *)calloc(1, sizeof(NoiseCipherState));
        if (send_state == nullptr || receive_state == nullptr) {
            secure_error_set(&cause, SECURE_E_NO_MEMORY, SECURE_STAGE_SPLIT, 0, 0);
        } else {
            result = noise_handshakestate_split(session->handshake, send_state, receive_state);
            if (result != NOISE_ERROR_NONE) secure_error_from_noise(result, SECURE_STAGE_SPLIT, &cause);
        }
    }
    if (cause.code == 0) {
        // each cipher takes over its state, also when it fails
        NoiseCipherState *s = send_state, *r = receive_state;
        // Cleared because the ciphers own the states from here on, and the cleanup would otherwise
        // free them twice. If the first cipher fails, nobody has taken the second state, so it is
        // freed on the spot.
        send_state = receive_state = nullptr;
        if (secure_cipher_create(session->context, s, &send_cipher, &cause) == SECURE_OK)
            secure_cipher_create(session->context, r, &receive_cipher, &cause);
        else
            noise_cipherstate_free(r);
    }
    // No half result leaves: a cipher already made is freed, the caller's key and hash are wiped,
    // and the session fails, so the split cannot be retried.
    if (cause.code != 0) {
        noise_cipherstate_free(send_state);
        noise_cipherstate_free(receive_state);
        secure_cipher_free(send_cipher);
        secure_cipher_free(receive_cipher);
        wipe(session, remote_static, 32);
        wipe(session, handshake_hash, 32);
        return fail(session, &cause, error);
    }
    noise_handshakestate_free(session->handshake);
    session->handshake = nullptr;
    wipe_buffers(session);
    // ready stays set; split_done is what refuses a second split.
    session->split_done = 1;
    *send = send_cipher;
    *receive = receive_cipher;
    secure_channel_error_init(error);
    return SECURE_OK;
}

void secure_session_destroy(SecureSession *session)
{
    if (session == nullptr) return;
    noise_handshakestate_free(session->handshake);
    // Read first, since the wipe clears the session that holds it.
    const SecureContext *context = session->context;
    secure_wipe(context, session, sizeof(SecureSession));
    free(session);
}
