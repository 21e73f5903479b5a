#pragma once
// The encrypted stream of one TCP connection after the Noise XX handshake, on a blocking
// socket. A zero-filled record means no channel. One thread reads; any thread may send, one
// whole frame at a time under the send lock.
#include <winsock2.h>
#include <windows.h>
#include <stdint.h>

#include "net/channel_core.h"
#include "net/wire_frame.h"

struct AppState;

struct SecureChannel {
    SecureCipher *send_cipher;
    SecureCipher *receive_cipher;
    SecureReceiver *receiver;
    uint8_t remote_static[32];
    uint8_t handshake_hash[32];
    CRITICAL_SECTION send_lock;
    uint32_t send_lock_ready;
};

// Role 1 initiator or 2 responder, kind 1 control or 2 data. Sets 15 s receive and send
// timeouts that stay for the connection. Fills the channel only on success.
int channel_handshake(AppState *app, SOCKET socket, int role, int kind, SecureChannel *channel);
void channel_destroy(SecureChannel *channel);
int channel_read_message(SOCKET socket, SecureChannel *channel, uint8_t *buffer, uint32_t capacity,
                         uint32_t *length);
int channel_send_frame_bytes(SOCKET socket, SecureChannel *channel, const uint8_t *bytes, uint32_t length);
int channel_send_frame(SOCKET socket, SecureChannel *channel, const char *json, const uint8_t *payload,
                       uint32_t payload_length);
int wire_receive_frame(SOCKET socket, SecureChannel *channel, WireFrame *frame);

// The same over a caller's byte stream (a socket that gives up when its owner stops waiting).
int channel_handshake_stream(AppState *app, const ChannelStream *stream, int role, int kind, SecureChannel *channel);
int channel_send_frame_bytes_stream(const ChannelStream *stream, SecureChannel *channel, const uint8_t *bytes,
                                    uint32_t length);
int wire_receive_frame_stream(const ChannelStream *stream, SecureChannel *channel, WireFrame *frame);

// A socket read through a buffer of its own, so that a stream of transport messages costs one
// recv call per buffer rather than two per message. Only for a socket that nobody selects on
// and that is read through this buffer alone from the first buffered read on.
struct SocketReadBuffer {
    SOCKET socket;
    uint8_t *bytes;
    uint32_t capacity;
    uint32_t have;
    uint32_t at;
};
int socket_read_buffer_init(SocketReadBuffer *buffer, SOCKET socket, uint32_t capacity);
void socket_read_buffer_release(SocketReadBuffer *buffer);
ChannelStream socket_buffered_stream(SocketReadBuffer *buffer);

// Frames sealed into one buffer and handed to the socket together, so that the small frames of
// a file (begin, chunk, end) and the next file's cost one send call rather than one each. Only
// for a channel that one thread alone sends on: the messages are encrypted when queued and go
// out at the next flush, in order. A frame larger than the buffer goes out directly after a
// flush. Holds at most 8 transport messages (491,664 bytes).
struct ChannelSendBatch {
    uint8_t *bytes;
    uint32_t capacity;
    uint32_t used;
};
int channel_batch_init(ChannelSendBatch *batch);
// Wipes and frees; safe on a zero-filled batch.
void channel_batch_release(ChannelSendBatch *batch);
int channel_batch_frame(SOCKET socket, SecureChannel *channel, ChannelSendBatch *batch, const char *json,
                        const uint8_t *payload, uint32_t payload_length);
int channel_batch_flush(SOCKET socket, SecureChannel *channel, ChannelSendBatch *batch);
// The same over a caller's byte stream.
int channel_batch_frame_stream(const ChannelStream *stream, SecureChannel *channel, ChannelSendBatch *batch,
                               const char *json, const uint8_t *payload, uint32_t payload_length);
int channel_batch_flush_stream(const ChannelStream *stream, SecureChannel *channel, ChannelSendBatch *batch);
// 1 when the frame fits in what is left, so that queueing it sends nothing.
int channel_batch_has_room(const ChannelSendBatch *batch, const char *json, uint32_t payload_length);

int net_recv_all(SOCKET socket, void *buffer, int count);
int net_send_all(SOCKET socket, const void *bytes, int count);
