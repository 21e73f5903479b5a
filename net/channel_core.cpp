/*
 * Runs an encrypted channel over a ChannelStream, whose callbacks do the actual input, output and
 * timekeeping. The handshake comes first and yields the ChannelKeys that all later calls need.
 * Outgoing bytes are cut into transport messages, sealed and sent in batches; incoming messages
 * are read one by one, opened and fed to an assembler until a wire frame is complete. A failure
 * can leave the stream in the middle of a message, and nothing here finds the next boundary again.
 * The caller ends with channel_keys_release.
 */
#include "net/channel_core.h"

#include <stdlib.h>
#include <string.h>

#include "secure/secure_cipher.h"
#include "secure/secure_receiver.h"
#include "secure/secure_session.h"
#include "app/data_path_profile.h"

// Loops because the callback may deliver less than was asked for. A count of 0 succeeds without
// touching the stream; a failure does not tell how many bytes had arrived.
int stream_recv_all(const ChannelStream *stream, void *buffer, uint32_t count)
{
    uint8_t *at = (uint8_t *)buffer;
    while (count > 0) {
        int got = stream->recv_some(stream->user, at, count);
        // A callback claiming more than was asked for is refused too, as the unsigned subtraction
        // below would wrap round.
        if (got <= 0 || (uint32_t)got > count) return 0;
        at += got;
        count -= (uint32_t)got;
    }
    return 1;
}

// The sending twin of stream_recv_all: partial sends are continued, and after a failure part of
// the bytes may already be out.
int stream_send_all(const ChannelStream *stream, const void *bytes, uint32_t count)
{
    const uint8_t *at = (const uint8_t *)bytes;
    while (count > 0) {
        int sent = stream->send_some(stream->user, at, count);
        if (sent <= 0 || (uint32_t)sent > count) return 0;
        at += sent;
        count -= (uint32_t)sent;
    }
    return 1;
}

// Also clears up half-made keys from a failed handshake, where some of the pointers are still
// null.
void channel_keys_release(ChannelKeys *keys)
{
    if (keys == NULL) return;
    // Fetched before the ciphers are freed, since they hold the context that the wipes below need.
    const SecureContext *context = keys->send_cipher ? keys->send_cipher->context
                                   : keys->receive_cipher ? keys->receive_cipher->context
                                                          : NULL;
    // The receiver was created on the receive cipher, so it goes first. The pointers are then
    // cleared so that a second release cannot free them again.
    secure_receiver_destroy(keys->receiver);
    secure_cipher_free(keys->send_cipher);
    secure_cipher_free(keys->receive_cipher);
    keys->receiver = NULL;
    keys->send_cipher = keys->receive_cipher = NULL;
    secure_wipe(context, keys->remote_static, sizeof(keys->remote_static));
    secure_wipe(context, keys->handshake_hash, sizeof(keys->handshake_hash));
}

// Drives the session until it is ready, then splits it into a cipher for each direction. Every
// turn sends pending output, or else polls and takes one more byte from the peer.
int channel_core_handshake(const SecureContext *context, const ChannelStream *stream, uint32_t role, uint32_t kind,
                           const uint8_t private_key[32], const uint8_t public_key[32], ChannelKeys *keys)
{
    if (keys == NULL) return 0;
    // Overwrites whatever was there, so keys from an earlier handshake must be released before
    // this call. A failure leaves the structure zeroed.
    memset(keys, 0, sizeof(*keys));
    if (context == NULL || stream == NULL || private_key == NULL || public_key == NULL) return 0;

    SecureSessionParams params;
    memset(&params, 0, sizeof(params));
    params.size = sizeof(params);
    params.version = 1;
    params.role = role;
    params.kind = kind;
    params.handshake_timeout_ms = CHANNEL_HANDSHAKE_TIMEOUT_MS;
    params.static_keys.size = sizeof(params.static_keys);
    params.static_keys.private_key = private_key;
    params.static_keys.private_key_length = 32;
    params.static_keys.public_key = public_key;
    params.static_keys.public_key_length = 32;

    SecureError error;
    SecureSession *session = NULL;
    if (SECURE_OK != secure_session_create(context, &params, stream->now_ms(stream->user), &session, &error)) return 0;

    // Results gather here and reach the caller's structure only when every step has worked.
    ChannelKeys made;
    memset(&made, 0, sizeof(made));
    int ok = 0;
    for (;;) {
        uint64_t now = stream->now_ms(stream->user);
        const uint8_t *out = NULL;
        uint32_t count = 0;
        if (SECURE_OK != secure_session_output(session, now, &out, &count, &error)) break;
        if (count > 0) {
            if (!stream_send_all(stream, out, count)) break;
            // The clock is read again because the send may have blocked, and the session has a
            // handshake timeout to keep.
            if (SECURE_OK != secure_session_sent(session, count, stream->now_ms(stream->user), &error)) break;
            continue;
        }
        uint32_t flags = 0;
        if (SECURE_OK != secure_session_poll(session, now, &flags, &error)) break;
        if (flags & SECURE_POLL_OUTPUT) continue;   // the last handshake message goes out before the split
        if (flags & SECURE_POLL_READY) {
            // If the receiver cannot be created after this, the ciphers are already in made and
            // are released with it at the end.
            if (SECURE_OK != secure_session_split(session, &made.send_cipher, &made.receive_cipher, made.remote_static,
                                      made.handshake_hash, &error))
                break;
            if (SECURE_OK != secure_receiver_create(made.receive_cipher, &made.receiver, &error)) break;
            ok = 1;
            break;
        }
        // A session that neither has output, nor is ready, nor wants input cannot advance; leaving
        // here keeps the loop from spinning.
        if (!(flags & SECURE_POLL_WANT_INPUT) || (flags & SECURE_POLL_FAILED)) break;
        // one byte at a time: nothing of the first transport message may be taken here
        uint8_t byte = 0;
        if (!stream_recv_all(stream, &byte, 1)) break;
        uint32_t consumed = 0;
        if (SECURE_OK != secure_session_receive(session, &byte, 1, &consumed, stream->now_ms(stream->user), &error)) break;
        // The byte lives for one turn only, so one that was not consumed would be lost.
        if (consumed != 1) break;
    }
    secure_session_destroy(session);
    // On success the copy below hands the ciphers and the receiver to the caller, so made must not
    // be released then.
    if (!ok) {
        channel_keys_release(&made);
        return 0;
    }
    *keys = made;
    return 1;
}

// Reads exactly one transport message and writes its plaintext to buffer. Success with a length of
// 0 is possible, so callers have to check both.
int channel_core_read_message(const ChannelStream *stream, const ChannelKeys *keys, uint8_t *buffer,
                              uint32_t capacity, uint32_t *length)
{
    if (length) *length = 0;
    if (stream == NULL || keys == NULL || keys->receiver == NULL || buffer == NULL || length == NULL) return 0;
    uint8_t header[2];
    if (!stream_recv_all(stream, header, 2)) return 0;
    // The length is big-endian: header bytes 01 2C mean 300. It is checked against both limits
    // before it decides the size of the allocation.
    uint32_t cipher_length = ((uint32_t)header[0] << 8) | header[1];
    if (cipher_length < SECURE_MIN_CIPHERTEXT || cipher_length > SECURE_MAX_CIPHERTEXT) return 0;
    uint8_t *ciphertext = (uint8_t *)wire_alloc(cipher_length);
    if (ciphertext == NULL) return 0;
    int ok = stream_recv_all(stream, ciphertext, cipher_length);
    SecureError error;
    uint32_t consumed = 0;
    QV_PROF_BEGIN(opening);
    // The receiver expects the header as well as the body. Each push must consume all it was
    // given, and a failed step skips the later ones through ok.
    ok = ok && secure_receiver_push(keys->receiver, header, 2, &consumed, &error) == SECURE_OK && consumed == 2;
    ok = ok && secure_receiver_push(keys->receiver, ciphertext, cipher_length, &consumed, &error) == SECURE_OK &&
         consumed == cipher_length;
    ok = ok && secure_receiver_ready(keys->receiver);
    ok = ok && secure_receiver_next(keys->receiver, buffer, capacity, length, &error) == SECURE_OK;
    QV_PROF_END(PROF_DECRYPT, opening, cipher_length);
    secure_wipe(keys->receive_cipher ? keys->receive_cipher->context : NULL, ciphertext, cipher_length);
    wire_release(ciphertext);
    // A failed call reports no bytes, whatever an earlier step stored; the buffer's content then
    // counts for nothing.
    if (!ok) *length = 0;
    return ok;
}

int channel_core_send_bytes(const ChannelStream *stream, const ChannelKeys *keys, const uint8_t *bytes,
                            uint32_t length)
{
    if (stream == NULL || keys == NULL || keys->send_cipher == NULL) return 0;
    if (bytes == NULL && length > 0) return 0;
    if (length == 0) return 1;
    // several transport messages of the frame leave in one send call: a send per 60 KiB message
    // was what bounded a data connection
    uint32_t messages = (length + (uint32_t)SECURE_MAX_PLAINTEXT - 1) / (uint32_t)SECURE_MAX_PLAINTEXT;
    // Rounded up above: one byte more than SECURE_MAX_PLAINTEXT makes 2 messages. A short frame
    // therefore allocates room for only the messages it has, a long one for one full batch that is
    // used again.
    uint32_t batch = messages < (uint32_t)CHANNEL_GATHER_MESSAGES ? messages : (uint32_t)CHANNEL_GATHER_MESSAGES;
    uint32_t capacity = batch * (uint32_t)SECURE_MAX_TRANSPORT;
    uint8_t *out = (uint8_t *)malloc(capacity);
    if (out == NULL) return 0;
    int ok = 1;
    SecureError error;
    for (uint32_t at = 0; ok && at < length;) {
        uint32_t filled = 0;
        // Fills the batch from the start of out. Every message has room for SECURE_MAX_TRANSPORT
        // bytes, and only the last piece of the frame can be shorter than the maximum.
        for (uint32_t k = 0; ok && k < batch && at < length; ++k) {
            uint32_t piece =
                length - at < (uint32_t)SECURE_MAX_PLAINTEXT ? length - at : (uint32_t)SECURE_MAX_PLAINTEXT;
            uint32_t written = 0;
            ok = secure_send_message(keys->send_cipher, bytes + at, piece, out + filled, capacity - filled, &written,
                                     &error) == SECURE_OK;
            filled += written;
            at += piece;
        }
        // When sealing fails, nothing of this batch is sent, though earlier batches have already
        // left.
        ok = ok && stream_send_all(stream, out, filled);
    }
    secure_wipe(keys->send_cipher->context, out, capacity);
    free(out);
    return ok;
}

// Opens messages into one reused buffer and pushes them to the assembler until it reports done or
// failed. The frame is zeroed first, so the caller must have freed any earlier content.
int channel_core_receive_frame(const ChannelStream *stream, const ChannelKeys *keys, WireFrame *frame)
{
    if (frame == NULL) return 0;
    memset(frame, 0, sizeof(*frame));
    if (stream == NULL || keys == NULL) return 0;
    uint8_t *plain = (uint8_t *)wire_alloc(WIRE_PIECE_MAX);
    if (plain == NULL) return 0;
    WireFrameAssembler assembler;
    wire_assembler_init(&assembler);
    int state = WIRE_ASSEMBLY_MORE;
    while (state == WIRE_ASSEMBLY_MORE) {
        uint32_t length = 0;
        // An empty message is refused: it adds nothing to the frame, and a run of them could hold
        // the loop for ever.
        if (!channel_core_read_message(stream, keys, plain, WIRE_PIECE_MAX, &length) || length == 0) {
            state = WIRE_ASSEMBLY_FAILED;
            break;
        }
        state = wire_assembler_push(&assembler, plain, length);
    }
    // The frame is taken out before the assembler is released, and only when it is complete.
    int ok = state == WIRE_ASSEMBLY_DONE && wire_assembler_take(&assembler, frame);
    secure_wipe(keys->receive_cipher ? keys->receive_cipher->context : NULL, plain, WIRE_PIECE_MAX);
    wire_release(plain);
    wire_assembler_release(&assembler);
    if (!ok) wire_free_frame(frame);
    return ok;
}
