// Enqueues texts and batches and moves entries through their states until it is killed; every
// call that reports success is written to the journal right after it returned.
//   store-durability-worker.exe <data folder> <run number>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "app/app_state.h"
#include "store/history.h"
#include "store/outbox.h"
#include "tests/store/durability_shared.h"

static HANDLE g_journal;
// Starting value until wmain replaces it with one derived from the run number.
static uint32_t g_random = 1;

// A linear congruential generator modulo 2^32. Its lowest bits repeat after a few steps, so the
// shift drops eight of them and results lie in 0 to 16777215.
static uint32_t next_random()
{
    g_random = g_random * 1103515245u + 12345u;
    return g_random >> 8;
}

static void journal(const char *line)
{
    DWORD written = 0;
    WriteFile(g_journal, line, (DWORD)strlen(line), &written, NULL);
}

static void make_text(AppState *app, uint32_t run, uint32_t k)
{
    HistoryRecord r;
    memset(&r, 0, sizeof(r));
    durability_peer(k, r.peer);
    durability_record_id(run, k, r.id);
    r.kind = HISTORY_KIND_TEXT;
    r.outgoing = 1;
    r.text_state = TEXT_STATE_QUEUED;
    // Times rise with k inside a run, but the same k in another run gets the same time.
    r.time_ms = 1800000000000ull + k;
    // every fourth text is a long one with its "XPT1" trailer
    std::string text = "durable " + std::to_string(run) + "/" + std::to_string(k) + " ";
    // For k % 4 == 0 the text is padded to 6000 to 25999 characters, otherwise by 0 to 99. The
    // prefix has at most 30 characters, so resize never cuts it.
    text.resize(k % 4 == 0 ? 6000 + next_random() % 20000 : text.size() + next_random() % 100, 'd');
    std::wstring wide(text.begin(), text.end());
    history_set_inline_text(&r, wide.c_str(), wide.size());
    uint8_t key[32], wire[16];
    memset(key, 0x35, 32);
    memcpy(wire, r.id, 16);
    // The record id fills only bytes 0 to 8, so this last byte makes the wire id differ from it
    // while staying distinct for each run and k.
    wire[15] = 'W';
    if (outbox_enqueue_text(app, &r, text.c_str(), key, wire, NULL, 0)) {
        char line[64];
        snprintf(line, sizeof(line), "E %u %u\r\n", run, k);
        journal(line);
    }
}

static void make_batch(AppState *app, uint32_t run, uint32_t k)
{
    HistoryRecord records[DURABILITY_BATCH_FILES];
    memset(records, 0, sizeof(records));
    for (int i = 0; i < DURABILITY_BATCH_FILES; ++i) {
        HistoryRecord *r = &records[i];
        durability_peer(k, r->peer);
        // The files of a batch share one peer and id and differ here only in their name, so a
        // single "B" line stands for them all.
        durability_record_id(run, k, r->id);
        r->kind = HISTORY_KIND_TRANSFER;
        r->outgoing = 1;
        r->transfer_status = TRANSFER_STATUS_QUEUED;
        swprintf(r->text, 64, L"file-%d.bin", i);
    }
    std::vector<uint8_t> sealed(1000 + next_random() % 200000, (uint8_t)k);
    uint8_t key[32];
    memset(key, 0x35, 32);
    int64_t epoch = 0;
    if (outbox_enqueue_attachment_batch(app, records, DURABILITY_BATCH_FILES, key, epoch, sealed.data(),
                                        (uint32_t)sealed.size(), NULL, 0)) {
        char line[64];
        snprintf(line, sizeof(line), "B %u %u\r\n", run, k);
        journal(line);
    }
}

static void move_one(AppState *app)
{
    OutboxItem items[OUTBOX_PENDING_MAX];
    uint32_t n = 0;
    // Leaving on an empty list also keeps the modulo below from dividing by zero.
    if (!store_outbox_list_heads(app->store, NULL, 0, items, OUTBOX_PENDING_MAX, &n) || n == 0) return;
    OutboxItem *item = &items[next_random() % n];
    // Indexed by the current state, then by a draw of 0 to 2. In state 1 a draw of 7 gives 7 % 3 =
    // 1, so the entry moves to 4. There are no rows for 4 and 5, so a listed head must be in state
    // 0 to 3.
    static const int32_t next[4][3] = {{1, 5, 1}, {2, 4, 4}, {1, 3, 5}, {0, 5, 0}};
    int32_t to = next[item->state][next_random() % 3];
    if (outbox_set_status(app, item, to, 0)) {
        uint32_t run = 0, k = 0;
        // The entry may have been queued by an earlier run, so its run and k are read back from
        // the record id, at the offsets durability_record_id uses.
        memcpy(&run, item->record.key.id + 1, 4);
        memcpy(&k, item->record.key.id + 5, 4);
        char line[64];
        snprintf(line, sizeof(line), "S %u %u %d\r\n", run, k, to);
        journal(line);
    }
}

int wmain(int argc, wchar_t **argv)
{
    if (argc != 3) return 2;
    uint32_t run = (uint32_t)wcstoul(argv[2], NULL, 10);
    // The multiplier spreads neighbouring run numbers far apart; run 0 starts at 1.
    g_random = run * 2654435761u + 1;
    AppState *app = (AppState *)calloc(1, sizeof(AppState));
    if (app == NULL) return 3;
    InitializeCriticalSection(&app->lock);
    app->lock_ready = 1;
    app->selected_peer = -1;
    wcsncpy(app->data_folder, argv[1], 32000);
    // The two device ids start with 1 and 2, the values durability_peer makes from 1 + k % 2.
    app->peers[0].in_use = 1;
    app->peers[0].device_id[0] = 1;
    app->peers[1].in_use = 1;
    app->peers[1].device_id[0] = 2;
    std::wstring journal_path = std::wstring(argv[1]) + L"\\journal.txt";
    // Append access with OPEN_ALWAYS keeps the lines of earlier runs and adds new ones after them.
    g_journal = CreateFileW(journal_path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (g_journal == INVALID_HANDLE_VALUE) return 4;
    if (!history_open_store(app)) return 5;
    journal("O\r\n");
    for (uint32_t k = 0;; ++k) {
        // Of 100 picks, 35 queue a text, 15 a batch and 50 move an entry. k advances even when
        // nothing was queued, so ids can have gaps.
        uint32_t pick = next_random() % 100;
        if (pick < 35) make_text(app, run, k);
        else if (pick < 50) make_batch(app, run, k);
        else move_one(app);
    }
}
