// The user's cancel or retry of a queued or held outbox entry, a text or an attachment batch.
#include <stdlib.h>
#include <string.h>

#include "app/app_events.h"
#include "app/app_state.h"
#include "app/diag_log.h"
#include "net/control_session.h"
#include "net/trust_decision.h"
#include "store/history.h"
#include "store/outbox.h"
#include "transfer/incoming_transfer.h"
#include "transfer/transfer.h"

namespace {

// 1 while the batch's previous offer or sender thread has not ended. Lock held.
bool batch_thread_runs(AppState *app, const uint8_t record_id[16])
{
    OutgoingTransfer *out = app->outgoing_transfer;
    if (out == NULL || memcmp(out->record_id, record_id, 16) != 0 || out->thread == NULL) return false;
    return WaitForSingleObject(out->thread, 0) == WAIT_TIMEOUT;
}

// The new state of the entry or -1 when nothing changed. Lock held.
int decide(AppState *app, int slot, const uint8_t record_id[16], int retry)
{
    if (retry && batch_thread_runs(app, record_id)) return -1;
    uint8_t pinned[32];
    int has_key = trust_pinned_key(app, slot, pinned);
    // listed without payloads: a batch's sealed snapshot can be megabytes
    OutboxItem *items = (OutboxItem *)calloc(OUTBOX_PENDING_MAX, sizeof(OutboxItem));
    if (items == NULL) {
        diag_log_event(app, "outbox-decision-failed", 1);
        return -1;
    }
    uint32_t count = 0;
    int changed = -1;
    if (!store_outbox_list_heads(app->store, app->peers[slot].device_id, 0, items, OUTBOX_PENDING_MAX, &count)) {
        diag_log_event(app, "outbox-decision-failed", 2);
        count = 0;
    }
    for (uint32_t i = 0; i < count; ++i) {
        OutboxItem *item = &items[i];
        if (memcmp(item->record.key.id, record_id, 16) != 0) continue;
        if (!retry) {
            if (outbox_set_status(app, item, OUTBOX_CANCELLED, 0)) changed = OUTBOX_CANCELLED;
        } else if (item->state == OUTBOX_HELD && has_key && memcmp(pinned, item->recipient_key, 32) == 0) {
            if (outbox_set_status(app, item, OUTBOX_QUEUED, 0)) changed = OUTBOX_QUEUED;
        }
        break;
    }
    for (uint32_t i = 0; i < count; ++i) store_record_free(&items[i].record);
    free(items);
    SecureZeroMemory(pinned, sizeof(pinned));
    return changed;
}

}  // namespace

int outbox_cancel_or_retry(AppState *app, int slot, const uint8_t record_id[16], int retry)
{
    if (app == NULL || record_id == NULL || slot < 0 || slot >= APP_PEER_SLOTS) return 0;
    history_lock(app);
    int changed = app->store != NULL && app->peers[slot].in_use ? decide(app, slot, record_id, retry) : -1;
    history_unlock(app);
    if (changed < 0) return 0;
    // a running transfer of the cancelled batch ends too, and its peer hears of it
    if (!retry) transfer_cancel(app, record_id);
    app_event_conversation_changed(app, slot);
    if (retry) session_start_connector(app, slot);
    return 1;
}
