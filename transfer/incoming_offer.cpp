// The offer and its manifest on the receiving side, the record's reports and its release.
#include <winsock2.h>
#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include "app/app_state.h"
#include "app/clock.h"
#include "app/hex_uuid.h"
#include "app/text_convert.h"
#include "net/control_session.h"
#include "net/wire_frame.h"
#include "secure/uuid_random.h"
#include "store/history.h"
#include "store/store_db.h"
#include "transfer/incoming_transfer.h"

namespace {

// Exchanging 0 for 0 never changes the value, so this is an atomic read. The cast drops const
// because the call takes a writable pointer.
LONG state_of(const IncomingTransfer *t) { return InterlockedCompareExchange((volatile LONG *)&t->state, 0, 0); }

// The current transfer when it belongs to the session's peer, carries the id and is still
// receiving its manifest. Lock held.
IncomingTransfer *manifest_target(ControlSession *session, const uint8_t transfer_id[16])
{
    IncomingTransfer *t = session->app->incoming_transfer;
    // Comparing the slot as well as the id keeps one peer from adding to a transfer that another
    // peer offered.
    if (t == NULL || t->peer_slot != session->peer_slot || memcmp(t->transfer_id, transfer_id, 16) != 0 ||
        state_of(t) != INCOMING_RECEIVING_MANIFEST)
        return NULL;
    return t;
}

// Path equality of the manifest: case-insensitive, "/" and "\" alike.
int manifest_paths_equal(const char *a, const char *b)
{
    wchar_t wa[1024], wb[1024];
    // A path that does not convert, or does not fit 1024 units, equals nothing, not even itself.
    if (!text_utf8_to_wide(a, wa, 1024) || !text_utf8_to_wide(b, wb, 1024)) return 0;
    for (wchar_t *p = wa; *p; ++p)
        if (*p == L'/') *p = L'\\';
    for (wchar_t *p = wb; *p; ++p)
        if (*p == L'/') *p = L'\\';
    return transfer_names_equal(wa, wb);
}

int has_slash(const char *path) { return strchr(path, '/') != NULL; }

// FNV-1a over the units manifest_paths_equal compares: upper-cased, "/" as "\". Equal paths give
// equal keys; a path that does not convert is equal to none and gets 0, which no other key is.
uint64_t manifest_path_key(const char *path)
{
    // Both "Docs/a.txt" and "docs\A.TXT" are hashed as "DOCS\A.TXT".
    wchar_t wide[1024];
    if (!text_utf8_to_wide(path, wide, 1024)) return 0;
    uint64_t h = 14695981039346656037ULL;
    for (const wchar_t *p = wide; *p; ++p) {
        wchar_t unit = *p == L'/' ? L'\\' : *p;
        // CharUpperW converts a single character when the pointer's upper bits are zero, and
        // returns it the same way.
        unit = (wchar_t)(ULONG_PTR)CharUpperW((LPWSTR)(ULONG_PTR)unit);
        h = (h ^ (uint64_t)unit) * 1099511628211ULL;
    }
    // Setting the lowest bit keeps 0 free for paths that do not convert. Two hashes that differ
    // only in that bit now collide, which is harmless because manifest_paths_equal confirms each
    // match.
    return h | 1;
}

}  // namespace

// Tells whether a new offer may take this record's place. States from INCOMING_COMMITTED upward
// count as finished, but a decision still using the record or a receiver thread still running
// holds it back. The wait has a timeout of 0, so it only polls and can be made under the lock.
int transfer_incoming_replaceable(const IncomingTransfer *t)
{
    if (t == NULL) return 1;
    if (state_of(t) < INCOMING_COMMITTED || InterlockedCompareExchange((volatile LONG *)&t->decision_busy, 0, 0))
        return 0;
    return t->receiver_thread == NULL || WaitForSingleObject(t->receiver_thread, 0) == WAIT_OBJECT_0 ? 1 : 0;
}

// Accepts a partly built record, since free ignores NULL. The struct is wiped because it holds the
// transfer token. The receiver thread's handle and the staging folder are not dealt with here; the
// caller must see to them first.
void transfer_incoming_free(IncomingTransfer *t)
{
    if (t == NULL) return;
    free(t->manifest);
    free(t->manifest_keys);
    free(t->top_level);
    transfer_hash_wipe(&t->manifest_digest);
    SecureZeroMemory(t, sizeof(*t));
    free(t);
}

// True only for a completed incoming transfer found in the store under this peer and id. Without a
// store, or with no such row, the answer is 0 and the offer is handled as new. Both ids must point
// to 16 bytes.
int transfer_already_received(AppState *app, const uint8_t peer_device_id[16], const uint8_t transfer_id[16])
{
    if (app == NULL) return 0;
    StoredRecordKey key;
    memset(&key, 0, sizeof(key));
    memcpy(key.peer, peer_device_id, 16);
    memcpy(key.id, transfer_id, 16);
    key.kind = HISTORY_KIND_TRANSFER;
    key.item = 0;
    int yes = 0;
    history_lock(app);
    StoredRecord row;
    memset(&row, 0, sizeof(row));
    if (app->store != NULL && store_get_record(app->store, &key, &row) == STORE_DONE) {
        // The payload is read as a HistoryRecord only if its size is exactly right.
        if (row.payload_length == HISTORY_RECORD_BYTES) {
            const HistoryRecord *r = (const HistoryRecord *)row.payload;
            yes = r->outgoing == 0 && r->transfer_status == TRANSFER_STATUS_COMPLETED;
        }
        // The row is released only after a successful read, whatever its payload held.
        store_record_free(&row);
    }
    history_unlock(app);
    return yes;
}

// Copies a state into the history records of this transfer. There can be several, one for each
// top-level item, all sharing record_id. commit_marker is never read: any non-NULL value means the
// items now lie under their final names. Callers may hold the history lock, which is re-entrant,
// so transfer_notify_ui can run with it held.
int transfer_incoming_update(IncomingTransfer *t, LONG new_state, uint64_t done_bytes, const void *commit_marker)
{
    if (t == NULL) return 0;
    AppState *app = t->app;
    int slot = t->peer_slot;
    if (slot < 0 || slot >= APP_PEER_SLOTS) return 0;
    uint32_t status = (uint32_t)new_state;
    // Other states are stored with their own number; this one has no status of its own in the
    // history and shows as offered.
    if (new_state == INCOMING_RECEIVING_MANIFEST) status = TRANSFER_STATUS_OFFERED;
    history_lock(app);
    // progress that comes after a cancel or failure must not write "receiving" over it
    if (new_state == INCOMING_ACCEPTED && InterlockedCompareExchange(&t->state, 0, 0) != INCOMING_ACCEPTED) {
        history_unlock(app);
        return 1;
    }
    const uint8_t *peer = app->peers[slot].device_id;
    int matched = 0, failed = 0;
    for (uint32_t i = 0; i < app->history_count; ++i) {
        HistoryRecord *r = history_at(app, i);
        if (r->kind != HISTORY_KIND_TRANSFER || memcmp(r->id, t->record_id, 16) != 0 || memcmp(r->peer, peer, 16) != 0)
            continue;
        matched = 1;
        // True only when the record already says "transferring". The first change to that status
        // is therefore written, and later byte counts are not.
        int progress_only = status == TRANSFER_STATUS_TRANSFERRING && r->transfer_status == TRANSFER_STATUS_TRANSFERRING;
        r->transfer_status = status;
        r->done_bytes = done_bytes;
        if (commit_marker != NULL && t->top_level != NULL) {
            for (uint32_t k = 0; k < t->top_level_count; ++k) {
                // top-level items were formed without regard to case: match them the same way
                if (!transfer_names_equal(r->text, t->top_level[k].name)) continue;
                wchar_t path[1024];
                if (transfer_path_join(path, 1024, t->destination, t->top_level[k].final_name))
                    wcsncpy(r->local_path, path, 1023);
                break;
            }
        }
        // progress stays in memory, unmarked, so that no save writes it; the rest is written now
        if (!progress_only && !history_write_back_record(app, i)) failed = 1;
    }
    // Finding no record is an error only when there is a store. One failed write makes the result
    // 0, though the other records are still updated.
    int result = failed || (!matched && app->store != NULL) ? 0 : 1;
    history_unlock(app);
    transfer_notify_ui(app, new_state, slot);
    return result;
}

// Overwrites whatever state is there, so the callers here first establish the state under the
// lock. While the manifest is still arriving no history record exists yet; the update then finds
// nothing, and its result is ignored.
void transfer_incoming_mark_failed(IncomingTransfer *t)
{
    if (t == NULL) return;
    InterlockedExchange(&t->state, INCOMING_FAILED);
    transfer_incoming_update(t, INCOMING_FAILED, 0, NULL);
}

// Builds a complete record from the offer before taking the lock, then tries to install it as the
// one current incoming transfer. From there the entry handler fills the manifest and the end
// handler turns it into an offer the user can decide on. An invalid offer, or one that finds the
// slot in use, is dropped without an answer.
void transfer_handle_offer(ControlSession *session, const WireFrame *frame)
{
    if (session == NULL || frame == NULL || frame->payload_length != 0) return;
    AppState *app = session->app;
    uint8_t transfer_id[16];
    if (!transfer_validate_control_message(session, frame, "TRANSFER_OFFER", transfer_id)) return;
    TransferOfferInfo *info = (TransferOfferInfo *)calloc(1, sizeof(TransferOfferInfo));
    if (info == NULL) return;
    // the offer id is a parsed UUID from here on: only its formatted form is ever echoed
    if (!transfer_read_offer(frame->json, info)) {
        free(info);
        return;
    }
    uint8_t peer_device[16];
    history_lock(app);
    memcpy(peer_device, app->peers[session->peer_slot].device_id, 16);
    history_unlock(app);
    // A sender that repeats a finished transfer gets response code 3 and no token, and no new
    // record is made. Accepting uses code 1, rejecting code 2.
    if (transfer_already_received(app, peer_device, transfer_id)) {
        uint8_t message_id[16];
        char json[TRANSFER_FEEDBACK_TEXT_MAX];
        if (uuid_generate_v4(app, message_id) &&
            transfer_format_response(json, sizeof(json), message_id, app->identity_keys.device_id, info->offer_id,
                                     transfer_id, 3, NULL))
            transfer_incoming_calls()->send_json(session, json);
        free(info);
        return;
    }
    IncomingTransfer *t = (IncomingTransfer *)calloc(1, sizeof(IncomingTransfer));
    if (t != NULL) {
        // These arrays never grow. The entry handler and transfer_incoming_check_totals compare
        // against the same declared counts before they write.
        t->manifest = (ManifestEntry *)calloc(info->entry_count, sizeof(ManifestEntry));
        t->manifest_keys = (uint64_t *)calloc(info->entry_count, sizeof(uint64_t));
        t->top_level = (TopLevelItem *)calloc(info->top_level_count, sizeof(TopLevelItem));
    }
    if (t == NULL || t->manifest == NULL || t->manifest_keys == NULL || t->top_level == NULL ||
        (info->display_name[0] != 0 && !text_utf8_to_wide(info->display_name, t->display_name, INCOMING_DISPLAY_UNITS))) {
        transfer_incoming_free(t);
        free(info);
        return;
    }
    t->app = app;
    t->peer_slot = session->peer_slot;
    t->peer_epoch = session->peer_epoch;
    t->declared_entries = info->entry_count;
    t->declared_top_level = info->top_level_count;
    t->declared_total = info->total_bytes;
    // calloc left 0 here, which is not the value that marks a missing socket.
    t->data_socket = INVALID_SOCKET;
    memcpy(t->transfer_id, transfer_id, 16);
    memcpy(t->offer_id, info->offer_id, 16);
    // The history records will carry this id, which is how transfer_incoming_update finds them.
    memcpy(t->record_id, transfer_id, 16);
    hex_encode_lower(session->channel.handshake_hash, 32, t->control_session_id);
    transfer_hash_begin(&t->manifest_digest);
    // A plain store is enough, since no other thread can see the record yet.
    t->state = INCOMING_RECEIVING_MANIFEST;
    free(info);

    IncomingTransfer *old = NULL;
    wchar_t stale_staging[1024];
    stale_staging[0] = 0;
    history_lock(app);
    old = app->incoming_transfer;
    // The sender offers an accepted transfer again: its data connection failed before it proved
    // itself (a refused connection leaves the accept waiting), so that attempt is over.
    bool stale = old != NULL && old->peer_slot == t->peer_slot && memcmp(old->transfer_id, transfer_id, 16) == 0 &&
                 InterlockedCompareExchange(&old->data_hello_accepted, 0, 0) == 0 &&
                 InterlockedCompareExchange(&old->receiver_busy, 0, 0) == 0 &&
                 InterlockedCompareExchange(&old->decision_busy, 0, 0) == 0 &&
                 InterlockedCompareExchange(&old->state, INCOMING_FAILED, INCOMING_ACCEPTED) == INCOMING_ACCEPTED;
    if (stale) {
        wcscpy(stale_staging, old->staging);
        // Emptied under the lock, so the folder is deleted once, further down, from the local
        // copy.
        old->staging[0] = 0;
        transfer_incoming_update(old, INCOMING_FAILED, 0, NULL);
        app->incoming_transfer = NULL;
    } else if (!transfer_incoming_replaceable(old)) {
        history_unlock(app);
        transfer_incoming_free(t);   // dropped without an answer
        return;
    }
    if (!stale) app->incoming_transfer = t;
    history_unlock(app);
    if (stale) {
        // a refused connection's thread has given the slot back and is on its way out
        if (old->receiver_thread) WaitForSingleObject(old->receiver_thread, INFINITE);
        if (stale_staging[0]) path_delete_tree(stale_staging);
        history_lock(app);
        // The lock was released during the wait, so another offer may have filled the slot. That
        // one stays and this one is dropped.
        bool free_slot = app->incoming_transfer == NULL;
        if (free_slot) app->incoming_transfer = t;
        history_unlock(app);
        if (!free_slot) transfer_incoming_free(t);
    }
    // Reached by both ways of replacing a record. Its thread has ended by now, either waited for
    // above or found finished by transfer_incoming_replaceable, and transfer_incoming_free does
    // not close the handle.
    if (old != NULL) {
        if (old->receiver_thread) CloseHandle(old->receiver_thread);
        transfer_incoming_free(old);
    }
}

// Adds one entry to the manifest. Entries must arrive in index order, starting at 0. An unreadable
// entry or a repeated path fails the transfer; an unexpected index is just ignored, and neither
// the count nor the digest moves.
void transfer_handle_manifest_entry(ControlSession *session, const WireFrame *frame)
{
    if (session == NULL || frame == NULL || frame->payload_length != 0) return;
    AppState *app = session->app;
    uint8_t transfer_id[16];
    if (!transfer_validate_control_message(session, frame, "MANIFEST_ENTRY", transfer_id)) return;
    TransferManifestEntryInfo *info = (TransferManifestEntryInfo *)calloc(1, sizeof(TransferManifestEntryInfo));
    if (info == NULL) return;
    int entry_ok = transfer_read_manifest_entry(frame->json, info);
    IncomingTransfer *failed = NULL;
    history_lock(app);
    IncomingTransfer *t = manifest_target(session, transfer_id);
    if (t != NULL) {
        if (!entry_ok) {
            // an entry this side can never take would leave the manifest open for ever
            failed = t;
        } else if (info->index == t->received_entries && info->index < t->declared_entries) {
            // quadratic in the entries: only the keys are compared for most pairs
            uint64_t key = manifest_path_key(info->path);
            // A key of 0 skips the search, because such a path equals no other. The full
            // comparison runs only for equal keys.
            for (uint32_t i = 0; key != 0 && i < t->received_entries && failed == NULL; ++i)
                if (t->manifest_keys[i] == key && manifest_paths_equal(t->manifest[i].path, info->path)) failed = t;
            if (failed == NULL) {
                ManifestEntry *e = &t->manifest[t->received_entries];
                memset(e, 0, sizeof(*e));
                memcpy(e->path, info->path, sizeof(e->path));
                e->size = info->size;
                e->modified = info->modified;
                e->is_directory = info->is_directory;
                if (!info->is_directory) memcpy(e->sha256, info->sha256, sizeof(e->sha256));
                // The digest covers the JSON bytes as received, of accepted entries only and in
                // their order. MANIFEST_END is compared against this.
                transfer_hash_add(&t->manifest_digest, frame->json, frame->json_length);
                t->manifest_keys[t->received_entries] = key;
                ++t->received_entries;
            }
        }
    }
    // failed under the lock: another thread's offer could replace a final record otherwise
    if (failed != NULL) transfer_incoming_mark_failed(failed);
    history_unlock(app);
    free(info);
}

// Closes the manifest: the counts, the digest and the totals must agree before the offer becomes
// visible in the history. A wrong count leaves the manifest open, while a wrong digest or total
// fails the transfer.
void transfer_handle_manifest_end(ControlSession *session, const WireFrame *frame)
{
    if (session == NULL || frame == NULL || frame->payload_length != 0) return;
    AppState *app = session->app;
    uint8_t transfer_id[16];
    uint32_t entry_count = 0;
    char digest[65];
    if (!transfer_validate_control_message(session, frame, "MANIFEST_END", transfer_id) ||
        !transfer_read_manifest_end(frame->json, &entry_count, digest))
        return;
    history_lock(app);
    IncomingTransfer *t = manifest_target(session, transfer_id);
    if (t == NULL || entry_count != t->received_entries || entry_count != t->declared_entries) {
        history_unlock(app);
        return;
    }
    char own[65];
    // Finishing the digest works only once. Both outcomes below leave INCOMING_RECEIVING_MANIFEST,
    // so manifest_target lets no second end message through.
    transfer_hash_end(&t->manifest_digest, own);
    int good = strcmp(own, digest) == 0 && transfer_incoming_check_totals(t);
    if (!good) {
        transfer_incoming_mark_failed(t);
        history_unlock(app);
        return;
    }
    InterlockedExchange(&t->state, INCOMING_OFFERED);
    // the records are appended under the lock (re-entrant), so the record cannot be replaced meanwhile
    uint64_t now = clock_unix_ms();
    for (uint32_t i = 0; i < t->received_entries; ++i) {
        // One record for each entry at the top level: of "photos", "photos/a.jpg" and "notes.txt",
        // the first and the last get one. Each carries the declared size of the whole transfer,
        // not of its item.
        if (has_slash(t->manifest[i].path)) continue;
        HistoryRecord *r = (HistoryRecord *)calloc(1, sizeof(HistoryRecord));
        int appended = 0;
        if (r != NULL) {
            memcpy(r->peer, app->peers[t->peer_slot].device_id, 16);
            memcpy(r->id, t->record_id, 16);
            r->kind = HISTORY_KIND_TRANSFER;
            r->outgoing = 0;
            r->text_state = 0;
            r->time_ms = now;
            r->total_bytes = t->declared_total;
            r->done_bytes = 0;
            r->transfer_status = TRANSFER_STATUS_OFFERED;
            appended = text_utf8_to_wide(t->manifest[i].path, r->text, HISTORY_INLINE_TEXT_UNITS + 1) &&
                       history_append_cached(app, r, 1, (int64_t)t->peer_epoch);
            free(r);
        }
        if (!appended) {
            // Records appended before the failing one share the record id, so this sets them to
            // failed too.
            transfer_incoming_mark_failed(t);
            break;
        }
    }
    history_unlock(app);
}

// Checks the manifest as a whole and collects the top-level items. Entries "photos",
// "photos/a.jpg" of 100 bytes and "photos/b.jpg" of 50 give a total of 150 and one item, and both
// must match the offer. top_level_count stays untouched if a path, a size sum or the nesting is
// bad.
int transfer_incoming_check_totals(IncomingTransfer *t)
{
    if (t == NULL || t->manifest == NULL || t->top_level == NULL) return 0;
    uint32_t n = t->received_entries;
    // the validated forms once, for the quadratic containment check below
    wchar_t (*forms)[1024] = (wchar_t (*)[1024])calloc(n ? n : 1, sizeof(*forms));
    if (forms == NULL) return 0;
    int ok = 1;
    for (uint32_t i = 0; i < n && ok; ++i) ok = path_validate_relative(t->manifest[i].path, forms[i], 1024);
    uint64_t total = 0;
    uint32_t items = 0;
    for (uint32_t i = 0; i < n && ok; ++i) {
        const ManifestEntry *e = &t->manifest[i];
        const wchar_t *local = forms[i];
        if (!e->is_directory) {
            // An unsigned sum that wraps comes out smaller than before; without this test, huge
            // sizes could add up to the declared total.
            if (total + e->size < total) {
                ok = 0;
                break;
            }
            total += e->size;
        }
        wchar_t first[1024];
        wcscpy(first, local);
        wchar_t *cut = wcschr(first, L'\\');
        if (cut) *cut = 0;
        uint32_t k = 0;
        while (k < items && !transfer_names_equal(t->top_level[k].name, first)) ++k;
        // No known item has this first component. The limit is tested before the write because
        // top_level was allocated for declared_top_level items.
        if (k == items) {
            if (items >= t->declared_top_level) {
                ok = 0;
                break;
            }
            wcscpy(t->top_level[items].name, first);
            ++items;
        }
        size_t length = wcslen(local);
        for (uint32_t j = 0; j < n && ok; ++j) {
            if (j == i || t->manifest[j].is_directory) continue;
            const wchar_t *file_local = forms[j];
            size_t file_length = wcslen(file_local);
            // Only a file path that ends right at a separator of this one can be its parent. File
            // "a" is tested against "a\b" but not against "ab", where the unit at index 1 is "b".
            if (file_length >= length || local[file_length] != L'\\') continue;
            wchar_t head[1024];
            memcpy(head, local, file_length * sizeof(wchar_t));
            head[file_length] = 0;
            if (transfer_names_equal(head, file_local)) ok = 0;   // a file cannot contain entries
        }
    }
    free(forms);
    if (!ok) return 0;
    t->top_level_count = items;
    return total == t->declared_total && items == t->declared_top_level ? 1 : 0;
}
