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

struct Journal {
    std::set<std::pair<uint32_t, uint32_t>> texts, batches;
    std::map<std::pair<uint32_t, uint32_t>, int> last_state;
    int opens = 0, moves = 0;
};

Journal read_journal(const std::string &path)
{
    Journal j;
    std::vector<uint8_t> bytes = StoreFolder::read(path);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        char tag = 0;
        uint32_t run = 0, k = 0;
        int state = -1;
        fields >> tag;
        if (tag == 'O') {
            ++j.opens;
            continue;
        }
        if (!(fields >> run >> k)) continue;  // a line cut by the kill carries no claim
        if (tag == 'E') j.texts.insert({run, k});
        if (tag == 'B') j.batches.insert({run, k});
        if (tag == 'S' && (fields >> state)) {
            j.last_state[{run, k}] = state;
            ++j.moves;
        }
    }
    return j;
}

// States an entry can show after its last journaled state: that one, or one more change that was
// committed but killed before its journal line; a restart makes "in flight" "waiting to retry".
bool state_allowed(int journaled, int now)
{
    static const std::set<int> next[6] = {{1, 5}, {2, 4}, {1, 3, 5}, {0, 5}, {}, {}};
    auto restart = [](int s) { return s == 1 ? 2 : s; };
    if (now == restart(journaled)) return true;
    for (int t : next[journaled]) {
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

    // Runs the worker and kills it after `ms` milliseconds; false when it ended by itself.
    bool run_and_kill(uint32_t run, DWORD ms)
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
        bool still_running = WaitForSingleObject(pi.hProcess, ms) == WAIT_TIMEOUT;
        if (still_running) TerminateProcess(pi.hProcess, 9);
        WaitForSingleObject(pi.hProcess, 10000);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return still_running;
    }

    void check_store(const Journal &j, int round)
    {
        SCOPED_TRACE("after kill " + std::to_string(round));
        ASSERT_TRUE(restart());
        OtherConnection other(db_path_);
        EXPECT_EQ(other.text("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(other.scalar("SELECT count(*) FROM outbox WHERE state=1"), 0);

        // Every outbox row with its records and, for texts, its frame key; states shown match.
        std::map<std::pair<uint32_t, uint32_t>, int> state_of;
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

        // Nothing reported stored is missing, and no reported change is lost.
        for (const auto &t : j.texts) EXPECT_TRUE(state_of.count(t)) << "text " << t.first << "/" << t.second;
        for (const auto &b : j.batches) EXPECT_TRUE(state_of.count(b)) << "batch " << b.first << "/" << b.second;
        for (const auto &e : state_of) {
            if (j.last_state.count(e.first) || !(j.texts.count(e.first) || j.batches.count(e.first))) continue;
            EXPECT_TRUE(state_allowed(0, e.second)) << e.first.first << "/" << e.first.second << " now " << e.second;
        }
        for (const auto &s : j.last_state) {
            ASSERT_TRUE(state_of.count(s.first)) << s.first.first << "/" << s.first.second;
            EXPECT_TRUE(state_allowed(s.second, state_of[s.first]))
                << s.first.first << "/" << s.first.second << " journaled " << s.second << " now "
                << state_of[s.first];
        }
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
    for (int round = 0; round < rounds; ++round) {
        random = random * 1103515245u + 12345u;
        DWORD ms = 500 + (random >> 8) % 2000;
        ASSERT_TRUE(run_and_kill((uint32_t)round, ms)) << "the worker ended by itself in round " << round;
        Journal j = read_journal(folder_.file("journal.txt"));
        check_store(j, round);
        if (HasFatalFailure() || HasFailure()) return;
    }
    Journal j = read_journal(folder_.file("journal.txt"));
    // The kills must have hit a worker that was doing something.
    EXPECT_GE(j.opens, rounds / 2);
    EXPECT_GE(j.texts.size() + j.batches.size(), 20u);
    EXPECT_GE(j.moves, 20);
    printf("opens %d, texts %zu, batches %zu, state changes %d\n", j.opens, j.texts.size(), j.batches.size(),
           j.moves);
}

}  // namespace
