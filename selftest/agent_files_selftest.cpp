// "--agent-file-self-test" and "--agent-file-no-open-self-test": a completed incoming transfer
// retained as the data receiver hands it over, listed, exported and (first mode) opened over the
// assistant pipe, with replay, conflict, changed source, traversal, unknown entry and restart.
// The open goes to the system's default application for ".txt". When a recording opener's file
// is named (QUORVESTI_FILE_OPEN_RECORD), it must also show exactly the expected launches.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/agent_pipe.h"
#include "agent/agent_received.h"
#include "agent/agent_runtime.h"
#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "app/history_record.h"
#include "selftest/agent_selftest_harness.h"
#include "selftest/selftest.h"
#include "store/history.h"
#include "store/store_db.h"

namespace {

const char k_own_id[] = "81000000-0000-4000-8000-000000000001";
const char k_peer[] = "82000000-0000-4000-8000-000000000001";
// Names both the history card and the retained manifest; the two must carry the same id and peer
// to describe one transfer.
const char k_transfer[] = "83000000-0000-4000-8000-000000000001";
// SHA-256 of the 4 bytes "kept"
const char k_kept_sha256[] = "79f076abdd19a752db7267bfff2f9022161d120dea919fdaca2ffdfc24ca8c96";

// Holds two runtimes, a before the simulated restart and b after it, both over the same app. It
// removes no files: the folder under the temporary path remains, and the PASS line prints where it
// is.
struct Fixture {
    AppState *app = nullptr;
    bool lock_ready = false;
    AgentRuntime *a = nullptr;
    AgentRuntime *b = nullptr;
    ~Fixture()
    {
        // Both runtimes go before the store and the lock they work with. After a failure before
        // the restart, b is still null and is skipped.
        if (a != nullptr) agent_runtime_delete(a);
        if (b != nullptr) agent_runtime_delete(b);
        if (app != nullptr) {
            app->agent_runtime = nullptr;
            if (app->store != nullptr) store_close(app->store);
            if (lock_ready) DeleteCriticalSection(&app->lock);
        }
        free(app);
    }
};

std::string utf8(const std::wstring &text) { return agent_utf8_from_wide(text.c_str()); }

// Lines in the recording opener's file; 0 when it does not exist yet.
unsigned launches(const std::wstring &record)
{
    // Shares reading, writing and deleting, so that looking at the record never gets in the way of
    // the opener, which may be writing to it at that moment.
    HANDLE file = CreateFileW(record.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    char bytes[4096];
    DWORD got = 0;
    BOOL read = ReadFile(file, bytes, sizeof bytes, &got, NULL);
    CloseHandle(file);
    // A completely filled buffer could mean there is more to read and the count is too low, so
    // 4096 bytes or more is a failure.
    selftest_agent_require(read != 0 && got < sizeof bytes, "Recording opener record readable");
    unsigned lines = 0;
    // Counts line ends, not lines: a last line still without its newline is not included, so a
    // launch counts only once its line is complete.
    for (DWORD i = 0; i < got; ++i) lines += bytes[i] == '\n';
    return lines;
}

std::wstring opener_record()
{
    // GetEnvironmentVariableW returns 0 when the variable is unset and the needed size when the
    // buffer is too small. Both give an empty path, which turns the launch checks off.
    wchar_t path[1024];
    DWORD n = GetEnvironmentVariableW(L"QUORVESTI_FILE_OPEN_RECORD", path, 1024);
    return n > 0 && n < 1024 ? std::wstring(path) : std::wstring();
}

// Writes the history row of a finished incoming transfer straight into the store, as the runtime
// will find it. It needs the open store and peer slot 0 from run.
void put_completed_card(Fixture &f, const std::wstring &root)
{
    std::unique_ptr<HistoryRecord> card(new HistoryRecord());
    // The record is stored as the raw bytes of the structure, so padding and unused text have to
    // be zero as well.
    memset(card.get(), 0, sizeof(HistoryRecord));
    memcpy(card->peer, f.app->peers[0].device_id, 16);
    uuid_parse_text(k_transfer, card->id);
    card->kind = 3;
    card->outgoing = 0;
    card->transfer_status = TRANSFER_STATUS_COMPLETED;
    // 4 is the length of "kept", the only file in the transfer.
    card->total_bytes = card->done_bytes = 4;
    wcscpy(card->text, L"Root");
    wcsncpy(card->local_path, root.c_str(), 1023);
    StoredRecordKey key;
    // Peer, id and kind are repeated from the card, since the store files the record under this
    // key; the two must agree.
    memset(&key, 0, sizeof key);
    memcpy(key.peer, card->peer, 16);
    memcpy(key.id, card->id, 16);
    key.kind = 3;
    selftest_agent_require(store_put_record(f.app->store, &key, 0, card.get(), sizeof(HistoryRecord), 0, NULL) == 1,
                           "Completed incoming card");
}

// Runs the whole scenario and throws at the first failed check. The answer x of the first export
// is kept throughout, because replays before and after the restart are compared with it.
void run(Fixture &f, bool open_allowed, std::wstring &fixture_out)
{
    f.app = (AppState *)calloc(1, sizeof(AppState));
    selftest_agent_require(f.app != nullptr, "Allocate XP received-file fixture");
    wchar_t temp[261];
    DWORD length = GetTempPathW(261, temp);
    selftest_agent_require(length > 0 && length <= 260, "Temporary path");
    wchar_t folder[400];
    wsprintfW(folder, L"%sQuorvesti-XP-Files-%lu-%lu", temp, GetCurrentProcessId(), GetTickCount());
    selftest_agent_require(CreateDirectoryW(folder, NULL) != 0, "Fresh private fixture");
    const std::wstring fixture = folder;
    fixture_out = fixture;
    const std::wstring root = fixture + L"\\Root", empty = root + L"\\Empty", exports = fixture + L"\\Export";
    // Evaluated from left to right, so Root exists before Empty is created inside it.
    selftest_agent_require(CreateDirectoryW(root.c_str(), NULL) && CreateDirectoryW(empty.c_str(), NULL) &&
                               CreateDirectoryW(exports.c_str(), NULL),
                           "Owned directories");
    const std::wstring note = root + L"\\Note.txt";
    // These 4 bytes are what the size and k_kept_sha256 in the manifest describe, so the content
    // must be exactly this whenever an export is meant to succeed.
    selftest_agent_write_file(note.c_str(), "kept");

    InitializeCriticalSection(&f.app->lock);
    f.app->lock_ready = 1;
    f.lock_ready = true;
    wcsncpy(f.app->data_folder, fixture.c_str(), APP_PATH_CAPACITY - 1);
    strcpy(f.app->device_id_text, k_own_id);
    uuid_parse_text(k_own_id, f.app->identity_keys.device_id);
    wcscpy(f.app->computer_name, L"Owned files QA");
    f.app->peers[0].in_use = 1;
    uuid_parse_text(k_peer, f.app->peers[0].device_id);
    const std::wstring database = fixture + L"\\history.sqlite";
    selftest_agent_require(store_open(database.c_str(), &f.app->store) == 1, "Private native history");

    // with a recording opener named, one that records nothing or a launch before the test asked
    // for one fails the mode
    const std::wstring record = opener_record();
    selftest_agent_require(record.empty() || launches(record) == 0, "No launch before the open request");

    put_completed_card(f, root);
    std::vector<ReceivedEntryInfo> entries(3);
    memset(entries.data(), 0, 3 * sizeof(ReceivedEntryInfo));
    // The position in this list becomes the entryId: 0 is the folder Root, 1 the note and 2 the
    // empty folder. Names are relative with forward slashes, while saved_path holds the full local
    // path.
    entries[0] = {"Root", "", 0, 1, {0}};
    entries[1] = {"Root/Note.txt", k_kept_sha256, 4, 0, {0}};
    entries[2] = {"Root/Empty", "", 0, 1, {0}};
    wcsncpy(entries[0].saved_path, root.c_str(), 1023);
    wcsncpy(entries[1].saved_path, note.c_str(), 1023);
    wcsncpy(entries[2].saved_path, empty.c_str(), 1023);
    uint8_t transfer_id[16];
    uuid_parse_text(k_transfer, transfer_id);
    // The entries are fetched one at a time through the callback, so the count 3 must match the
    // size of the vector. Peer and transfer id are those of the card stored above.
    selftest_agent_require(agent_files_retain_manifest(f.app, f.app->peers[0].device_id, transfer_id, 0, 3,
                                                       selftest_agent_manifest_entry_at, &entries) == 1,
                           "Production received-manifest persistence");

    // Started only now, when card and manifest are both in the store, so every request sees the
    // complete transfer.
    f.a = agent_runtime_construct(f.app);
    f.app->agent_runtime = f.a;
    agent_runtime_start(f.a);
    AgentRuntime *&runtime = f.a;

    AgentJson listed = selftest_agent_call_result_or_error(runtime, "quorvesti_transfer_get",
                                                           {{"peerId", k_peer}, {"transferId", k_transfer}});
    selftest_agent_require(listed.contains("entries") && listed["entries"].size() == 3 &&
                               listed["entries"][1].value("entryId", std::string()) == "1",
                           "Native indexed entry detail");

    // Entry 0 is the folder, so the export covers all three entries. The object is altered for the
    // later cases, which then differ from this one only in the fields they set.
    AgentJson e{{"requestId", "export-folder"}, {"peerId", k_peer}, {"transferId", k_transfer}, {"entryId", "0"},
                {"destinationDirectory", utf8(exports)}};
    AgentJson x = selftest_agent_call_until_settled(runtime, "quorvesti_file_export", e);
    selftest_agent_require(x.value("state", std::string()) == "exported" && x.value("entryCount", 0) == 3,
                           "Folder export completed");
    const std::wstring d = agent_wide_from_utf8(x.at("directory").get<std::string>());
    {
        HANDLE copy = CreateFileW((d + L"\\Root\\Note.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                  0, NULL);
        char bytes[8] = {};
        DWORD got = 0;
        // The checks stop at the first failure, so an invalid handle is never read. The result is
        // kept in ok so that the handle can be closed before a throw.
        bool ok = copy != INVALID_HANDLE_VALUE && ReadFile(copy, bytes, 4, &got, NULL) && got == 4 &&
                  memcmp(bytes, "kept", 4) == 0;
        if (copy != INVALID_HANDLE_VALUE) CloseHandle(copy);
        selftest_agent_require(ok, "Exported bytes equal original");
    }
    DWORD attributes = GetFileAttributesW((d + L"\\Root\\Empty").c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, so without the first comparison a missing path
    // would pass as a directory.
    selftest_agent_require(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY),
                           "Empty subdirectory retained");
    // The repeat is sent first and the export folders are counted afterwards, so a second export
    // would show up as a count of 2.
    selftest_agent_require(selftest_agent_call_result_or_error(runtime, "quorvesti_file_export", e) == x &&
                               selftest_agent_count_temp_folders(exports.c_str()) == 1,
                           "Same request replays without another export");
    AgentJson changed = e;
    // The requestId stays "export-folder" while the content changes, which must be refused as a
    // conflict and not answered with the stored export.
    changed["entryId"] = "1";
    selftest_agent_require(selftest_agent_call_result_or_error(runtime, "quorvesti_file_export", changed)
                                   .value("/error/code"_json_pointer, std::string()) == "request_conflict",
                           "Changed request conflicts");

    // "evil" is as long as "kept", so comparing sizes would miss the change; only the content hash
    // reveals it.
    selftest_agent_write_file(note.c_str(), "evil");
    // A new requestId is needed here, as the old one would just return the stored success without
    // looking at the file.
    e["requestId"] = "changed-source";
    selftest_agent_require(selftest_agent_call_until_settled(runtime, "quorvesti_file_export", e)
                                       .value("/error/code"_json_pointer, std::string()) == "file_changed" &&
                               selftest_agent_count_temp_folders(exports.c_str()) == 1,
                           "Changed bytes refused and partial export cleaned");
    // Put back so that the refusals below can come only from the destination or the entry, and so
    // that the later open finds the original content.
    selftest_agent_write_file(note.c_str(), "kept");
    e["requestId"] = "bad-destination";
    e["destinationDirectory"] = utf8(fixture + L"\\..\\escape");
    selftest_agent_require(selftest_agent_call_until_settled(runtime, "quorvesti_file_export", e)
                                   .value("/error/code"_json_pointer, std::string()) == "invalid_arguments",
                           "Traversal destination refused");
    e["requestId"] = "unknown-entry";
    // The good destination is restored, which leaves the entry number as the only thing wrong with
    // this request. Any error code is accepted.
    e["destinationDirectory"] = utf8(exports);
    e["entryId"] = "999";
    AgentJson unknown = selftest_agent_call_until_settled(runtime, "quorvesti_file_export", e);
    selftest_agent_require(unknown.is_object() && unknown.contains("error"), "Unknown entry cannot export");

    if (open_allowed) {
        AgentJson o{{"requestId", "open-received"}, {"peerId", k_peer}, {"transferId", k_transfer}, {"entryId", "1"}};
        AgentJson opened = selftest_agent_call_until_settled(runtime, "quorvesti_file_open", o);
        selftest_agent_require(opened.value("state", std::string()) == "opened", "Native default file association");
        if (!record.empty()) {
            // the opener runs on its own: give it a bounded time to record its launch
            DWORD start = GetTickCount();
            while (launches(record) == 0 && GetTickCount() - start < 10000) Sleep(20);
            // Must be exactly 1. The repeated request below adds no launch either, which the count
            // at the very end confirms.
            selftest_agent_require(launches(record) == 1, "Recording opener launched once");
        }
        selftest_agent_require(selftest_agent_call_result_or_error(runtime, "quorvesti_file_open", o) == opened,
                               "Open request replays without a second launch");
    }

    // Only stopped, not deleted; the destructor does that. It must be stopped before the store it
    // uses is closed.
    agent_runtime_stop(f.a);
    f.app->agent_runtime = nullptr;
    store_close(f.app->store);
    // Cleared so that the destructor does not close the old store again if opening it anew fails.
    f.app->store = nullptr;
    selftest_agent_require(store_open(database.c_str(), &f.app->store) == 1, "History restart");
    f.b = agent_runtime_construct(f.app);
    agent_runtime_start(f.b);
    // Spells out the first export's arguments once more because e has been altered since. They
    // must match the original, or the answer would be a conflict rather than a replay.
    AgentJson request{{"version", 1},
                      {"method", "quorvesti_file_export"},
                      {"arguments",
                       {{"requestId", "export-folder"}, {"peerId", k_peer}, {"transferId", k_transfer},
                        {"entryId", "0"}, {"destinationDirectory", utf8(exports)}}}};
    // The request goes directly to the second runtime's endpoint. A reply that is not valid JSON
    // or has no result throws, and so counts as a failure.
    AgentJson reply = AgentJson::parse(agent_pipe_call(f.b->endpoint, agent_json_dump(request)));
    selftest_agent_require(reply.at("result") == x && selftest_agent_count_temp_folders(exports.c_str()) == 1,
                           "Durable replay after restart");
    // Stopped before the final count, so the launches are read after the last request has been
    // handled.
    agent_runtime_stop(f.b);
    // a replay that launched again would show by now
    if (!record.empty())
        selftest_agent_require(launches(record) == (open_allowed ? 1u : 0u), "Exactly the expected launches recorded");
    fprintf(stderr,
            "PASS XP native file IPC: retained received entries, hash-checked folder/file export, empty directory, no "
            "overwrite, replay/conflict/restart, changed source refusal with cleanup, traversal/unknown entry refusal; "
            "original source retained. Native opener=%d. Fixture=%s\n",
            open_allowed ? 1 : 0, utf8(fixture).c_str());
}

}  // namespace

int selftest_agent_files(int opening_allowed)
{
    // Declared outside the try block, so a failure is printed first and the runtimes and store are
    // released when the function returns.
    Fixture f;
    std::wstring fixture;
    try {
        run(f, opening_allowed != 0, fixture);
        return 1;
    } catch (const std::exception &e) {
        fprintf(stderr, "FAIL XP received-file fixture: %s\n", e.what());
        return 0;
    }
}
