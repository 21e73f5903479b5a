/*
 * Carries whole frames over a blocking socket as encrypted messages and hands the framing and
 * cipher work to the channel core. The plain socket calls wrap their SOCKET in a short-lived
 * ChannelStream and pass it to the variant that takes a stream, so both forms share one path. A
 * handshake must fill the SecureChannel before anything can be sent, and channel_destroy ends its
 * use. Direct sends, batch sealing and batch flushes take the channel's send lock, while reads
 * take none. A batch seals its frames when they are queued and sends them at a flush.
 */
#include "net/secure_channel.h"

#include <stdlib.h>
#include <string.h>

#include "app/app_state.h"
#include "app/clock.h"
#include "secure/secure_cipher.h"
#include "app/data_path_profile.h"

namespace {

// Returns what one recv gives, which may be fewer bytes than asked for, or recv's 0 or negative
// result unchanged. Only a positive result is counted in the profile.
int socket_recv_some(void *user, uint8_t *buffer, uint32_t count)
{
    // recv takes an int, so a count of 0x80000000 is cut to 0x7fffffff instead of turning
    // negative.
    int chunk = count > 0x7fffffffu ? 0x7fffffff : (int)count;
    QV_PROF_BEGIN(receiving);
    int got = recv(*(SOCKET *)user, (char *)buffer, chunk, 0);
    QV_PROF_END(PROF_RECV_CALL, receiving, got > 0 ? got : 0);
    return got;
}

int socket_send_some(void *user, const uint8_t *bytes, uint32_t count)
{
    int chunk = count > 0x7fffffffu ? 0x7fffffff : (int)count;
    return send(*(SOCKET *)user, (const char *)bytes, chunk, 0);
}

uint64_t tick_now(void *) { return clock_tick_ms(); }

// Serves a read from the buffer and calls recv only when the buffer is empty. It never joins
// buffered bytes with new ones, so a result shorter than count is normal.
int buffered_recv_some(void *user, uint8_t *buffer, uint32_t count)
{
    SocketReadBuffer *b = (SocketReadBuffer *)user;
    if (b->at == b->have) {
        // a read as large as the buffer goes straight to the caller
        if (count >= b->capacity) return socket_recv_some(&b->socket, buffer, count);
        QV_PROF_BEGIN(receiving);
        int got = recv(b->socket, (char *)b->bytes, (int)b->capacity, 0);
        QV_PROF_END(PROF_RECV_CALL, receiving, got > 0 ? got : 0);
        // Returning before have and at change leaves the buffer empty, so the next call asks the
        // socket again.
        if (got <= 0) return got;
        b->have = (uint32_t)got;
        b->at = 0;
    }
    // With have 100, at 90 and count 20, this gives 10 bytes and moves at to 100; the next call
    // refills.
    uint32_t n = b->have - b->at < count ? b->have - b->at : count;
    memcpy(buffer, b->bytes + b->at, n);
    b->at += n;
    return (int)n;
}

// Sends bypass the buffer, which holds received bytes only.
int buffered_send_some(void *user, const uint8_t *bytes, uint32_t count)
{
    return socket_send_some(&((SocketReadBuffer *)user)->socket, bytes, count);
}

// The stream's callbacks read the socket through this pointer, so the stream must not outlive the
// SOCKET variable. Callers here pass the address of their own parameter and finish with the stream
// before they return.
ChannelStream stream_of(SOCKET *socket)
{
    return channel_stream_make(socket, socket_recv_some, socket_send_some, tick_now);
}

// The core needs only the ciphers and the receiver; the key and hash stay in the channel.
ChannelKeys keys_of(const SecureChannel *channel)
{
    // The result borrows the channel's pointers and owns nothing. Zeroing first leaves the key and
    // hash fields defined although they are not copied.
    ChannelKeys keys;
    memset(&keys, 0, sizeof(keys));
    keys.send_cipher = channel->send_cipher;
    keys.receive_cipher = channel->receive_cipher;
    keys.receiver = channel->receiver;
    return keys;
}

}  // namespace

// The record is cleared before any check, so after a 0 return it can still be passed to
// socket_read_buffer_release. The capacity must be 1 to 0x7fffffff because it is later passed to
// recv as an int. The socket is borrowed: release does not close it.
int socket_read_buffer_init(SocketReadBuffer *buffer, SOCKET socket, uint32_t capacity)
{
    memset(buffer, 0, sizeof(*buffer));
    buffer->socket = socket;
    if (capacity == 0 || capacity > 0x7fffffffu) return 0;
    buffer->bytes = (uint8_t *)malloc(capacity);
    if (buffer->bytes == NULL) return 0;
    buffer->capacity = capacity;
    return 1;
}

void socket_read_buffer_release(SocketReadBuffer *buffer)
{
    if (buffer == NULL) return;
    if (buffer->bytes != NULL) {
        // A plain memset just before free may be optimised away; SecureZeroMemory is not.
        SecureZeroMemory(buffer->bytes, buffer->capacity);
        free(buffer->bytes);
    }
    memset(buffer, 0, sizeof(*buffer));
}

ChannelStream socket_buffered_stream(SocketReadBuffer *buffer)
{
    return channel_stream_make(buffer, buffered_recv_some, buffered_send_some, tick_now);
}

int net_recv_all(SOCKET socket, void *buffer, int count)
{
    // A negative count must stop here, since the cast below would turn -1 into 0xffffffff. A null
    // buffer is accepted only with a count of 0.
    if (count < 0 || (buffer == NULL && count > 0)) return 0;
    ChannelStream stream = stream_of(&socket);
    return stream_recv_all(&stream, buffer, (uint32_t)count);
}

int net_send_all(SOCKET socket, const void *bytes, int count)
{
    if (count < 0 || (bytes == NULL && count > 0)) return 0;
    ChannelStream stream = stream_of(&socket);
    return stream_send_all(&stream, bytes, (uint32_t)count);
}

// Sets no timeouts; a caller that brings its own stream decides how long it may block. Once the
// arguments pass, a failure leaves the channel zero-filled, which the send functions refuse.
int channel_handshake_stream(AppState *app, const ChannelStream *stream, int role, int kind, SecureChannel *channel)
{
    if (app == NULL || stream == NULL || channel == NULL) return 0;
    memset(channel, 0, sizeof(*channel));
    ChannelKeys keys;
    if (!channel_core_handshake(app->secure_context, stream, (uint32_t)role, (uint32_t)kind,
                                app->identity_keys.private_key, app->identity_keys.public_key, &keys))
        return 0;
    // The ciphers and the receiver pass to the channel here, and channel_destroy releases them
    // later.
    channel->send_cipher = keys.send_cipher;
    channel->receive_cipher = keys.receive_cipher;
    channel->receiver = keys.receiver;
    memcpy(channel->remote_static, keys.remote_static, 32);
    memcpy(channel->handshake_hash, keys.handshake_hash, 32);
    InitializeCriticalSection(&channel->send_lock);
    // Set only once the lock exists: sends and flushes refuse a channel without it, and
    // channel_destroy deletes the lock only when it is set.
    channel->send_lock_ready = 1;
    // Wipes the stack copy only; the objects it pointed to now belong to the channel.
    SecureZeroMemory(&keys, sizeof(keys));
    return 1;
}

int channel_handshake(AppState *app, SOCKET socket, int role, int kind, SecureChannel *channel)
{
    if (app == NULL || socket == INVALID_SOCKET || channel == NULL) return 0;
    memset(channel, 0, sizeof(*channel));
    // On Windows these two options take a DWORD of milliseconds, not a timeval.
    DWORD timeout = CHANNEL_HANDSHAKE_TIMEOUT_MS;
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, (const char *)&timeout, sizeof(timeout));
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, (const char *)&timeout, sizeof(timeout));
    ChannelStream stream = stream_of(&socket);
    return channel_handshake_stream(app, &stream, role, kind, channel);
}

// No other thread may still be reading or sending, because the ciphers and the lock go away here.
// The socket is not closed.
void channel_destroy(SecureChannel *channel)
{
    if (channel == NULL) return;
    ChannelKeys keys = keys_of(channel);
    channel_keys_release(&keys);
    if (channel->send_lock_ready) DeleteCriticalSection(&channel->send_lock);
    // Clears the pointers just released along with the key and hash, and returns the record to the
    // state that means no channel.
    SecureZeroMemory(channel, sizeof(*channel));
}

// Takes no lock, so it relies on there being a single reading thread.
int channel_read_message(SOCKET socket, SecureChannel *channel, uint8_t *buffer, uint32_t capacity,
                         uint32_t *length)
{
    if (channel == NULL) return 0;
    ChannelStream stream = stream_of(&socket);
    ChannelKeys keys = keys_of(channel);
    return channel_core_read_message(&stream, &keys, buffer, capacity, length);
}

int channel_send_frame_bytes_stream(const ChannelStream *stream, SecureChannel *channel, const uint8_t *bytes,
                                    uint32_t length)
{
    if (stream == NULL || channel == NULL || channel->send_cipher == NULL || !channel->send_lock_ready) return 0;
    if (bytes == NULL && length > 0) return 0;
    ChannelKeys keys = keys_of(channel);
    // Held for the whole frame, so that messages of two senders cannot mix and they reach the
    // stream in the order they were sealed.
    EnterCriticalSection(&channel->send_lock);
    int ok = channel_core_send_bytes(stream, &keys, bytes, length);
    LeaveCriticalSection(&channel->send_lock);
    return ok;
}

int channel_send_frame_bytes(SOCKET socket, SecureChannel *channel, const uint8_t *bytes, uint32_t length)
{
    ChannelStream stream = stream_of(&socket);
    return channel_send_frame_bytes_stream(&stream, channel, bytes, length);
}

namespace {
// The frame built whole, then sent: for a frame that is not sealed piece by piece into a batch.
int send_built_frame(const ChannelStream *stream, SecureChannel *channel, const char *json, const uint8_t *payload,
                     uint32_t payload_length)
{
    uint8_t *frame = NULL;
    uint32_t frame_length = 0;
    if (!wire_encode_frame(json, payload, payload_length, &frame, &frame_length)) return 0;
    int ok = channel_send_frame_bytes_stream(stream, channel, frame, frame_length);
    // The built frame is plaintext, so it is wiped and released whether or not the send succeeded.
    wire_wipe_release(frame, frame_length);
    return ok;
}
}  // namespace

int channel_send_frame(SOCKET socket, SecureChannel *channel, const char *json, const uint8_t *payload,
                       uint32_t payload_length)
{
    ChannelStream stream = stream_of(&socket);
    return send_built_frame(&stream, channel, json, payload, payload_length);
}

int wire_receive_frame_stream(const ChannelStream *stream, SecureChannel *channel, WireFrame *frame)
{
    if (frame == NULL) return 0;
    if (stream == NULL || channel == NULL) {
        // Gives the caller an empty frame instead of stale pointers and lengths.
        memset(frame, 0, sizeof(*frame));
        return 0;
    }
    ChannelKeys keys = keys_of(channel);
    return channel_core_receive_frame(stream, &keys, frame);
}

int wire_receive_frame(SOCKET socket, SecureChannel *channel, WireFrame *frame)
{
    ChannelStream stream = stream_of(&socket);
    return wire_receive_frame_stream(&stream, channel, frame);
}

int channel_batch_init(ChannelSendBatch *batch)
{
    memset(batch, 0, sizeof(*batch));
    // Room for a whole number of messages of the largest size.
    uint32_t capacity = (uint32_t)CHANNEL_GATHER_MESSAGES * (uint32_t)SECURE_MAX_TRANSPORT;
    batch->bytes = (uint8_t *)malloc(capacity);
    if (batch->bytes == NULL) return 0;
    batch->capacity = capacity;
    return 1;
}

void channel_batch_release(ChannelSendBatch *batch)
{
    if (batch == NULL) return;
    if (batch->bytes != NULL) {
        SecureZeroMemory(batch->bytes, batch->capacity);
        free(batch->bytes);
    }
    memset(batch, 0, sizeof(*batch));
}

int channel_batch_flush(SOCKET socket, SecureChannel *channel, ChannelSendBatch *batch)
{
    ChannelStream stream = stream_of(&socket);
    return channel_batch_flush_stream(&stream, channel, batch);
}

// Returns 1 at once when nothing is queued. The queue is emptied even when the send fails, so a 0
// from the send means those frames are gone and cannot be flushed again.
int channel_batch_flush_stream(const ChannelStream *stream, SecureChannel *channel, ChannelSendBatch *batch)
{
    if (stream == NULL || channel == NULL || batch == NULL || batch->bytes == NULL || !channel->send_lock_ready)
        return 0;
    if (batch->used == 0) return 1;
    EnterCriticalSection(&channel->send_lock);
    int ok = stream_send_all(stream, batch->bytes, batch->used);
    LeaveCriticalSection(&channel->send_lock);
    SecureZeroMemory(batch->bytes, batch->used);
    batch->used = 0;
    return ok;
}

namespace {

// The size after sealing: the length plus a fixed overhead for each message, with the message
// count rounded up. Exactly SECURE_MAX_PLAINTEXT bytes need one message, one byte more needs two,
// and 0 needs none.
uint64_t sealed_length(uint64_t length)
{
    uint64_t messages = (length + SECURE_MAX_PLAINTEXT - 1) / SECURE_MAX_PLAINTEXT;
    return length + messages * (SECURE_MAX_TRANSPORT - SECURE_MAX_PLAINTEXT);
}

// Most significant byte first: 258 becomes 0, 0, 1, 2.
void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// Bytes [at, at + count) of the frame the three parts make, as wire_encode_frame lays it out.
void copy_frame_range(uint8_t *out, const uint8_t header[8], const char *json, uint32_t json_length,
                      const uint8_t *payload, uint32_t at, uint32_t count)
{
    // Each round copies from one part only. With a JSON length of 5, at 6 and count 10, it takes 2
    // header bytes, then 5 of JSON, then 3 from the start of the payload.
    while (count > 0) {
        const uint8_t *from;
        uint32_t left;
        if (at < 8) {
            from = header + at;
            left = 8 - at;
        } else if (at < 8 + json_length) {
            from = (const uint8_t *)json + (at - 8);
            left = 8 + json_length - at;
        } else {
            from = payload + (at - 8 - json_length);
            // The payload is the last part and the caller never asks past the frame's end, so all
            // that remains comes from it.
            left = count;
        }
        uint32_t n = left < count ? left : count;
        memcpy(out, from, n);
        out += n;
        at += n;
        count -= n;
    }
}

}  // namespace

// Answers without changing the batch. The sum is made in 64 bits so that a large payload length
// cannot wrap, and used never exceeds capacity, so the subtraction cannot either.
int channel_batch_has_room(const ChannelSendBatch *batch, const char *json, uint32_t payload_length)
{
    if (batch == NULL || json == NULL) return 0;
    return sealed_length(8 + (uint64_t)strlen(json) + payload_length) <= batch->capacity - batch->used ? 1 : 0;
}

int channel_batch_frame(SOCKET socket, SecureChannel *channel, ChannelSendBatch *batch, const char *json,
                        const uint8_t *payload, uint32_t payload_length)
{
    ChannelStream stream = stream_of(&socket);
    return channel_batch_frame_stream(&stream, channel, batch, json, payload, payload_length);
}

// Returns 1 when the frame is queued or, if it is too large for the batch, already sent. Queued
// frames still need a later flush.
int channel_batch_frame_stream(const ChannelStream *stream, SecureChannel *channel, ChannelSendBatch *batch,
                               const char *json, const uint8_t *payload, uint32_t payload_length)
{
    if (stream == NULL || channel == NULL || batch == NULL || batch->bytes == NULL || channel->send_cipher == NULL ||
        !channel->send_lock_ready)
        return 0;
    // the limits of wire_encode_frame
    if (json == NULL) return 0;
    size_t n = strlen(json);
    if (n == 0 || n > WIRE_JSON_MAX || payload_length > WIRE_PAYLOAD_MAX) return 0;
    if (payload_length > 0 && payload == NULL) return 0;
    uint32_t length = 8 + (uint32_t)n + payload_length;
    uint64_t sealed = sealed_length(length);
    // Flushes only when the frame does not fit in what is left. With seven full messages queued
    // out of eight, a frame that needs two sends the seven first and then starts at the front of
    // the buffer.
    if (sealed > batch->capacity - batch->used && !channel_batch_flush_stream(stream, channel, batch)) return 0;
    // A frame this large has also failed the test above, so the queue has just been flushed and
    // the frame cannot overtake earlier ones.
    if (sealed > batch->capacity) return send_built_frame(stream, channel, json, payload, payload_length);
    // each piece of the frame is laid out straight where it is sealed: no frame is built first
    uint8_t header[8];
    put_be32(header, (uint32_t)n);
    put_be32(header + 4, payload_length);
    int ok = 1;
    SecureError error;
    // Direct sends use the same cipher under this lock.
    EnterCriticalSection(&channel->send_lock);
    for (uint32_t at = 0; ok && at < length;) {
        // A frame 10 bytes longer than SECURE_MAX_PLAINTEXT becomes one full piece and one of 10
        // bytes.
        uint32_t piece = length - at < (uint32_t)SECURE_MAX_PLAINTEXT ? length - at : (uint32_t)SECURE_MAX_PLAINTEXT;
        uint8_t *out = batch->bytes + batch->used;
        // The plaintext goes two bytes into the message, leaving the first two for
        // secure_send_message to fill, and is then encrypted in place.
        copy_frame_range(out + 2, header, json, (uint32_t)n, payload, at, piece);
        uint32_t written = 0;
        ok = secure_send_message(channel->send_cipher, out + 2, piece, out, batch->capacity - batch->used, &written,
                                 &error) == SECURE_OK;
        // Advances by the sealed size, while at advances by the plain size, so the next message
        // starts right behind this one.
        batch->used += written;
        at += piece;
    }
    LeaveCriticalSection(&channel->send_lock);
    return ok;
}
