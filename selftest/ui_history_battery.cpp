// The history UI batteries of start modes 3 and 4, run by the main window on its own controls:
// paging a long conversation by identity, the draft and staged attachment kept through paging,
// theme and language, the bounded cache with another peer's active transfer pinned, clearing;
// and the reader showing and copying a 1 MiB text exactly.
#include <winsock2.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/ui_text.h"
#include "selftest/ui_battery_util.h"
#include "selftest/ui_samples.h"
#include "store/history.h"
#include "ui/conversation.h"
#include "ui/main_window.h"
#include "ui/reader.h"
#include "ui/theme.h"
#include "ui/window_batteries.h"
#include "ui/window_deps.h"

// Drives the main window through messages and compares its cache, list position and composer with
// expected values. The history battery runs a paging round for each language and theme, each
// starting from the newest page. It then adds another peer's transfer, pages far back and clears
// the chat, and the composer contents set by the last round must survive to the end. The reader
// battery is separate and expects a cache of exactly one record. Failures are reported to stderr
// and returned as 0.
static const wchar_t k_draft[] = L"Draft one\r\nDraft two \x4e2d\x6587";
static const wchar_t k_staged[] = L"C:\\own-fixture\\selected.txt";

// Compares with the same constants that paging_round writes, so it means something only after a
// round has filled the composer.
static int composer_kept(AppState *app)
{
    return battery_window_text_is(app->composer_edit, k_draft) && app->composer_path_count == 1 &&
           wcscmp(app->composer_paths[0], k_staged) == 0;
}

// A row index shifts when older rows are added above it, so comparisons across a page load turn it
// into a sequence number through battery_row_seq.
static int top_index(AppState *app)
{
    return (int)SendMessageW(app->history_list, LB_GETTOPINDEX, 0, 0);
}

// One round in a language and theme: paging older keeps the top message, the latest page comes back.
static int paging_round(AppState *app, int64_t *anchor_out)
{
    SetWindowTextW(app->composer_edit, k_draft);
    lstrcpyW(app->composer_paths[0], k_staged);
    app->composer_path_count = 1;

    wchar_t label[256] = L"";
    GetWindowTextW(app->older_button, label, 256);
    LONG style = GetWindowLongW(app->older_button, GWL_STYLE);
    // The button type is a value in the low bits, not a set of flags, so it is masked and compared
    // whole; testing the owner-draw bits alone would also match other types.
    if (wcscmp(label, ui_text(app, UI_TEXT_LOAD_EARLIER)) != 0 || (style & BS_TYPEMASK) != BS_OWNERDRAW ||
        !IsWindowVisible(app->older_button)) {
        fprintf(stderr, "history UI: the older-page button is not the visible owner-drawn \"%ls\"\n",
                ui_text(app, UI_TEXT_LOAD_EARLIER));
        return 0;
    }
    SendMessageW(app->history_list, LB_SETTOPINDEX, 20, 0);
    // The anchor is read from the row that is really on top, because the list may not scroll to
    // exactly row 20.
    int64_t anchor = battery_row_seq(app, top_index(app));
    *anchor_out = anchor;
    // A WM_COMMAND with notification code 0 is what a button click sends. SendMessageW returns
    // after the handler has run, so the results can be checked at once.
    SendMessageW(app->main_window, WM_COMMAND, UI_ID_OLDER, 0);
    // 200 is the first page of 100 plus one older page. A negative anchor fails outright, so two
    // equal negative lookups cannot pass for a kept position.
    int ok = anchor >= 0 && app->history_count == 200 && battery_row_seq(app, top_index(app)) == anchor &&
             composer_kept(app) && IsWindowVisible(app->latest_button);
    if (!ok)
        fprintf(stderr, "history UI: after loading older: records %u, top seq %lld (want %lld), composer kept %d, latest shown %d\n",
                app->history_count, (long long)battery_row_seq(app, top_index(app)), (long long)anchor,
                composer_kept(app), IsWindowVisible(app->latest_button) ? 1 : 0);
    // The rebuild loads no page, so here the plain row index must stay the same.
    int top = top_index(app);
    ui_refresh(app, 1);
    if (top_index(app) != top) {
        fprintf(stderr, "history UI: a rebuild after paging moved the top row from %d to %d\n", top, top_index(app));
        ok = 0;
    }
    SendMessageW(app->main_window, WM_COMMAND, UI_ID_LATEST, 0);
    // Back on the latest page the cache must shrink from 200 to 100 records, and a top row of at
    // least 80 shows the list scrolled towards its end.
    if (app->history_paged != 0 || app->history_count != 100 || IsWindowVisible(app->latest_button) ||
        top_index(app) < 80) {
        fprintf(stderr, "history UI: the latest page: paged %u, records %u, latest shown %d, top %d\n",
                app->history_paged, app->history_count, IsWindowVisible(app->latest_button) ? 1 : 0, top_index(app));
        ok = 0;
    }
    return ok;
}

// Another peer's active transfer, stored and appended to the cache as the last record.
static int add_active_transfer(AppState *app)
{
    static HistoryRecord record;
    memset(&record, 0, sizeof(record));
    // Peer 2 is the fixture's other peer, not the selected one, so neither paging nor clearing the
    // selected chat may remove this record.
    record.peer[0] = 2;
    record.id[0] = 77;
    record.kind = HISTORY_KIND_TRANSFER;
    record.transfer_status = TRANSFER_STATUS_TRANSFERRING;
    lstrcpyW(record.text, L"Active original");
    lstrcpyW(record.local_path, L"C:\\own-fixture\\original.txt");
    int64_t seq = 0;
    StoredRecordKey key;
    memset(&key, 0, sizeof(key));
    // The insert comes first because it yields the sequence number and key that the cache index
    // needs.
    if (history_store_insert(app, &record, 0, &seq, &key) != STORE_DONE) return 0;
    EnterCriticalSection(&app->lock);
    int ok = app->history_count < APP_HISTORY_CAPACITY;
    if (ok) {
        uint32_t i = app->history_count++;
        *history_at(app, i) = record;
        // Record and index entry must be filled at the same position and under one hold of the
        // lock, or a reader could see a record with another record's key.
        memset(&app->history_index[i], 0, sizeof(app->history_index[i]));
        app->history_index[i].key = key;
        app->history_index[i].seq = seq;
        app->history_index[i].epoch = 0;
    }
    LeaveCriticalSection(&app->lock);
    return ok;
}

// Matches on kind, peer and status, not on the id, which is enough because this battery adds a
// single transfer of peer 2. The whole cache is searched since paging may move the record.
static int active_transfer_cached(AppState *app)
{
    EnterCriticalSection(&app->lock);
    int found = 0;
    for (uint32_t i = 0; i < app->history_count; ++i) {
        const HistoryRecord *r = history_at(app, i);
        if (r->kind == HISTORY_KIND_TRANSFER && r->peer[0] == 2 && r->transfer_status == TRANSFER_STATUS_TRANSFERRING)
            found = 1;
    }
    LeaveCriticalSection(&app->lock);
    return found;
}

int selftest_ui_history(AppState *app)
{
    // every round counts: a round that failed stays failed whatever the later rounds do
    int passed = 1;
    for (uint32_t language = 0; language < 5; ++language) {
        for (uint32_t dark = 0; dark < 2; ++dark) {
            app->settings.language = language;
            app->settings.dark_theme = dark;
            // Starts each round from the newest page, even if the round before failed halfway.
            // Without that page no later check has meaning, so a failed load ends the battery.
            if (!history_load_page(app, 0, 0)) {
                fprintf(stderr, "history UI: the first page could not be loaded\n");
                return 0;
            }
            battery_set_look(app, language, dark);
            ShowWindow(app->main_window, SW_SHOWNOACTIVATE);
            int64_t anchor = -1;
            int round_passed = paging_round(app, &anchor);
            if (!round_passed) passed = 0;
            fprintf(stderr, "XP history UI language=%u dark=%u anchor=%lld passed=%d\n", language, dark,
                    (long long)anchor, round_passed);
        }
    }
    if (!add_active_transfer(app)) {
        fprintf(stderr, "history UI: the active transfer could not be stored\n");
        return 0;
    }
    // The cache would hold 1600 of the selected peer's messages after 15 older pages, 100 + 15 *
    // 100, so it has to evict. The bound of 1001 allows 1000 records and the other peer's
    // transfer.
    for (int page = 0; page < 15; ++page) {
        if (!history_load_page(app, 0, 1) || app->history_count > 1001) {
            fprintf(stderr, "history UI: older page %d: loaded records %u\n", page + 1, app->history_count);
            passed = 0;
            break;
        }
    }
    if (!active_transfer_cached(app)) {
        fprintf(stderr, "history UI: paging evicted the other peer's active transfer\n");
        passed = 0;
    }
    ui_clear_current_chat(app);
    EnterCriticalSection(&app->lock);
    // The one record left must belong to peer 2: this catches both a clear that leaves messages
    // behind and one that takes the transfer too.
    int left = app->history_count == 1 && history_at(app, 0)->peer[0] == 2;
    LeaveCriticalSection(&app->lock);
    if (!left || !composer_kept(app)) {
        fprintf(stderr, "history UI: after clearing: records %u, the transfer left %d, composer kept %d\n",
                app->history_count, left, composer_kept(app));
        passed = 0;
    }
    fprintf(stderr, "XP history UI pinned active transfer, cache bound, selected clear and composer passed=%d\n", passed);
    return passed;
}

int selftest_ui_long_text_reader(AppState *app)
{
    int passed = 0;
    wchar_t *full = NULL;
    EnterCriticalSection(&app->lock);
    int one = app->history_count == 1;
    LeaveCriticalSection(&app->lock);
    // The wide text belongs to this function and is freed at the end. If it is NULL, the length
    // stays 0 and cannot equal the wanted length of at least 64.
    if (one) full = history_record_text_wide(app, history_at(app, 0));
    size_t length = full != NULL ? wcslen(full) : 0;
    const uint32_t want = selftest_long_text_bytes();
    if (one && length == want) {
        passed = 1;
        for (uint32_t dark = 0; dark < 2; ++dark) {
            battery_set_look(app, app->settings.language, dark);
            static HistoryRecord record;
            record = *history_at(app, 0);
            DWORD started = GetTickCount();
            ui_reader_open(app, &record);
            HWND edit = ui_reader_edit();
            int held = edit != NULL ? GetWindowTextLengthW(edit) : 0;
            fprintf(stderr, "long text: the reader opened with %d units in %lu ms (%s theme)\n", held,
                    (unsigned long)(GetTickCount() - started), dark ? "dark" : "light");
            fflush(stderr);
            // Tests for too little text, not for equality, because an edit control breaks lines
            // with CR LF: with both newlines converted, 1048576 units become 1048578. The exact
            // comparison is made on the copied text.
            if (held < (int)want) {
                fprintf(stderr, "long text: the reader holds %d units in the %s theme\n", held, dark ? "dark" : "light");
                passed = 0;
            } else {
                // The range 0 to -1 selects everything, so the copy below must be the whole
                // message.
                SendMessageW(edit, EM_SETSEL, 0, -1);
                SendMessageW(edit, WM_COPY, 0, 0);
                if (!battery_clipboard_equals_units(app->main_window, full, length)) {
                    fprintf(stderr, "long text: the reader's copy differs from the message in the %s theme\n",
                            dark ? "dark" : "light");
                    passed = 0;
                }
            }
            // Closing the reader makes the next theme open a new window instead of finding this
            // one.
            HWND reader = ui_reader_window();
            if (reader != NULL) DestroyWindow(reader);
        }
    } else {
        fprintf(stderr, "long text: %d records cached, full text %u units (want one record of %u)\n",
                (int)app->history_count, (unsigned)length, (unsigned)want);
    }
    free(full);
    fprintf(stderr, "XP 1 MiB full reader and exact copy including original newlines: passed=%d\n", passed);
    return passed;
}
