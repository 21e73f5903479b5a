// "--agent-self-test": a private profile with one recipient, an assistant runtime on its own pipe
// and a fixed sequence of tool calls over that pipe; with "--agent-companion PATH" also the MCP
// companion's initialize, tool listing and status call against the same pipe.
#include <windows.h>
#include <stdio.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include "agent/agent_catalogue.h"
#include "agent/agent_runtime.h"
#include "app/app_state.h"
#include "app/clock.h"
#include "app/hex_uuid.h"
#include "app/text_convert.h"
#include "selftest/agent_selftest_harness.h"
#include "selftest/agent_selftest_profile.h"
#include "selftest/selftest.h"
#include "store/outbox.h"
#include "store/store_db.h"

namespace {

const char *const k_own_id = k_agent_selftest_own_id;
const char *const k_recipient = k_agent_selftest_recipient;
// This one id is used as the admitted messageId, the history record's id and the operationId in
// the final receipt, so the queue check at the end of run can match the stored operation against
// it.
const char k_message_id[] = "53000000-0000-4000-8000-000000000001";

using Fixture = AgentSelftestProfile;

void open_store(Fixture &f, const char *check) { agent_selftest_profile_open_store(f, check); }

void set_up(Fixture &f) { agent_selftest_profile_set_up(f); }

// Every line the companion writes, parsed, after it has read the four requests and ended.
AgentJson run_companion(const wchar_t *path, const std::string &endpoint)
{
    // The path is put between quotes on the command line below. A quote inside it would end the
    // argument early and shift the ones after it, so such a path is refused before anything is
    // created.
    selftest_agent_require(path[0] != 0 && wcschr(path, L'"') == nullptr, "Invalid companion fixture path");
    // The slots start as NULL so that the guard can tell which handles were really opened when a
    // later step throws.
    SelftestCompanionHandles h = {};
    // Runs on every way out, including a throw from any check below. A slot closed early must
    // therefore be set to NULL at once, or the guard would close the same handle value a second
    // time.
    struct Guard {
        SelftestCompanionHandles &h;
        ~Guard() { selftest_agent_companion_guard(h); }
    } guard{h};
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    // Both pipes are created inheritable, then the two ends this process keeps, 1 and 2, are taken
    // out of inheritance. If the child inherited a copy of slot 1, the write end of its own input,
    // closing ours would never give it an end of input and it would wait for more requests.
    selftest_agent_require(CreatePipe(&h.handles[0], &h.handles[1], &inherit, 0) &&
                               CreatePipe(&h.handles[2], &h.handles[3], &inherit, 0) &&
                               SetHandleInformation(h.handles[1], HANDLE_FLAG_INHERIT, 0) &&
                               SetHandleInformation(h.handles[2], HANDLE_FLAG_INHERIT, 0),
                           "Companion fixture pipes");
    std::wstring command = std::wstring(L"\"") + path + L"\" --endpoint \"" + agent_wide_from_utf8(endpoint) + L"\" mcp";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    // Standard error shares the output pipe, so a diagnostic line printed by the companion lands
    // among the frames and makes the parse or the frame count fail instead of passing unseen.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = h.handles[0];
    startup.hStdOutput = h.handles[3];
    startup.hStdError = h.handles[3];
    PROCESS_INFORMATION process = {};
    // CreateProcessW may write into its command line buffer, which is why it gets the string's own
    // storage and not a constant. Handle inheritance has to be on, or the three standard handles
    // would mean nothing in the child.
    selftest_agent_require(CreateProcessW(path, &command[0], NULL, NULL, TRUE, CREATE_NO_WINDOW, NULL, NULL, &startup,
                                          &process) != 0,
                           "Native XP companion did not launch");
    h.handles[4] = process.hProcess;
    h.handles[5] = process.hThread;
    // The child now has its own copies of slots 0 and 3. Ours must go, because the output pipe
    // reports ERROR_BROKEN_PIPE only after the last write handle is closed, ours included.
    CloseHandle(h.handles[0]);
    h.handles[0] = NULL;
    CloseHandle(h.handles[3]);
    h.handles[3] = NULL;

    std::string requests;
    requests += agent_json_dump({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                                 {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", AgentJson::object()},
                                             {"clientInfo", {{"name", "owned-xp-qa"}, {"version", "1"}}}}}}) + "\n";
    // A notification carries no id and gets no reply. That is why four lines go out here while run
    // expects exactly three frames back.
    requests += agent_json_dump({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}) + "\n";
    requests += agent_json_dump({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}) + "\n";
    requests += agent_json_dump({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/call"},
                                 {"params", {{"name", "quorvesti_status"}, {"arguments", AgentJson::object()}}}}) + "\n";
    DWORD wrote = 0;
    selftest_agent_require(WriteFile(h.handles[1], requests.data(), (DWORD)requests.size(), &wrote, NULL) &&
                               wrote == requests.size(),
                           "Companion fixture write");
    // Closing the write end is the signal that no more requests come: the companion reads the four
    // lines, then meets the end of its input and can exit by itself.
    CloseHandle(h.handles[1]);
    h.handles[1] = NULL;

    std::string output;
    DWORD start = GetTickCount();
    bool exited = false;
    // The loop peeks before it reads because ReadFile on an empty anonymous pipe blocks with no
    // time limit, and a silent companion would hang the test. With bytes available the read
    // returns at once, so the timeout below stays in force.
    for (;;) {
        DWORD available = 0;
        // A broken pipe is the normal end here: every write handle is closed and nothing is left
        // to read. Other errors fail the test.
        if (!PeekNamedPipe(h.handles[2], NULL, 0, NULL, &available, NULL)) {
            selftest_agent_require(GetLastError() == ERROR_BROKEN_PIPE, "Companion fixture read");
            break;
        }
        if (available > 0) {
            char piece[4096];
            DWORD got = 0;
            selftest_agent_require(ReadFile(h.handles[2], piece, sizeof piece, &got, NULL) != 0, "Companion fixture output");
            output.append(piece, got);
            // The limit is checked after each piece, so the buffer can pass 262144 by less than
            // one 4096 byte piece before the throw.
            selftest_agent_require(output.size() <= 262144, "Companion response bound");
            continue;
        }
        if (WaitForSingleObject(h.handles[4], 0) == WAIT_OBJECT_0) {
            // what it wrote just before it ended may still be in the pipe: one more look after the exit
            if (exited) break;
            exited = true;
            continue;
        }
        // This is reached only while the pipe is empty and the process still runs. The unsigned
        // subtraction stays correct when the tick count wraps to zero between the two readings.
        selftest_agent_require(GetTickCount() - start <= 15000, "Companion response timeout");
        Sleep(5);
    }
    // A broken pipe can be seen slightly before the process object is signalled. Without this wait
    // GetExitCodeProcess could return STILL_ACTIVE and a good run would count as a failure.
    selftest_agent_require(WaitForSingleObject(h.handles[4], 3000) == WAIT_OBJECT_0, "Companion did not terminate");
    DWORD code = 1;
    GetExitCodeProcess(h.handles[4], &code);
    selftest_agent_require(code == 0, "Companion returned failure");
    // The loop below takes only text that ends in a line feed, so a last line cut short would be
    // dropped silently if it were not caught here.
    selftest_agent_require(output.empty() || output.back() == '\n', "Truncated companion frame");
    AgentJson values = AgentJson::array();
    size_t begin = 0;
    // Splits at line feeds, drops one trailing carriage return and skips blank lines. For the
    // eight characters "{}\r\n\n[]\n" the feeds are at 3, 4 and 7: the first gives "{}", the
    // second an empty line that is skipped, the third "[]", so two values are returned.
    for (size_t feed; (feed = output.find('\n', begin)) != std::string::npos; begin = feed + 1) {
        std::string line = output.substr(begin, feed - begin);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) values.push_back(AgentJson::parse(line));
    }
    return values;
}

// Polls the diagnostics until the wait started on another thread is registered, for at most 100
// rounds with 5 ms sleeps. Without it the caller could publish or stop before the wait exists and
// would not test the waking of a blocked call. The loop ends on any nonzero count, and the final
// check then demands exactly 1, so a leftover second wait also fails.
void wait_admitted(AgentRuntime *&runtime, const char *check)
{
    for (int i = 0; i < 100; ++i) {
        if (selftest_agent_call(runtime, "quorvesti_diagnostics_get", AgentJson::object())["pendingEventWaits"] != 0) break;
        Sleep(5);
    }
    selftest_agent_require(selftest_agent_call(runtime, "quorvesti_diagnostics_get", AgentJson::object())["pendingEventWaits"] == 1,
                           check);
}

// The steps build on each other: the draft, the receipts and the cursor k0 made before the restart
// are looked up again after it. A failed check throws, and the fixture's destructor then cleans up
// whatever exists by that point.
void run(Fixture &f, const wchar_t *companion)
{
    set_up(f);
    // The runtime is stored in the fixture straight away, so the destructor deletes it if any
    // later step throws.
    f.runtime = agent_runtime_construct(f.app);
    selftest_agent_require(f.runtime->stopped.load(), "Default access disabled");
    agent_runtime_start(f.runtime);
    // A reference and not a copy: setting it to null and replacing it at the restart changes the
    // fixture's pointer too, so the destructor never sees a deleted runtime.
    AgentRuntime *&runtime = f.runtime;

    selftest_agent_require(selftest_agent_call(runtime, "quorvesti_status", AgentJson::object())["deviceId"] == k_own_id,
                           "Same runtime identity");
    if (companion != nullptr) {
        AgentJson frames = run_companion(companion, runtime->endpoint);
        // Frames are taken by position, so this relies on the companion answering ids 1, 2 and 3
        // in the order they were sent.
        selftest_agent_require(frames.size() == 3, "Actual MCP frame count");
        selftest_agent_require(frames[0].value("/result/serverInfo/name"_json_pointer, std::string()) == "quorvesti-agent",
                               "Actual MCP initialize");
        selftest_agent_require(frames[1].contains("result") && frames[1]["result"].contains("tools") &&
                                   frames[1]["result"]["tools"].size() == runtime->toolName.size(),
                               "MCP discovers every implemented native XP tool");
        selftest_agent_require(frames[2].value("/result/structuredContent/deviceId"_json_pointer, std::string()) == k_own_id,
                               "MCP uses native XP identity");
        fputs("PASS actual XP companion process: MCP initialize, native capability discovery and tools/call status with "
              "original app identity.\n", stderr);
    } else {
        fputs("SKIP companion run: no --agent-companion PATH was given, so the MCP initialize, tool listing and "
              "tools/call checks did not run.\n", stderr);
    }
    selftest_agent_require(selftest_agent_call(runtime, "quorvesti_peers_list", AgentJson::object())["peers"].size() == 1,
                           "Native device list");

    // drafts and receipts: durable replay, conflicts, revision and owner checks
    AgentJson create_args{{"requestId", "create"}, {"peerId", k_recipient}, {"clientId", "qa"}};
    AgentJson created = selftest_agent_call(runtime, "quorvesti_draft_create", create_args);
    if (!created.contains("revision")) throw std::runtime_error("Owned draft create result: " + agent_json_dump(created));
    selftest_agent_require(created["revision"] == 0, "Native draft creation");
    // The same requestId with the same arguments must give back the stored result. Comparing the
    // whole object includes the draftId, so a second draft created by the repeat would show up as
    // a difference.
    selftest_agent_require(selftest_agent_call(runtime, "quorvesti_draft_create", create_args) == created,
                           "Durable identical replay");
    // Only clientId differs while the requestId stays "create". A request id is bound to its first
    // arguments, so this has to be a conflict and neither a replay nor a new draft.
    AgentJson other_client = create_args;
    other_client["clientId"] = "other";
    selftest_agent_require(selftest_agent_call(runtime, "quorvesti_draft_create", other_client)
                                   .value("/error/code"_json_pointer, std::string()) == "request_conflict",
                           "Changed request conflict");
    AgentJson edit{{"requestId", "edit"},   {"draftId", created["draftId"]}, {"clientId", "qa"},
                   {"expectedRevision", 0}, {"text", "Agent text"},      {"paths", {"C:\\Owned\\file.txt"}}};
    AgentJson edited = selftest_agent_call(runtime, "quorvesti_draft_update", edit);
    selftest_agent_require(edited.value("revision", -1) == 1, "Draft edit");
    // The copy gets a new requestId, otherwise it would replay the receipt of "edit" and never
    // reach the revision check. It still expects revision 0 while the draft stands at 1, hence
    // revision_conflict.
    AgentJson stale = edit;
    stale["requestId"] = "stale";
    selftest_agent_require(selftest_agent_call(runtime, "quorvesti_draft_update", stale)
                                   .value("/error/code"_json_pointer, std::string()) == "revision_conflict",
                           "Revision conflict");
    selftest_agent_require(selftest_agent_call(runtime, "quorvesti_draft_get",
                                               {{"draftId", created["draftId"]}, {"clientId", "other"}})
                                   .value("/error/code"_json_pointer, std::string()) == "draft_owner_mismatch",
                           "Client owner check");
    // A draft was created and edited by now, with a recipient and text set, yet the queue has to
    // be empty.
    selftest_agent_require(selftest_agent_call(runtime, "quorvesti_queue_list", AgentJson::object())["operations"].empty(),
                           "Draft never sends implicitly");

    // receipts of a text: a final refusal replays, other arguments conflict (no pinned key yet)
    AgentJson refusal_args{{"requestId", "refused-text"}, {"peerId", k_recipient}, {"text", "Agent text"}};
    // The refusal is itself a durable result: the same call must return it unchanged, and it is
    // looked up again by its requestId after the store has been reopened.
    AgentJson refused = selftest_agent_call(runtime, "quorvesti_message_send", refusal_args);
    selftest_agent_require(refused.value("/error/code"_json_pointer, std::string()) == "trust_unavailable",
                           "Untrusted device refused");
    selftest_agent_require(selftest_agent_call(runtime, "quorvesti_message_send", refusal_args) == refused,
                           "Durable identical text replay");
    AgentJson changed = refusal_args;
    changed["text"] = "Other text";
    selftest_agent_require(selftest_agent_call(runtime, "quorvesti_message_send", changed)
                                   .value("/error/code"_json_pointer, std::string()) == "request_conflict",
                           "Changed text request conflict");

    // events
    std::string k0 = selftest_agent_call(runtime, "quorvesti_events_wait", AgentJson::object())["cursor"];
    // The launch flag forces a real thread, since a deferred task would not start until get and
    // wait_admitted would fail. The future's destructor blocks until the task ends, so if a check
    // throws, the thread is finished before the fixture deletes the runtime it refers to.
    auto w1 = std::async(std::launch::async, [&runtime, k0] { return selftest_agent_wait_events(runtime, k0); });
    wait_admitted(runtime, "Event wait admitted");
    // The first call is still held open at this point, so an answer here shows that a waiting
    // client does not block the pipe for others.
    selftest_agent_require(selftest_agent_call(runtime, "quorvesti_status", AgentJson::object())["deviceId"] == k_own_id,
                           "Concurrent query while waiting");
    agent_publish_event(runtime, "owned_test_event");
    // The wait asked for 25000 ms, so being ready within 3 seconds means the event woke it and not
    // its own timeout.
    selftest_agent_require(w1.wait_for(std::chrono::seconds(3)) == std::future_status::ready, "Event wake");
    selftest_agent_require(!w1.get()["events"].empty(), "Event wake");
    // The cursor is taken again after owned_test_event, so that this event does not end the second
    // wait before the stop is tested.
    std::string k1 = selftest_agent_call(runtime, "quorvesti_events_wait", AgentJson::object())["cursor"];
    // The variant that swallows exceptions is used because stopping the runtime may end the call
    // with an error. Only the time it takes to return matters here.
    auto w2 = std::async(std::launch::async, [&runtime, k1] { return selftest_agent_wait_events_ok(runtime, k1); });
    wait_admitted(runtime, "Revoke wait admitted");
    agent_runtime_stop(runtime);
    selftest_agent_require(w2.wait_for(std::chrono::seconds(3)) == std::future_status::ready, "Bounded revoke");
    w2.get();

    // restart on a reopened store
    agent_runtime_delete(runtime);
    runtime = nullptr;
    store_close(f.app->store);
    f.app->store = nullptr;
    open_store(f, "Store reopen");
    runtime = agent_runtime_construct(f.app);
    agent_runtime_start(runtime);
    AgentJson durable = selftest_agent_call(runtime, "quorvesti_draft_get", {{"draftId", created["draftId"]}, {"clientId", "qa"}});
    selftest_agent_require(durable.value("revision", -1) == 1 && durable.value("text", std::string()) == "Agent text",
                           "Durable independent draft");
    // Receipts are compared with the objects returned before the restart, one success and one
    // refusal, so both kinds must have been written to the database unchanged.
    selftest_agent_require(selftest_agent_call(runtime, "quorvesti_request_get", {{"requestId", "edit"}}) == edited,
                           "Receipt survives reopen");
    selftest_agent_require(selftest_agent_call(runtime, "quorvesti_request_get", {{"requestId", "refused-text"}}) == refused,
                           "Receipt survives reopen");
    // k0 was issued by the deleted runtime. The new one must reject it explicitly, which tells a
    // client to start again from a fresh cursor.
    selftest_agent_require(selftest_agent_call(runtime, "quorvesti_events_wait", {{"cursor", k0}})
                                   .value("/error/code"_json_pointer, std::string()) == "cursor_expired",
                           "Restart cursor recovery");
    bool file_open = false;
    for (const auto &name : runtime->toolName) file_open = file_open || name == "quorvesti_file_open";
    selftest_agent_require(file_open, "Native file operations discoverable; dedicated file fixture checks outcomes");

    // the text and its receipt in one transaction
    AgentJson m{{"requestId", "atomic-text"}, {"peerId", k_recipient}, {"text", "Owned text"}};
    // Admission runs directly on the store here, without the pipe, because the test needs the key
    // and provisional text it returns to build the swap below. It must be fresh: an earlier use of
    // "atomic-text" would give a stored result instead.
    AgentAdmission admission =
        agent_receipt_admit(agent_store_runner(runtime), "quorvesti_message_send", m, {{"messageId", k_message_id}});
    selftest_agent_require(admission.fresh, "Atomic native text admission");
    AgentJson final_result{{"requestId", "atomic-text"}, {"messageId", k_message_id}, {"operationId", k_message_id},
                           {"state", "queued"}, {"delivered", false}};
    std::unique_ptr<HistoryRecord> record(new HistoryRecord());
    memcpy(record->peer, f.app->peers[0].device_id, 16);
    // The record id has to equal the messageId given at admission, since the queue list is later
    // checked for that id.
    uuid_parse_text(k_message_id, record->id);
    record->kind = 1;
    record->outgoing = 1;
    record->text_state = 2;
    record->time_ms = clock_unix_ms();
    wcscpy(record->text, L"Owned text");
    std::string final_text = agent_receipt_final_text(admission, final_result);
    // Says which receipt to change, the text it must still hold and the text to put in its place.
    // It holds only pointers, so admission and final_text must stay alive and unchanged until the
    // second enqueue has returned.
    StoreMetadataSwap swap = {admission.key.c_str(), admission.provisionalText.data(),
                              (uint32_t)admission.provisionalText.size(), final_text.data(), (uint32_t)final_text.size()};
    uint8_t recipient_key[32], wire_id[16];
    memset(recipient_key, 0x61, sizeof recipient_key);
    memset(wire_id, 0x82, sizeof wire_id);
    selftest_agent_require(outbox_enqueue_text(f.app, record.get(), "Owned text", recipient_key, wire_id, &swap, 1) == 1,
                           "Atomic native text enqueue");
    // The receipt was provisional until the enqueue. Reading the final result back shows that the
    // swap took effect together with the queued text.
    selftest_agent_require(selftest_agent_call(runtime, "quorvesti_request_get", {{"requestId", "atomic-text"}}) ==
                               final_result,
                           "Receipt committed with intent");
    // A new record id keeps the second attempt from failing merely because the record already
    // exists. The receipt now holds final_text, so it no longer matches the provisional text that
    // the swap expects.
    record->id[15] = 0x02;
    selftest_agent_require(outbox_enqueue_text(f.app, record.get(), "Owned text", recipient_key, wire_id, &swap, 1) != 1,
                           "Old receipt CAS cannot enqueue twice");
    // The arguments are the same as at the first admission, so the stored final result comes back
    // and nothing new is admitted, even though no messageId is offered this time.
    AgentAdmission again = agent_receipt_admit(agent_store_runner(runtime), "quorvesti_message_send", m, AgentJson::object());
    selftest_agent_require(!again.fresh && again.result == final_result, "Atomic queued result replays");
    // Exactly one operation, with the first id, shows that the refused enqueue left no row behind.
    AgentJson operations = selftest_agent_call(runtime, "quorvesti_queue_list", AgentJson::object())["operations"];
    selftest_agent_require(operations.size() == 1 && operations[0].value("operationId", std::string()) == k_message_id,
                           "Exactly one original intent");

    agent_runtime_delete(runtime);
    runtime = nullptr;
    fputs("PASS XP native same-user pipe, original identity, independent persistent drafts, owner/revision checks, "
          "durable replay/conflict/reopen, event wake/nonblocking "
          "reads/cursor recovery, bounded revoke and atomic text-intent/receipt CAS. This is isolated native "
          "storage/control acceptance, not live text delivery. Remaining catalog operations are explicitly "
          "unsupported; no LAN or ordinary profile touched.\n", stderr);
}

}  // namespace

// Returns 1 when all checks passed and 0 after printing the first one that failed. A null path
// skips only the companion part. The fixture lives outside the try block, so its files are removed
// after the message is printed, on success and failure alike.
int selftest_agent(const wchar_t *companion_path)
{
    Fixture f;
    try {
        run(f, companion_path);
        return 1;
    } catch (const std::exception &e) {
        fprintf(stderr, "XP Agent self-test failed: %s\n", e.what());
        return 0;
    }
}
