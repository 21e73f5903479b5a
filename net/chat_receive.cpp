// Received CHAT and CHAT_ACK on the session thread: a text is stored before it is acknowledged,
// a duplicate by the same sender key and content counts as received, and an acknowledgement
// delivers only the entry whose wire id it names.
#include <winsock2.h>
#include <windows.h>
#include <mbedtls/sha256.h>
#include <stdlib.h>
#include <string.h>

#include "app/app_events.h"
#include "app/app_state.h"
#include "app/clock.h"
#include "app/diag_log.h"
#include "app/hex_uuid.h"
#include "app/text_convert.h"
#include "app/utf8_validate.h"
#include "net/app_messages.h"
#include "net/chat.h"
#include "net/control_session.h"
#include "net/directory.h"
#include "net/trust_decision.h"
#include "net/wire_json.h"
#include "secure/uuid_random.h"
#include "store/history_internal.h"
#include "store/outbox.h"

namespace {

enum { CHAT_SHORT_TEXT_BYTES = 32768 };

struct ChatIds {
    uint8_t sender[16];
    uint8_t message_id[16];
    uint8_t wire_id[16];
};

int read_uuid(const char *json, const char *name, uint8_t out[16])
{
    char text[40];
    return wire_json_get_string(json, name, text, sizeof(text)) && uuid_parse_text(text, out);
}

// The text of a CHAT, heap (free), in either form; null when the message breaks a rule.
char *read_chat_text(ControlSession *session, const WireFrame *frame)
{
    const char *json = frame->json;
    uint32_t long_form = 0;
    if (!wire_json_get_flag(json, "text_payload_v1", &long_form)) return NULL;
    if (long_form) {
        if (!session->peer_capabilities[CAP_LONG_TEXT] || frame->payload_length < 1 ||
            frame->payload_length > CHAT_LONG_TEXT_MAX || wire_json_has_key(json, "text") ||
            !text_validate_utf8(frame->payload, frame->payload_length, NULL))
            return NULL;
        char *text = (char *)malloc((size_t)frame->payload_length + 1);
        if (text == NULL) return NULL;
        memcpy(text, frame->payload, frame->payload_length);
        text[frame->payload_length] = 0;
        return text;
    }
    if (frame->payload_length != 0 || wire_json_has_key(json, "text_payload_v1")) return NULL;
    char *text = (char *)malloc(CHAT_SHORT_TEXT_BYTES + 1);
    if (text == NULL) return NULL;
    if (!wire_json_get_string(json, "text", text, CHAT_SHORT_TEXT_BYTES + 1) ||
        !text_validate_utf8(text, strlen(text), NULL)) {
        free(text);
        return NULL;
    }
    return text;
}

// Stores the text under the session's epoch and key; the store's answer (0 to 3), or -1 when
// the text could only be kept in a store-less record and was not.
int store_text(ControlSession *session, int slot, const ChatIds *ids, const char *utf8, size_t units,
               HistoryRecord *record)
{
    AppState *app = session->app;
    size_t bytes = strlen(utf8);
    if (app->store == NULL) {
        // only the private records of the self-tests live without a store
        if (app->data_folder[0] != 0 || units >= HISTORY_TEXT_UNITS) return -1;
        return history_append_cached(app, record, 1, (int64_t)session->peer_epoch) ? STORE_DONE : -1;
    }
    uint32_t length = 0;
    uint8_t *payload = history_build_text_record(record, utf8, bytes, &length);
    if (payload == NULL) return STORE_FAILED;
    uint8_t digest[32];
    if (mbedtls_sha256((const unsigned char *)utf8, bytes, digest, 0) != 0) {
        free(payload);
        return STORE_FAILED;
    }
    StoredRecordKey key;
    memset(&key, 0, sizeof(key));
    memcpy(key.peer, app->peers[slot].device_id, 16);
    memcpy(key.id, ids->message_id, 16);
    key.kind = HISTORY_KIND_TEXT;
    key.item = 0;
    EnterCriticalSection(&app->lock);
    // The row is read back for the cache in the transaction that stores it, before its commit;
    // the cache takes it only once that commit succeeded. Without the transaction (the database
    // busy) the store makes its own and the row is read after it.
    int began = store_begin(app->store);
    int result = store_receive_incoming(app->store, &key, (int64_t)session->peer_epoch,
                                        session->channel.remote_static, digest, payload, length);
    StoredRecord row;
    memset(&row, 0, sizeof(row));
    HistoryRefreshReads reads;
    memset(&reads, 0, sizeof(reads));
    int read_back = 0;
    if (began) {
        if (result == STORE_DONE) {
            read_back = store_get_record(app->store, &key, &row) == STORE_DONE;
            if (read_back) history_refresh_read(app, &row, &reads);
            if (!store_commit(app->store)) result = STORE_FAILED;
        }
        if (result != STORE_DONE) store_rollback(app->store);   // a duplicate or conflict wrote nothing
    } else if (result == STORE_DONE) {
        int scope = history_read_scope_begin(app);
        read_back = store_get_record(app->store, &key, &row) == STORE_DONE;
        if (read_back) history_refresh_read(app, &row, &reads);
        history_read_scope_end(app, scope);
    }
    if (result == STORE_DONE && read_back) {
        history_refresh_apply(app, &row, row.payload_length, &reads);
        int seen = app_conversation_on_screen(app, slot);
        if (!seen) ++app->peers[slot].unread_count;
    } else if (result == STORE_FAILED) {
        app->storage_failed = 1;
    }
    store_record_free(&row);
    LeaveCriticalSection(&app->lock);
    free(payload);
    return result;
}

}  // namespace

void chat_handle_message(ControlSession *session, const WireFrame *frame)
{
    if (session == NULL || frame == NULL || frame->json == NULL) return;
    AppState *app = session->app;
    int slot = session->peer_slot;
    if (slot < 0 || slot >= APP_PEER_SLOTS) return;
    ChatIds ids;
    if (!read_uuid(frame->json, "sender", ids.sender) || !read_uuid(frame->json, "message_id", ids.message_id) ||
        !read_uuid(frame->json, "id", ids.wire_id))
        return;
    uint8_t route[16];
    directory_route_device_id(app, slot, route);
    if (memcmp(route, ids.sender, 16) != 0) return;
    char *utf8 = read_chat_text(session, frame);
    if (utf8 == NULL) return;

    size_t bytes = strlen(utf8);
    wchar_t *wide = (wchar_t *)malloc((bytes + 1) * sizeof(wchar_t));
    HistoryRecord *record = (HistoryRecord *)calloc(1, sizeof(HistoryRecord));
    int answer = -1;
    if (wide != NULL && record != NULL && text_utf8_to_wide(utf8, wide, (int)bytes + 1)) {
        EnterCriticalSection(&app->lock);
        memcpy(record->peer, app->peers[slot].device_id, 16);
        LeaveCriticalSection(&app->lock);
        memcpy(record->id, ids.message_id, 16);
        record->kind = HISTORY_KIND_TEXT;
        record->outgoing = 0;
        record->text_state = 0;
        record->time_ms = clock_unix_ms();   // the sender's clock is not trusted for ordering
        size_t units = wcslen(wide);
        history_set_inline_text(record, wide, units);
        answer = store_text(session, slot, &ids, utf8, units, record);
    }
    if (answer == STORE_DONE) app_event_conversation_changed(app, slot);
    if (answer == STORE_DONE || answer == STORE_PRESENT) {
        uint8_t ack_id[16];
        char ack[CHAT_ACK_CAPACITY];
        if (uuid_generate_v4(app, ack_id) &&
            chat_build_ack(app, ack_id, ids.wire_id, ids.message_id, ack, sizeof(ack)))
            session_send_json_locked(session, ack, NULL, 0);   // a lost answer is retried by the sender
        if (chat_match_acceptance_trigger(app, wide)) {
            if (chat_send_text_simple(app, slot, app->acceptance_reply))
                diag_log_event(app, "acceptance-reply-sent", 0);
            else
                diag_log_event(app, "acceptance-reply-send-failure", (unsigned long)WSAGetLastError());
        }
    }
    free(record);
    free(wide);
    free(utf8);
}

void chat_handle_ack(ControlSession *session, const WireFrame *frame)
{
    if (session == NULL || frame == NULL || frame->json == NULL || frame->payload_length != 0) return;
    AppState *app = session->app;
    int slot = session->peer_slot;
    if (slot < 0 || slot >= APP_PEER_SLOTS) return;
    uint8_t message_id[16], sender[16], correlation[16];
    if (!read_uuid(frame->json, "message_id", message_id) || !read_uuid(frame->json, "sender", sender) ||
        !read_uuid(frame->json, "correlation_id", correlation))
        return;

    int delivered = 0;
    EnterCriticalSection(&app->lock);
    uint8_t route[16], pinned[32], wire_id[16];
    directory_route_device_id(app, slot, route);
    if (app->store != NULL && memcmp(route, sender, 16) == 0 && trust_pinned_key(app, slot, pinned) &&
        memcmp(pinned, session->channel.remote_static, 32) == 0) {
        // The reads that decide the delivery share its transaction: under Wine each statement on
        // its own locks the database and looks for a leftover journal. Without the transaction
        // (the database busy) each step makes its own.
        int began = store_begin(app->store);
        OutboxStatusChange *change = began ? (OutboxStatusChange *)calloc(1, sizeof(OutboxStatusChange)) : NULL;
        OutboxItem *items = NULL;
        uint8_t *later = NULL;
        uint32_t count = 0;
        int joined = 0;
        if (outbox_read_wire_id(app, message_id, wire_id) && memcmp(wire_id, correlation, 16) == 0) {
            items = (OutboxItem *)calloc(CHAT_ACK_LIST_MAX, sizeof(OutboxItem));
            later = (uint8_t *)calloc(CHAT_ACK_LIST_MAX, 1);
            if (items != NULL && later != NULL &&
                store_outbox_list_heads(app->store, app->peers[slot].device_id, 0, items, CHAT_ACK_LIST_MAX,
                                        &count)) {
                for (uint32_t i = 0; i < count; ++i) {
                    const OutboxItem &item = items[i];
                    if (memcmp(item.record.key.id, message_id, 16) != 0 || item.attempts <= 0 ||
                        item.epoch != (int64_t)session->peer_epoch || memcmp(item.recipient_key, pinned, 32) != 0)
                        continue;
                    // the first in this transaction; any other (never two for one text) after it, as before
                    if (change != NULL && !joined) {
                        joined = 1;
                        outbox_status_write(app, &item, OUTBOX_DELIVERED, 0, 0, change);
                    } else {
                        later[i] = 1;
                    }
                }
            }
        }
        if (began) {
            int committed = change != NULL && change->written && store_commit(app->store);
            if (!committed) store_rollback(app->store);   // nothing written, or a failed write
            if (change != NULL) outbox_status_end(app, change, committed);
            if (committed) delivered = 1;
        }
        for (uint32_t i = 0; i < count; ++i) {
            if (later != NULL && later[i] && outbox_set_status(app, &items[i], OUTBOX_DELIVERED, 0)) delivered = 1;
        }
        if (items != NULL) {
            for (uint32_t i = 0; i < count; ++i) store_record_free(&items[i].record);
        }
        free(items);
        free(later);
        free(change);
        if (delivered && memcmp(session->inflight_record_id, message_id, 16) == 0) session->ack_deadline_ms = 0;
    }
    SecureZeroMemory(pinned, sizeof(pinned));
    LeaveCriticalSection(&app->lock);
    if (delivered) app_event_conversation_changed(app, slot);
}

int chat_match_acceptance_trigger(AppState *app, const wchar_t *text)
{
    if (app == NULL || text == NULL || app->acceptance_reply[0] == 0) return 0;
    if (app->acceptance_trigger[0] != 0 && wcscmp(app->acceptance_trigger, text) != 0) return 0;
    return InterlockedCompareExchange(&app->acceptance_sent, 1, 0) == 0;
}
