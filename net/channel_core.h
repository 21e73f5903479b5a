#pragma once
// The secure stream of one connection without sockets or locks: the handshake driver, one
// transport message in, one frame out in pieces, one frame in. The byte stream and the clock
// come from the caller, so the same code runs over Winsock and over a test pipe. No platform
// calls.
#include <stdint.h>

#include "net/wire_frame.h"

struct SecureContext;
struct SecureCipher;
struct SecureReceiver;

struct ChannelStream {
    void *user;
    // Moves up to `count` bytes; returns how many, or 0 or less on a closed or failed stream.
    int (*recv_some)(void *user, uint8_t *buffer, uint32_t count);
    int (*send_some)(void *user, const uint8_t *bytes, uint32_t count);
    uint64_t (*now_ms)(void *user);
};
inline ChannelStream channel_stream_make(void *user, int (*recv_some)(void *, uint8_t *, uint32_t),
                                         int (*send_some)(void *, const uint8_t *, uint32_t),
                                         uint64_t (*now_ms)(void *))
{
    ChannelStream stream;
    stream.user = user;
    stream.recv_some = recv_some;
    stream.send_some = send_some;
    stream.now_ms = now_ms;
    return stream;
}

// What a finished handshake leaves: both ciphers, the receiver bound to the receive cipher,
// the peer's static key and the handshake hash. All zero means no channel.
struct ChannelKeys {
    SecureCipher *send_cipher;
    SecureCipher *receive_cipher;
    SecureReceiver *receiver;
    uint8_t remote_static[32];
    uint8_t handshake_hash[32];
};

enum {
    CHANNEL_HANDSHAKE_TIMEOUT_MS = 15000,
    CHANNEL_GATHER_MESSAGES = 8,   // transport messages handed to one send call (491,664 bytes)
};

int stream_recv_all(const ChannelStream *stream, void *buffer, uint32_t count);
int stream_send_all(const ChannelStream *stream, const void *bytes, uint32_t count);

// Preamble and Noise XX with the 32-byte static key pair; fills `keys` only on success.
int channel_core_handshake(const SecureContext *context, const ChannelStream *stream, uint32_t role, uint32_t kind,
                           const uint8_t private_key[32], const uint8_t public_key[32], ChannelKeys *keys);
void channel_keys_release(ChannelKeys *keys);

// Exactly one transport message, decrypted into the buffer.
int channel_core_read_message(const ChannelStream *stream, const ChannelKeys *keys, uint8_t *buffer,
                              uint32_t capacity, uint32_t *length);
// The bytes of one encoded frame as transport messages of at most 61,440 plaintext bytes, up
// to 8 of them encrypted into one buffer and handed to one send call. The caller holds the
// send lock. A length of 0 sends nothing and succeeds.
int channel_core_send_bytes(const ChannelStream *stream, const ChannelKeys *keys, const uint8_t *bytes,
                            uint32_t length);
// One whole frame; on failure the frame is zero-filled.
int channel_core_receive_frame(const ChannelStream *stream, const ChannelKeys *keys, WireFrame *frame);
