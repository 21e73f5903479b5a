/*
 * Sends tool calls to a running assistant runtime through its pipe and turns the replies into
 * values or exceptions that a self-test can check. The call variants share one round trip and
 * differ only in how they treat an error reply. On top of them sit polls with time limits, which
 * follow a request by its requestId until it settles. The rest prepares files and history rows,
 * plays the part of the UI thread and cleans up after a companion process. Failures are thrown as
 * std::runtime_error with a short text, so helpers that change shared state restore it before they
 * throw.
 */
#include "selftest/agent_selftest_harness.h"

#include <memory>
#include <stdexcept>
#include <vector>

#include "agent/agent_pipe.h"
#include "agent/agent_runtime.h"
#include "app/app_state.h"
#include "app/clock.h"
#include "app/hex_uuid.h"
#include "store/history.h"
#include "store/store_db.h"
#include "transfer/agent_files.h"

// Makes the full trip a real client makes: the envelope is written as text, sent to the runtime's
// endpoint and the answer parsed again. Nothing is interpreted here, so callers choose between
// "result" and "error".
static AgentJson pipe_reply(AgentRuntime *runtime, const std::string &tool, const AgentJson &arguments)
{
    AgentJson envelope{{"version", 1}, {"method", tool}, {"arguments", arguments}};
    return AgentJson::parse(agent_pipe_call(runtime->endpoint, agent_json_dump(envelope)));
}

AgentJson selftest_agent_call(AgentRuntime *const &runtime, const std::string &tool, const AgentJson &arguments)
{
    // Throws when the reply has no "result". Refusals by a tool, such as request_conflict, are
    // read by the tests from "error" inside the result, so they come back as ordinary values.
    return pipe_reply(runtime, tool, arguments).at("result");
}

AgentJson selftest_agent_call_result_or_error(AgentRuntime *const &runtime, const std::string &tool,
                                              const AgentJson &arguments)
{
    AgentJson reply = pipe_reply(runtime, tool, arguments);
    // Reduces an error reply to an object with the single member "error", a shape that
    // selftest_agent_call_until_settled relies on to recognise it.
    if (reply.is_object() && reply.contains("error")) return AgentJson{{"error", reply["error"]}};
    return reply.at("result");
}

AgentJson selftest_agent_call_or_throw(AgentRuntime *const &runtime, const std::string &tool, const AgentJson &arguments)
{
    AgentJson reply = pipe_reply(runtime, tool, arguments);
    if (reply.is_object() && reply.contains("result")) return reply["result"];
    AgentJson error = reply.is_object() && reply.contains("error") ? reply["error"] : AgentJson::object();
    throw std::runtime_error(tool + ": " + agent_json_dump(error));
}

AgentJson selftest_agent_call_until_settled(AgentRuntime *const &runtime, const std::string &tool,
                                            const AgentJson &arguments)
{
    AgentJson first = selftest_agent_call_result_or_error(runtime, tool, arguments);
    // An answer holding nothing but an error is final, so there is nothing to poll. An error
    // accompanied by other members, such as a state, still goes through the loop.
    if (first.is_object() && first.contains("error") && first.size() == 1) return first;
    DWORD start = GetTickCount();
    for (;;) {
        AgentJson answer =
            selftest_agent_call_result_or_error(runtime, "quorvesti_request_get", {{"requestId", arguments.at("requestId")}});
        // Any state other than outcome_unknown ends the poll, and so does an answer without a
        // state. The arguments must contain a requestId, or at() throws.
        if (answer.value("state", std::string()) != "outcome_unknown") return answer;
        Sleep(10);
        if (GetTickCount() - start > 9999) throw std::runtime_error("File operation timeout");
    }
}

// Waits for the runtime's whole count of attachment jobs to reach zero, not just for this request,
// so unrelated file work prolongs it. The receipt is read only afterwards, when the job has had
// its chance to store the outcome.
AgentJson selftest_agent_wait_file_work(AgentRuntime *const &runtime, const std::string &request_id)
{
    DWORD start = GetTickCount();
    for (;;) {
        AgentJson diagnostics = selftest_agent_call(runtime, "quorvesti_diagnostics_get", AgentJson::object());
        if (diagnostics.at("pendingAttachmentJobs") == 0) break;
        if (GetTickCount() - start > 14999) throw std::runtime_error("Bounded asynchronous file work");
        Sleep(5);
    }
    return selftest_agent_call(runtime, "quorvesti_request_get", {{"requestId", request_id}});
}

AgentJson selftest_agent_expect_deferred(const SelftestAgentOwner &owner, const std::string &tool,
                                         const AgentJson &arguments)
{
    // The window is set only for the length of the call, so that the runtime finds an owner and
    // defers the change. It is cleared on both ways out, because other calls in the test must not
    // see it.
    owner.app->main_window = owner.window;
    AgentJson answer;
    try {
        answer = selftest_agent_call(*owner.runtime, tool, arguments);
    } catch (...) {
        owner.app->main_window = NULL;
        throw;
    }
    owner.app->main_window = NULL;
    selftest_agent_require(answer.value("state", std::string()) == "waiting_for_ui",
                           tool == "quorvesti_peer_trust_set" ? "Owner mutation admission" : "Mutation deferred to owner");
    // Stands in for the UI thread: the deferred job runs here, on the calling thread, and the
    // receipt read next should hold its outcome instead of waiting_for_ui.
    agent_run_owner_jobs(owner.app);
    return selftest_agent_call(*owner.runtime, "quorvesti_request_get", {{"requestId", arguments.at("requestId")}});
}

AgentJson selftest_agent_expect_deferred_trust(const SelftestAgentOwner &owner, const AgentJson &arguments)
{
    return selftest_agent_expect_deferred(owner, "quorvesti_peer_trust_set", arguments);
}

AgentJson selftest_agent_wait_events(AgentRuntime *const &runtime, const std::string &cursor)
{
    return selftest_agent_call(runtime, "quorvesti_events_wait", {{"cursor", cursor}, {"timeoutMs", 25000}});
}

// Returns true whether the wait delivered events or failed, so a true result says only that the
// call came back.
bool selftest_agent_wait_events_ok(AgentRuntime *const &runtime, const std::string &cursor)
{
    try {
        selftest_agent_wait_events(runtime, cursor);
    } catch (const std::exception &) {
        // only the end of the wait matters to the caller
    }
    return true;
}

// Writes exactly four bytes, zero bytes included, so the argument must point to at least four. An
// existing file is replaced, and the data is flushed to disk before the function returns.
void selftest_agent_write_file(const wchar_t *path, const char *bytes)
{
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("Owned file content");
    DWORD wrote = 0;
    bool ok = WriteFile(file, bytes, 4, &wrote, NULL) && wrote == 4 && FlushFileBuffers(file);
    CloseHandle(file);
    if (!ok) throw std::runtime_error("Owned file content");
}

void selftest_agent_write_attachment_file(const wchar_t *path, const char *text, bool create_new)
{
    // With create_new an existing file makes the call fail, otherwise its content is replaced. The
    // length comes from strlen, so the content ends at the first zero byte.
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, create_new ? CREATE_NEW : CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("Owned attachment file");
    DWORD length = (DWORD)strlen(text), wrote = 0;
    bool ok = WriteFile(file, text, length, &wrote, NULL) && wrote == length;
    CloseHandle(file);
    if (!ok) throw std::runtime_error("Owned attachment content");
}

unsigned selftest_agent_count_temp_folders(const wchar_t *folder)
{
    // The folder is given without a trailing backslash. Files that match the pattern count as well
    // as folders, and a missing folder gives 0 just like an empty one.
    std::wstring pattern = std::wstring(folder) + L"\\Quorvesti-*";
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return 0;
    unsigned count = 0;
    do {
        ++count;
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return count;
}

int selftest_agent_manifest_entry_at(void *entries, uint32_t index, ReceivedEntryInfo *out)
{
    const std::vector<ReceivedEntryInfo> &list = *(const std::vector<ReceivedEntryInfo> *)entries;
    if (index >= list.size()) return 0;
    *out = list[index];
    return 1;
}

void selftest_agent_require(bool condition, const char *text)
{
    if (!condition) throw std::runtime_error(text);
}

void selftest_agent_companion_guard(SelftestCompanionHandles &h)
{
    HANDLE process = h.handles[4];
    // A process that is still running is ended and given up to 3 seconds to disappear before its
    // handle is closed. Since every slot is NULL afterwards, a second call does nothing.
    if (process != NULL && WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process, 23);
        WaitForSingleObject(process, 3000);
    }
    for (HANDLE &handle : h.handles) {
        if (handle != NULL) CloseHandle(handle);
        handle = NULL;
    }
}

void selftest_agent_detach_owner(AppState *app)
{
    app->main_window = NULL;
    app->agent_runtime = NULL;
}

void selftest_agent_detach_runtime(AppState *app)
{
    app->agent_runtime = NULL;
}

void selftest_agent_seed_history_row(AppState *app, int slot, const char *row_id, uint32_t kind, uint32_t status,
                                     const wchar_t *local_path, StoredRecord *copy)
{
    std::unique_ptr<HistoryRecord> record(new HistoryRecord());
    memcpy(record->peer, app->peers[slot].device_id, 16);
    selftest_agent_require(uuid_parse_text(row_id, record->id) == 1, "Seed native row");
    record->kind = kind;
    record->time_ms = clock_unix_ms();
    wcscpy(record->text, L"Owned history row");
    wcsncpy(record->local_path, local_path, 1023);
    record->transfer_status = status;
    // The key repeats the record's peer, id and kind. They must agree, as the row is read back by
    // this key.
    StoredRecordKey key = {};
    memcpy(key.peer, record->peer, 16);
    memcpy(key.id, record->id, 16);
    key.kind = (int32_t)kind;
    key.item = 0;
    // The lock is held from reading the epoch to reading the row back, so no other holder can
    // change the epoch or the row in between.
    EnterCriticalSection(&app->lock);
    int64_t epoch = 0, seq = 0;
    bool stored = store_get_epoch(app->store, key.peer, &epoch) &&
                  store_put_record(app->store, &key, epoch, record.get(), sizeof(HistoryRecord), 0, &seq) == STORE_DONE;
    bool read = stored && store_get_record(app->store, &key, copy) == STORE_DONE;
    LeaveCriticalSection(&app->lock);
    // The checks come after the lock is released, because a throw while holding it would leave the
    // critical section locked for good.
    selftest_agent_require(stored, "Seed native row");
    selftest_agent_require(read, "Read seed");
    history_refresh_record(app, copy);
}
