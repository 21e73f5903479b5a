// History store timings with a full cache (2,048 records) and a full outbox (128 entries, some of
// them batches with 1 MiB of data): enqueue latency, history_save_state, opening, and the first
// page of a conversation of 100,000 records.
//   store-bench.exe [folder]   (default: a new folder under the temp path, removed afterwards)
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "store/history.h"
#include "store/outbox.h"
#include "store/store_db.h"
#include "sqlite_counters.h"

// Builds a large history database and then times single operations of the store against it. The
// setup is part of the measurement: a long conversation for one peer, 127 pending entries and a
// filled cache must be in place before the loops run. All steps share one AppState and its open
// store, and they run in order, since the reopening loop near the end discards the cache that the
// earlier loops rely on. A failed step prints its name and ends the program with 1.
static double now_ms()
{
    static LARGE_INTEGER frequency;
    if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return (double)t.QuadPart * 1000.0 / (double)frequency.QuadPart;
}

// Sorts its own copy. For an even number of runs the median is the upper middle one: of 20
// samples, index 10, the eleventh smallest. At least one sample is required.
static void report(const char *what, std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    printf("%-34s median %8.2f ms   min %8.2f   max %8.2f   (%u runs)\n", what, samples[samples.size() / 2],
           samples.front(), samples.back(), (unsigned)samples.size());
    // Shows each result as it is ready, even when the output goes to a file or pipe.
    fflush(stdout);
}

// Makes a repeatable record whose id holds a kind letter in byte 0 and n in bytes 4 to 7. The peer
// is not part of the id, so callers keep to separate ranges of n (from 0, 200,000, 300,000 and
// 400,000) to avoid equal text ids. Times grow with n, so a higher n is a later record.
static HistoryRecord record(uint8_t peer, uint32_t n, uint32_t kind)
{
    HistoryRecord r;
    memset(&r, 0, sizeof(r));
    r.peer[0] = peer;
    memcpy(r.id + 4, &n, 4);
    r.id[0] = kind == HISTORY_KIND_TRANSFER ? 'B' : 'T';
    r.kind = kind;
    r.outgoing = 1;
    r.text_state = kind == HISTORY_KIND_TEXT ? TEXT_STATE_DELIVERED : 0;
    r.transfer_status = kind == HISTORY_KIND_TRANSFER ? TRANSFER_STATUS_QUEUED : 0;
    r.time_ms = 1800000000000ull + n;
    swprintf(r.text, 64, L"benchmark record %u", n);
    return r;
}

// Returns the exit code, so that a caller can report and leave in one statement.
static int fail(const char *what)
{
    fprintf(stderr, "store-bench: %s failed\n", what);
    return 1;
}

int wmain(int argc, wchar_t **argv)
{
    wchar_t folder[MAX_PATH];
    if (argc > 1) {
        wcsncpy(folder, argv[1], MAX_PATH - 1);
    } else {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // The tick count in the name keeps runs from sharing a folder.
        swprintf(folder, MAX_PATH, L"%lsQuorvesti-StoreBench-%lu", temp, GetTickCount());
    }
    CreateDirectoryW(folder, NULL);
    // Zeroed memory, so fields not set below start as zero or null.
    AppState *app = (AppState *)calloc(1, sizeof(AppState));
    InitializeCriticalSection(&app->lock);
    app->lock_ready = 1;
    app->selected_peer = -1;
    wcscpy(app->data_folder, folder);
    // Must come before the first open, because a connection keeps the VFS it was opened with.
    if (!sqlite_counters_install()) return fail("counting file system");
    if (!history_open_store(app)) return fail("first open");
    sqlite_counters_watch(app->store->db);
    // The first byte of each device id matches the peer value given to record(): slot 0 is peer 1
    // with the long conversation, slot 1 is peer 2 with the pending entries.
    app->peers[0].in_use = 1;
    app->peers[0].device_id[0] = 1;
    app->peers[1].in_use = 1;
    app->peers[1].device_id[0] = 2;

    // A conversation of 100,000 records.
    double t0 = now_ms();
    for (uint32_t n = 0; n < 100000; ++n) {
        // One transaction per 10,000 records, so the setup waits for 10 commits instead of
        // 100,000. The total must stay a multiple of 10,000, or the last transaction would be left
        // open.
        if (n % 10000 == 0 && !store_begin(app->store)) return fail("begin");
        HistoryRecord r = record(1, n, HISTORY_KIND_TEXT);
        if (history_store_insert(app, &r, 0, NULL, NULL) != STORE_DONE) return fail("insert");
        if (n % 10000 == 9999 && !store_commit(app->store)) return fail("commit");
    }
    printf("setup: 100,000 records stored in %.0f ms\n", now_ms() - t0);

    // 127 pending entries: 111 texts and 16 batches of 1 MiB each.
    uint8_t key[32], wire[16];
    memset(key, 0x35, 32);
    std::vector<uint8_t> sealed(1 << 20, 0x5E);
    for (uint32_t n = 0; n < 127; ++n) {
        // True for 0, 8, up to 120, which makes 16 batches; the other 111 values of n become
        // texts.
        if (n % 8 == 0) {
            HistoryRecord files[2] = {record(2, n, HISTORY_KIND_TRANSFER), record(2, n, HISTORY_KIND_TRANSFER)};
            if (!outbox_enqueue_attachment_batch(app, files, 2, key, 0, sealed.data(), (uint32_t)sealed.size(), NULL,
                                                 0))
                return fail("batch enqueue");
        } else {
            HistoryRecord r = record(2, 200000 + n, HISTORY_KIND_TEXT);
            r.text_state = TEXT_STATE_QUEUED;
            memcpy(wire, r.id, 16);
            // record() leaves the last id byte zero, so this mark makes the wire id differ from
            // the record's own id.
            wire[15] = 'W';
            if (!outbox_enqueue_text(app, &r, "pending text", key, wire, NULL, 0)) return fail("text enqueue");
        }
    }
    // Fill the cache to 2,048 records with pages of the long conversation.
    if (!history_load_page(app, 0, 0)) return fail("page");
    // Stops when the cache is full, when there are no older records, or at the 1,000 mark below.
    while (app->history_count < APP_HISTORY_CAPACITY && app->history_more) {
        if (!history_load_page(app, 0, 1)) return fail("older page");
        if (app->history_count >= 1000) break;  // paging trims at 1,000: top up by appends
    }
    for (uint32_t n = 300000; app->history_count < APP_HISTORY_CAPACITY; ++n) {
        HistoryRecord r = record(2, n, HISTORY_KIND_TEXT);
        if (!history_append_cached(app, &r, 0, 0)) return fail("append");
    }
    printf("setup: %u cached records, 127 pending entries\n", app->history_count);

    // Enqueue latency at the limit: the 128th entry, then cancelled again.
    std::vector<double> enqueue, save, open, page;
    SqliteCounters spent;
    memset(&spent, 0, sizeof(spent));
    for (uint32_t n = 0; n < 20; ++n) {
        HistoryRecord r = record(2, 400000 + n, HISTORY_KIND_TEXT);
        r.text_state = TEXT_STATE_QUEUED;
        memcpy(wire, r.id, 16);
        wire[15] = 'W';
        // The snapshots enclose only the enqueue, so the listing and the cancelling below do not
        // enter the counts.
        SqliteCounters before = sqlite_counters_now();
        double t = now_ms();
        if (!outbox_enqueue_text(app, &r, "measured text", key, wire, NULL, 0)) return fail("measured enqueue");
        enqueue.push_back(now_ms() - t);
        SqliteCounters after = sqlite_counters_now();
        spent.statements += after.statements - before.statements;
        spent.begins += after.begins - before.begins;
        spent.commits += after.commits - before.commits;
        spent.syncs += after.syncs - before.syncs;
        spent.accesses += after.accesses - before.accesses;
        spent.locks += after.locks - before.locks;
        spent.opens += after.opens - before.opens;
        spent.reads += after.reads - before.reads;
        spent.writes += after.writes - before.writes;
        OutboxItem items[OUTBOX_PENDING_MAX];
        uint32_t count = 0;
        // Checks that the outbox really is at 128 entries, which also makes items[127] valid.
        if (!store_outbox_list_heads(app->store, NULL, 0, items, OUTBOX_PENDING_MAX, &count) || count != 128)
            return fail("listing");
        // Brings the outbox back to 127, so every run starts from the same fill level.
        if (!outbox_set_status(app, &items[127], OUTBOX_CANCELLED, 0)) return fail("cancel");
    }
    report("enqueue (127 pending, full cache)", enqueue);
    // The divisor 20.0 is the number of runs in the loop above; the two must change together.
    printf("per enqueue: %.1f statements, %.1f begins, %.1f commits, %.1f syncs, %.1f shared locks, "
           "%.1f existence checks, %.1f file opens, %.1f reads, %.1f writes\n",
           spent.statements / 20.0, spent.begins / 20.0, spent.commits / 20.0, spent.syncs / 20.0, spent.locks / 20.0,
           spent.accesses / 20.0, spent.opens / 20.0, spent.reads / 20.0, spent.writes / 20.0);
    // The floor under it: the store's own durability settings make each commit wait for the disk,
    // and an enqueue after a change commits twice (the saved state, then the entry).
    std::vector<double> bare;
    for (uint32_t n = 0; n < 20; ++n) {
        uint8_t value[16];
        // Each run stores a different value under the same key (run 3 writes sixteen bytes of 3),
        // so every commit has a real change to write.
        memset(value, (int)n, sizeof(value));
        double t = now_ms();
        if (!store_begin(app->store) || !store_metadata_put(app->store, "bench-commit", value, sizeof(value)) ||
            !store_commit(app->store))
            return fail("bare commit");
        bare.push_back(now_ms() - t);
    }
    report("one bare commit (16-byte value)", bare);

    // What the outbox checks cost with and without payload copies of the 128 entries.
    std::vector<double> with_payloads, counted;
    // Static, to keep this array off the stack.
    static OutboxItem listed[OUTBOX_PENDING_MAX];
    for (int i = 0; i < 5; ++i) {
        uint32_t count = 0;
        double t = now_ms();
        if (!store_outbox_list_due(app->store, NULL, 0, listed, OUTBOX_PENDING_MAX, &count)) return fail("list due");
        with_payloads.push_back(now_ms() - t);
        // The listed records must be freed by the caller. This happens between the two timings,
        // and before count is overwritten by the next call.
        for (uint32_t k = 0; k < count; ++k) store_record_free(&listed[k].record);
        t = now_ms();
        if (!store_outbox_count_pending(app->store, NULL, &count)) return fail("count");
        counted.push_back(now_ms() - t);
    }
    report("pending listing with payloads", with_payloads);
    report("pending count without payloads", counted);

    // Nothing in the state changes between these runs, so they time repeated saves of the same
    // content.
    for (int i = 0; i < 10; ++i) {
        double t = now_ms();
        if (!history_save_state(app)) return fail("save");
        save.push_back(now_ms() - t);
    }
    report("history_save_state (2,048 cached)", save);

    for (int i = 0; i < 10; ++i) {
        // Closing and clearing the cached index and count happen before the clock starts, so only
        // the open itself is timed, and it begins with an empty cache.
        store_close(app->store);
        app->store = NULL;
        memset(app->history_index, 0, sizeof(app->history_index));
        app->history_count = 0;
        double t = now_ms();
        // The new connection is not watched for statements; no counts are read from here on.
        if (!history_open_store(app)) return fail("open");
        open.push_back(now_ms() - t);
    }
    report("history_open_store", open);

    for (int i = 0; i < 10; ++i) {
        double t = now_ms();
        if (!history_load_page(app, 0, 0)) return fail("first page");
        page.push_back(now_ms() - t);
    }
    report("first page of 100,000 records", page);

    // The store goes first, while app is still valid. Its file must also be closed before it can
    // be deleted below.
    store_close(app->store);
    DeleteCriticalSection(&app->lock);
    free(app);
    // Only a folder made by this run is removed; one named on the command line keeps its database.
    // RemoveDirectoryW succeeds only on an empty folder, so the file is deleted first.
    if (argc <= 1) {
        wchar_t path[MAX_PATH];
        swprintf(path, MAX_PATH, L"%ls\\history-xp-v2.sqlite", folder);
        DeleteFileW(path);
        RemoveDirectoryW(folder);
    }
    return 0;
}
