#pragma once
// Chat texts with durable acknowledgements: queuing a text with its record, the CHAT and
// CHAT_ACK handlers of the control session, and the one-shot acceptance reply.
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

struct AppState;
struct ControlSession;
struct StoreMetadataSwap;
struct WireFrame;

enum {
    CHAT_ACK_DEADLINE_MS = 10000,
    CHAT_RETRY_DELAY_MS = 2000,
    CHAT_INLINE_UNITS = 4095,
    CHAT_LONG_TEXT_MAX = 1048576,
    CHAT_MESSAGE_CAPACITY = 25088,
    CHAT_ACK_CAPACITY = 512,
    CHAT_ACK_LIST_MAX = 128,
};

// Detailed results of queuing a text. The plain calls return 1 only for CHAT_SEND_QUEUED.
enum {
    CHAT_SEND_REFUSED = 0,          // bad slot or text, no pinned key, or the outbox refused it
    CHAT_SEND_QUEUED = 1,
    // The text holds a control character that only the payload form carries, and the peer has
    // not announced "long_text_v1" in this run: nothing was queued.
    CHAT_SEND_NEEDS_LONG_TEXT = 2,
};

int chat_send_text_result(AppState *app, int slot, const wchar_t *text, const uint8_t *record_id,
                          const uint8_t *wire_id, const StoreMetadataSwap *swap);
int chat_send_text(AppState *app, int slot, const wchar_t *text, const uint8_t *record_id, const uint8_t *wire_id,
                   const StoreMetadataSwap *swap);
int chat_send_text_simple(AppState *app, int slot, const wchar_t *text);

void chat_handle_message(ControlSession *session, const WireFrame *frame);
void chat_handle_ack(ControlSession *session, const WireFrame *frame);
int chat_match_acceptance_trigger(AppState *app, const wchar_t *text);

// 1 when the UTF-8 text holds a control byte that a JSON string cannot carry (anything below
// 0x20 but tab, LF and CR), so that the text can travel only as the frame's payload.
int chat_text_needs_payload(const char *utf8, size_t length);
// Remembers what the session's peer announced, for texts queued while it is offline. Under the lock.
void chat_note_peer_capabilities(ControlSession *session);

// From the peer trust decisions: the key that queued work for the slot is bound to. 1 and the
// key, or 0. The caller holds the application lock.
int trust_pinned_key(AppState *app, int slot, uint8_t out_key[32]);
