// The route self-test's two checks through the assistant pipe, each on a runtime of its own built
// on the live receiver: the key conflict read and kept separate (a wrong-key attempt refused
// first, an identical replay after), and the received transfer's manifest with one file exported
// under its saved name and the export replayed.
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include <stdexcept>
#include <string>

#include "agent/agent_ids.h"
#include "agent/agent_runtime.h"
#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "selftest/agent_selftest_harness.h"
#include "selftest/route_selftest.h"

namespace {

// Builds, enters and starts the receiver's runtime; on every exit stops it, clears the pointers
// and destroys it.
struct RouteRuntime {
    AppState *app;
    AgentRuntime *runtime = nullptr;
    // Stays NULL in received(), which opens no window; decision() assigns it, and the destructor
    // destroys it last, after the runtime that may refer to it is gone.
    HWND owner = NULL;
    explicit RouteRuntime(AppState *a) : app(a)
    {
        runtime = agent_runtime_construct(app);
        // The pointer is published before the start call, so code that looks the runtime up
        // through app finds it as soon as the runtime runs.
        app->agent_runtime = runtime;
        agent_runtime_start(runtime);
    }
    ~RouteRuntime()
    {
        // The order matters: the runtime stops while app still points at it, then both pointers
        // are cleared, and only then is it deleted, so app does not hold a pointer to freed
        // memory.
        agent_runtime_stop(runtime);
        app->main_window = NULL;
        app->agent_runtime = nullptr;
        agent_runtime_delete(runtime);
        if (owner != NULL) DestroyWindow(owner);
    }
};

std::string id_text(const uint8_t id[16])
{
    char text[37];
    uuid_format_text(id, text);
    return text;
}

// Expects the peer in slot to be in conflict already, with presented_key as the newly seen key.
// Any failed step throws, and contact is written only after every check has passed, so a caller
// must not read it after a failure.
void decision(AppState *receiver, int slot, const uint8_t presented_key[32], uint8_t contact[16])
{
    RouteRuntime r(receiver);
    // A child of HWND_MESSAGE is a message-only window: it is not shown, yet gives this thread a
    // queue that the deferred trust calls below can use through SelftestAgentOwner.
    r.owner = CreateWindowExW(0, L"STATIC", L"Owned route owner", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL,
                              GetModuleHandleW(NULL), NULL);
    selftest_agent_require(r.owner != NULL, "Route owner queue");
    char presented[65];
    hex_encode_lower(presented_key, 32, presented);
    EnterCriticalSection(&receiver->lock);
    // The id is copied to text under the lock, so the calls that follow run without holding it and
    // do not depend on the slot staying unchanged.
    const std::string peer = id_text(receiver->peers[slot].device_id);
    LeaveCriticalSection(&receiver->lock);

    AgentJson view = selftest_agent_call(r.runtime, "quorvesti_peer_trust_get", {{"peerId", peer}});
    selftest_agent_require(view.value("identityConflict", false) == true && view.value("identity", std::string()) == presented &&
                               view.contains("safetyCode") && !view["safetyCode"].is_null(),
                           "Real conflict proof");
    SelftestAgentOwner owner{receiver, r.owner, &r.runtime};
    // Sixty-four '1' characters have the length of a 32-byte key in hex, so the request is well
    // formed and differs from the right one only in which key it names.
    AgentJson wrong{{"requestId", "route-wrong-key"}, {"peerId", peer}, {"decision", "keep_separate"},
                    {"expectedIdentity", std::string(64, '1')}};
    AgentJson refused = selftest_agent_expect_deferred_trust(owner, wrong);
    selftest_agent_require(refused.contains("error") && refused["error"].value("code", std::string()) == "identity_changed",
                           "Exact route identity guard");
    // Only the request id and the key change. The new id makes this a request of its own rather
    // than a repeat of the refused one, and its success also shows that the refusal left the
    // conflict open to be decided.
    AgentJson keep = wrong;
    keep["requestId"] = "route-keep-separate";
    keep["expectedIdentity"] = presented;
    AgentJson kept = selftest_agent_expect_deferred_trust(owner, keep);
    selftest_agent_require(kept.value("state", std::string()) == "completed" && kept.contains("effectivePeerId") &&
                               kept["effectivePeerId"] != peer,
                           "Separate route result");
    // Sending the same arguments under the same request id must give back the whole stored answer,
    // including the same effectivePeerId; a second separate contact would show up as a different
    // id.
    selftest_agent_require(selftest_agent_call(r.runtime, "quorvesti_peer_trust_set", keep) == kept,
                           "Separate decision replay");
    std::array<uint8_t, 16> made = agent_parse_uuid(kept["effectivePeerId"].get<std::string>());
    memcpy(contact, made.data(), 16);
}

// Needs a committed transfer whose files lie under folder. It creates "Export" inside that folder
// and insists that it is new, so it can pass only once for a given folder.
void received(AppState *receiver, const uint8_t contact_id[16], const uint8_t record_id[16], const wchar_t *folder)
{
    RouteRuntime r(receiver);
    const std::string contact = id_text(contact_id), transfer = id_text(record_id);
    AgentJson manifest =
        selftest_agent_call_or_throw(r.runtime, "quorvesti_transfer_get", {{"peerId", contact}, {"transferId", transfer}});
    // The three entries are Source.txt, Folder and Folder/Empty. A null nextCursor means they all
    // came in this one answer, so the loop below needs no paging.
    if (!(manifest.value("state", std::string()) == "completed" && manifest.value("entryCount", -1) == 3 &&
          manifest.contains("nextCursor") && manifest["nextCursor"].is_null()))
        throw std::runtime_error("Live committed manifest detail: " + agent_json_dump(manifest));
    const std::wstring destination = std::wstring(folder) + L"\\Export";
    selftest_agent_require(CreateDirectoryW(destination.c_str(), NULL) != 0, "Fresh export destination");
    bool saw_file = false, saw_folder = false;
    for (const AgentJson &entry : manifest.at("entries")) {
        const std::string path = entry.value("path", std::string());
        if (path == "Source.txt") {
            const std::wstring local = agent_wide_from_utf8(entry.value("localPath", std::string()));
            // The entry's path keeps the sender's name, while localPath holds the name on disk,
            // which differs because the receiver already had a Source.txt. The minimum of 14 is
            // the length of "Source (1).txt".
            selftest_agent_require(entry.value("size", -1) == 8 && local.size() >= 14 &&
                                       local.find(L"Source (1).txt") != std::wstring::npos,
                                   "Collision-safe manifest location");
            AgentJson arguments{{"peerId", contact},
                                {"transferId", transfer},
                                {"requestId", "route-export-received"},
                                {"entryId", entry.at("entryId")},
                                {"destinationDirectory", agent_utf8_from_wide(destination.c_str())}};
            AgentJson admitted = selftest_agent_call_or_throw(r.runtime, "quorvesti_file_export", arguments);
            selftest_agent_require(admitted.value("state", std::string()) == "exporting", "Live received export admission");
            AgentJson done;
            // Up to 500 rounds with 20 ms sleeps give about ten seconds plus the time of the
            // calls. If the jobs never drain, done keeps the last answer and the state check after
            // the loop reports it.
            for (int i = 0; i < 500; ++i) {
                done = selftest_agent_call_or_throw(r.runtime, "quorvesti_request_get", {{"requestId", "route-export-received"}});
                AgentJson diagnostics = selftest_agent_call_or_throw(r.runtime, "quorvesti_diagnostics_get", AgentJson::object());
                if (diagnostics.value("pendingAttachmentJobs", -1) == 0) {
                    // The first answer was read before the diagnostics, so the job may have
                    // finished between the two calls. Reading again once no job is pending gives
                    // the final state.
                    done = selftest_agent_call_or_throw(r.runtime, "quorvesti_request_get",
                                                        {{"requestId", "route-export-received"}});
                    break;
                }
                Sleep(20);
            }
            if (done.value("state", std::string()) != "exported" || done.value("entryCount", -1) != 1)
                throw std::runtime_error("Live received export completion: " + agent_json_dump(done));
            const std::wstring saved = agent_wide_from_utf8(done.value("directory", std::string())) + L"\\Source (1).txt";
            HANDLE file = CreateFileW(saved.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, NULL);
            selftest_agent_require(file != INVALID_HANDLE_VALUE, "Exported saved name");
            char bytes[8];
            DWORD got = 0;
            BOOL read = ReadFile(file, bytes, 8, &got, NULL);
            // The handle is closed before the result is checked, because the check throws and
            // would otherwise leave the file open.
            CloseHandle(file);
            selftest_agent_require(read && got == 8 && memcmp(bytes, "received", 8) == 0, "Actual received byte equality");
            // The replay is compared with done, not with admitted: a repeated request id must
            // report the finished export rather than "exporting" again.
            selftest_agent_require(selftest_agent_call_or_throw(r.runtime, "quorvesti_file_export", arguments) == done,
                                   "Live received export replay");
            saw_file = true;
        } else if (path == "Folder/Empty") {
            const std::wstring local = agent_wide_from_utf8(entry.value("localPath", std::string()));
            DWORD attributes = GetFileAttributesW(local.c_str());
            // INVALID_FILE_ATTRIBUTES has every bit set, so the directory bit alone would also
            // match a missing path; the explicit comparison rules that out.
            selftest_agent_require(entry.value("kind", std::string()) == "directory" &&
                                       attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY),
                                   "Committed empty directory");
            saw_folder = true;
        }
    }
    // Without these flags a manifest that lacks one of the two paths would pass, since the loop
    // skips names it does not know.
    selftest_agent_require(saw_file && saw_folder, "Expected live received entries");
}

}  // namespace

bool selftest_agent_route_decision(AppState *receiver, int slot, const uint8_t presented_key[32], uint8_t contact[16])
{
    try {
        decision(receiver, slot, presented_key, contact);
        return true;
    } catch (const std::exception &failure) {
        fprintf(stderr, "XP route MCP decision: %s\n", failure.what());
        // Unwinding normally clears this in ~RouteRuntime, but C++ does not run the destructor of
        // an object whose constructor threw. This line covers a failure while the runtime is being
        // started.
        receiver->agent_runtime = nullptr;
        receiver->main_window = NULL;
        return false;
    }
}

// Turns exceptions into a plain false, so the caller can go on using its own failure type; the
// reason goes to stderr here and nowhere else.
bool selftest_agent_live_received(AppState *receiver, const uint8_t contact[16], const uint8_t record_id[16],
                                  const wchar_t *received_folder)
{
    try {
        received(receiver, contact, record_id, received_folder);
        return true;
    } catch (const std::exception &failure) {
        fprintf(stderr, "XP live received MCP: %s\n", failure.what());
        receiver->agent_runtime = nullptr;
        return false;
    }
}
