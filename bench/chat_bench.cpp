// Chat timings between two services in one process over 127.0.0.1 (run it under
// scripts/wine-run.sh, which gives it a network namespace of its own): the latency from
// chat_send_text to the acknowledgement (median and 99th percentile over `count` texts, one at a
// time) with 20 and then with 2,000 records in the conversation on both sides, and the texts per
// second to one peer with the outbox kept full. Each measured text adds a record, so a phase's
// conversation grows from its start size by `count`. Beside each latency phase: the store
// commits and syncs per text (both services, counted through a VFS that wraps the default one)
// and a bare commit measured right after it, with the median and p99 as multiples of
// commits-on-the-path x bare commit, the floor the path's durability sets.
//   chat-bench.exe [count]     (default 200)
#include <winsock2.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>
#include <vector>

#include "app/app_state.h"
#include "engine_app.h"
#include "app/hex_uuid.h"
#include "secure/uuid_random.h"
#include "net/announce.h"
#include "net/chat.h"
#include "net/control_session.h"
#include "net/directory.h"
#include "secure/secure_context.h"
#include "secure/secure_keys.h"
#include "secure/trust_store.h"
#include "store/history.h"
#include "store/outbox.h"
#include "store/store_db.h"
#include "sqlite_counters.h"
#include "ui/window_events.h"

namespace {

double now_ms()
{
    static LARGE_INTEGER frequency;
    if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return (double)t.QuadPart * 1000.0 / (double)frequency.QuadPart;
}

AppState *make_service(const wchar_t *name)
{
    wchar_t temp[MAX_PATH], folder[MAX_PATH + 64];
    GetTempPathW(MAX_PATH, temp);
    swprintf(folder, MAX_PATH + 64, L"%lsQuorvesti-ChatBench-%ls-%lu-%lu", temp, name, GetCurrentProcessId(),
             GetTickCount());
    CreateDirectoryW(folder, NULL);
    AppState *app = engine_app_alloc(folder, name);
    if (app == NULL || !engine_app_setup(app, NULL, 1) || !net_start(app)) return NULL;
    return app;
}

int learn(AppState *app, const AppState *other) { return engine_app_learn(app, other, other->listen_port); }

uint32_t pending(AppState *app, int slot)
{
    uint32_t count = 0;
    EnterCriticalSection(&app->lock);
    store_outbox_count_pending(app->store, app->peers[slot].device_id, &count);
    LeaveCriticalSection(&app->lock);
    return count;
}

// Waits for conversation events of the sender until at most `left` texts are pending.
bool wait_pending_at_most(AppState *app, int slot, uint32_t left, DWORD limit_ms)
{
    DWORD start = GetTickCount();
    for (;;) {
        if (pending(app, slot) <= left) return true;
        if (GetTickCount() - start > limit_ms) return false;
        MSG msg;
        if (MsgWaitForMultipleObjects(0, NULL, FALSE, 50, QS_POSTMESSAGE) == WAIT_OBJECT_0) {
            while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
            }
        }
    }
}

// Stores delivered texts of the conversation with `peer` (both directions, as a talk would leave
// them) until the app holds `target` of them; `*have` counts what this bench stored so far.
bool fill_conversation(AppState *app, const uint8_t peer[16], uint32_t target, uint32_t *have)
{
    EnterCriticalSection(&app->lock);
    bool ok = store_begin(app->store) != 0;
    for (; ok && *have < target; ++*have) {
        HistoryRecord r;
        memset(&r, 0, sizeof(r));
        memcpy(r.peer, peer, 16);
        ok = uuid_generate_v4(app, r.id) != 0;
        r.kind = HISTORY_KIND_TEXT;
        r.outgoing = *have % 2;
        r.text_state = TEXT_STATE_DELIVERED;
        r.time_ms = 1800000000000ull + *have;
        swprintf(r.text, 64, L"earlier text %u of the conversation", *have);
        ok = ok && history_store_and_append(app, &r, 0);
    }
    ok = ok && store_commit(app->store);
    if (!ok) store_rollback(app->store);
    LeaveCriticalSection(&app->lock);
    return ok;
}

void drain_messages()
{
    MSG msg;
    while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
    }
}

double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One store commit of a 16-byte value on the sender's store, the unit of the path's floor.
bool bare_commits(AppState *app, int runs, std::vector<double> *out)
{
    for (int n = 0; n < runs; ++n) {
        uint8_t value[16];
        memset(value, n, sizeof(value));
        EnterCriticalSection(&app->lock);
        double t = now_ms();
        bool ok = store_begin(app->store) && store_metadata_put(app->store, "chat-bench-commit", value, sizeof(value)) &&
                  store_commit(app->store);
        out->push_back(now_ms() - t);
        LeaveCriticalSection(&app->lock);
        if (!ok) return false;
    }
    return true;
}

// One text at a time, from the call to its delivered state.
bool measure_latency(AppState *a, int slot_b, int count, uint32_t start_records)
{
    std::vector<double> latency;
    wchar_t text[64];
    SqliteCounters before = sqlite_counters_now();
    for (int i = 0; i < count; ++i) {
        swprintf(text, 64, L"latency text %04d", i);
        double t0 = now_ms();
        if (!chat_send_text_simple(a, slot_b, text) || !wait_pending_at_most(a, slot_b, 0, 30000)) {
            fprintf(stderr, "chat-bench: text %d was not delivered\n", i);
            return false;
        }
        latency.push_back(now_ms() - t0);
    }
    SqliteCounters after = sqlite_counters_now();
    std::sort(latency.begin(), latency.end());
    double p50 = latency[latency.size() / 2], p99 = latency[(size_t)(latency.size() * 99 / 100)];
    printf("chat_send_text -> acknowledged, %5u records in the conversation: median %7.1f ms   p99 %7.1f ms   "
           "min %6.1f   max %7.1f   (%d texts; %u cached)\n",
           start_records, p50, p99, latency.front(), latency.back(), count, a->history_count);
    std::vector<double> bare;
    SqliteCounters bare_before = sqlite_counters_now();
    if (!bare_commits(a, 20, &bare)) {
        fprintf(stderr, "chat-bench: the bare commit failed\n");
        return false;
    }
    double bare_syncs = (double)(sqlite_counters_now().syncs - bare_before.syncs) / 20;
    double commits = (double)(after.commits - before.commits) / count;
    double syncs = (double)(after.syncs - before.syncs) / count;
    // a commit that wrote nothing does not sync: the commits on the path are those that wrote,
    // counted by their syncs against the bare commit's
    double writing = bare_syncs > 0 ? syncs / bare_syncs : commits;
    double floor_ms = writing * median_of(bare);
    printf("  bare commit in this run: median %.2f ms, %.2f syncs; per text %.2f commits, %.2f syncs (both services), "
           "%.2f commits on the path (those that wrote)\n",
           median_of(bare), bare_syncs, commits, syncs, writing);
    printf("  commit floor %.2f x %.2f ms = %.1f ms; median %.2fx, p99 %.2fx of it\n", writing, median_of(bare),
           floor_ms, p50 / floor_ms, p99 / floor_ms);
    fflush(stdout);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    int count = argc > 1 ? _wtoi(argv[1]) : 200;
    if (count < 10) count = 10;
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    if (!sqlite_counters_install()) {
        fprintf(stderr, "chat-bench: the counting file system did not install\n");
        return 1;
    }
    HWND window = CreateWindowW(L"STATIC", L"chat-bench", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, NULL, NULL);
    AppState *a = make_service(L"A"), *b = make_service(L"B");
    if (a == NULL || b == NULL || window == NULL) {
        fprintf(stderr, "chat-bench: the services did not start\n");
        return 1;
    }
    sqlite_counters_watch(a->store->db);
    sqlite_counters_watch(b->store->db);
    ui_window_events_register();
    a->main_window = window;   // the sender's conversation events wake the bench
    int slot_b = learn(a, b), slot_a = learn(b, a);
    session_start_connector(a, slot_b);
    DWORD start = GetTickCount();
    while ((a->peers[slot_b].current_session == NULL || b->peers[slot_a].current_session == NULL) &&
           GetTickCount() - start < 30000)
        Sleep(20);
    if (a->peers[slot_b].current_session == NULL) {
        fprintf(stderr, "chat-bench: no session\n");
        return 1;
    }

    // latency with a short and with a long conversation on both sides
    uint32_t have_a = 0, have_b = 0;
    const uint32_t sizes[] = {20, 2000};
    for (uint32_t size : sizes) {
        if (!fill_conversation(a, a->peers[slot_b].device_id, size, &have_a) ||
            !fill_conversation(b, b->peers[slot_a].device_id, size, &have_b)) {
            fprintf(stderr, "chat-bench: the conversation could not be stored\n");
            return 1;
        }
        drain_messages();
        if (!measure_latency(a, slot_b, count, size)) return 1;
        have_a += (uint32_t)count;
        have_b += (uint32_t)count;
    }

    wchar_t text[64];
    // throughput: the outbox kept full (128 pending at most)
    double t0 = now_ms(), queue_ms = 0;
    for (int i = 0; i < count; ++i) {
        swprintf(text, 64, L"throughput text %04d", i);
        for (;;) {
            double q0 = now_ms();
            int queued = chat_send_text_simple(a, slot_b, text);
            queue_ms += now_ms() - q0;
            if (queued) break;
            if (!wait_pending_at_most(a, slot_b, OUTBOX_PENDING_MAX - 1, 30000)) {
                fprintf(stderr, "chat-bench: the outbox did not drain\n");
                return 1;
            }
        }
    }
    if (!wait_pending_at_most(a, slot_b, 0, 120000)) {
        fprintf(stderr, "chat-bench: texts stayed pending\n");
        return 1;
    }
    double total = now_ms() - t0;
    printf("texts per second to one peer: %7.1f   (%d texts in %.0f ms; chat_send_text itself %.1f ms per text)\n",
           count * 1000.0 / total, count, total, queue_ms / count);
    fflush(stdout);
    net_shutdown(a);
    net_shutdown(b);
    return 0;
}
