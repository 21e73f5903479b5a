// "--device-list-self-test" and step 8 of "--self-test": the device-list reset hides devices
// without forgetting anything about them, survives a restart, and a real announce brings back
// only the device that announced.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <sqlite3.h>

#include "app/app_state.h"
#include "net/directory.h"
#include "selftest/selftest.h"
#include "store/history.h"
#include "store/outbox.h"
#include "store/store_db.h"

namespace {

// The three paths alone take 192 KiB, so the fixture lives on the heap. It starts zeroed, which
// lets the cleanup tell what was never opened.
struct Fixture {
    wchar_t folder[32768];
    wchar_t database[32768];
    wchar_t log[32768];
    AppState *app;
    sqlite3 *second;
    // The last value read by hidden_blob_is. Each call frees the one before it, and
    // selftest_device_reset frees the final one.
    uint8_t *metadata;
    PeerRecord slot0;
    IdentityKeys identity;
    StoredRecordKey key;
    int64_t seq;
};

// the number is the check's own (the numbered steps below), stable across edits of this file
#define CHECK(number, cond)                                                   \
    do {                                                                      \
        if (!(cond)) {                                                        \
            fprintf(stderr, "XP device reset failed line %d\n", (number));    \
            fflush(stderr);                                                   \
            return 0;                                                         \
        }                                                                     \
    } while (0)

// Non-null values that point to nothing. They are only compared, to show that a reset keeps these
// pointers, and have to be set to NULL before any code could use or release them as real objects.
ControlSession *const k_session_marker = (ControlSession *)1;
TrustStore *const k_trust_marker = (TrustStore *)2;
OutgoingTransfer *const k_transfer_marker = (OutgoingTransfer *)3;

// Imitates a new process: closes the store and wipes peers, hidden flags and cached history. What
// appears after the next history_open_store therefore came from the database.
void restart_state(AppState *app)
{
    store_close(app->store);
    app->store = NULL;
    memset(app->peers, 0, sizeof(app->peers));
    memset(app->peer_hidden, 0, sizeof(app->peer_hidden));
    history_clear_slots(app);
    memset(app->history_index, 0, sizeof(app->history_index));
    app->history_count = 0;
}

int record_stored(Fixture *fx)
{
    StoredRecord row;
    memset(&row, 0, sizeof(row));
    int answer = store_get_record(fx->app->store, &fx->key, &row);
    store_record_free(&row);
    return answer == STORE_DONE;
}

// The hidden list's stored length and count word.
int hidden_blob_is(Fixture *fx, uint32_t length, uint32_t count)
{
    free(fx->metadata);
    fx->metadata = NULL;
    uint32_t got = 0;
    if (store_metadata_get(fx->app->store, "xp-hidden-directory-v1", &fx->metadata, &got) != STORE_DONE) return 0;
    // Fewer than 4 bytes cannot hold the count word read below.
    if (got != length || got < 4) return 0;
    // The count is little-endian: bytes 2, 0, 0, 0 give 2. The top byte is cast first, because
    // shifting a promoted int left by 24 could run into the sign bit.
    uint32_t n = fx->metadata[0] | (fx->metadata[1] << 8) | (fx->metadata[2] << 16) | ((uint32_t)fx->metadata[3] << 24);
    return n == count;
}

// Slot 0 gets a value in each area a reset might disturb: pinned key, key conflict, endpoint
// generation and session. Slot 1 is a device known only by id and name. The pending file and the
// transfer marker stand for work in progress.
void set_up_peers(AppState *app)
{
    PeerRecord &current = app->peers[0];
    current.in_use = 1;
    current.device_id[0] = 1;
    wcscpy(current.display_name, L"Current device");
    current.online = 1;
    current.key_known = 1;
    memset(current.pinned_key, 0x33, 32);
    current.key_conflict = 1;
    current.endpoint_generation = 7;
    current.current_session = k_session_marker;
    PeerRecord &historical = app->peers[1];
    historical.in_use = 1;
    historical.device_id[0] = 2;
    wcscpy(historical.display_name, L"Historical device");
    memset(&app->identity_keys, 0x55, sizeof(app->identity_keys));
    app->trust_store = k_trust_marker;
    app->outgoing_transfer = k_transfer_marker;
    wcscpy(app->composer_paths[0], L"C:\\own-fixture\\pending.txt");
    app->composer_path_count = 1;
    app->attachment_prepare_failed = 0;
}

int run_checks(Fixture *fx)
{
    // 1: the private record, its store and the fixture
    wchar_t temp[32768];
    DWORD n = GetTempPathW(32768, temp);
    // Leaves 100 units for what is appended. The longest addition is 26 + 21 for the folder name
    // and 21 for the database name, 68 in all.
    CHECK(1, n > 0 && n < 32668);
    swprintf(fx->folder, 32768, L"%lsQuorvesti-DeviceReset-Own-%lu-%lu", temp, GetCurrentProcessId(), GetTickCount());
    CHECK(1, CreateDirectoryW(fx->folder, NULL));
    swprintf(fx->database, 32768, L"%ls\\history-xp-v2.sqlite", fx->folder);
    swprintf(fx->log, 32768, L"%ls\\diagnostics-xp.log", fx->folder);
    fx->app = (AppState *)calloc(1, sizeof(AppState));
    CHECK(1, fx->app != NULL);
    AppState *app = fx->app;
    InitializeCriticalSection(&app->lock);
    app->lock_ready = 1;
    app->selected_peer = -1;
    wcscpy(app->data_folder, fx->folder);
    CHECK(1, history_open_store(app));
    set_up_peers(app);
    HistoryRecord record;
    memset(&record, 0, sizeof(record));
    record.peer[0] = 1;
    record.id[0] = 10;
    record.kind = HISTORY_KIND_TRANSFER;
    record.transfer_status = 2;
    wcscpy(record.text, L"Active transfer remains");
    // The store hands back the sequence number and key of the new row. They are entered in the
    // cache by hand below, so that memory and database describe the same record.
    CHECK(1, history_store_insert(app, &record, 0, &fx->seq, &fx->key) == STORE_DONE);
    *history_at(app, 0) = record;
    app->history_index[0].key = fx->key;
    app->history_index[0].seq = fx->seq;
    app->history_count = 1;
    // Copies taken before any reset, for the byte-by-byte comparison in check 5.
    fx->slot0 = app->peers[0];
    fx->identity = app->identity_keys;

    // 2
    CHECK(2, history_save_state(app));

    // 3: a reset whose hidden list cannot be stored changes nothing
    CHECK(3, sqlite3_open16(fx->database, &fx->second) == SQLITE_OK);
    // Fires only for the hidden list's own row, so other metadata can still be written. The reset
    // must then report failure and leave both flags at 0, not hide devices in memory that a
    // restart would bring back.
    CHECK(3, sqlite3_exec(fx->second,
                       "CREATE TRIGGER fail_directory BEFORE INSERT ON metadata WHEN "
                       "NEW.name='xp-hidden-directory-v1' BEGIN SELECT RAISE(ABORT,'fixture'); END",
                       NULL, NULL, NULL) == SQLITE_OK);
    CHECK(3, !directory_reset_devices(app));
    CHECK(3, app->peer_hidden[0] == 0 && app->peer_hidden[1] == 0);
    CHECK(3, sqlite3_exec(fx->second, "DROP TRIGGER fail_directory", NULL, NULL, NULL) == SQLITE_OK);

    // 4
    app->announce_now = 0;
    CHECK(4, directory_reset_devices(app));
    CHECK(4, app->peer_hidden[0] == 1 && app->peer_hidden[1] == 1);

    // 5: nothing else changed
    CHECK(5, memcmp(&app->peers[0], &fx->slot0, sizeof(PeerRecord)) == 0);
    CHECK(5, memcmp(&app->identity_keys, &fx->identity, sizeof(IdentityKeys)) == 0);
    CHECK(5, app->trust_store == k_trust_marker && app->outgoing_transfer == k_transfer_marker);
    CHECK(5, app->history_count == 1 && history_at(app, 0)->transfer_status == 2 && app->history_index[0].seq == fx->seq);
    CHECK(5, app->composer_path_count == 1 && wcscmp(app->composer_paths[0], L"C:\\own-fixture\\pending.txt") == 0 &&
          app->attachment_prepare_failed == 0);
    // announce_now was set to 0 just before the reset, so a nonzero value was put there by the
    // reset itself.
    CHECK(5, app->announce_now != 0);

    // 6
    CHECK(6, record_stored(fx));

    // 7
    CHECK(7, history_save_state(app));
    // Two hidden devices take 4 bytes for the count and 2 x 16 for their ids, 36 in all.
    CHECK(7, hidden_blob_is(fx, 36, 2));

    // 8: the hidden set survives a restart; markers never reach the store
    app->peers[0].current_session = NULL;
    app->trust_store = NULL;
    app->outgoing_transfer = NULL;
    restart_state(app);
    CHECK(8, history_open_store(app));
    // Both slots were zeroed by restart_state, so the peers and their hidden flags were read back
    // together.
    CHECK(8, app->peers[0].in_use && app->peers[1].in_use && app->peer_hidden[0] == 1 && app->peer_hidden[1] == 1);
    CHECK(8, wcscmp(app->peers[1].display_name, L"Historical device") == 0);
    CHECK(8, record_stored(fx));

    // 9: a real announce brings back only that device
    AnnounceInfo info;
    memset(&info, 0, sizeof(info));
    info.device_id[0] = 1;
    const wchar_t *name = L"Current device";
    // Copies the name unit by unit into 16-bit fields. The terminating zero is already there from
    // the memset.
    for (int i = 0; name[i]; ++i) info.display_name[i] = (uint16_t)name[i];
    info.tcp_port = 53318;
    info.sequence = 1;
    strcpy(info.platform, "macos");
    CHECK(9, directory_upsert_from_announce(app, &info, "192.0.2.10") == 0);
    // The announce carries id 1, the device in slot 0. Slot 1 did not announce and stays hidden.
    CHECK(9, app->peer_hidden[0] == 0 && app->peer_hidden[1] == 1);

    // 10
    CHECK(10, history_save_state(app));
    // Repeats the restart, this time to show that the removal from the hidden list was stored as
    // well.
    restart_state(app);
    CHECK(10, history_open_store(app));
    CHECK(10, app->peer_hidden[0] == 0 && app->peer_hidden[1] == 1);

    // 11
    CHECK(11, directory_reset_devices(app));
    CHECK(11, directory_unhide_peer(app, 0) && directory_unhide_peer(app, 1));
    // With nobody hidden the list is still stored, as a bare count word of 0 in 4 bytes.
    CHECK(11, hidden_blob_is(fx, 4, 0));

    fprintf(stderr, "PASS XP device reset: atomic failure preserves rows; active slot/session/transfer, "
                    "identity/trust/history/attachments preserved; hidden directory survives restart; real "
                    "observation restores only the rediscovered UUID\n");
    fflush(stderr);
    return 1;
}

}  // namespace

int selftest_device_reset(void)
{
    Fixture *fx = (Fixture *)calloc(1, sizeof(Fixture));
    if (fx == NULL) {
        fprintf(stderr, "XP device reset failed line %d\n", 1);
        return 0;
    }
    int passed = run_checks(fx);
    free(fx->metadata);
    // The second connection has the database open too, so it is closed before the file is deleted
    // below.
    if (fx->second != NULL) sqlite3_close(fx->second);
    if (fx->app != NULL) {
        // the markers are not real objects: never hand them to a release
        fx->app->peers[0].current_session = NULL;
        fx->app->trust_store = NULL;
        fx->app->outgoing_transfer = NULL;
        store_close(fx->app->store);
        if (fx->app->lock_ready) DeleteCriticalSection(&fx->app->lock);
        free(fx->app);
    }
    // After a failure the folder stays, with the database and log for inspection. RemoveDirectoryW
    // comes last because it needs an empty folder.
    if (passed) {
        DeleteFileW(fx->database);
        DeleteFileW(fx->log);
        RemoveDirectoryW(fx->folder);
    }
    free(fx);
    return passed;
}
