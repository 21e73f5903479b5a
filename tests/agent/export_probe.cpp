// Drives the retained-entry hand-over and an export for the host's fidelity check:
//   agent-export-probe retain FOLDER MANIFEST      FOLDER\history.sqlite gets a completed incoming
//                                                  transfer whose entries are MANIFEST's lines
//                                                  (kind, size, sha256, path, saved path; tabs)
//   agent-export-probe export FOLDER REQUEST ENTRY DESTINATION
//                                                  one "quorvesti_file_export" over the pipe, settled;
//                                                  prints the receipt's result
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent_pipe.h"
#include "agent/agent_received.h"
#include "agent/agent_runtime.h"
#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "app/history_record.h"
#include "store/history.h"
#include "store/store_db.h"

namespace {

// Sets up a bare engine record around one folder's history database and runs a single mode per
// process. The retain mode stores a card and its entry list under kPeer and kTransfer; the export
// mode names those same two ids in its request, so retain has to have run on the folder first.
// Exports go through a real runtime and its pipe, and are then polled until they settle. An export
// that ends in an error still exits 0: the printed answer carries the outcome.
const char kOwn[] = "84000000-0000-4000-8000-000000000001";
const char kPeer[] = "85000000-0000-4000-8000-000000000001";
const char kTransfer[] = "86000000-0000-4000-8000-000000000001";

struct Line {
    std::string kind, size, sha256, path, saved;
};

// Hands entry number index to agent_files_retain_manifest, with the vector of lines as context.
// The path and sha256 pointers are borrowed from that vector, which retain keeps alive and
// unchanged for the whole call; the saved path is copied because its wide form is a local. Returns
// 0 past the last line.
int entry_at(void *context, uint32_t index, ReceivedEntryInfo *out)
{
    std::vector<Line> &lines = *(std::vector<Line> *)context;
    if (index >= lines.size()) return 0;
    const Line &l = lines[index];
    out->path = l.path.c_str();
    out->sha256 = l.sha256.c_str();
    out->size = strtoull(l.size.c_str(), NULL, 10);
    out->is_directory = l.kind == "directory";
    std::wstring saved = agent_wide_from_utf8(l.saved);
    // 1023 characters is the longest saved path accepted, which leaves room for the terminator
    // wcscpy adds within 1024.
    if (saved.size() >= 1024) return 0;
    wcscpy(out->saved_path, saved.c_str());
    return 1;
}

int retain(AppState *app, const std::string &manifest)
{
    std::ifstream in(manifest, std::ios::binary);
    std::vector<Line> lines;
    for (std::string text; std::getline(in, text);) {
        std::istringstream fields(text);
        Line l;
        std::getline(fields, l.kind, '\t');
        std::getline(fields, l.size, '\t');
        std::getline(fields, l.sha256, '\t');
        std::getline(fields, l.path, '\t');
        std::getline(fields, l.saved, '\t');
        // The manifest is opened in binary, so a CRLF line still ends in '\r' here; left on, it
        // would become part of the saved path.
        if (!l.saved.empty() && l.saved.back() == '\r') l.saved.pop_back();
        lines.push_back(l);
    }
    std::unique_ptr<HistoryRecord> card(new HistoryRecord());
    // The store receives the record as raw bytes, so every byte of it is given a value first.
    memset(card.get(), 0, sizeof(HistoryRecord));
    memcpy(card->peer, app->peers[0].device_id, 16);
    uuid_parse_text(kTransfer, card->id);
    card->kind = 3;
    card->transfer_status = TRANSFER_STATUS_COMPLETED;
    StoredRecordKey key = {};
    memcpy(key.peer, card->peer, 16);
    memcpy(key.id, card->id, 16);
    key.kind = 3;
    // The key repeats the card's peer, id and kind. If the card is refused, no entry is handed
    // over.
    if (store_put_record(app->store, &key, 0, card.get(), sizeof(HistoryRecord), 0, NULL) != 1) {
        fprintf(stderr, "cannot store the transfer card\n");
        return 1;
    }
    int stored = agent_files_retain_manifest(app, card->peer, card->id, 0, (uint32_t)lines.size(), entry_at, &lines);
    // The first number is how many lines were read, the second what the hand-over returned; only 1
    // counts as success.
    printf("retained %u %d\n", (unsigned)lines.size(), stored);
    return stored == 1 ? 0 : 1;
}

int export_entry(AppState *app, const std::string &request, const std::string &entry, const std::string &destination)
{
    AgentRuntime *runtime = agent_runtime_construct(app);
    app->agent_runtime = runtime;
    agent_runtime_start(runtime);
    // An answer without "result" makes at() throw, which wmain reports as a failed probe.
    auto call = [&](const char *tool, const AgentJson &arguments) {
        AgentJson envelope{{"version", 1}, {"method", tool}, {"arguments", arguments}};
        return AgentJson::parse(agent_pipe_call(runtime->endpoint, agent_json_dump(envelope))).at("result");
    };
    AgentJson answer = call("quorvesti_file_export", {{"requestId", request}, {"peerId", kPeer},
                                                      {"transferId", kTransfer}, {"entryId", entry},
                                                      {"destinationDirectory", destination}});
    // Polls at most 2000 times with 10 ms between, so about 20 seconds plus the calls themselves;
    // after that the last answer is printed as it is.
    for (int i = 0; i < 2000 && !answer.contains("error") && answer.value("state", "") != "exported"; ++i) {
        Sleep(10);
        answer = call("quorvesti_request_get", {{"requestId", request}});
        // Keeps the state alone, so that an "error" member beside outcome_unknown can't end the
        // loop while the export may still settle.
        if (answer.value("state", "") == "outcome_unknown") answer = AgentJson{{"state", "outcome_unknown"}};
    }
    agent_runtime_stop(runtime);
    // Unhooked before the delete, so the engine record doesn't point at a freed runtime.
    app->agent_runtime = nullptr;
    agent_runtime_delete(runtime);
    printf("%s\n", agent_json_dump(answer).c_str());
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: agent-export-probe retain FOLDER MANIFEST | export FOLDER REQUEST ENTRY DESTINATION\n");
        return 2;
    }
    AppState *app = (AppState *)calloc(1, sizeof(AppState));
    InitializeCriticalSection(&app->lock);
    app->lock_ready = 1;
    // The record comes zeroed from calloc, so copying one character less than the capacity leaves
    // a terminator.
    wcsncpy(app->data_folder, argv[2], APP_PATH_CAPACITY - 1);
    strcpy(app->device_id_text, kOwn);
    app->peers[0].in_use = 1;
    uuid_parse_text(kPeer, app->peers[0].device_id);
    std::wstring database = std::wstring(argv[2]) + L"\\history.sqlite";
    if (store_open(database.c_str(), &app->store) != 1) {
        fprintf(stderr, "cannot open the store\n");
        return 1;
    }
    // Stays 2 for an unknown mode or an export without exactly three arguments after the folder.
    int rc = 2;
    try {
        std::wstring mode = argv[1];
        if (mode == L"retain") rc = retain(app, agent_utf8_from_wide(argv[3]));
        else if (mode == L"export" && argc == 6)
            rc = export_entry(app, agent_utf8_from_wide(argv[3]), agent_utf8_from_wide(argv[4]),
                              agent_utf8_from_wide(argv[5]));
    } catch (const std::exception &e) {
        fprintf(stderr, "probe failed: %s\n", e.what());
        rc = 1;
    }
    store_close(app->store);
    DeleteCriticalSection(&app->lock);
    free(app);
    return rc;
}
