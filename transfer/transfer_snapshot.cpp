// The sealed snapshot of a batch: into the outbox with its history records, and back out.
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/clock.h"
#include "app/data_path_profile.h"
#include "net/trust_decision.h"
#include "secure/data_protect.h"
#include "secure/uuid_random.h"
#include "store/history.h"
#include "store/outbox.h"
#include "transfer/transfer.h"

namespace {

// Writing through a volatile pointer keeps the compiler from dropping the clearing as a dead store
// just before the memory is freed.
void wipe(void *p, size_t n)
{
    volatile uint8_t *b = (volatile uint8_t *)p;
    for (size_t i = 0; i < n; ++i) b[i] = 0;
}

}  // namespace

// The plaintext of the record's snapshot (heap, wiped and freed by the caller).
uint8_t *transfer_snapshot_plain(const OutgoingTransfer *transfer, size_t *out_length)
{
    *out_length = 0;
    // A count outside the range ends here with a length of 0, before it can size the allocation.
    if (transfer->entry_count < 1 || transfer->entry_count > TRANSFER_ENTRY_MAX) return NULL;
    size_t length = transfer_snapshot_size(transfer->entry_count);
    uint8_t *plain = (uint8_t *)malloc(length);
    if (plain == NULL) return NULL;
    TransferSnapshotHeader header = {transfer->top_count, transfer->entry_count, transfer->total_bytes};
    if (!transfer_snapshot_encode(&header, transfer->top_paths, transfer->entries, plain, length)) {
        free(plain);
        return NULL;
    }
    *out_length = length;
    return plain;
}

// Seals the plaintext; the sealed copy is LocalAlloc'd (data_protect_free).
int transfer_snapshot_seal(const OutgoingTransfer *transfer, const wchar_t *description, uint8_t **out,
                           uint32_t *out_length)
{
    *out = NULL;
    *out_length = 0;
    size_t plain_length = 0;
    uint8_t *plain = transfer_snapshot_plain(transfer, &plain_length);
    if (plain == NULL) return 0;
    DWORD error = 0;
    QV_PROF_BEGIN(sealing);
    int ok = data_protect_seal(plain, (uint32_t)plain_length, NULL, 0, description, out, out_length, &error);
    QV_PROF_END(PROF_SNAPSHOT_SEAL, sealing, plain_length);
    // Cleared whether or not the sealing succeeded, since the plaintext holds the local paths and
    // the hashes of the files.
    wipe(plain, plain_length);
    free(plain);
    return ok;
}

// Builds one history record per top-level path, seals the snapshot, then stores both through a
// single outbox call under the history lock. Returns 0 with the transfer's state untouched when a
// check, the sealing or the outbox write fails.
int transfer_seal_snapshot(OutgoingTransfer *transfer, const StoreMetadataSwap *admission, uint32_t admission_count,
                           int publish)
{
    AppState *app = transfer->app;
    int slot = transfer->peer_slot;
    if (slot < 0 || slot >= APP_PEER_SLOTS || transfer->top_count < 1 || transfer->top_count > TRANSFER_TOP_LEVEL_MAX)
        return 0;
    HistoryRecord *records = (HistoryRecord *)calloc(transfer->top_count, sizeof(HistoryRecord));
    if (records == NULL) return 0;
    // Read once, so all records of the batch carry the same time.
    uint64_t now = clock_unix_ms();
    for (uint32_t i = 0; i < transfer->top_count; ++i) {
        HistoryRecord *r = &records[i];
        memcpy(r->peer, app->peers[slot].device_id, 16);
        memcpy(r->id, transfer->record_id, 16);
        r->kind = HISTORY_KIND_TRANSFER;
        r->outgoing = 1;
        r->time_ms = now;
        wcsncpy(r->text, path_last_component(transfer->top_paths[i]), 4095);
        // A path of 1023 units uses up the whole count and gets no terminator from wcsncpy; the
        // zero that calloc left behind it ends the string.
        wcsncpy(r->local_path, transfer->top_paths[i], 1023);
        // This is the size of the whole batch, not of the one path: three paths totalling 600
        // bytes give three records that each say 600, under the same id.
        r->total_bytes = transfer->total_bytes;
        r->transfer_status = TRANSFER_STATUS_QUEUED;
    }
    uint8_t *sealed = NULL;
    uint32_t sealed_length = 0;
    int result = 0;
    // Sealing comes before the history lock is taken, so other users of the lock don't wait for
    // it.
    if (transfer_snapshot_seal(transfer, L"Quorvesti queued attachments", &sealed, &sealed_length)) {
        history_lock(app);
        uint8_t pinned[32];
        // Checked under the lock, right before the write: a batch cancelled meanwhile, or whose
        // peer's pinned key no longer equals the key it was prepared for, is not stored. The
        // comparison comes last because pinned is filled only when trust_pinned_key succeeds.
        if (!transfer_cancelled(transfer) && trust_pinned_key(app, slot, pinned) &&
            memcmp(pinned, transfer->recipient_key, 32) == 0) {
            QV_PROF_BEGIN(storing);
            result = outbox_enqueue_attachment_batch(app, records, transfer->top_count, transfer->recipient_key,
                                                     (int64_t)transfer->peer_epoch, sealed, sealed_length, admission,
                                                     admission_count);
            QV_PROF_END(PROF_OUTBOX_WRITE, storing, sealed_length);
        }
        if (result) {
            // Changed only after the outbox took the batch and before the lock is released, so a
            // thread holding the history lock doesn't find the batch stored but its state not yet
            // queued.
            transfer->from_outbox = 1;
            InterlockedExchange(&transfer->state, TRANSFER_QUEUED);
            if (publish) {
                app->queued_path_count = transfer->top_count;
                // Copies the full array, including slots past top_count; queued_path_count says
                // how many of them count.
                memcpy(app->queued_paths, transfer->top_paths, sizeof(app->queued_paths));
            }
        }
        history_unlock(app);
        wipe(sealed, sealed_length);
        data_protect_free(sealed);
    }
    wipe(records, sizeof(HistoryRecord) * transfer->top_count);
    free(records);
    return result;
}

// Rebuilds a transfer from a stored outbox item; the caller owns the result. The ids, key and
// epoch come from the item, while the counts, paths and entries come from the sealed plaintext.
OutgoingTransfer *transfer_unseal_snapshot(AppState *app, int slot, const OutboxItem *item)
{
    if (app == NULL || item == NULL || slot < 0 || slot >= APP_PEER_SLOTS) return NULL;
    const uint8_t *data = NULL;
    uint32_t data_length = 0, top = 0;
    if (!outbox_parse_attachment_batch(&item->record, &data, &data_length, &top)) return NULL;
    uint8_t *plain = NULL;
    uint32_t plain_length = 0;
    DWORD error = 0;
    QV_PROF_BEGIN(unsealing);
    int unsealed = data_protect_unseal(data, data_length, NULL, 0, &plain, &plain_length, &error);
    QV_PROF_END(PROF_SNAPSHOT_UNSEAL, unsealing, data_length);
    if (!unsealed) return NULL;
    OutgoingTransfer *t = transfer_outgoing_new(app);
    TransferSnapshotHeader header;
    // The top-level count stored outside the seal must match the one inside. Decoding writes
    // straight into the new record, so after a failure that may be half filled and is freed, not
    // returned.
    if (t != NULL && transfer_snapshot_decode(plain, plain_length, top, &header, t->top_paths, t->entries)) {
        t->peer_slot = slot;
        t->peer_epoch = (uint64_t)item->epoch;
        t->from_outbox = 1;
        t->top_count = header.top_level_count;
        t->entry_count = header.entry_count;
        t->total_bytes = header.total_bytes;
        // Record and transfer share the stored id, so unsealing the same item again gives the same
        // identity; only the offer id is new each time.
        memcpy(t->record_id, item->record.key.id, 16);
        memcpy(t->transfer_id, item->record.key.id, 16);
        memcpy(t->recipient_key, item->recipient_key, 32);
        if (!uuid_generate_v4(app, t->offer_id)) {
            transfer_outgoing_free(t);
            t = NULL;
        }
    } else if (t != NULL) {
        transfer_outgoing_free(t);
        t = NULL;
    }
    // Reached by failed decoding and a failed allocation too, so the plaintext is cleared on those
    // paths as well.
    wipe(plain, plain_length);
    data_protect_free(plain);
    return t;
}
