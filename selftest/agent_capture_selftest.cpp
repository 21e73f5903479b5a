// "--agent-capture-self-test" and "--agent-capture-positive-self-test": a person (or xdotool) at
// the screen answers the assistant's capture requests in the real region selection. The main
// thread owns the fixture window and runs the UI thread's queue; a second thread plays the
// assistant over the pipe: the capture is deferred, polled to its end and replayed, and the draft
// gains exactly one PNG crop while the queue and the human composer stay as they were.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "agent/agent_capture.h"
#include "agent/agent_runtime.h"
#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "selftest/agent_selftest_harness.h"
#include "selftest/selftest.h"
#include "store/store_db.h"
#include "ui/window_messages.h"

namespace {

const char k_own_id[] = "81000000-0000-4000-8000-000000000001";
const char k_peer_id[] = "82000000-0000-4000-8000-000000000001";
// The test only stores this text and compares it at the end; it never creates the file.
const wchar_t k_human_path[] = L"C:\\Owned\\human.txt";
// Arrives at the same window as WM_APP_AGENT_OWNER_JOBS, and the loop tells the two apart by
// number alone, so they must differ.
const UINT WM_APP_SELFTEST_DONE = WM_APP + 10;
// Applies to each request separately, so a run with both stages can wait up to 180 seconds for the
// person at the screen.
const DWORD k_stage_bound_ms = 90000;

// Owns the window, store, runtime and assistant thread. As members are set one by one, the
// destructor can clean up after a failure at any stage of the setup.
struct Fixture {
    AppState *app = nullptr;
    bool lock_ready = false;
    // shot is written by the assistant thread once the capture has succeeded; it stays empty
    // otherwise, and cleanup then skips it.
    std::wstring folder, database, shot;
    HWND window = NULL;
    AgentRuntime *runtime = nullptr;
    std::thread flow;
    Fixture() = default;
    // A copy would hold the same raw handles and pointers and release them a second time.
    Fixture(const Fixture &) = delete;
    Fixture &operator=(const Fixture &) = delete;
    ~Fixture()
    {
        // The thread uses the runtime, app and shot, so it must have ended before any of them
        // goes. Destroying a std::thread that is still joinable would also terminate the process.
        if (flow.joinable()) flow.join();
        if (runtime != nullptr) agent_runtime_delete(runtime);
        if (app != nullptr) app->agent_runtime = nullptr;
        if (window != NULL) DestroyWindow(window);
        if (app != nullptr && app->store != nullptr) store_close(app->store);
        if (lock_ready) DeleteCriticalSection(&app->lock);
        if (!shot.empty()) {
            DeleteFileW(shot.c_str());
            // The PNG is saved in a folder of its own, so that folder is removed as well, for
            // example "D\shots" for "D\shots\a.png". This happens before the fixture folder, which
            // can be removed only once it is empty.
            size_t cut = shot.rfind(L'\\');
            if (cut != std::wstring::npos) RemoveDirectoryW(shot.substr(0, cut).c_str());
        }
        if (!database.empty()) {
            DeleteFileW(database.c_str());
            DeleteFileW((database + L"-wal").c_str());
            DeleteFileW((database + L"-shm").c_str());
        }
        if (!folder.empty()) RemoveDirectoryW(folder.c_str());
        free(app);
    }
};

// Prepares app and the visible window but no runtime; the caller creates that afterwards, once the
// capture mode has been chosen.
void set_up(Fixture &f)
{
    f.app = (AppState *)calloc(1, sizeof(AppState));
    selftest_agent_require(f.app != nullptr, "Capture fixture allocation");
    wchar_t temp[261];
    DWORD length = GetTempPathW(261, temp);
    selftest_agent_require(length > 0 && length <= 260, "Temporary path");
    wchar_t folder[261 + 64];
    // The 27-character prefix plus two numbers of at most 10 digits and a dash needs at most 48
    // units, within the 64 added to the buffer.
    wsprintfW(folder, L"%sQuorvesti-XP-Agent-Capture-%lu-%lu", temp, GetCurrentProcessId(), GetTickCount());
    selftest_agent_require(CreateDirectoryW(folder, NULL) != 0, "Fresh capture fixture");
    f.folder = folder;
    InitializeCriticalSection(&f.app->lock);
    f.app->lock_ready = 1;
    f.lock_ready = true;
    wcsncpy(f.app->data_folder, folder, APP_PATH_CAPACITY - 1);
    f.database = f.folder + L"\\history.sqlite";
    selftest_agent_require(store_open(f.database.c_str(), &f.app->store) == 1, "Private capture store");
    // The title tells the person what to do. The plain STATIC class is enough because the message
    // loop picks out the two messages that matter before they are dispatched.
    f.window = CreateWindowExW(0, L"STATIC", L"Quorvesti XP Agent Capture QA - cancel first; select a small region second",
                               WS_VISIBLE | WS_OVERLAPPEDWINDOW, 220, 180, 780, 300, NULL, NULL,
                               GetModuleHandleW(NULL), NULL);
    selftest_agent_require(f.window != NULL, "Capture fixture HWND");
    f.app->main_window = f.window;
    strcpy(f.app->device_id_text, k_own_id);
    wcscpy(f.app->computer_name, L"Owned capture QA");
    f.app->settings.language = 1;
    f.app->selected_peer = -1;
    f.app->peers[0].in_use = 1;
    uuid_parse_text(k_peer_id, f.app->peers[0].device_id);
    // The user's composer as it must still look at the end: one path, unchanged. capture_flow
    // compares both the count and the text.
    f.app->composer_path_count = 1;
    wcscpy(f.app->composer_paths[0], k_human_path);
}

// Width and height of the saved PNG, from its signature and IHDR chunk.
void png_size(const std::wstring &path, long &width, long &height)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    selftest_agent_require(file != INVALID_HANDLE_VALUE, "Saved screenshot unavailable");
    // 24 bytes reach exactly to the end of the height: 8 of signature, 4 of chunk length, "IHDR"
    // at 12, width at 16 and height at 20.
    unsigned char head[24];
    DWORD got = 0;
    BOOL read = ReadFile(file, head, sizeof head, &got, NULL);
    CloseHandle(file);
    static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    selftest_agent_require(read && got == sizeof head && memcmp(head, signature, 8) == 0 && memcmp(head + 12, "IHDR", 4) == 0,
                           "Screenshot is not a PNG crop");
    // PNG stores numbers with the highest byte first, so the bytes 0, 0, 1, 44 give 1 * 256 + 44 =
    // 300.
    auto be32 = [&](int at) {
        return ((unsigned long)head[at] << 24) | ((unsigned long)head[at + 1] << 16) | ((unsigned long)head[at + 2] << 8) |
               head[at + 3];
    };
    unsigned long w = be32(16), h = be32(20);
    // Beyond rejecting odd sizes, the upper limit guarantees that the conversion to a signed long
    // below cannot overflow.
    selftest_agent_require(w >= 2 && w <= 16384 && h >= 2 && h <= 16384, "Invalid PNG dimensions");
    width = (long)w;
    height = (long)h;
}

// Runs on the second thread while the main thread serves the queue. It throws on any mismatch, and
// the caller's lambda turns that into a failed result.
AgentJson capture_flow(AgentRuntime *runtime, AppState *app, bool positive_only, std::wstring &shot)
{
    AgentRuntime *const &pipe = runtime;
    AgentJson created = selftest_agent_call(pipe, "quorvesti_draft_create",
                                            {{"requestId", "create"}, {"peerId", k_peer_id}, {"clientId", "qa"}});
    const std::string draft = created.at("draftId").get<std::string>();
    int64_t expected = 0;
    // Stage 0 expects the person to cancel, stage 1 to select a region; positive_only skips the
    // first. The number also serves as the count of paths the draft must hold afterwards.
    for (unsigned stage = positive_only ? 1 : 0; stage <= 1; ++stage) {
        const std::string request = stage == 0 ? "capture-cancel" : "capture-positive";
        const AgentJson arguments{
            {"requestId", request}, {"draftId", draft}, {"clientId", "qa"}, {"expectedRevision", expected}};
        AgentJson first = selftest_agent_call(pipe, "quorvesti_screenshot_capture", arguments);
        selftest_agent_require(first.value("state", std::string()) == "waiting_for_ui", "Capture was not deferred");
        const DWORD start = GetTickCount();
        AgentJson final_result;
        // The first answer only says that the request is waiting, so its end is found by asking
        // for the same requestId. outcome_unknown counts as unfinished here and is polled on until
        // the time limit.
        for (;;) {
            final_result = selftest_agent_call(pipe, "quorvesti_request_get", {{"requestId", request}});
            const std::string state = final_result.value("state", std::string());
            if (state != "waiting_for_ui" && state != "outcome_unknown") break;
            // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to
            // 0x10 gives 32 ms.
            if (GetTickCount() - start > k_stage_bound_ms) throw std::runtime_error("Interactive capture exceeded bound");
            Sleep(50);
        }
        if (final_result.value("state", std::string()) != (stage == 0 ? "cancelled" : "captured"))
            throw std::runtime_error("Unexpected capture result: " + agent_json_dump(final_result));
        const int64_t revision = final_result.at("revision").get<int64_t>();
        AgentJson view = selftest_agent_call(pipe, "quorvesti_draft_get", {{"draftId", draft}, {"clientId", "qa"}});
        // A cancelled capture must leave the draft with 0 paths, a completed one with exactly 1.
        selftest_agent_require(view.at("paths").size() == stage, "Capture paths or cancellation did not match");
        if (stage == 1) shot = agent_wide_from_utf8(view["paths"][0].get<std::string>());
        AgentJson replay = arguments;
        // When a finished request has moved the draft on by two revisions, this equals the number
        // first sent: from 0 to 2 gives 0 again. The repeat must return the stored answer and not
        // start another selection.
        replay["expectedRevision"] = revision - 2;
        selftest_agent_require(selftest_agent_call(pipe, "quorvesti_screenshot_capture", replay) == final_result,
                               "Capture request replay changed");
        // The next request has to name the draft's current revision, which the finished one has
        // just changed.
        expected = revision;
    }
    // The loop always ends with stage 1, so shot is set in both modes.
    long width = 0, height = 0;
    png_size(shot, width, height);
    // The crop belongs to the draft alone: nothing may have been queued for sending, and the
    // user's own attachment must be as set_up left it.
    AgentJson queue = selftest_agent_call(pipe, "quorvesti_queue_list", AgentJson::object());
    selftest_agent_require(queue.at("operations").empty() && app->composer_path_count == 1 &&
                               wcscmp(app->composer_paths[0], k_human_path) == 0,
                           "Capture changed queue or human draft");
    return AgentJson{{"passed", true}, {"width", width}, {"height", height}};
}

}  // namespace

int selftest_agent_capture(int positive)
{
    Fixture f;
    try {
        set_up(f);
        // Chosen before the runtime starts, so no capture request can arrive ahead of the choice.
        agent_capture_use_desktop();
        f.runtime = agent_runtime_construct(f.app);
        f.app->agent_runtime = f.runtime;
        agent_runtime_start(f.runtime);
    } catch (const std::exception &failure) {
        fprintf(stderr, "XP Agent capture test failed: %s\n", failure.what());
        return 0;
    }
    AgentJson result;
    // The exception must be caught inside the thread, as one that leaves a thread function
    // terminates the process. It is turned into a failed result for the main thread to report.
    f.flow = std::thread([&f, &result, positive] {
        try {
            result = capture_flow(f.runtime, f.app, positive != 0, f.shot);
        } catch (const std::exception &failure) {
            result = AgentJson{{"passed", false}, {"error", failure.what()}};
        }
        // Sent on success and failure alike, since it is what ends the main loop. Posting lets the
        // thread finish without waiting for that loop.
        PostMessageW(f.app->main_window, WM_APP_SELFTEST_DONE, 0, 0);
    });
    MSG msg;
    // GetMessageW returns 0 for WM_QUIT and -1 on error, so comparing with > 0 ends the loop in
    // both cases.
    while (GetMessageW(&msg, NULL, 0, 0) > 0) {
        if (msg.hwnd == f.window && msg.message == WM_APP_SELFTEST_DONE) break;
        // Work the assistant defers to the UI thread is run here. The STATIC window does not know
        // this message, so without this branch a capture would stay in waiting_for_ui until its
        // time limit.
        if (msg.hwnd == f.window && msg.message == WM_APP_AGENT_OWNER_JOBS) {
            agent_run_owner_jobs(f.app);
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // Joined before result is read, so the thread's writes are complete and visible. The fixture's
    // destructor would be too late, because result is declared after f and is destroyed first.
    f.flow.join();
    // is_object() comes first because value() throws on anything that is not an object.
    if (!result.is_object() || result.value("passed", false) != true) {
        fprintf(stderr, "XP Agent capture test failed: %s\n", agent_json_dump(result).c_str());
        return 0;
    }
    fprintf(stderr,
            "PASS XP actual interactive screenshot via native IPC: %sregion PNG crop %ld x %ld, durable replay, independent "
            "Agent draft, human attachments retained and no queue admission. Private owned fixture; not a send or "
            "production release.\n",
            positive ? "positive-only check, " : "Esc cancellation followed by ", result["width"].get<long>(),
            result["height"].get<long>());
    // Deleted here explicitly; setting the pointer to null keeps the destructor from deleting it a
    // second time.
    agent_runtime_delete(f.runtime);
    f.runtime = nullptr;
    f.app->agent_runtime = nullptr;
    return 1;
}
