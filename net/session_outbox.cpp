// The outbox pump: one step of delivery per loop turn of a control session, one text in flight
// per peer, a deadline for its acknowledgement and a retry after it.
#include <winsock2.h>
#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include "app/app_events.h"
#include "app/app_state.h"
#include "app/clock.h"
#include "app/utf8_validate.h"
#include "net/chat.h"
#include "net/control_session.h"
#include "net/session_transfers.h"
#include "net/trust_decision.h"
#include "net/wire_messages.h"
#include "store/outbox.h"

namespace {

// What one turn decided to send after the lock is released.
struct DueFrame {
    char *json;
    char *text;        // the UTF-8 text, sent as payload when in_payload
    int in_payload;
};

void free_due(DueFrame *due)
{
    free(due->json);
    free(due->text);
    due->json = NULL;
    due->text = NULL;
}

int keys_match_pinned(ControlSession *session, const OutboxItem *item, int slot)
{
    uint8_t pinned[32];
    int ok = trust_pinned_key(session->app, slot, pinned) && memcmp(item->recipient_key, pinned, 32) == 0 &&
             memcmp(session->channel.remote_static, pinned, 32) == 0;
    SecureZeroMemory(pinned, sizeof(pinned));
    return ok;
}

// Builds the CHAT of a due row into *due; 0 when the row cannot be sent (it is then held),
// -1 when it needs the payload form that the peer did not announce.
int build_due(ControlSession *session, OutboxItem *item, DueFrame *due)
{
    AppState *app = session->app;
    if (item->record.payload == NULL || item->record.payload_length < HISTORY_RECORD_BYTES) return 0;
    uint8_t wire_id[16];
    if (!outbox_read_wire_id(app, item->record.key.id, wire_id)) return 0;
    HistoryRecord head;
    memcpy(&head, item->record.payload, sizeof(head));
    if (head.kind != HISTORY_KIND_TEXT || !head.outgoing) return 0;
    due->text = history_record_text_utf8(&item->record);
    if (due->text == NULL) return 0;
    size_t bytes = strlen(due->text);
    uint32_t units = 0;
    if (!text_validate_utf8(due->text, bytes, &units)) return 0;
    int force_payload = chat_text_needs_payload(due->text, bytes);
    if ((units > CHAT_INLINE_UNITS || force_payload) && !session->peer_capabilities[CAP_LONG_TEXT]) return -1;
    due->json = (char *)malloc(CHAT_MESSAGE_CAPACITY);
    if (due->json == NULL) return 0;
    return wire_build_chat_form(wire_id, app->device_id_text, item->record.key.id, due->text, head.time_ms,
                                force_payload, due->json, CHAT_MESSAGE_CAPACITY, &due->in_payload);
}

}  // namespace

void session_pump_outbox(ControlSession *session)
{
    if (session == NULL) return;
    AppState *app = session->app;
    uint64_t now = clock_unix_ms();
    const SessionTransferCalls *transfers = session_transfers();
    if (transfers != NULL) transfers->start_queued_batch(session);

    DueFrame due = {NULL, NULL, 0};
    int changed = 0, send = 0;
    int slot = session->peer_slot;
    EnterCriticalSection(&app->lock);
    if (app->store != NULL && session_is_current(session)) {
        chat_note_peer_capabilities(session);
        OutboxItem item;
        uint32_t count = 0;
        memset(&item, 0, sizeof(item));
        // the head only: a batch's payload can be megabytes, and only a text that goes out needs it
        if (store_outbox_list_heads(app->store, app->peers[slot].device_id, 0, &item, 1, &count) && count == 1 &&
            item.epoch == (int64_t)session->peer_epoch && item.record.key.kind == HISTORY_KIND_TEXT) {
            int32_t state = item.state;
            if (!keys_match_pinned(session, &item, slot)) {
                if (state != OUTBOX_HELD) changed = outbox_set_status(app, &item, OUTBOX_HELD, 0);
            } else if (state == OUTBOX_IN_FLIGHT) {
                int ours = memcmp(session->inflight_record_id, item.record.key.id, 16) == 0;
                if (!ours || session->ack_deadline_ms == 0 || now >= session->ack_deadline_ms)
                    changed = outbox_set_status(app, &item, OUTBOX_RETRY_WAIT, (int64_t)(now + CHAT_RETRY_DELAY_MS));
            } else if (state == OUTBOX_RETRY_WAIT && !session->peer_capabilities[CAP_DURABLE_ACK]) {
                // without durable acknowledgements the text may have arrived: the user decides
                changed = outbox_set_status(app, &item, OUTBOX_HELD, 0);
            } else if ((state == OUTBOX_QUEUED || state == OUTBOX_RETRY_WAIT) && (int64_t)now >= item.next_attempt) {
                // The record, its wire id and the state change share one transaction: under Wine
                // each statement on its own locks the database and looks for a leftover journal.
                // Without the transaction (the database busy) each step makes its own.
                int began = store_begin(app->store);
                if (store_outbox_read_payload(app->store, &item)) {
                    int built = build_due(session, &item, &due);
                    int32_t next = built == 1 ? OUTBOX_IN_FLIGHT : OUTBOX_HELD;
                    int long_hold = built == -1;
                    if (began) {
                        OutboxStatusChange change;
                        int committed = outbox_status_write(app, &item, next, 0, long_hold, &change) &&
                                        store_commit(app->store);
                        if (!committed) store_rollback(app->store);
                        began = 0;
                        outbox_status_end(app, &change, committed);
                        changed = committed;
                    } else {
                        changed = outbox_set_status_ex(app, &item, next, 0, long_hold);
                    }
                    if (changed && built == 1) {
                        memcpy(session->inflight_record_id, item.record.key.id, 16);
                        session->ack_deadline_ms = now + CHAT_ACK_DEADLINE_MS;
                        send = 1;
                    }
                }
                if (began) store_rollback(app->store);   // the record was not read: nothing written
            }
        }
        store_record_free(&item.record);
    }
    LeaveCriticalSection(&app->lock);

    if (changed) app_event_conversation_changed(app, slot);
    if (send) {
        const uint8_t *payload = due.in_payload ? (const uint8_t *)due.text : NULL;
        uint32_t payload_length = due.in_payload ? (uint32_t)strlen(due.text) : 0;
        if (!session_send_json_locked(session, due.json, payload, payload_length)) session->ack_deadline_ms = 0;
    }
    free_due(&due);
}
