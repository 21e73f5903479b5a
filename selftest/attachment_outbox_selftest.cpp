// "--attachment-outbox-self-test": the composer's files for a peer, prepared on the engine's own
// thread and queued as one sealed batch in a private database: a missing source and a refused
// insert keep the selection, a good batch gets one card per root, the sealed snapshot comes back
// after a restart with the same entries, a rewritten source is noticed, an in-flight batch turns
// uncertain, a cancel is all or nothing, late callbacks are refused and a finished incoming
// transfer counts as received.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <sqlite3.h>

#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "secure/secure_context.h"
#include "secure/secure_keys.h"
#include "secure/trust_store.h"
#include "selftest/selftest.h"
#include "store/history.h"
#include "store/outbox.h"
#include "store/store_db.h"
#include "transfer/incoming_transfer.h"
#include "transfer/transfer.h"

namespace {

// BATCH_BYTES is the sum of the two source files: 10 for "small body" and 5 for "other". Folders
// add nothing.
enum { PATH_UNITS = 32768, PREPARE_WAIT_MS = 10000, BATCH_BYTES = 15 };

// Seven paths of 32768 two-byte units take 448 KiB, so the fixture is allocated on the heap and
// not as a local. It starts zeroed, and release relies on that to tell what a failed setup never
// reached.
struct Fixture {
    wchar_t folder[PATH_UNITS];
    wchar_t database[PATH_UNITS];
    wchar_t small_folder[PATH_UNITS];
    wchar_t empty_folder[PATH_UNITS];
    wchar_t notes[PATH_UNITS];
    wchar_t second[PATH_UNITS];
    wchar_t missing[PATH_UNITS];
    AppState *app;
    // A second connection to the same database file, used to plant and drop triggers that make the
    // store's own writes fail.
    sqlite3 *other;
    // The batch rebuilt from its sealed snapshot in check 6. It is kept through the cancel checks,
    // where it plays the transfer whose callbacks come too late.
    OutgoingTransfer *restored;
    OutboxItem item;
    // 0 or 1. While it is 1, item.record holds memory that free_listing has to release.
    uint32_t listed;
    uint8_t record_id[16];
};

// Returns 0 from the function it stands in, so it fits only functions where 0 means failure, and
// it frees nothing: cleanup is left to release. The printed number is that of the check, not of a
// source line.
#define CHECK(number, cond)                                                    \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "XP attachment queue failed line %d\n", (number)); \
            fflush(stderr);                                                    \
            return 0;                                                          \
        }                                                                      \
    } while (0)

// CREATE_NEW for the fixture's own files, CREATE_ALWAYS to rewrite one in place.
int write_file(const wchar_t *path, const char *bytes, DWORD length, DWORD disposition)
{
    HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, NULL, disposition, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) return 0;
    DWORD written = 0;
    BOOL ok = WriteFile(h, bytes, length, &written, NULL);
    // CloseHandle stands first in the chain so that the handle is closed even when the write
    // failed. A short write also counts as failure.
    return CloseHandle(h) && ok && written == length;
}

// Can be called repeatedly: after the first call listed is 0 and the item is zeroed, so a record
// is not freed twice.
void free_listing(Fixture *fx)
{
    if (fx->listed > 0) store_record_free(&fx->item.record);
    memset(&fx->item, 0, sizeof(fx->item));
    fx->listed = 0;
}

// The due entries of every peer, at most one; 1 when the store answered.
int list_one(Fixture *fx)
{
    free_listing(fx);
    uint32_t count = 0;
    int ok = store_outbox_list_due(fx->app->store, NULL, 0, &fx->item, 1, &count);
    // A failed query counts as nothing listed, so free_listing will not release an item the store
    // did not fill in.
    fx->listed = ok ? count : 0;
    return ok;
}

void set_selection(AppState *app, const wchar_t *first, const wchar_t *second)
{
    // Clears the paths of the previous selection too, so a one-path selection leaves no old second
    // path behind.
    memset(app->composer_paths, 0, sizeof(app->composer_paths));
    wcscpy(app->composer_paths[0], first);
    app->composer_path_count = 1;
    if (second != NULL) {
        wcscpy(app->composer_paths[1], second);
        app->composer_path_count = 2;
    }
}

// Starts the composer's preparation and waits for its thread; 1 when it started and ended in time.
int prepare_and_wait(AppState *app)
{
    // Here 2 is the answer that means the preparation has started. The result says nothing about
    // how the preparation ended; callers read that from the flags and counts in app once the
    // thread is done.
    if (transfer_send_paths(app, 0, app->composer_paths, app->composer_path_count) != 2) return 0;
    history_lock(app);
    HANDLE thread = app->outgoing_transfer != NULL ? app->outgoing_transfer->thread : NULL;
    history_unlock(app);
    // The wait comes after the unlock, so a worker that needs the lock can still finish. Its end
    // also means that callers can read the outcome fields without racing it.
    return thread != NULL && WaitForSingleObject(thread, PREPARE_WAIT_MS) == WAIT_OBJECT_0;
}

// Cached transfer cards of the batch; each must carry `status`.
int cards_with(AppState *app, const uint8_t record_id[16], uint32_t status, uint32_t *count)
{
    *count = 0;
    // Stays 1 when no card matches, so a caller that expects cards has to look at count as well,
    // as two_cards_with does.
    int all = 1;
    history_lock(app);
    for (uint32_t i = 0; i < app->history_count; ++i) {
        const HistoryRecord *r = history_at(app, i);
        // A card belongs to the batch when kind, record id and peer all match. The cards of one
        // batch share the id and differ by their item number.
        if (r->kind != HISTORY_KIND_TRANSFER || memcmp(r->id, record_id, 16) != 0 ||
            memcmp(r->peer, app->peers[0].device_id, 16) != 0)
            continue;
        ++*count;
        if (r->transfer_status != status) all = 0;
    }
    history_unlock(app);
    return all;
}

int two_cards_with(AppState *app, const uint8_t record_id[16], uint32_t status)
{
    uint32_t count = 0;
    return cards_with(app, record_id, status, &count) && count == 2;
}

// Imitates a new process for the history only: the store is closed and the cached records and
// their index are emptied, while peers, keys and trust store stay in memory. Whatever cards are
// found afterwards were read back from the database.
void restart(AppState *app)
{
    history_lock(app);
    store_close(app->store);
    app->store = NULL;
    history_clear_slots(app);
    memset(app->history_index, 0, sizeof(app->history_index));
    app->history_count = 0;
    history_unlock(app);
}

// Drops the current listing as well, so callers have to call list_one again before they use
// fx->item.
int restart_and_reopen(Fixture *fx)
{
    free_listing(fx);
    restart(fx->app);
    return history_open_store(fx->app);
}

int sql(Fixture *fx, const char *statement)
{
    return sqlite3_exec(fx->other, statement, NULL, NULL, NULL) == SQLITE_OK;
}

// Looks an entry up by its exact path, whatever its position, and then compares type and size.
// Manifest paths use forward slashes and start at the root's own name, as in
// "small-folder/notes.txt".
bool has_entry(const OutgoingTransfer *t, const char *manifest_path, int is_directory, uint64_t size)
{
    for (uint32_t i = 0; i < t->entry_count; ++i) {
        const OutgoingEntry *e = &t->entries[i];
        if (strcmp(e->manifest_path, manifest_path) == 0)
            return e->is_directory == (uint32_t)is_directory && e->size == size;
    }
    return false;
}

// Builds the folder, the two source files, the keys, the store and one pinned peer, in the order
// they depend on each other. It stops at the first failure and leaves what exists so far to
// release.
int set_up(Fixture *fx)
{
    // 1
    wchar_t temp[PATH_UNITS];
    DWORD n = GetTempPathW(PATH_UNITS, temp);
    // With 159 units of temporary path the fixture folder takes at most 159 + 25 + 21 = 205. The
    // longest path built here, small-folder\notes.txt inside it, then has 228 units and stays
    // under MAX_PATH.
    CHECK(1, n > 0 && n <= 159);
    swprintf(fx->folder, PATH_UNITS, L"%lsQuorvesti-Attachment-Own-%lu-%lu", temp, GetCurrentProcessId(),
             GetTickCount());
    CHECK(1, CreateDirectoryW(fx->folder, NULL));
    swprintf(fx->database, PATH_UNITS, L"%ls\\history-xp-v2.sqlite", fx->folder);
    swprintf(fx->small_folder, PATH_UNITS, L"%ls\\small-folder", fx->folder);
    swprintf(fx->empty_folder, PATH_UNITS, L"%ls\\empty", fx->small_folder);
    swprintf(fx->notes, PATH_UNITS, L"%ls\\notes.txt", fx->small_folder);
    swprintf(fx->second, PATH_UNITS, L"%ls\\second.txt", fx->folder);
    swprintf(fx->missing, PATH_UNITS, L"%ls\\missing.txt", fx->folder);
    CHECK(1, CreateDirectoryW(fx->small_folder, NULL) && CreateDirectoryW(fx->empty_folder, NULL));
    CHECK(1, write_file(fx->notes, "small body", 10, CREATE_NEW) && write_file(fx->second, "other", 5, CREATE_NEW));

    fx->app = (AppState *)calloc(1, sizeof(AppState));
    CHECK(1, fx->app != NULL);
    AppState *app = fx->app;
    InitializeCriticalSection(&app->lock);
    app->lock_ready = 1;
    app->selected_peer = -1;
    // The zeroed record would otherwise hold socket value 0, which differs from INVALID_SOCKET and
    // could be taken for an open socket.
    app->listen_socket = INVALID_SOCKET;
    app->discovery_socket = INVALID_SOCKET;
    wcscpy(app->data_folder, fx->folder);
    SecureContextConfig config = {sizeof(SecureContextConfig), 1, app, app_provider_random, app_provider_wipe};
    CHECK(1, secure_context_create(&config, &app->secure_context, NULL) == SECURE_OK);
    app->identity_keys.size = sizeof(app->identity_keys);
    app->identity_keys.version = 1;
    CHECK(1, secure_keypair_generate(app->secure_context, app->identity_keys.private_key,
                                     app->identity_keys.public_key, NULL) == SECURE_OK);
    memset(app->identity_keys.device_id, 0x11, 16);
    uuid_format_text(app->identity_keys.device_id, app->device_id_text);
    CHECK(1, history_open_store(app));
    PeerRecord *peer = &app->peers[0];
    peer->in_use = 1;
    memset(peer->device_id, 0x22, 16);
    wcscpy(peer->display_name, L"Attachment fixture");
    CHECK(1, trust_store_open(fx->folder, &app->trust_store, NULL) == SECURE_OK);
    uint32_t observed = 0;
    TrustPeer pinned;
    // The peer is pinned with the fixture's own public key, which is a valid key generated above.
    // The answer has to be TRUST_OBSERVED_NEW, because the folder is fresh and no earlier key can
    // be on record.
    CHECK(1, trust_store_observe(app->trust_store, peer->device_id, app->identity_keys.public_key, 1, &observed,
                                 &pinned, NULL) == SECURE_OK &&
                 observed == TRUST_OBSERVED_NEW);
    return 1;
}

// Checks 2 to 4 run in sequence on one AppState. Check 4 sets no selection of its own: it sends
// the paths that survived the refused insert of check 3, so it also shows that a retry works
// without choosing the files again.
int run_preparation_checks(Fixture *fx)
{
    AppState *app = fx->app;
    // 2: a missing source fails the preparation and leaves the selection as it was
    set_selection(app, fx->missing, NULL);
    // Succeeds although the source is missing: it reports that the thread ran and ended, not that
    // a batch was made.
    CHECK(2, prepare_and_wait(app));
    CHECK(2, app->attachment_prepare_failed == 1 && app->storage_failed == 0 && app->offer_running == 0 &&
                 app->queued_path_count == 0);
    CHECK(2, app->composer_path_count == 1 && wcscmp(app->composer_paths[0], fx->missing) == 0);
    CHECK(2, list_one(fx) && fx->listed == 0);

    // 3: the database refuses the batch: selection kept, nothing stored or cached
    set_selection(app, fx->small_folder, fx->second);
    CHECK(3, sqlite3_open16(fx->database, &fx->other) == SQLITE_OK);
    // RAISE(ABORT) makes the insert into outbox fail with an error. The cards belong to the same
    // batch, so none of them may remain either.
    CHECK(3, sql(fx, "CREATE TRIGGER fail_attachment BEFORE INSERT ON outbox BEGIN SELECT "
                     "RAISE(ABORT,'own fixture'); END"));
    CHECK(3, prepare_and_wait(app));
    CHECK(3, app->offer_running == 0 && app->queued_path_count == 0);
    CHECK(3, app->composer_path_count == 2 && wcscmp(app->composer_paths[0], fx->small_folder) == 0);
    // The two flags tell the causes apart: check 2 had a bad source and set
    // attachment_prepare_failed, while here the sources are readable and only the store failed.
    CHECK(3, app->storage_failed != 0 && app->attachment_prepare_failed == 0);
    CHECK(3, list_one(fx) && fx->listed == 0);
    // Starts at -1 so that a count the store never wrote cannot pass for 0.
    int64_t visible = -1;
    CHECK(3, store_count_visible(app->store, app->peers[0].device_id, &visible) && visible == 0);
    uint32_t cards = 0;
    uint8_t refused_id[16];
    history_lock(app);
    int have_record = app->outgoing_transfer != NULL;
    // The refused batch still has its transfer object, and its id is what allows the search for
    // cards that should not exist.
    if (have_record) memcpy(refused_id, app->outgoing_transfer->record_id, 16);
    history_unlock(app);
    CHECK(3, have_record);
    // The return value is not needed, because with no cards it would be 1 anyway. Only the count
    // matters here.
    cards_with(app, refused_id, TRANSFER_STATUS_QUEUED, &cards);
    CHECK(3, cards == 0);
    CHECK(3, sql(fx, "DROP TRIGGER fail_attachment"));

    // 4: queued with one card per root
    CHECK(4, prepare_and_wait(app));
    CHECK(4, app->offer_running == 0 && app->queued_path_count == 2 && app->composer_path_count == 2);
    CHECK(4, app->storage_failed == 0 && app->attachment_prepare_failed == 0);
    history_lock(app);
    have_record = app->outgoing_transfer != NULL;
    if (have_record) memcpy(fx->record_id, app->outgoing_transfer->record_id, 16);
    history_unlock(app);
    CHECK(4, have_record);
    CHECK(4, two_cards_with(app, fx->record_id, TRANSFER_STATUS_QUEUED));
    return 1;
}

int run_restart_checks(Fixture *fx)
{
    AppState *app = fx->app;
    // 5: the batch outlives a restart
    history_lock(app);
    // prepare_and_wait has already seen the thread end, so the transfer can be freed. With it
    // gone, the batch in the next checks can come only from the database.
    transfer_outgoing_free(app->outgoing_transfer);
    app->outgoing_transfer = NULL;
    history_unlock(app);
    CHECK(5, restart_and_reopen(fx));
    CHECK(5, list_one(fx) && fx->listed == 1);
    CHECK(5, fx->item.state == OUTBOX_QUEUED && memcmp(fx->item.record.key.id, fx->record_id, 16) == 0);

    // 6: its sealed snapshot gives back the same entries, and the sources still match
    const uint8_t *sealed = NULL;
    uint32_t sealed_length = 0, roots = 0;
    CHECK(6, outbox_parse_attachment_batch(&fx->item.record, &sealed, &sealed_length, &roots) && roots == 2 &&
                 sealed_length > 0);
    fx->restored = transfer_unseal_snapshot(app, 0, &fx->item);
    CHECK(6, fx->restored != NULL);
    const OutgoingTransfer *t = fx->restored;
    // Four entries come from two roots: small-folder, its empty subfolder, notes.txt and
    // second.txt. The total is 10 + 5 = 15 bytes.
    CHECK(6, t->entry_count == 4 && t->total_bytes == BATCH_BYTES && t->top_count == 2);
    CHECK(6, memcmp(t->record_id, fx->record_id, 16) == 0);
    // Only the ends are checked by position: the first root comes first and the second root last.
    // The two entries inside the folder may come in either order, so has_entry looks them up by
    // path.
    CHECK(6, strcmp(t->entries[0].manifest_path, "small-folder") == 0 &&
                 strcmp(t->entries[3].manifest_path, "second.txt") == 0);
    CHECK(6, has_entry(t, "small-folder", 1, 0) && has_entry(t, "small-folder/empty", 1, 0) &&
                 has_entry(t, "small-folder/notes.txt", 0, 10) && has_entry(t, "second.txt", 0, 5));
    // Serves here as the test that the files on disk still match the snapshot. Check 7 repeats the
    // same call after changing a file and expects it to fail.
    CHECK(6, transfer_clone_outgoing(fx->restored));

    // 7: the same size with other bytes is another file
    CHECK(7, write_file(fx->notes, "wrong body", 10, CREATE_ALWAYS));
    CHECK(7, !transfer_clone_outgoing(fx->restored));

    // 8: a send cut off by a restart is uncertain
    CHECK(8, outbox_set_status(app, &fx->item, OUTBOX_IN_FLIGHT, 0));
    CHECK(8, restart_and_reopen(fx));
    CHECK(8, list_one(fx) && fx->listed == 1 && fx->item.state == OUTBOX_RETRY_WAIT &&
                 memcmp(fx->item.record.key.id, fx->record_id, 16) == 0);
    CHECK(8, two_cards_with(app, fx->record_id, TRANSFER_STATUS_ATTENTION));
    return 1;
}

// Stored length and transfer status of one of the batch's records.
int stored_batch_status(Fixture *fx, int32_t item, uint32_t *length, uint32_t *status)
{
    StoredRecordKey key;
    memset(&key, 0, sizeof(key));
    memcpy(key.peer, fx->app->peers[0].device_id, 16);
    memcpy(key.id, fx->record_id, 16);
    key.kind = HISTORY_KIND_TRANSFER;
    key.item = item;
    StoredRecord row;
    memset(&row, 0, sizeof(row));
    history_lock(fx->app);
    // The payload has to be at least one whole HistoryRecord before it is read as one below. It
    // may be longer, as item 0 is while it carries the sealed snapshot.
    int ok = store_get_record(fx->app->store, &key, &row) == STORE_DONE && row.payload_length >= HISTORY_RECORD_BYTES;
    history_unlock(fx->app);
    if (ok) {
        *length = row.payload_length;
        *status = ((const HistoryRecord *)row.payload)->transfer_status;
    }
    // Runs on both paths: row was zeroed before the query, and length and status are copied out
    // before its memory goes.
    store_record_free(&row);
    return ok;
}

int run_cancel_checks(Fixture *fx)
{
    AppState *app = fx->app;
    // 9: a cancel whose card update fails changes nothing
    CHECK(9, sql(fx, "CREATE TRIGGER fail_cancel BEFORE UPDATE ON records WHEN NEW.item=1 BEGIN SELECT "
                     "RAISE(ABORT,'own fixture'); END"));
    uint32_t length_before = 0, status_before = 0, length = 0, status = 0;
    // Item 0 is longer than a bare record because the sealed snapshot is stored with it. Check 10
    // uses this to see that a cancel drops the snapshot.
    CHECK(9, stored_batch_status(fx, 0, &length_before, &status_before) && length_before > HISTORY_RECORD_BYTES);
    uint32_t card_length_before = 0, card_status_before = 0, card_length = 0, card_status = 0;
    CHECK(9, stored_batch_status(fx, 1, &card_length_before, &card_status_before));
    // A shallow copy, so a failed call that edits its item leaves fx->item as listed. Both point
    // to the same record memory, which is released through fx->item alone.
    OutboxItem held = fx->item;
    CHECK(9, !outbox_set_status(app, &held, OUTBOX_CANCELLED, 0));
    CHECK(9, stored_batch_status(fx, 0, &length, &status) && length == length_before && status == status_before);
    CHECK(9, stored_batch_status(fx, 1, &card_length, &card_status) && card_length == card_length_before &&
                 card_status == card_status_before);
    CHECK(9, two_cards_with(app, fx->record_id, TRANSFER_STATUS_ATTENTION));
    // Lists the entry afresh after the failed cancel. The cancel that is meant to succeed works on
    // this new item.
    CHECK(9, list_one(fx) && fx->listed == 1 && fx->item.state == OUTBOX_RETRY_WAIT);
    CHECK(9, sql(fx, "DROP TRIGGER fail_cancel"));
    CHECK(9, outbox_set_status(app, &fx->item, OUTBOX_CANCELLED, 0));

    // 10: a late callback of the cancelled batch is refused and changes nothing
    CHECK(10, transfer_outgoing_update(fx->restored, TRANSFER_COMPLETE, BATCH_BYTES) == 0);
    // The length has shrunk to exactly one record, so the sealed snapshot went away together with
    // the cancel.
    CHECK(10, stored_batch_status(fx, 0, &length, &status) && length == HISTORY_RECORD_BYTES &&
                  status == TRANSFER_STATUS_CANCELLED);
    CHECK(10, two_cards_with(app, fx->record_id, TRANSFER_STATUS_CANCELLED));
    CHECK(10, list_one(fx) && fx->listed == 0);

    // 11: a finished incoming transfer is known as received; callbacks after a clear are refused
    HistoryRecord received;
    memset(&received, 0, sizeof(received));
    memcpy(received.peer, app->peers[0].device_id, 16);
    // Differs from the batch's id, so this record is a transfer of its own and the cancelled cards
    // play no part in the answer.
    memset(received.id, 0x67, 16);
    received.kind = HISTORY_KIND_TRANSFER;
    received.transfer_status = TRANSFER_STATUS_COMPLETED;
    wcscpy(received.text, L"saved.txt");
    int64_t epoch = -1;
    history_lock(app);
    // The insert takes the conversation's epoch. Reading it under the same hold of the lock keeps
    // another lock holder from changing the conversation between the two calls.
    int stored = store_get_epoch(app->store, received.peer, &epoch) &&
                 history_store_insert(app, &received, epoch, NULL, NULL) == STORE_DONE;
    history_unlock(app);
    CHECK(11, stored);
    CHECK(11, transfer_already_received(app, received.peer, received.id));
    CHECK(11, history_clear_conversation(app, 0));
    // Offered with 0 bytes is the start of a transfer, unlike the completion in check 10. It has
    // to be refused as well, or a cleared conversation could get its card back.
    CHECK(11, transfer_outgoing_update(fx->restored, TRANSFER_OFFERED, 0) == 0);
    return 1;
}

int run_checks(Fixture *fx)
{
    // The order is fixed: each group works on the state the one before it left, such as the record
    // id from check 4 and the restored transfer from check 6.
    if (!set_up(fx) || !run_preparation_checks(fx) || !run_restart_checks(fx) || !run_cancel_checks(fx)) return 0;
    // 12
    fprintf(stderr, "PASS XP attachments: async prepare; storage failure preserves selection; per-root cards; DPAPI "
                    "reference; reopen; directory and empty folder; source change; uncertain recovery; atomic cancel "
                    "rollback; late callback and clear; completed receiver guard\n");
    fflush(stderr);
    return 1;
}

// Every file left in the fixture folder (database, its journal, the log, the trust file), then it.
void remove_fixture_folder(const Fixture *fx)
{
    // RemoveDirectoryW takes only empty folders, so the files go first, then the inner folder,
    // then the one around it.
    DeleteFileW(fx->notes);
    DeleteFileW(fx->second);
    RemoveDirectoryW(fx->empty_folder);
    RemoveDirectoryW(fx->small_folder);
    wchar_t pattern[PATH_UNITS], path[PATH_UNITS];
    swprintf(pattern, PATH_UNITS, L"%ls\\*", fx->folder);
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(pattern, &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            // Skips "." and "..", which the search also returns.
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
            swprintf(path, PATH_UNITS, L"%ls\\%ls", fx->folder, found.cFileName);
            DeleteFileW(path);
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    // Comes after FindClose, since an open search handle would keep the folder from being removed.
    RemoveDirectoryW(fx->folder);
}

// Takes down whatever set_up managed to build, after a pass or a failure. The parts that use the
// store, the keys or the lock go before them, and the paths in fx stay intact for
// remove_fixture_folder.
void release(Fixture *fx)
{
    free_listing(fx);
    if (fx->other != NULL) sqlite3_close(fx->other);
    fx->other = NULL;
    transfer_outgoing_free(fx->restored);
    fx->restored = NULL;
    AppState *app = fx->app;
    if (app == NULL) return;
    if (app->outgoing_transfer != NULL) {
        InterlockedExchange(&app->stopping, 1);
        // Waits without a limit because the thread works on this transfer and on app, and both are
        // freed next. The stopping flag is raised first to ask it to end early.
        if (app->outgoing_transfer->thread != NULL) WaitForSingleObject(app->outgoing_transfer->thread, INFINITE);
        transfer_outgoing_free(app->outgoing_transfer);
        app->outgoing_transfer = NULL;
    }
    store_close(app->store);
    trust_store_close(app->trust_store);
    secure_context_destroy(app->secure_context);
    if (app->lock_ready) DeleteCriticalSection(&app->lock);
    // app holds the generated private key. SecureZeroMemory is used because a plain memset just
    // before free may be optimised away.
    SecureZeroMemory(app, sizeof(*app));
    free(app);
    fx->app = NULL;
}

}  // namespace

int selftest_attachment_outbox(void)
{
    Fixture *fx = (Fixture *)calloc(1, sizeof(Fixture));
    if (fx == NULL) {
        fprintf(stderr, "XP attachment queue failed line %d\n", 1);
        return 0;
    }
    int passed = run_checks(fx);
    release(fx);
    // Runs after release, when the database handles are closed and the files can be deleted. A
    // failed run keeps its folder, so the database can be examined.
    if (passed) remove_fixture_folder(fx);
    free(fx);
    return passed;
}
