// Queuing a chat text: its record and its outbox entry go into the store together, addressed to
// the key pinned for the peer; the peer's session delivers it.
#include <winsock2.h>
#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include "app/app_events.h"
#include "app/app_state.h"
#include "app/clock.h"
#include "app/text_convert.h"
#include "app/utf8_validate.h"
#include "net/chat.h"
#include "net/control_session.h"
#include "net/trust_decision.h"
#include "secure/uuid_random.h"
#include "store/outbox.h"

namespace {

// Well-formed UTF-16 of 1 to 1,048,576 units; the length through *out_units.
int text_shape_ok(const wchar_t *text, size_t *out_units)
{
    // The bound admits n equal to the limit, so an oversized text ends the loop at n = 1,048,577
    // without being read to its end, and the check after the loop refuses it.
    size_t n = 0;
    while (n <= CHAT_LONG_TEXT_MAX && text[n] != 0) {
        wchar_t c = text[n];
        if (c >= 0xD800 && c <= 0xDBFF) {
            // At the end of the text this reads the terminator, which is below 0xDC00, so a lone
            // high surrogate is refused and nothing past the terminator is read.
            wchar_t next = text[n + 1];
            if (next < 0xDC00 || next > 0xDFFF) return 0;
            n += 2;
            continue;
        }
        if (c >= 0xDC00 && c <= 0xDFFF) return 0;
        ++n;
    }
    if (n == 0 || n > CHAT_LONG_TEXT_MAX) return 0;
    *out_units = n;
    return 1;
}

// Whether the slot's peer takes the payload form: its live session, else what it announced last.
int peer_takes_payload(AppState *app, int slot)
{
    const PeerRecord &peer = app->peers[slot];
    // Reads shared peer state, so the caller holds the application lock. A live session decides
    // alone, even when its answer is no; the remembered announcement counts only without one.
    ControlSession *session = peer.current_session;
    if (session != NULL && InterlockedCompareExchange(&session->alive, 0, 0) != 0)
        return session->peer_capabilities[CAP_LONG_TEXT] != 0;
    // The stored device id must still match, so a slot that now holds another device does not
    // inherit the earlier peer's answer.
    return app->chat_peer_long_text[slot] == 1 &&
           memcmp(app->chat_peer_long_text_id[slot], peer.device_id, 16) == 0;
}

}  // namespace

int chat_text_needs_payload(const char *utf8, size_t length)
{
    if (utf8 == NULL) return 0;
    for (size_t i = 0; i < length; ++i) {
        // Unsigned, because with a signed char the bytes of multi-byte characters, such as 0xC3,
        // would be negative and pass for control bytes.
        unsigned char c = (unsigned char)utf8[i];
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return 1;
    }
    return 0;
}

void chat_note_peer_capabilities(ControlSession *session)
{
    AppState *app = session->app;
    int slot = session->peer_slot;
    if (slot < 0 || slot >= APP_PEER_SLOTS) return;
    // 1 records that the form was announced and 2 that it was not; peer_takes_payload accepts only
    // 1.
    app->chat_peer_long_text[slot] = session->peer_capabilities[CAP_LONG_TEXT] ? 1 : 2;
    memcpy(app->chat_peer_long_text_id[slot], app->peers[slot].device_id, 16);
}

// Checks and converts the text outside the lock, then picks the key and queues under it. Every
// failure before the queuing step leaves the result at CHAT_SEND_REFUSED.
int chat_send_text_result(AppState *app, int slot, const wchar_t *text, const uint8_t *record_id,
                          const uint8_t *wire_id, const StoreMetadataSwap *swap)
{
    size_t units = 0;
    if (app == NULL || slot < 0 || slot >= APP_PEER_SLOTS || text == NULL || !text_shape_ok(text, &units))
        return CHAT_SEND_REFUSED;
    // The two ids come as a pair: both from the caller, or both generated below.
    if ((record_id == NULL) != (wire_id == NULL)) return CHAT_SEND_REFUSED;

    // Four bytes per unit is ample: a single unit needs at most three and a surrogate pair four
    // for its two. The longest text gives 4,194,305, which still fits the int passed to the
    // conversion.
    size_t capacity = units * 4 + 1;
    char *utf8 = (char *)malloc(capacity);
    HistoryRecord *record = (HistoryRecord *)calloc(1, sizeof(HistoryRecord));
    int result = CHAT_SEND_REFUSED;
    uint8_t ids[2][16];
    if (utf8 == NULL || record == NULL || !text_wide_to_utf8(text, utf8, (int)capacity)) goto done;
    {
        size_t bytes = strlen(utf8);
        if (!text_validate_utf8(utf8, bytes, NULL)) goto done;
        int needs_payload = chat_text_needs_payload(utf8, bytes);

        record->kind = HISTORY_KIND_TEXT;
        record->outgoing = 1;
        record->text_state = TEXT_STATE_QUEUED;
        record->time_ms = clock_unix_ms();
        history_set_inline_text(record, text, units);
        if (record_id != NULL) {
            memcpy(ids[0], record_id, 16);
            memcpy(ids[1], wire_id, 16);
        } else if (!uuid_generate_v4(app, ids[0]) || !uuid_generate_v4(app, ids[1])) {
            goto done;
        }
        memcpy(record->id, ids[0], 16);

        // One lock span covers the pinned key, the device id and the queuing, so the entry cannot
        // combine one peer's key with another's id.
        EnterCriticalSection(&app->lock);
        uint8_t pinned[32];
        if (!app->peers[slot].in_use || !trust_pinned_key(app, slot, pinned)) {
            result = CHAT_SEND_REFUSED;
        } else if (needs_payload && !peer_takes_payload(app, slot)) {
            result = CHAT_SEND_NEEDS_LONG_TEXT;
        } else {
            memcpy(record->peer, app->peers[slot].device_id, 16);
            if (outbox_enqueue_text(app, record, utf8, pinned, ids[1], swap, swap != NULL ? 1 : 0)) {
                result = CHAT_SEND_QUEUED;
                directory_unhide_peer(app, slot);
            }
        }
        SecureZeroMemory(pinned, sizeof(pinned));
        LeaveCriticalSection(&app->lock);
    }
    // Runs after the lock is released. The connector call does nothing for a peer that is offline
    // or already has a session; the text is in the outbox either way.
    if (result == CHAT_SEND_QUEUED) {
        app_event_conversation_changed(app, slot);
        session_start_connector(app, slot);
    }
done:
    free(utf8);
    free(record);
    return result;
}

int chat_send_text(AppState *app, int slot, const wchar_t *text, const uint8_t *record_id, const uint8_t *wire_id,
                   const StoreMetadataSwap *swap)
{
    return chat_send_text_result(app, slot, text, record_id, wire_id, swap) == CHAT_SEND_QUEUED;
}

int chat_send_text_simple(AppState *app, int slot, const wchar_t *text)
{
    return chat_send_text(app, slot, text, NULL, NULL, NULL);
}
