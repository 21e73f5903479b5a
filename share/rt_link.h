#pragma once
// The viewer's side of a media connection: the responder handshake, then one 128-byte offer
// that must verify against the offer table, then media messages. It never touches a socket.
// No platform calls.
#include <stdint.h>

#include "secure/secure_receiver.h"
#include "secure/secure_session.h"
#include "share/rt_frame.h"
#include "share/rt_state.h"

enum {
    RT_LINK_NOTHING = 0,
    RT_LINK_OFFER_VERIFIED = 1,
    RT_LINK_FRAME = 2,
    RT_LINK_BAD_CALL = 3,
    RT_LINK_CLOSED = 4,
    RT_LINK_WATCHDOG = 5,
    RT_LINK_SECURE_FAILED = 6,
    RT_LINK_REFUSED = 7,
    RT_LINK_MALFORMED = 8,
};
enum {
    RT_LINK_OFFER_WAIT_MS = 10000,
    RT_LINK_SILENCE_MS = 5000,
    RT_MEDIA_HANDSHAKE_MS = 10000,
};

struct RtLink {
    SecureContext *context;   // not owned
    RtOfferTable *offers;     // not owned
    SecureSession *handshake;
    SecureCipher *receive_cipher;
    SecureReceiver *receiver;
    uint8_t remote_static[32];
    uint8_t session_id[16];
    uint8_t message[RT_MESSAGE_MAX];
    uint32_t media_type;
    uint32_t verified_slot;
    uint32_t message_length;
    uint64_t last_time;
    uint64_t created;
    uint64_t last_traffic;
    uint8_t closed;
};

struct RtLinkFrame {
    RtFrameHeader header;
    const uint8_t *payload;   // inside the link's message buffer
    uint32_t length;
};

RtLink *rt_link_create(SecureContext *context, const SecureKeyPairRef *keys, RtOfferTable *offers,
                       uint32_t media_type, uint64_t now);
void rt_link_destroy(RtLink *link);
void rt_link_close(RtLink *link);
int rt_link_output(RtLink *link, uint64_t now, const uint8_t **data, uint32_t *length);
int rt_link_sent(RtLink *link, uint32_t length, uint64_t now);
int rt_link_receive(RtLink *link, const uint8_t *data, uint32_t length, uint32_t *consumed, uint64_t now,
                    RtLinkFrame *frame);
int rt_link_tick(RtLink *link, uint64_t now);
