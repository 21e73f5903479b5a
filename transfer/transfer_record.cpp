// The outgoing transfer record, its state reports to the outbox and the history, and the
// window messages.
#include <stdlib.h>
#include <string.h>

#include "app/app_events.h"
#include "app/app_state.h"
#include "secure/trust_store.h"
#include "store/history.h"
#include "store/outbox.h"
#include "transfer/transfer.h"

namespace {

void wipe(void *p, size_t n)
{
    volatile uint8_t *b = (volatile uint8_t *)p;
    for (size_t i = 0; i < n; ++i) b[i] = 0;
}

int32_t outbox_state_for(LONG state)
{
    switch (state) {
    case TRANSFER_COMPLETE: return OUTBOX_DELIVERED;
    case TRANSFER_REJECTED:
    case TRANSFER_CANCELLED: return OUTBOX_CANCELLED;
    case TRANSFER_FAILED: return OUTBOX_HELD;
    default: return OUTBOX_IN_FLIGHT;
    }
}

uint32_t history_status_for(LONG state, int from_outbox)
{
    switch (state) {
    case TRANSFER_OFFERED: return TRANSFER_STATUS_OFFERED;
    case TRANSFER_SENDING: return TRANSFER_STATUS_TRANSFERRING;
    case TRANSFER_COMPLETE: return TRANSFER_STATUS_COMPLETED;
    case TRANSFER_FAILED: return from_outbox ? TRANSFER_STATUS_ATTENTION : TRANSFER_STATUS_FAILED;
    case TRANSFER_REJECTED: return TRANSFER_STATUS_REJECTED;
    case TRANSFER_CANCELLED: return TRANSFER_STATUS_CANCELLED;
    case TRANSFER_QUEUED: return TRANSFER_STATUS_QUEUED;
    default: return TRANSFER_STATUS_UNKNOWN;
    }
}

// Moves the batch's outbox entry along; 0 when there is none or the store refuses.
int update_outbox(OutgoingTransfer *transfer, LONG new_state)
{
    AppState *app = transfer->app;
    if (app->store == NULL) return 0;
    OutboxItem *items = (OutboxItem *)calloc(OUTBOX_PENDING_MAX, sizeof(OutboxItem));
    if (items == NULL) return 0;
    uint32_t count = 0;
    int ok = 0;
    const uint8_t *peer = app->peers[transfer->peer_slot].device_id;
    if (store_outbox_list_heads(app->store, peer, 0, items, OUTBOX_PENDING_MAX, &count)) {
        for (uint32_t i = 0; i < count; ++i) {
            const OutboxItem *item = &items[i];
            if (item->record.key.kind != HISTORY_KIND_TRANSFER || item->record.key.item != 0 ||
                memcmp(item->record.key.id, transfer->record_id, 16) != 0 ||
                item->epoch != (int64_t)transfer->peer_epoch || memcmp(item->recipient_key, transfer->recipient_key, 32) != 0)
                continue;
            int32_t target = outbox_state_for(new_state);
            ok = (target == OUTBOX_IN_FLIGHT && item->state == OUTBOX_IN_FLIGHT) ||
                 outbox_set_status(app, item, target, 0);
            break;
        }
    }
    for (uint32_t i = 0; i < count; ++i) store_record_free(&items[i].record);
    free(items);
    return ok;
}

// Progress while sending, after a report of state 2 went through: the outbox entry is in
// flight already and the records say transferring, so the full report would write nothing but
// the done bytes in memory. It is done so here without reading the batch's outbox entry back
// (with its sealed snapshot, megabytes for a large tree) under the lock for every chunk. Any
// other picture (a cancel, a record changed) takes the full report. Lock held.
int progress_in_memory(OutgoingTransfer *transfer, LONG new_state, uint64_t acknowledged_bytes)
{
    if (new_state != TRANSFER_SENDING || !transfer->sending_reported || transfer_state(transfer) != TRANSFER_SENDING)
        return 0;
    AppState *app = transfer->app;
    const uint8_t *peer = app->peers[transfer->peer_slot].device_id;
    int matched = 0;
    for (uint32_t pass = 0; pass < 2; ++pass) {
        for (uint32_t i = 0; i < app->history_count; ++i) {
            HistoryRecord *r = history_at(app, i);
            if (r->kind != HISTORY_KIND_TRANSFER || memcmp(r->id, transfer->record_id, 16) != 0 ||
                memcmp(r->peer, peer, 16) != 0)
                continue;
            if (pass == 0) {
                if (r->transfer_status != TRANSFER_STATUS_TRANSFERRING) return 0;
                matched = 1;
            } else {
                r->total_bytes = transfer->total_bytes;
                r->done_bytes = acknowledged_bytes;
            }
        }
        if (!matched) return 0;
    }
    return 1;
}

}  // namespace

OutgoingTransfer *transfer_outgoing_new(AppState *app)
{
    OutgoingTransfer *t = (OutgoingTransfer *)calloc(1, sizeof(OutgoingTransfer));
    if (t == NULL) return NULL;
    t->entries = (OutgoingEntry *)calloc(TRANSFER_ENTRY_MAX, sizeof(OutgoingEntry));
    if (t->entries == NULL) {
        free(t);
        return NULL;
    }
    t->app = app;
    t->peer_slot = -1;
    t->data_socket = INVALID_SOCKET;
    return t;
}

void transfer_outgoing_free(OutgoingTransfer *transfer)
{
    if (transfer == NULL) return;
    if (transfer->thread != NULL) CloseHandle(transfer->thread);
    if (transfer->entries != NULL) {
        wipe(transfer->entries, sizeof(OutgoingEntry) * TRANSFER_ENTRY_MAX);
        free(transfer->entries);
    }
    wipe(transfer, sizeof(*transfer));
    free(transfer);
}

int transfer_outgoing_replaceable(AppState *app)
{
    OutgoingTransfer *t = app->outgoing_transfer;
    if (t == NULL) return 1;
    LONG state = transfer_state(t);
    if (state < TRANSFER_COMPLETE) return 0;
    return t->thread == NULL || WaitForSingleObject(t->thread, 0) == WAIT_OBJECT_0 ? 1 : 0;
}

void transfer_notify_ui(AppState *app, LONG state, int slot)
{
    if (app == NULL) return;
    if (state == TRANSFER_SENDING) {
        // one progress notice waits at a time; the window clears the flag when it handles it
        if (InterlockedCompareExchange(&app->progress_posted, 1, 0) == 0 && !app_event_transfer_progress(app))
            InterlockedExchange(&app->progress_posted, 0);
        return;
    }
    app_event_transfer_state(app, slot);
}

int transfer_outgoing_update(OutgoingTransfer *transfer, LONG new_state, uint64_t acknowledged_bytes)
{
    if (transfer == NULL) return 0;
    AppState *app = transfer->app;
    int slot = transfer->peer_slot;
    if (slot < 0 || slot >= APP_PEER_SLOTS) return 0;
    history_lock(app);
    if (progress_in_memory(transfer, new_state, acknowledged_bytes)) {
        history_unlock(app);
        transfer_notify_ui(app, new_state, slot);
        return 1;
    }
    if (transfer->from_outbox && !update_outbox(transfer, new_state)) {
        history_unlock(app);
        return 0;
    }
    if (new_state == TRANSFER_SENDING) transfer->sending_reported = 1;
    uint32_t status = history_status_for(new_state, transfer->from_outbox);
    const uint8_t *peer = app->peers[slot].device_id;
    int matched = 0, failed = 0;
    for (uint32_t i = 0; i < app->history_count; ++i) {
        HistoryRecord *r = history_at(app, i);
        if (r->kind != HISTORY_KIND_TRANSFER || memcmp(r->id, transfer->record_id, 16) != 0 ||
            memcmp(r->peer, peer, 16) != 0)
            continue;
        matched = 1;
        int progress_only = status == TRANSFER_STATUS_TRANSFERRING && r->transfer_status == TRANSFER_STATUS_TRANSFERRING;
        r->transfer_status = status;
        r->total_bytes = transfer->total_bytes;
        r->done_bytes = acknowledged_bytes;
        history_mark_changed(app, i);   // progress too: the next save writes it
        if (!progress_only && !history_write_back_record(app, i)) failed = 1;
    }
    int result = failed || (!matched && app->store != NULL) ? 0 : 1;
    history_unlock(app);
    transfer_notify_ui(app, new_state, slot);
    return result;
}
