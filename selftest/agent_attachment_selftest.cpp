// "--agent-attachment-self-test": over the assistant pipe, a draft with a file and a folder is
// prepared on the worker thread without sending, a send after a source changed is refused, a
// receipt whose final write fails leaves no outbox entry and never replays into a send, a draft
// cut off by a restart of the endpoint comes back failed, and one explicit prepare and send
// queues exactly one batch and consumes the draft, with the user's own composer untouched and no
// network started. A private offline fixture in the temporary folder; nothing is delivered.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "agent/agent_receipt.h"
#include "agent/agent_runtime.h"
#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "secure/secure_context.h"
#include "secure/secure_keys.h"
#include "secure/trust_store.h"
#include "selftest/agent_selftest_harness.h"
#include "selftest/selftest.h"
#include "store/store_db.h"

namespace {

const char k_own_id[] = "61000000-0000-4000-8000-000000000001";
const char k_recipient_id[] = "62000000-0000-4000-8000-000000000001";
// These two paths are only text in the composer; the fixture creates neither, and the last checks
// compare against them.
const wchar_t k_human_one[] = L"C:\\Owned\\human-one.txt";
const wchar_t k_human_folder[] = L"C:\\Owned\\human-folder";

// Owns whatever set_up has managed to create so far. Each member starts null, false or empty, so
// the destructor can undo a half-finished set-up; copying is forbidden because two copies would
// release the same handles.
struct Fixture {
    AppState *app = nullptr;
    // Separate from the app pointer, since the app exists before its critical section does, and
    // deleting an uninitialised section is undefined.
    bool lock_ready = false;
    std::wstring folder, database, file_source, folder_source, nested;
    AgentRuntime *runtime = nullptr;
    sqlite3 *isolated = nullptr;

    Fixture() = default;
    Fixture(const Fixture &) = delete;
    Fixture &operator=(const Fixture &) = delete;
    // The runtime goes first because it was built on the app. Both database connections close
    // before the files are deleted, as Windows may refuse to delete a file that is still open, and
    // the app itself is freed last because the store, context and lock hang off it.
    ~Fixture()
    {
        if (runtime != nullptr) agent_runtime_delete(runtime);
        if (isolated != nullptr) sqlite3_close(isolated);
        if (app != nullptr) {
            if (app->trust_store != nullptr) trust_store_close(app->trust_store);
            if (app->secure_context != nullptr) secure_context_destroy(app->secure_context);
            if (app->store != nullptr) store_close(app->store);
            if (lock_ready) DeleteCriticalSection(&app->lock);
        }
        // RemoveDirectoryW takes only empty directories, so the nested file goes before its
        // folder, and the outer folder comes last of all.
        if (!nested.empty()) DeleteFileW(nested.c_str());
        if (!folder_source.empty()) RemoveDirectoryW(folder_source.c_str());
        if (!file_source.empty()) DeleteFileW(file_source.c_str());
        if (!database.empty()) {
            // SQLite in write-ahead mode keeps two side files next to the database; deleting one
            // that does not exist does no harm.
            DeleteFileW(database.c_str());
            DeleteFileW((database + L"-wal").c_str());
            DeleteFileW((database + L"-shm").c_str());
        }
        if (!folder.empty()) {
            DeleteFileW((folder + L"\\trust-v1.bin").c_str());
            DeleteFileW((folder + L"\\diagnostics-xp.log").c_str());
            RemoveDirectoryW(folder.c_str());
        }
        free(app);
    }
};

void set_up(Fixture &f)
{
    // Zeroed memory matters: the destructor's null checks, and the final checks that no service,
    // queued path or transfer appeared, rely on fields that set_up never writes.
    f.app = (AppState *)calloc(1, sizeof(AppState));
    selftest_agent_require(f.app != nullptr, "XP fixture allocation");
    wchar_t temp[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH, temp);
    // GetTempPathW returns 0 on failure and the required size when the buffer is too small, so
    // both ends are checked.
    selftest_agent_require(length > 0 && length < MAX_PATH, "Temporary directory");
    wchar_t folder[MAX_PATH + 64];
    // The temporary path already ends in a backslash. The name adds at most 47 characters (26 of
    // text, two ten-digit numbers and a dash), which the 64 spare cells hold.
    wsprintfW(folder, L"%sQuorvesti-XP-Agent-Attach-%lu-%lu", temp, GetCurrentProcessId(), GetTickCount());
    selftest_agent_require(wcslen(folder) < MAX_PATH, "Fresh owned directory");
    selftest_agent_require(CreateDirectoryW(folder, NULL) != 0, "Fresh owned directory");
    // Recorded only after CreateDirectoryW succeeded, which it does not do for an existing folder,
    // so clean-up never touches a directory this run did not make.
    f.folder = folder;
    f.database = f.folder + L"\\history.sqlite";
    // The path is stored before the file is written, so even a partly written file is deleted; the
    // nested file below follows the same order.
    f.file_source = f.folder + L"\\Drop.txt";
    selftest_agent_write_attachment_file(f.file_source.c_str(), "one", true);
    f.folder_source = f.folder + L"\\Folder";
    selftest_agent_require(CreateDirectoryW(f.folder_source.c_str(), NULL) != 0, "Owned folder");
    f.nested = f.folder_source + L"\\Nested.txt";
    selftest_agent_write_attachment_file(f.nested.c_str(), "two", true);

    AppState *app = f.app;
    InitializeCriticalSection(&app->lock);
    app->lock_ready = 1;
    f.lock_ready = true;
    // Copies at most one less than the capacity; the last cell keeps the zero from calloc and ends
    // the string.
    wcsncpy(app->data_folder, f.folder.c_str(), APP_PATH_CAPACITY - 1);
    selftest_agent_require(store_open(f.database.c_str(), &app->store) == 1, "Private native history");
    SecureContextConfig config = {sizeof(SecureContextConfig), 1, app, app_provider_random, app_provider_wipe};
    selftest_agent_require(secure_context_create(&config, &app->secure_context, nullptr) == 0, "Native crypto context");
    app->identity_keys.size = sizeof(IdentityKeys);
    app->identity_keys.version = 1;
    selftest_agent_require(secure_keypair_generate(app->secure_context, app->identity_keys.private_key,
                                                   app->identity_keys.public_key, nullptr) == 0,
                           "Private fixture identity");
    uuid_parse_text(k_own_id, app->identity_keys.device_id);
    uuid_format_text(app->identity_keys.device_id, app->device_id_text);
    wcscpy(app->computer_name, L"Owned attachment QA");
    app->settings.language = 1;
    app->peers[0].in_use = 1;
    uuid_parse_text(k_recipient_id, app->peers[0].device_id);
    wcscpy(app->peers[0].display_name, L"Owned offline recipient");
    selftest_agent_require(trust_store_open(f.folder.c_str(), &app->trust_store, nullptr) == 0, "Private trust store");
    uint32_t observed = 0;
    TrustPeer pinned;
    // First contact pins the key. The fixture's own public key stands in for the recipient's,
    // since no real peer exists to supply one.
    selftest_agent_require(trust_store_observe(app->trust_store, app->peers[0].device_id, app->identity_keys.public_key,
                                               1, &observed, &pinned, nullptr) == 0,
                           "Existing trusted recipient");
    app->composer_path_count = 2;
    wcscpy(app->composer_paths[0], k_human_one);
    wcscpy(app->composer_paths[1], k_human_folder);
}

std::string utf8(const std::wstring &wide) { return agent_utf8_from_wide(wide.c_str()); }

// Carries one draft through every stage, so the order is fixed: each stage starts from the
// revision, prepared result or state the previous one left. Request ids are new for each new
// operation and repeated only where a replay is being tested.
void run(Fixture &f)
{
    set_up(f);
    f.runtime = agent_runtime_construct(f.app);
    agent_runtime_start(f.runtime);
    // A reference, so that clearing it at the end also clears the fixture's member and the
    // destructor does not delete the runtime twice.
    AgentRuntime *&runtime = f.runtime;
    const std::string recipient = k_recipient_id;
    const AgentJson sources = AgentJson::array({utf8(f.file_source), utf8(f.folder_source)});
    auto call = [&](const char *tool, const AgentJson &arguments) { return selftest_agent_call(runtime, tool, arguments); };
    // Sends the same two source paths every time; only the request id and expected revision vary.
    auto update = [&](const char *request, const AgentJson &draft_id, const AgentJson &revision) {
        return call("quorvesti_draft_update", {{"requestId", request}, {"clientId", "qa"}, {"draftId", draft_id},
                                               {"expectedRevision", revision}, {"paths", sources}});
    };
    auto prepare = [&](const char *request, const AgentJson &draft_id, const AgentJson &revision) {
        return call("quorvesti_attachments_prepare",
                    {{"requestId", request}, {"clientId", "qa"}, {"draftId", draft_id}, {"expectedRevision", revision}});
    };
    // Takes both revision and preparedId from one preparation result, which ties the send to that
    // preparation even if the sources have changed since.
    auto send_args = [&](const char *request, const AgentJson &draft_id, const AgentJson &prepared) {
        return AgentJson{{"requestId", request},
                         {"clientId", "qa"},
                         {"draftId", draft_id},
                         {"expectedRevision", prepared.at("revision")},
                         {"preparedId", prepared.at("preparedId")}};
    };
    auto queued = [&] { return call("quorvesti_queue_list", AgentJson::object()).at("operations"); };
    auto draft_get = [&](const AgentJson &draft_id) {
        return call("quorvesti_draft_get", {{"clientId", "qa"}, {"draftId", draft_id}});
    };

    // 1-6: a mixed draft prepared asynchronously, replayed, and nothing queued
    AgentJson created = call("quorvesti_draft_create", {{"requestId", "create"}, {"clientId", "qa"}, {"peerId", recipient}});
    const AgentJson draft_id = created.at("draftId");
    // A new draft is at revision 0 and this update moves it to 1. The default of -1 makes a reply
    // without a revision fail the check.
    selftest_agent_require(update("paths", draft_id, 0).value("revision", -1) == 1, "Mixed file/folder Agent draft");
    selftest_agent_require(prepare("prepare", draft_id, 1).value("state", std::string()) == "preparing",
                           "Preparation is asynchronous");
    AgentJson r = selftest_agent_wait_file_work(runtime, "prepare");
    // Thrown with the whole reply, so the failure message shows the state and any reason that came
    // back.
    if (r.value("state", std::string()) != "prepared")
        throw std::runtime_error("Owned preparation result: " + agent_json_dump(r));
    // Three entries are Drop.txt, Folder and Folder\Nested.txt; six bytes are "one" plus "two", as
    // the folder adds an entry but no bytes.
    selftest_agent_require(r.at("prepared").value("entryCount", 0) == 3 && r.at("prepared").value("totalBytes", 0) == 6,
                           "Native file/folder summary");
    // The same request id with the original revision 1 now returns the finished result, not
    // "preparing", so the repeat did not start a second preparation.
    selftest_agent_require(prepare("prepare", draft_id, 1) == r, "Preparation request replay");
    selftest_agent_require(queued().empty(), "Preparation never queues");

    // 7-12: a source changed after preparation is refused at send time; prepared again after an edit
    selftest_agent_write_attachment_file(f.file_source.c_str(), "changed", false);
    // The result in r was made while Drop.txt held "one"; the file now holds "changed". The
    // immediate reply is only "validating", so the refusal has to be read from the waited result
    // below.
    selftest_agent_require(call("quorvesti_attachments_send", send_args("changed-send", draft_id, r))
                                   .value("state", std::string()) == "validating",
                           "Send revalidates asynchronously");
    selftest_agent_require(selftest_agent_wait_file_work(runtime, "changed-send").value("state", std::string()) == "failed",
                           "Changed source refused");
    selftest_agent_require(queued().empty(), "Changed source queued nothing");
    // The revision is read back rather than assumed, since the refused send may have moved it. The
    // paths are the same as before; the changed content is taken up by the new preparation.
    AgentJson u = update("corrected-paths", draft_id, draft_get(draft_id).at("revision"));
    prepare("prepare-again", draft_id, u.at("revision"));
    AgentJson p = selftest_agent_wait_file_work(runtime, "prepare-again");
    selftest_agent_require(p.value("state", std::string()) == "prepared", "Corrected source explicitly prepared again");

    // 13-16: the final receipt write of one send fails inside the outbox transaction
    selftest_agent_require(sqlite3_open16(f.database.c_str(), &f.isolated) == SQLITE_OK,
                           "Isolated receipt fault connection");
    // The trigger is stored in the schema, so it also acts on the application's own connection. It
    // fires only on an UPDATE of this one request's receipt row: an INSERT still passes, and so do
    // the receipts of other requests. ABORT undoes the statement and returns an error to the
    // writer.
    const std::string trigger = "CREATE TRIGGER xp_agent_receipt_fault BEFORE UPDATE ON metadata WHEN NEW.name = '" +
                                agent_receipt_key("fault-send") +
                                "' BEGIN SELECT RAISE(ABORT,'owned receipt fault'); END;";
    selftest_agent_require(sqlite3_exec(f.isolated, trigger.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK,
                           "Inject receipt finalization failure");
    call("quorvesti_attachments_send", send_args("fault-send", draft_id, p));
    AgentJson fault = selftest_agent_wait_file_work(runtime, "fault-send");
    AgentJson after_fault = queued();
    // Both halves matter: the outcome must be reported as unknown, and the outbox entry written
    // alongside the receipt must be gone.
    if (fault.value("state", std::string()) != "outcome_unknown" || !after_fault.empty())
        throw std::runtime_error("Owned receipt fault result: " + agent_json_dump(fault) +
                                 "; queued=" + std::to_string(after_fault.size()));
    // Removed before the replay, so that the next check runs against working storage and cannot
    // pass merely because the fault is still there.
    selftest_agent_require(sqlite3_exec(f.isolated, "DROP TRIGGER xp_agent_receipt_fault", nullptr, nullptr, nullptr) ==
                               SQLITE_OK,
                           "Remove isolated fault");
    sqlite3_close(f.isolated);
    f.isolated = nullptr;
    // Same id and arguments as before: the recorded unknown outcome must come back unchanged, and
    // an empty queue shows that no new send ran.
    selftest_agent_require(call("quorvesti_attachments_send", send_args("fault-send", draft_id, p)) == fault &&
                               queued().empty(),
                           "Unknown send cannot replay after storage returns");

    // 17-18: the endpoint restarts; the draft the unknown send left busy is failed and editable
    agent_runtime_stop(runtime);
    // The same runtime object is stopped and started while the app and its store stay open, so
    // only the endpoint goes through a restart.
    agent_runtime_start(runtime);
    AgentJson recovered = draft_get(draft_id);
    selftest_agent_require(recovered.value("state", std::string()) == "failed",
                           "Interrupted draft is recoverable after endpoint restart");

    // 19-22: one explicit prepare and send queues exactly one batch and consumes the draft
    AgentJson v = update("final-paths", draft_id, recovered.at("revision"));
    prepare("final-prepare", draft_id, v.at("revision"));
    AgentJson q = selftest_agent_wait_file_work(runtime, "final-prepare");
    selftest_agent_require(q.value("state", std::string()) == "prepared", "Final explicit preparation");
    call("quorvesti_attachments_send", send_args("send-once", draft_id, q));
    AgentJson s = selftest_agent_wait_file_work(runtime, "send-once");
    if (s.value("state", std::string()) != "queued") throw std::runtime_error("Owned send result: " + agent_json_dump(s));
    // The replay must equal the first result, and the queue must hold one entry: zero would mean a
    // lost send, two a repeated one.
    selftest_agent_require(call("quorvesti_attachments_send", send_args("send-once", draft_id, q)) == s &&
                               queued().size() == 1,
                           "One queued transfer, identical replay");
    selftest_agent_require(draft_get(draft_id).value("state", std::string()) == "sent", "Draft consumed with intent");

    // 23-24: the user's own composer and the network are untouched
    selftest_agent_require(f.app->composer_path_count == 2 && wcscmp(f.app->composer_paths[0], k_human_one) == 0 &&
                               wcscmp(f.app->composer_paths[1], k_human_folder) == 0 && f.app->queued_path_count == 0,
                           "Human attachment draft preserved");
    selftest_agent_require(f.app->service_started == 0 && f.app->outgoing_transfer == nullptr,
                           "No LAN startup or active human transfer replaced");
    // Deleted before the PASS line is printed, so a runtime that hangs or crashes on shutdown
    // never reports success.
    agent_runtime_delete(runtime);
    runtime = nullptr;
    fputs("PASS XP Agent attachment IPC: native mixed-root hashing/DPAPI preparation without send, asynchronous work, "
          "changed-source rejection, injected receipt failure rolls back intent, unknown replay cannot resend, restart "
          "recovery, explicit corrected prepare/send, atomic consumed draft/receipt/one outbox intent, independent "
          "human attachments. Offline private fixture; not live recipient delivery.\n",
          stderr);
}

// Copies the application's log to stderr; a missing log is skipped. A line longer than 255 bytes
// arrives in pieces, each with its own prefix.
void copy_diagnostics(const std::wstring &folder)
{
    FILE *log = _wfopen((folder + L"\\diagnostics-xp.log").c_str(), L"rb");
    if (log == nullptr) return;
    char line[256];
    while (fgets(line, sizeof line, log) != nullptr) fprintf(stderr, "Owned diagnostic: %s", line);
    fclose(log);
}

}  // namespace

int selftest_agent_attachment(void)
{
    // Declared outside the try block so that it outlives the exception: the handler can still read
    // the log before the destructor deletes it with the folder.
    Fixture f;
    try {
        run(f);
        return 1;
    } catch (const std::exception &e) {
        fprintf(stderr, "XP Agent attachment test failed: %s\n", e.what());
        // An empty folder means set_up failed before creating its directory, so there is no log to
        // look for.
        if (!f.folder.empty()) copy_diagnostics(f.folder);
        return 0;
    }
}
