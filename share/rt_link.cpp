// The viewer's media connection: nothing received is trusted before the offer verified.
#include "share/rt_link.h"
#include "share/rt_memory.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Drives one connection through handshake, offer and frames, with the caller carrying the bytes:
// it fetches output, reports it through rt_link_sent and feeds what arrives to rt_link_receive.
// Tick, output, sent and receive all pass through link_step, which checks time and the offer slot
// and swaps a finished handshake for a receiver. A null handshake marks the end of the first
// stage, a non-zero verified_slot the end of the second. A failed handshake, message, offer or
// header closes the link for good, while a bad call leaves it open.
int close_with(RtLink *link, int code)
{
    rt_link_close(link);
    return code;
}

// Returns RT_LINK_NOTHING when the caller may go on; any other code is the caller's result. A time
// earlier than the last one is refused before any state changes.
int link_step(RtLink *link, uint64_t now)
{
    if (link == NULL || now < link->last_time) return RT_LINK_BAD_CALL;
    if (link->closed) return RT_LINK_CLOSED;
    link->last_time = now;
    // Before the offer verifies, one limit of 10000 ms from creation covers handshake and offer
    // together. Afterwards the limit is 5000 ms since the last accepted frame: one at 20000 with
    // none following closes the link at 25000.
    if (link->verified_slot != 0) {
        if (now - link->last_traffic >= RT_LINK_SILENCE_MS) return close_with(link, RT_LINK_WATCHDOG);
        // Asked on every step, so the end of the session closes the link even when no data
        // arrives.
        if (rt_offers_slot_verified(link->offers, link->verified_slot, now) != 0)
            return close_with(link, RT_LINK_REFUSED);
    } else if (now - link->created >= RT_LINK_OFFER_WAIT_MS) {
        return close_with(link, RT_LINK_WATCHDOG);
    }
    if (link->handshake != NULL) {
        uint32_t flags = 0;
        if (secure_session_poll(link->handshake, now, &flags, NULL) != SECURE_OK)
            return close_with(link, RT_LINK_SECURE_FAILED);
        if (flags & SECURE_POLL_READY) {
            SecureCipher *send = NULL;
            uint8_t hash[32];
            int split = secure_session_split(link->handshake, &send, &link->receive_cipher, link->remote_static,
                                             hash, NULL);
            // The link only receives once the handshake is over, so the sending cipher is dropped
            // at once.
            secure_cipher_free(send);
            rt_wipe(hash, sizeof(hash));
            secure_session_destroy(link->handshake);
            link->handshake = NULL;
            // The receiver is created only if the split succeeded; close_with frees whatever was
            // made before a failure.
            if (split != SECURE_OK || secure_receiver_create(link->receive_cipher, &link->receiver, NULL) != SECURE_OK)
                return close_with(link, RT_LINK_SECURE_FAILED);
        }
    }
    return RT_LINK_NOTHING;
}

}  // namespace

RtLink *rt_link_create(SecureContext *context, const SecureKeyPairRef *keys, RtOfferTable *offers,
                       uint32_t media_type, uint64_t now)
{
    if (context == NULL || keys == NULL || offers == NULL || (media_type != 1 && media_type != 2)) return NULL;
    RtLink *link = (RtLink *)rt_calloc(1, sizeof(RtLink));
    if (link == NULL) return NULL;
    link->context = context;
    link->offers = offers;
    link->media_type = media_type;
    link->last_time = link->created = now;
    SecureSessionParams params;
    memset(&params, 0, sizeof(params));
    params.size = sizeof(params);
    params.version = 1;
    params.role = SECURE_ROLE_RESPONDER;
    params.kind = SECURE_KIND_DATA;
    params.handshake_timeout_ms = RT_MEDIA_HANDSHAKE_MS;
    params.static_keys = *keys;
    if (secure_session_create(context, &params, now, &link->handshake, NULL) != SECURE_OK) {
        rt_free(link);
        return NULL;
    }
    return link;
}

// Safe to repeat, as closed is set first. The object itself stays until rt_link_destroy, so later
// calls can still answer RT_LINK_CLOSED.
void rt_link_close(RtLink *link)
{
    if (link == NULL || link->closed) return;
    link->closed = 1;
    // Until the slot is released, rt_offer_build refuses another offer of the same media type.
    if (link->verified_slot != 0) rt_offers_slot_release(link->offers, link->verified_slot);
    // The receiver was built on the cipher, so it goes first.
    secure_receiver_destroy(link->receiver);
    link->receiver = NULL;
    secure_cipher_free(link->receive_cipher);
    link->receive_cipher = NULL;
    secure_session_destroy(link->handshake);
    link->handshake = NULL;
    secure_wipe(link->context, link->message, sizeof(link->message));
    secure_wipe(link->context, link->remote_static, sizeof(link->remote_static));
}

void rt_link_destroy(RtLink *link)
{
    if (link == NULL) return;
    rt_link_close(link);
    rt_free(link);
}

int rt_link_tick(RtLink *link, uint64_t now) { return link_step(link, now); }

// Success is RT_LINK_NOTHING whether or not there are bytes to send; the caller must look at
// length.
int rt_link_output(RtLink *link, uint64_t now, const uint8_t **data, uint32_t *length)
{
    if (data == NULL || length == NULL) return RT_LINK_BAD_CALL;
    *data = NULL;
    *length = 0;
    int code = link_step(link, now);
    if (code != 0) return code;
    if (link->handshake == NULL) return RT_LINK_NOTHING;
    if (secure_session_output(link->handshake, now, data, length, NULL) != SECURE_OK) {
        *data = NULL;
        *length = 0;
        return close_with(link, RT_LINK_SECURE_FAILED);
    }
    return RT_LINK_NOTHING;
}

int rt_link_sent(RtLink *link, uint32_t length, uint64_t now)
{
    int code = link_step(link, now);
    if (code != 0) return code;
    if (link->handshake == NULL) return length != 0 ? RT_LINK_BAD_CALL : RT_LINK_NOTHING;
    if (secure_session_sent(link->handshake, length, now, NULL) != SECURE_OK)
        return close_with(link, RT_LINK_SECURE_FAILED);
    // Sending the last handshake bytes may finish the handshake, so a second step lets the
    // receiver be set up now and not at the next call.
    return link_step(link, now);
}

// May take only part of the input; the caller passes the rest again, starting after consumed
// bytes. One call yields at most one offer or frame.
int rt_link_receive(RtLink *link, const uint8_t *data, uint32_t length, uint32_t *consumed, uint64_t now,
                    RtLinkFrame *frame)
{
    if (consumed != NULL) *consumed = 0;
    if (frame != NULL) {
        memset(frame, 0, sizeof(*frame));
        rt_frame_header_init(&frame->header);
    }
    if (data == NULL || length == 0 || consumed == NULL || frame == NULL) return RT_LINK_BAD_CALL;
    int code = link_step(link, now);
    if (code != 0) return code;
    if (link->handshake != NULL) {
        if (secure_session_receive(link->handshake, data, length, consumed, now, NULL) != SECURE_OK)
            return close_with(link, RT_LINK_SECURE_FAILED);
        return link_step(link, now);
    }
    // The payload of the last returned frame points into this buffer, so it is valid only until
    // the next receive call or the close.
    secure_wipe(link->context, link->message, link->message_length);
    link->message_length = 0;
    if (secure_receiver_push(link->receiver, data, length, consumed, NULL) != SECURE_OK)
        return close_with(link, RT_LINK_SECURE_FAILED);
    if (!secure_receiver_ready(link->receiver)) return RT_LINK_NOTHING;
    uint32_t plain = 0;
    if (secure_receiver_next(link->receiver, link->message, sizeof(link->message), &plain, NULL) != SECURE_OK)
        return close_with(link, RT_LINK_SECURE_FAILED);
    link->message_length = plain;
    if (link->verified_slot == 0) {
        uint32_t slot = 0;
        // Size and media type are tested before rt_offer_verify, because a successful verify uses
        // the offer up.
        if (plain != RT_OFFER_SIZE || link->message[5] != link->media_type ||
            rt_offer_verify(link->offers, link->remote_static, link->message, plain, now, &slot) != 0)
            return close_with(link, RT_LINK_REFUSED);
        link->verified_slot = slot;
        // The verify has matched these bytes to the table's session, so each frame can be compared
        // with this copy.
        memcpy(link->session_id, link->message + 8, 16);
        secure_wipe(link->context, link->message, plain);
        link->message_length = 0;
        link->last_traffic = now;
        return RT_LINK_OFFER_VERIFIED;
    }
    const uint8_t *chunk = NULL;
    if (rt_frame_header_parse(link->message, plain, &frame->header, &chunk) != 0 ||
        !rt_equal(frame->header.session_id, link->session_id, 16))
        return close_with(link, RT_LINK_MALFORMED);
    // Stream kind 3 becomes 1 << 2 = 4, the form in which the offer's mask holds it.
    uint32_t bit = 1u << (frame->header.stream_kind - 1);
    // Checked for each frame, so a permission withdrawn during the stream takes effect on the next
    // one.
    if (rt_offers_media_allowed(link->offers, link->verified_slot, bit, now) != 0)
        return close_with(link, RT_LINK_REFUSED);
    frame->payload = chunk;
    frame->length = frame->header.chunk;
    link->last_traffic = now;
    return RT_LINK_FRAME;
}
