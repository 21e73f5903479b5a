// A worker process is killed (TerminateProcess) at random points, many times, while it enqueues
// and marks entries. After every kill the store must hold everything the worker reported stored,
// each change whole or not at all, and after a restart no entry may be left in flight.
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/store/durability_shared.h"
#include "tests/store/history_fixture.h"

namespace {

typedef std::pair<uint32_t, uint32_t> EntryId;  // run, operation number

// The journal lines one round wrote: they start where the file ended at the previous check. A
// line without its line end was cut by the kill and carries no claim.
struct RoundJournal {
    std::vector<EntryId> queued;             // "E" and "B" lines
    std::map<EntryId, int> last_state;       // last "S" line of each entry
    int opens = 0, moves = 0;
};

RoundJournal read_round(const std::string &path, size_t *offset)
{
    RoundJournal j;
    std::vector<uint8_t> bytes = StoreFolder::read(path);
    size_t from = *offset < bytes.size() ? *offset : bytes.size();
    *offset = bytes.size();
    std::string text(bytes.begin() + (long)from, bytes.end());
    size_t line_start = 0, line_end;
    while ((line_end = text.find('\n', line_start)) != std::string::npos) {
        std::istringstream fields(text.substr(line_start, line_end - line_start));
        line_start = line_end + 1;
        char tag = 0;
        uint32_t run = 0, k = 0;
        int state = -1;
        fields >> tag;
        if (tag == 'O') {
            ++j.opens;
            continue;
        }
        if (!(fields >> run >> k)) continue;
        if (tag == 'E' || tag == 'B') j.queued.push_back({run, k});
        if (tag == 'S' && (fields >> state)) {
            j.last_state[{run, k}] = state;
            ++j.moves;
        }
    }
    return j;
}

// The state an entry may show at a check, given the state it was known to have (the previous
// check's, or its last journaled change in this round): that one, or one more change that was
// committed but killed before its journal line (only the round's last call can be); every start
// turns "in flight" into "waiting to retry".
bool state_allowed(int known, int now)
{
    static const std::set<int> next[6] = {{1, 5}, {2, 4}, {1, 3, 5}, {0, 5}, {}, {}};
    auto restart = [](int s) { return s == 1 ? 2 : s; };
    if (now == restart(known)) return true;
    for (int t : next[known]) {
        if (now == restart(t)) return true;
    }
    return false;
}

int32_t shown_text_state(int outbox_state)
{
    static const int32_t map[6] = {TEXT_STATE_QUEUED, TEXT_STATE_SENDING, TEXT_STATE_UNCERTAIN, TEXT_STATE_ATTENTION,
                                   TEXT_STATE_DELIVERED, TEXT_STATE_CANCELLED};
    return map[outbox_state];
}

uint32_t shown_status(int outbox_state)
{
    static const uint32_t map[6] = {TRANSFER_STATUS_QUEUED, TRANSFER_STATUS_OFFERED, TRANSFER_STATUS_ATTENTION,
                                    TRANSFER_STATUS_ATTENTION, TRANSFER_STATUS_COMPLETED, TRANSFER_STATUS_CANCELLED};
    return map[outbox_state];
}

class Durability : public HistoryFixture {
protected:
    std::wstring worker_path()
    {
        wchar_t self[MAX_PATH];
        DWORD n = GetModuleFileNameW(NULL, self, MAX_PATH);
        std::wstring path(self, n);
        return path.substr(0, path.find_last_of(L'\\') + 1) + L"store-durability-worker.exe";
    }

    // Runs the worker and kills it `ms` milliseconds after it started, or after it opened the
    // store (its "O" line past `journal_from`) when `after_open` is set: process start takes
    // seconds under emulation, so a timer from creation alone would mostly hit the start-up.
    // False when the worker ended by itself.
    bool run_and_kill(uint32_t run, DWORD ms, bool after_open, size_t journal_from)
    {
        std::wstring command = L"\"" + worker_path() + L"\" \"" + std::wstring(app_->data_folder) + L"\" " +
                               std::to_wstring(run);
        STARTUPINFOW si;
        memset(&si, 0, sizeof(si));
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi;
        std::vector<wchar_t> line(command.begin(), command.end());
        line.push_back(0);
        if (!CreateProcessW(NULL, line.data(), NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) return false;
        bool still_running = true;
        if (after_open) {
            DWORD started = GetTickCount();
            for (;;) {
                std::vector<uint8_t> bytes = StoreFolder::read(folder_.file("journal.txt"));
                std::string text = bytes.size() > journal_from ? std::string(bytes.begin() + (long)journal_from, bytes.end()) : "";
                if (text.find("O\r\n") != std::string::npos) break;
                if (WaitForSingleObject(pi.hProcess, 20) != WAIT_TIMEOUT || GetTickCount() - started > 120000) {
                    still_running = false;
                    break;
                }
            }
        }
        still_running = still_running && WaitForSingleObject(pi.hProcess, ms) == WAIT_TIMEOUT;
        if (still_running) TerminateProcess(pi.hProcess, 9);
        WaitForSingleObject(pi.hProcess, 10000);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return still_running;
    }

    // Checks the store after one killed round; `known` carries every entry's checked state from
    // round to round, `reported` every entry the worker reported queued.
    void check_store(const RoundJournal &j, int round, std::map<EntryId, int> &known, std::set<EntryId> &reported)
    {
        SCOPED_TRACE("after kill " + std::to_string(round));
        ASSERT_TRUE(restart());
        OtherConnection other(db_path_);
        EXPECT_EQ(other.text("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(other.scalar("SELECT count(*) FROM outbox WHERE state=1"), 0);

        // Every outbox row with its records and, for texts, its frame key; states shown match.
        std::map<EntryId, int> state_of;
        sqlite3_stmt *stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(other.db(), "SELECT id,kind,state FROM outbox", -1, &stmt, nullptr), SQLITE_OK);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const uint8_t *id = (const uint8_t *)sqlite3_column_blob(stmt, 0);
            int kind = sqlite3_column_int(stmt, 1);
            int state = sqlite3_column_int(stmt, 2);
            uint32_t run = 0, k = 0;
            memcpy(&run, id + 1, 4);
            memcpy(&k, id + 5, 4);
            state_of[{run, k}] = state;
            uint8_t peer[16];
            durability_peer(k, peer);
            int items_expected = kind == HISTORY_KIND_TRANSFER ? DURABILITY_BATCH_FILES : 1;
            for (int item = 0; item < items_expected; ++item) {
                StoredRecordKey key;
                memcpy(key.peer, peer, 16);
                memcpy(key.id, id, 16);
                key.kind = kind;
                key.item = item;
                StoredRecord row;
                ASSERT_EQ(store_get_record(app_->store, &key, &row), STORE_DONE) << run << "/" << k << "/" << item;
                HistoryRecord r;
                memcpy(&r, row.payload, sizeof(r));
                if (kind == HISTORY_KIND_TEXT) {
                    int32_t want = shown_text_state(state);
                    // reset at start-up turned "in flight" into "waiting" without touching the record
                    EXPECT_TRUE(r.text_state == want || (state == 2 && r.text_state == TEXT_STATE_SENDING))
                        << run << "/" << k << " outbox " << state << " record " << r.text_state;
                    char *text = history_record_text_utf8(&row);
                    EXPECT_NE(text, nullptr);
                    free(text);
                } else {
                    uint32_t want = shown_status(state);
                    EXPECT_TRUE(r.transfer_status == want ||
                                (state == 2 && r.transfer_status == TRANSFER_STATUS_OFFERED))
                        << run << "/" << k << "/" << item << " outbox " << state << " status " << r.transfer_status;
                    if (item == 0) {
                        bool final_state = state == 4 || state == 5;
                        EXPECT_EQ(row.payload_length == 10320u, final_state) << run << "/" << k;
                    }
                }
                store_record_free(&row);
            }
            if (kind == HISTORY_KIND_TEXT) {
                uint8_t wire_id[16];
                EXPECT_EQ(outbox_read_wire_id(app_, id, wire_id), 1) << run << "/" << k;
                EXPECT_EQ(wire_id[15], 'W');
            }
        }
        sqlite3_finalize(stmt);
        // No record of the worker's without its outbox row: a half enqueue would leave one.
        EXPECT_EQ(other.scalar("SELECT count(*) FROM records r WHERE substr(id,1,1)=x'51' AND NOT EXISTS(SELECT 1 "
                               "FROM outbox o WHERE o.peer=r.peer AND o.id=r.id)"),
                  0);

        // Nothing reported stored is missing, and every state follows from what is known.
        reported.insert(j.queued.begin(), j.queued.end());
        for (const EntryId &e : reported) EXPECT_TRUE(state_of.count(e)) << "queued " << e.first << "/" << e.second;
        for (const auto &e : known) EXPECT_TRUE(state_of.count(e.first)) << "lost " << e.first.first << "/" << e.first.second;
        std::set<EntryId> queued_now(j.queued.begin(), j.queued.end());
        int unreported = 0;
        for (const auto &e : state_of) {
            int base;
            if (j.last_state.count(e.first)) base = j.last_state.at(e.first);
            else if (known.count(e.first)) base = known.at(e.first);
            else if (queued_now.count(e.first)) base = 0;
            else {
                // queued but killed before its journal line: the round's last call, so unchanged
                ++unreported;
                EXPECT_EQ(e.second, 0) << "unreported " << e.first.first << "/" << e.first.second;
                continue;
            }
            EXPECT_TRUE(state_allowed(base, e.second))
                << e.first.first << "/" << e.first.second << " known " << base << " now " << e.second;
        }
        EXPECT_LE(unreported, 1);
        known = state_of;
        close();
    }
};

TEST_F(Durability, KilledWorkersLoseNothingReportedAndLeaveNothingInFlight)
{
    ASSERT_TRUE(open());
    add_peer(0, 1, L"one");
    add_peer(1, 2, L"two");
    ASSERT_EQ(history_save_state(app_), 1);
    close();
    uint32_t seed = GetTickCount();
    printf("kill-time seed %u\n", seed);
    uint32_t random = seed;
    const int rounds = 30;
    std::map<EntryId, int> known;
    std::set<EntryId> reported;
    size_t offset = 0;
    int opens = 0, moves = 0;
    for (int round = 0; round < rounds; ++round) {
        random = random * 1103515245u + 12345u;
        // most kills land while the worker works; every fourth anywhere from its start on,
        // also during the open and its recovery of a killed transaction
        bool after_open = round % 4 != 3;
        DWORD ms = after_open ? (random >> 8) % 2000 : (random >> 8) % 8000;
        ASSERT_TRUE(run_and_kill((uint32_t)round, ms, after_open, offset))
            << "the worker ended by itself in round " << round;
        RoundJournal j = read_round(folder_.file("journal.txt"), &offset);
        opens += j.opens;
        moves += j.moves;
        check_store(j, round, known, reported);
        if (HasFatalFailure() || HasFailure()) return;
    }
    // The kills must have hit a worker that was doing something.
    EXPECT_GE(opens, rounds / 2);
    EXPECT_GE(reported.size(), 20u);
    EXPECT_GE(moves, 20);
    printf("opens %d, queued %zu, state changes %d\n", opens, reported.size(), moves);
}

}  // namespace
