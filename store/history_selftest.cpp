// Step 7 of "--self-test": the history file and store in a private folder.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <sqlite3.h>

#include "app/app_state.h"
#include "app/atomic_file.h"
#include "store/history.h"
#include "store/history_selftest.h"
#include "store/outbox.h"

namespace {

// Takes the history store through import, bulk insert, reopen, paging, duplicate and clear in a
// folder of its own, and stops at the first check that fails. selftest_history allocates a
// Fixture, run_checks fills it step by step, and selftest_history releases what it holds whatever
// the result. The steps depend on their order: the import supplies key99 and two peer slots, the
// bulk insert supplies enough rows to page through, and the last reopen looks for the effects of
// the clear.
const wchar_t k_original_text[] = L"Original full text \u4e2d\u6587 \U0001F600";
const wchar_t k_generated_text[] = L"Retained \u4e2d\u6587 \U0001F600";
const char k_received_bytes[] = "original-preserved";  // 19 bytes with its NUL
// A 16-byte header, two peer entries of 370 bytes and three records of 10320: 16 + 740 + 30960 =
// 31716. build_legacy_file repeats these numbers in its offsets, so they change together.
const uint32_t k_legacy_bytes = 16 + 2 * 370 + 3 * 10320;
// With the three imported records this makes 2751, a total that the PASS message spells out by
// hand.
const int k_generated = 2748;

// Comes zeroed from calloc, so a null pointer tells the clean-up that a step was not reached.
struct Fixture {
    wchar_t folder[32768];
    wchar_t received[32768];
    wchar_t legacy[32768];
    wchar_t database[32768];
    wchar_t log[32768];
    AppState *app;
    sqlite3 *second;
    uint8_t *legacy_image;
    StoredRecord *rows;
};

void put_u32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

void fill_id(uint8_t out[16], uint8_t first)
{
    memset(out, 0, 16);
    out[0] = first;
}

void legacy_record(HistoryRecord *r, uint8_t id, uint32_t kind, const wchar_t *path)
{
    memset(r, 0, sizeof(*r));
    fill_id(r->peer, 1);
    fill_id(r->id, id);
    r->kind = kind;
    r->time_ms = 42;
    wcscpy(r->text, k_original_text);
    if (kind == HISTORY_KIND_TRANSFER) r->transfer_status = TRANSFER_STATUS_COMPLETED;
    // The copy stops one unit short, so the zero left by the memset still ends a path that fills
    // the field.
    if (path != NULL) wcsncpy(r->local_path, path, HISTORY_PATH_UNITS - 1);
}

// Peer entries start at 16 and 386, records at 756, 11076 and 21396. A record image must not
// exceed 10320 bytes, or the last copy would run past the block. The caller frees the result.
uint8_t *build_legacy_file(const wchar_t *received_path)
{
    uint8_t *file = (uint8_t *)calloc(1, k_legacy_bytes);
    if (file == NULL) return NULL;
    memcpy(file, "XPH2", 4);
    put_u32(file + 4, 1);
    put_u32(file + 8, 2);
    put_u32(file + 12, 3);
    static const wchar_t *const names[2] = {L"Fixture \u4e2d\u6587", L"Other peer"};
    for (int i = 0; i < 2; ++i) {
        uint8_t *entry = file + 16 + 370 * i;
        entry[0] = (uint8_t)(i + 1);
        memcpy(entry + 16, names[i], (wcslen(names[i]) + 1) * sizeof(wchar_t));
    }
    HistoryRecord r;
    uint8_t *records = file + 16 + 2 * 370;
    legacy_record(&r, 99, HISTORY_KIND_TEXT, NULL);
    memcpy(records, &r, sizeof(r));
    legacy_record(&r, 98, HISTORY_KIND_TRANSFER, received_path);
    memcpy(records + 10320, &r, sizeof(r));
    legacy_record(&r, 97, HISTORY_KIND_NOTE, NULL);
    memcpy(records + 2 * 10320, &r, sizeof(r));
    return file;
}

// Even n goes to peer 1 and odd n to peer 2, 1374 records each; multiples of 5 become transfers.
void generated_record(HistoryRecord *r, int n, const wchar_t *received_path)
{
    memset(r, 0, sizeof(*r));
    fill_id(r->peer, (uint8_t)(n % 2 + 1));
    r->id[0] = (uint8_t)n;
    r->id[1] = (uint8_t)(n >> 8);
    // The two bytes above hold n, so 300 gives 44 and 1. This one keeps the ids apart from the
    // imported ones: n = 99 gives 99, 0, 1 where the older record has 99, 0, 0.
    r->id[2] = 1;
    r->kind = n % 5 == 0 ? HISTORY_KIND_TRANSFER : HISTORY_KIND_TEXT;
    r->outgoing = (uint32_t)(n % 2);
    r->text_state = TEXT_STATE_DELIVERED;
    r->time_ms = 42;
    r->transfer_status = TRANSFER_STATUS_COMPLETED;
    wcscpy(r->text, k_generated_text);
    wcsncpy(r->local_path, received_path, HISTORY_PATH_UNITS - 1);
}

int file_equals(const wchar_t *path, const uint8_t *bytes, uint32_t length)
{
    HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (f == INVALID_HANDLE_VALUE) return 0;
    DWORD high = 0;
    // The size is settled first, so the buffer and the read can rely on length; a file of 4 GiB or
    // more has a nonzero high part and fails.
    int ok = GetFileSize(f, &high) == length && high == 0;
    uint8_t *copy = ok ? (uint8_t *)malloc(length) : NULL;
    DWORD got = 0;
    ok = ok && copy != NULL && ReadFile(f, copy, length, &got, NULL) && got == length &&
         memcmp(copy, bytes, length) == 0;
    free(copy);
    CloseHandle(f);
    return ok;
}

void reset_cache(AppState *app)
{
    history_clear_slots(app);
    memset(app->history_index, 0, sizeof(app->history_index));
    app->history_count = 0;
    app->history_paged = 0;
    app->history_more = 0;
    app->history_cursor = 0;
}

void close_store(AppState *app)
{
    store_close(app->store);
    // Keeps the final clean-up from being handed the closed store if the next open fails.
    app->store = NULL;
}

int record_text_is(const StoredRecord *row, const wchar_t *text)
{
    HistoryRecord r;
    return history_decode_row_payload(&r, row) && wcscmp(r.text, text) == 0;
}

// Returns from the calling function, so anything the Fixture does not own must be released before
// a check.
#define CHECK(cond)                                                      \
    do {                                                                 \
        if (!(cond)) {                                                   \
            fprintf(stderr, "XP history failed line %d\n", __LINE__);    \
            fflush(stderr);                                              \
            return 0;                                                    \
        }                                                                \
    } while (0)

int run_checks(Fixture *fx)
{
    wchar_t temp[32768];
    DWORD n = GetTempPathW(32768, temp);
    // GetTempPathW returns the size it needs when the buffer is too small, hence the upper limit.
    // It leaves 101 units, and the folder and longest file name add at most 65.
    CHECK(n > 0 && n <= 32667);
    swprintf(fx->folder, 32768, L"%lsQuorvesti-History-Own-%lu-%lu", temp, GetCurrentProcessId(), GetTickCount());
    CHECK(CreateDirectoryW(fx->folder, NULL));
    swprintf(fx->received, 32768, L"%ls\\received-original.txt", fx->folder);
    swprintf(fx->legacy, 32768, L"%ls\\history-xp.bin", fx->folder);
    swprintf(fx->database, 32768, L"%ls\\history-xp-v2.sqlite", fx->folder);
    swprintf(fx->log, 32768, L"%ls\\diagnostics-xp.log", fx->folder);

    // 2: the received file, the private record and the older history file
    CHECK(file_write_atomic(fx->received, k_received_bytes, sizeof(k_received_bytes)));
    fx->app = (AppState *)calloc(1, sizeof(AppState));
    CHECK(fx->app != NULL);
    AppState *app = fx->app;
    InitializeCriticalSection(&app->lock);
    // Set only once the lock exists, because the clean-up deletes the lock on the strength of this
    // flag.
    app->lock_ready = 1;
    app->selected_peer = -1;
    wcscpy(app->data_folder, fx->folder);
    fx->legacy_image = build_legacy_file(fx->received);
    CHECK(fx->legacy_image != NULL && file_write_atomic(fx->legacy, fx->legacy_image, k_legacy_bytes));

    // 3: the import
    CHECK(history_open_store(app));
    CHECK(app->history_count == 3);
    CHECK(app->peers[0].in_use && app->peers[0].device_id[0] == 1 && app->peers[1].in_use &&
          app->peers[1].device_id[0] == 2 && wcscmp(app->peers[1].display_name, L"Other peer") == 0);

    // 4: thousands of records in one transaction
    StoredRecordKey key99 = app->history_index[0].key;
    CHECK(key99.id[0] == 99 && key99.kind == HISTORY_KIND_TEXT);
    CHECK(store_begin(app->store));
    HistoryRecord r;
    for (int i = 0; i < k_generated; ++i) {
        generated_record(&r, i, fx->received);
        int64_t seq = 0;
        CHECK(history_store_insert(app, &r, 0, &seq, NULL) == STORE_DONE);
    }
    CHECK(store_commit(app->store));

    // 5: reopen
    close_store(app);
    memset(app->peers, 0, sizeof(app->peers));
    reset_cache(app);
    CHECK(history_open_store(app));
    CHECK(app->history_count <= 100);

    // 6: every stored record, newest first, in bounded pages
    fx->rows = (StoredRecord *)calloc(100, sizeof(StoredRecord));
    CHECK(fx->rows != NULL);
    int64_t before = 0, last = 0;
    uint32_t total = 0, got = 0;
    // Each page continues below the last seq of the one before, starting with 0 for the newest.
    // 2751 rows take 27 full pages and one of 51, whose short count ends the loop.
    do {
        CHECK(store_list_records(app->store, NULL, before, fx->rows, 100, &got));
        for (uint32_t i = 0; i < got; ++i) {
            // Judged before the row is freed but checked after, so a failure does not leak this
            // row.
            int ok = fx->rows[i].payload_length == HISTORY_RECORD_BYTES && (last == 0 || fx->rows[i].seq < last);
            last = fx->rows[i].seq;
            store_record_free(&fx->rows[i]);
            CHECK(ok);
        }
        total += got;
        before = last;
    } while (got == 100);
    CHECK(total == 3 + k_generated && last == 1);

    // 7: a duplicate keeps the first stored copy
    StoredRecord row;
    CHECK(store_get_record(app->store, &key99, &row) == STORE_DONE);
    int decoded = history_decode_row_payload(&r, &row);
    int64_t first_seq = row.seq;
    store_record_free(&row);
    CHECK(decoded && first_seq == 1);
    // r still carries the key of the stored record, so changing the text alone makes the next
    // insert a duplicate.
    wcscpy(r.text, L"Changed retry envelope");
    int64_t dup_seq = 0;
    CHECK(history_store_insert(app, &r, 0, &dup_seq, NULL) == STORE_PRESENT && dup_seq == 1);
    CHECK(store_get_record(app->store, &key99, &row) == STORE_DONE);
    int unchanged = record_text_is(&row, k_original_text);
    store_record_free(&row);
    CHECK(unchanged);

    // 8: paging one conversation
    CHECK(history_load_page(app, 0, 0) && app->history_more == 1);
    CHECK(history_load_page(app, 0, 1) && app->history_paged == 1 && app->history_count <= 200);

    // 9: a clear whose epoch write fails changes nothing
    CHECK(sqlite3_open16(fx->database, &fx->second) == SQLITE_OK);
    CHECK(sqlite3_exec(fx->second,
                       "CREATE TRIGGER fail_epoch BEFORE INSERT ON epochs BEGIN SELECT RAISE(ABORT,'fixture'); END",
                       NULL, NULL, NULL) == SQLITE_OK);
    CHECK(!history_clear_conversation(app, 0));
    CHECK(store_get_record(app->store, &key99, &row) == STORE_DONE);
    store_record_free(&row);
    CHECK(sqlite3_exec(fx->second, "DROP TRIGGER fail_epoch", NULL, NULL, NULL) == SQLITE_OK);

    // 10 and 11: the clear, then a late write under the old epoch
    CHECK(history_clear_conversation(app, 0));
    int64_t epoch = -1;
    CHECK(store_get_epoch(app->store, key99.peer, &epoch) && epoch == 1);
    legacy_record(&r, 99, HISTORY_KIND_TEXT, NULL);
    // The clear moved the epoch from 0 to 1, so a write still carrying 0 must be refused; the
    // lookup after it shows that nothing was stored.
    CHECK(store_put_record(app->store, &key99, 0, &r, sizeof(r), 1, NULL) == STORE_CONFLICT);
    CHECK(store_get_record(app->store, &key99, &row) == STORE_NOT_FOUND);

    // 12: files outside the store are left alone
    CHECK(file_equals(fx->received, (const uint8_t *)k_received_bytes, sizeof(k_received_bytes)));
    CHECK(file_equals(fx->legacy, fx->legacy_image, k_legacy_bytes));

    // 13: after a reopen the cleared record stays gone and the other peer keeps its history
    close_store(app);
    reset_cache(app);
    CHECK(history_open_store(app));
    CHECK(store_get_record(app->store, &key99, &row) == STORE_NOT_FOUND);
    // Peer 2 still has its 1374 records, so the page is exactly full.
    CHECK(history_load_page(app, 1, 0) && app->history_count == 100);

    fprintf(stderr, "PASS XP history: 2751 mixed records; unchanged legacy; bounded pages; reopen; durable "
                    "duplicate; failed clear rollback; stale callback; other peer and original preserved\n");
    fflush(stderr);
    return 1;
}

}  // namespace

// Both database connections are closed before the files are deleted, since Windows can refuse to
// delete a file that is still open. The folder goes last because it must be empty. After a failed
// run the files stay on disk.
int selftest_history(void)
{
    Fixture *fx = (Fixture *)calloc(1, sizeof(Fixture));
    if (fx == NULL) {
        fprintf(stderr, "XP history failed line %d\n", __LINE__);
        return 0;
    }
    int passed = run_checks(fx);
    if (fx->second != NULL) sqlite3_close(fx->second);
    if (fx->app != NULL) {
        store_close(fx->app->store);
        if (fx->app->lock_ready) DeleteCriticalSection(&fx->app->lock);
        free(fx->app);
    }
    // a failed check in the middle of a page leaves the page's later rows to this clean-up
    for (uint32_t i = 0; fx->rows != NULL && i < 100; ++i) store_record_free(&fx->rows[i]);
    free(fx->rows);
    free(fx->legacy_image);
    if (passed) {
        DeleteFileW(fx->database);
        DeleteFileW(fx->legacy);
        DeleteFileW(fx->received);
        DeleteFileW(fx->log);
        RemoveDirectoryW(fx->folder);
    }
    free(fx);
    return passed;
}
