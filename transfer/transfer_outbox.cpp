// Batches into and out of the outbox: the main window's send, the assistant's prepare and
// queue, and the start of the batch at the head of a peer's outbox.
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app/app_events.h"
#include "app/app_state.h"
#include "app/data_path_profile.h"
#include "app/diag_log.h"
#include "net/control_session.h"
#include "net/trust_decision.h"
#include "secure/data_protect.h"
#include "secure/uuid_random.h"
#include "store/history.h"
#include "store/history_internal.h"
#include "store/outbox.h"
#include "transfer/transfer.h"

int transfer_snapshot_seal(const OutgoingTransfer *transfer, const wchar_t *description, uint8_t **out,
                           uint32_t *out_length);

namespace {

// Comparing and exchanging 0 with 0 changes nothing; it is an atomic read of the flag.
bool stopping(AppState *app) { return InterlockedCompareExchange(&app->stopping, 0, 0) != 0; }

// True for a non-empty path whose terminator lies within the first TRANSFER_PATH_UNITS units. The
// callers test this before wcscpy, which copies up to the terminator and has no limit of its own.
bool path_fits(const wchar_t *path)
{
    if (path[0] == 0) return false;
    for (int i = 1; i < TRANSFER_PATH_UNITS; ++i)
        if (path[i] == 0) return true;
    return false;
}

// Replaces the installed record (lock held) and starts the offer thread on the new one.
int install_and_start(AppState *app, OutgoingTransfer *transfer)
{
    // The old record is freed here, so callers first ask transfer_outgoing_replaceable whether it
    // may go.
    transfer_outgoing_free(app->outgoing_transfer);
    app->outgoing_transfer = transfer;
    transfer->thread = CreateThread(NULL, 0, transfer_offer_thread, transfer, 0, NULL);
    if (transfer->thread != NULL) return 1;
    // The new record is taken out again but not freed: after a 0 it still belongs to the caller,
    // while the old one is gone.
    app->outgoing_transfer = NULL;
    return 0;
}

// An assistant path: drive letter, ":" and a separator, and not on a network drive.
bool local_drive_path(const wchar_t *path)
{
    // The tests run left to right and stop at the terminator: for "C" path[1] is 0, so path[2] is
    // not read.
    if (!path_fits(path) || path[1] != L':' || (path[2] != L'\\' && path[2] != L'/')) return false;
    // GetDriveTypeW is asked about the root only: "D:/photos/a.jpg" is looked up as "D:\".
    wchar_t root[4] = {path[0], L':', L'\\', 0};
    return GetDriveTypeW(root) != DRIVE_REMOTE;
}

}  // namespace

// Starts the preparation of a batch and returns at once; the walk and the sealing happen on the
// offer thread. Returns 2 when that thread was started and 0 when nothing was, including when
// another preparation is running or paths are still queued.
int transfer_send_paths(AppState *app, int slot, const wchar_t (*paths)[1024], uint32_t count)
{
    if (app == NULL || paths == NULL || slot < 0 || slot >= APP_PEER_SLOTS || count < 1 || count > TRANSFER_TOP_LEVEL_MAX)
        return 0;
    int result = 0;
    history_lock(app);
    uint8_t pinned[32];
    int64_t epoch = 0;
    OutgoingTransfer *t = NULL;
    // The record is allocated last, so a refusal by an earlier condition leaves nothing to free.
    if (!stopping(app) && InterlockedCompareExchange(&app->offer_running, 0, 0) == 0 && app->queued_path_count == 0 &&
        app->store != NULL && trust_pinned_key(app, slot, pinned) && transfer_outgoing_replaceable(app) &&
        (t = transfer_outgoing_new(app)) != NULL) {
        t->peer_slot = slot;
        t->top_count = count;
        t->prepare_for_outbox = 1;
        memcpy(t->recipient_key, pinned, 32);
        int ok = 1;
        for (uint32_t i = 0; i < count && ok; ++i) {
            ok = path_fits(paths[i]);
            if (ok) wcscpy(t->top_paths[i], paths[i]);
        }
        ok = ok && uuid_generate_v4(app, t->record_id) && uuid_generate_v4(app, t->offer_id) &&
             store_get_epoch(app->store, app->peers[slot].device_id, &epoch);
        if (ok) {
            // The batch uses one id for both its outbox record and its transfer.
            memcpy(t->transfer_id, t->record_id, 16);
            t->peer_epoch = (uint64_t)epoch;
            InterlockedExchange(&app->attachment_prepare_failed, 0);
            // Set before the thread starts, because the thread clears it without taking the lock.
            // Set afterwards, it could overwrite the clear of a quick thread and stay 1, and later
            // sends would be refused.
            InterlockedExchange(&app->offer_running, 1);
            if (install_and_start(app, t)) {
                result = 2;
            } else {
                InterlockedExchange(&app->offer_running, 0);
                transfer_outgoing_free(t);
            }
        } else {
            transfer_outgoing_free(t);
        }
    }
    history_unlock(app);
    return result;
}

// Cancels only a batch still being prepared, not one being offered or sent. It marks the state and
// returns; the offer thread notices the mark and does the cleanup.
void transfer_cancel_preparation(AppState *app)
{
    if (app == NULL) return;
    history_lock(app);
    OutgoingTransfer *t = app->outgoing_transfer;
    if (InterlockedCompareExchange(&app->offer_running, 0, 0) != 0 && t != NULL && t->prepare_for_outbox)
        InterlockedExchange(&t->state, TRANSFER_CANCELLED);
    history_unlock(app);
}

// The offer thread's preparation mode: walk, seal into the outbox, ask for a connection.
void transfer_prepare_for_outbox(OutgoingTransfer *transfer)
{
    AppState *app = transfer->app;
    // Copied so that the code after offer_running is cleared can name the peer without touching
    // the record.
    int slot = transfer->peer_slot;
    QV_PROF_BEGIN(walking);
    int walked = transfer_walk_top_paths(transfer);
    QV_PROF_END(PROF_PREPARE_WALK, walking, transfer->total_bytes);
    // A failed walk skips the sealing, so walked tells the two failures apart further down.
    int sealed = walked && transfer_seal_snapshot(transfer, NULL, 0, 1);
    if (sealed) {
        InterlockedExchange(&app->offer_running, 0);
        app_event_transfer_state(app, slot);
        session_start_connector(app, slot);
        return;
    }
    // Read before the next call settles the state and before offer_running is cleared.
    int cancelled = transfer_cancelled(transfer);
    transfer_fail_unless_cancelled(transfer);
    InterlockedExchange(&app->offer_running, 0);
    if (!cancelled) {
        // A walk that succeeded means the sealing failed, which is reported as a storage failure.
        // A failed walk is blamed on the source files. A cancelled batch reports neither.
        if (walked) {
            history_lock(app);
            app->storage_failed = 1;
            history_unlock(app);
        } else {
            InterlockedExchange(&app->attachment_prepare_failed, 1);
            diag_log_event(app, "attachment-source-preparation-failed", 0);
        }
    }
    app_event_transfer_state(app, slot);
}

// Starts the batch at the head of the peer's outbox on this session. An entry that may not go out
// as it stands becomes OUTBOX_HELD; one that merely has to wait is left unchanged for a later
// call. The lock is held from the first check to the status change.
void transfer_start_queued_batch(ControlSession *session)
{
    if (session == NULL) return;
    AppState *app = session->app;
    int changed = 0;
    int slot = session->peer_slot;
    history_lock(app);
    if (stopping(app) || app->store == NULL || !session_is_current(session)) {
        history_unlock(app);
        return;
    }
    OutboxItem item;
    // Zeroed so that store_record_free below has a defined record even when the listing found
    // nothing.
    memset(&item, 0, sizeof(item));
    uint32_t n = 0;
    // the head first: the sealed snapshot is read only when a batch is really started
    if (store_outbox_list_heads(app->store, app->peers[slot].device_id, 0, &item, 1, &n) && n == 1 &&
        item.record.key.kind == HISTORY_KIND_TRANSFER && item.epoch == (int64_t)session->peer_epoch &&
        item.state != OUTBOX_IN_FLIGHT && item.state != OUTBOX_HELD) {
        uint8_t pinned[32];
        int hold = 0;
        if (item.state == OUTBOX_RETRY_WAIT) {
            hold = 1;
        } else if (!trust_pinned_key(app, slot, pinned) || memcmp(pinned, item.recipient_key, 32) != 0 ||
                   memcmp(pinned, session->channel.remote_static, 32) != 0) {
            // The pinned key must equal both the key the batch was made for and the key of this
            // session. If the peer's key changed after queueing, the batch is held instead of
            // going to the new key.
            hold = 1;
        } else if (transfer_outgoing_replaceable(app) && store_outbox_read_payload(app->store, &item)) {
            // Reached only when the current record may be replaced and the payload was read.
            // Otherwise hold stays 0 and the entry keeps its state.
            OutgoingTransfer *t = transfer_unseal_snapshot(app, slot, &item);
            if (t == NULL || !install_and_start(app, t)) {
                // Covers both failures: a snapshot that did not unseal, where t is NULL, and a
                // thread that did not start, where t is still owned here.
                transfer_outgoing_free(t);
                hold = 1;
            }
        }
        if (hold) {
            outbox_set_status(app, &item, OUTBOX_HELD, 0);
            changed = 1;
        }
    }
    store_record_free(&item.record);
    history_unlock(app);
    // Raised after the lock is released, so the event does not run under it.
    if (changed) app_event_conversation_changed(app, slot);
}

// Walks the paths on the calling thread and returns a sealed snapshot, without adding to the
// outbox or installing a record. On success the caller owns *out_blob and releases it with free.
// On failure the result is 0 and the outputs beyond blob and size are not written.
int transfer_prepare_attachments(AppState *app, int slot, const wchar_t (*paths)[1024], uint32_t count,
                                 volatile LONG *external_cancel, uint8_t **out_blob, uint32_t *out_size,
                                 uint64_t *out_total_bytes, uint32_t *out_entry_count, uint8_t out_recipient_key[32],
                                 uint64_t *out_epoch)
{
    if (app == NULL || paths == NULL || out_blob == NULL || out_size == NULL || out_total_bytes == NULL ||
        out_entry_count == NULL || out_recipient_key == NULL || out_epoch == NULL || slot < 0 ||
        slot >= APP_PEER_SLOTS || count < 1 || count > TRANSFER_TOP_LEVEL_MAX)
        return 0;
    *out_blob = NULL;
    *out_size = 0;
    uint8_t key[32];
    int64_t epoch = 0;
    // The key and epoch are noted under the lock, which is then released so that the long walk
    // does not block others.
    history_lock(app);
    int ready = !stopping(app) && app->store != NULL && trust_pinned_key(app, slot, key) &&
                store_get_epoch(app->store, app->peers[slot].device_id, &epoch);
    history_unlock(app);
    if (!ready) return 0;
    OutgoingTransfer *t = transfer_outgoing_new(app);
    if (t == NULL) return 0;
    t->peer_slot = slot;
    t->external_cancel = external_cancel;
    t->top_count = count;
    int ok = 1;
    for (uint32_t i = 0; i < count && ok; ++i) {
        ok = local_drive_path(paths[i]);
        if (ok) wcscpy(t->top_paths[i], paths[i]);
    }
    ok = ok && transfer_walk_top_paths(t) && !transfer_cancelled(t);
    if (ok) {
        uint8_t key_again[32];
        int64_t epoch_again = 0;
        history_lock(app);
        // The peer may have changed during the walk. If the epoch was 4 before and is 5 now, the
        // snapshot is dropped and the call returns 0.
        ok = trust_pinned_key(app, slot, key_again) && memcmp(key_again, key, 32) == 0 && app->store != NULL &&
             store_get_epoch(app->store, app->peers[slot].device_id, &epoch_again) && epoch_again == epoch;
        history_unlock(app);
    }
    uint8_t *sealed = NULL;
    uint32_t sealed_length = 0;
    ok = ok && transfer_snapshot_seal(t, L"Quorvesti prepared attachments", &sealed, &sealed_length) &&
         sealed_length <= TRANSFER_SEALED_MAX;
    if (ok) {
        *out_blob = (uint8_t *)malloc(sealed_length);
        // The sealed buffer has its own release function, data_protect_free, so the caller gets a
        // malloc copy.
        ok = *out_blob != NULL;
    }
    if (ok) {
        memcpy(*out_blob, sealed, sealed_length);
        *out_size = sealed_length;
        *out_total_bytes = t->total_bytes;
        *out_entry_count = t->entry_count;
        memcpy(out_recipient_key, key, 32);
        *out_epoch = (uint64_t)epoch;
    }
    if (sealed != NULL) {
        // Written through a volatile pointer so that the compiler keeps the wipe although the
        // buffer is freed right after.
        volatile uint8_t *w = sealed;
        for (uint32_t i = 0; i < sealed_length; ++i) w[i] = 0;
        data_protect_free(sealed);
    }
    transfer_outgoing_free(t);
    return ok ? 1 : 0;
}

// Queues a blob made by transfer_prepare_attachments. Returns 1 when queued, 0 when refused before
// sealing, and -1 when the sealing step failed; that last case is logged as an unknown admission,
// so a caller should not treat it as a plain refusal.
int transfer_queue_prepared_attachments(AppState *app, int slot, const uint8_t *blob, uint32_t blob_size,
                                        uint32_t top_level_count, const uint8_t recipient_key[32], uint64_t epoch,
                                        const uint8_t record_id[16], volatile LONG *external_cancel,
                                        const StoreMetadataSwap *admission, uint32_t admission_count)
{
    if (app == NULL || blob == NULL || record_id == NULL || recipient_key == NULL || slot < 0 ||
        slot >= APP_PEER_SLOTS || blob_size == 0 || blob_size > TRANSFER_SEALED_MAX || top_level_count < 1 ||
        top_level_count > TRANSFER_TOP_LEVEL_MAX)
        return 0;
    // the image carries only what the row decoder checks against the key
    HistoryRecord *image = (HistoryRecord *)calloc(1, sizeof(HistoryRecord));
    if (image == NULL) return 0;
    memcpy(image->peer, app->peers[slot].device_id, 16);
    memcpy(image->id, record_id, 16);
    image->kind = HISTORY_KIND_TRANSFER;
    OutboxItem item;
    // This item exists only in memory: it imitates an outbox row so that transfer_unseal_snapshot
    // can read the blob as it reads a stored batch.
    memset(&item, 0, sizeof(item));
    memcpy(item.record.key.peer, image->peer, 16);
    memcpy(item.record.key.id, record_id, 16);
    item.record.key.kind = HISTORY_KIND_TRANSFER;
    item.record.key.item = 0;
    item.record.payload = history_build_batch_payload(image, top_level_count, blob, blob_size,
                                                      &item.record.payload_length);
    free(image);
    if (item.record.payload == NULL) return 0;
    memcpy(item.recipient_key, recipient_key, 32);
    item.epoch = (int64_t)epoch;

    OutgoingTransfer *t = NULL;
    history_lock(app);
    uint8_t pinned[32];
    int64_t current_epoch = 0;
    // The key and epoch given by the caller must still be the peer's current ones, so a blob
    // prepared before either changed is not restored.
    if (!stopping(app) && app->store != NULL && trust_pinned_key(app, slot, pinned) &&
        memcmp(pinned, recipient_key, 32) == 0 &&
        store_get_epoch(app->store, app->peers[slot].device_id, &current_epoch) && current_epoch == (int64_t)epoch)
        t = transfer_unseal_snapshot(app, slot, &item);
    history_unlock(app);
    int result = 0;
    if (t == NULL) {
        diag_log_event(app, "agent-attachment-restore-failed", 0);
    } else {
        // Set before the revalidation, so that a cancel by the caller can reach it.
        t->external_cancel = external_cancel;
        if (!transfer_clone_outgoing(t) || transfer_cancelled(t)) {
            diag_log_event(app, "agent-attachment-revalidation-failed", 0);
        } else if (transfer_seal_snapshot(t, admission, admission_count, 0)) {
            app_event_conversation_changed(app, slot);
            session_start_connector(app, slot);
            result = 1;
        } else {
            diag_log_event(app, "agent-attachment-admission-unknown", 0);
            result = -1;
        }
    }
    // This record was not installed in app->outgoing_transfer, so it is freed here whatever the
    // result.
    transfer_outgoing_free(t);
    volatile uint8_t *w = item.record.payload;
    for (uint32_t i = 0; i < item.record.payload_length; ++i) w[i] = 0;
    free(item.record.payload);
    return result;
}
