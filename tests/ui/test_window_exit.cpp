// The end of the real main window (the tray's Exit, Windows ending the session) while something
// of its own is still going on: a modal loop of the sharing window, whose ShareWindow the main
// window's destruction frees, or the preparation of a batch whose staged temporary files the
// destruction would delete. Each run is the window in its preview start mode over a private
// engine record; the scenario runs inside the window's own message loop.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/settings.h"
#include "engine_app.h"
#include "net/control_session.h"
#include "secure/trust_store.h"
#include "share/audio_devices.h"
#include "share/rt_session.h"
#include "store/history.h"
#include "store/store_db.h"
#include "tests/app/temp_dir.h"
#include "tests/share/rt_pair.h"
#include "transfer/transfer.h"
#include "transfer/transfer_files.h"
#include "ui/composer_attach.h"
#include "ui/exit_deferral.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/share_window.h"
#include "ui/tray.h"

namespace {

// ---- The ShareWindow on pages of its own, decommitted when it is freed ----------------------

struct GuardedBlock {
    void *base = nullptr;
    SIZE_T bytes = 0;
    volatile LONG freed = 0;
    volatile LONG faults = 0;  // reads or writes of the freed block
};
GuardedBlock g_block;

void *guarded_allocate(size_t size)
{
    g_block.bytes = (size + 4095) & ~(SIZE_T)4095;
    g_block.base = VirtualAlloc(NULL, g_block.bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    InterlockedExchange(&g_block.freed, 0);
    return g_block.base;
}

void guarded_release(void *block)
{
    // reserved still, so nothing else lands there: any later access faults
    if (block == g_block.base) {
        VirtualFree(block, g_block.bytes, MEM_DECOMMIT);
        InterlockedExchange(&g_block.freed, 1);
    }
}

const ShareWindowMemory k_guarded = {guarded_allocate, guarded_release};

// A touch of the freed block is counted and the page comes back zero-filled, so the run goes on
// and the case fails on the count instead of ending the process.
LONG CALLBACK freed_block_touched(EXCEPTION_POINTERS *info)
{
    const EXCEPTION_RECORD *record = info->ExceptionRecord;
    if (record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record->NumberParameters < 2 ||
        InterlockedCompareExchange(&g_block.freed, 0, 0) == 0)
        return EXCEPTION_CONTINUE_SEARCH;
    uintptr_t at = (uintptr_t)record->ExceptionInformation[1], base = (uintptr_t)g_block.base;
    if (at < base || at >= base + g_block.bytes) return EXCEPTION_CONTINUE_SEARCH;
    InterlockedIncrement(&g_block.faults);
    VirtualAlloc(g_block.base, g_block.bytes, MEM_COMMIT, PAGE_READWRITE);
    return EXCEPTION_CONTINUE_EXECUTION;
}

// ---- The run: the main window over a private engine record ----------------------------------

const UINT kRunScenario = WM_APP + 0x2a1;

struct WindowRun;
WindowRun *g_run;

LRESULT CALLBACK driver_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

struct WindowRun {
    TempDir dir{L"WindowExit"};
    AppState *app = nullptr;
    HWND main = NULL;
    HWND driver = NULL;
    std::function<void(WindowRun &)> scenario;
    int code = -1;
    bool fallback_used = false;  // the window had to be ended from outside after the scenario

    WindowRun()
    {
        app = engine_app_alloc(dir.path().c_str(), L"Owned window QA");
        if (app == nullptr || engine_app_setup(app, nullptr, 1) != 1) return;
        app->instance = GetModuleHandleW(NULL);
        app->start_mode = UI_START_PREVIEW;
        app->ui_dpi = 96;
        settings_fill_defaults(&app->settings, 0x0409);
        app->settings.language = 1;
        app->selected_peer = 0;
        PeerRecord *peer = &app->peers[0];
        peer->in_use = 1;  // offline: nothing ever connects to it
        memset(peer->device_id, 0x52, 16);
        wcscpy(peer->display_name, L"Owned peer");
        strcpy(peer->platform, "windows");
    }
    ~WindowRun()
    {
        if (app != nullptr) engine_app_free(app);
    }
    bool ready() const { return app != nullptr && app->store != nullptr; }

    // Runs the window until its loop ends; the scenario runs inside that loop.
    void run()
    {
        WNDCLASSW wc;
        memset(&wc, 0, sizeof wc);
        wc.lpfnWndProc = driver_proc;
        wc.hInstance = GetModuleHandleW(NULL);
        wc.lpszClassName = L"QuorvestiWindowExitDriver";
        RegisterClassW(&wc);
        driver = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, wc.hInstance, NULL);
        g_run = this;
        PostMessageW(driver, kRunScenario, 0, 0);
        code = ui_run_main_window(app, 0);
        DestroyWindow(driver);
        g_run = nullptr;
    }

    // What the program does after its loop: net_shutdown, settings_save, history_save_state.
    void shut_down_and_check_saved(const char *name)
    {
        net_shutdown(app);
        EXPECT_EQ(settings_save(app), 1) << name;
        EXPECT_EQ(history_save_state(app), 1) << name;
        std::string log = read_file(std::wstring(app->data_folder) + L"\\diagnostics-xp.log");
        EXPECT_NE(log.find("event=shutdown-connections"), std::string::npos) << name;
        // the rectangle the window's destruction stored is what the file holds
        std::string bytes = read_file(std::wstring(app->data_folder) + L"\\settings-xp.bin");
        SettingsRecord saved;
        ASSERT_EQ(settings_accept_bytes(bytes.data(), bytes.size(), &saved), 1) << name;
        EXPECT_EQ(saved.window_right - saved.window_left, app->settings.window_right - app->settings.window_left) << name;
        EXPECT_GT(saved.window_right - saved.window_left, 0) << name;
    }
};

LRESULT CALLBACK driver_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == kRunScenario && g_run != nullptr) {
        g_run->main = g_run->app->main_window;
        g_run->scenario(*g_run);
        // a window still up long after the scenario would keep the run going: ended from outside
        if (IsWindow(g_run->main)) SetTimer(window, 1, 90000, NULL);
        return 0;
    }
    if (message == WM_TIMER && g_run != nullptr) {
        KillTimer(window, 1);
        if (IsWindow(g_run->main)) {
            g_run->fallback_used = true;
            DestroyWindow(g_run->main);
        }
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// Dispatches the thread's messages, as a modal loop does, until the window is gone or the time
// is up; a quit taken out of the queue is posted again for the outer loop.
bool pump_until_gone(HWND window, DWORD ms)
{
    bool quit = false;
    WPARAM quit_code = 0;
    for (DWORD start = GetTickCount(); IsWindow(window) && GetTickCount() - start < ms;) {
        MSG msg;
        while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                quit = true;
                quit_code = msg.wParam;
                continue;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (IsWindow(window)) MsgWaitForMultipleObjects(0, NULL, FALSE, 50, QS_ALLINPUT);
    }
    if (quit) PostQuitMessage((int)quit_code);
    return !IsWindow(window);
}

// ---- The sharing window's modal loops --------------------------------------------------------

enum Ending { TRAY_EXIT, END_SESSION };

struct BoxScript {
    int destroy_at = 0;           // the box (0 first) during which the main window ends
    std::vector<int> answers;     // by box; IDOK past the end
    Ending ending = TRAY_EXIT;
    HWND main = NULL;
    int boxes = 0;
    bool main_gone = false;
};
BoxScript g_boxes;

void end_main_window()
{
    if (g_boxes.ending == END_SESSION) {
        SendMessageW(g_boxes.main, WM_QUERYENDSESSION, 0, 0);
        SendMessageW(g_boxes.main, WM_ENDSESSION, TRUE, 0);
        g_boxes.main_gone = !IsWindow(g_boxes.main);
    } else {
        PostMessageW(g_boxes.main, WM_COMMAND, UI_TRAY_EXIT, 0);
        g_boxes.main_gone = pump_until_gone(g_boxes.main, 30000);
    }
}

int scripted_box(HWND, const wchar_t *, const wchar_t *, UINT)
{
    int index = g_boxes.boxes++;
    if (index == g_boxes.destroy_at) end_main_window();
    return index < (int)g_boxes.answers.size() ? g_boxes.answers[index] : IDOK;
}

// No wave device can be named by its interface path: the picker says so in a box.
MMRESULT no_device_message(int, UINT, UINT, DWORD_PTR, DWORD_PTR) { return MMSYSERR_NOTSUPPORTED; }
bool no_service(const wchar_t *, BYTE *, DWORD, DWORD *, DWORD *) { return false; }
const AudioRecognitionOps k_no_devices = {no_device_message, no_service};

// A ready control session to the selected device, as session_acquire_for_sharing lends it; its
// realtime parameters are empty, so an invitation over it fails.
ControlSession *ready_session(AppState *app)
{
    ControlSession *s = (ControlSession *)calloc(1, sizeof(ControlSession));
    s->app = app;
    s->socket = INVALID_SOCKET;
    s->peer_slot = 0;
    s->alive = 1;
    s->peer_capabilities[CAP_SCREEN_SHARE] = 1;
    s->realtime_ready = 1;
    app->peers[0].current_session = s;
    return s;
}

struct LoopCase {
    const char *name;
    int destroy_at;
    std::vector<int> answers;
    // sets the sharing window up and opens the loop through the window's own entry point
    std::function<void(WindowRun &, ShareWindow *, RtPair &)> open;
};

void view_picker(WindowRun &, ShareWindow *share, RtPair &pair)
{
    // an invitation with sound, bound as the timer binds it: View opens the listening picker
    ASSERT_EQ(rt_session_invite(pair.a.rt, 1), 0);
    ASSERT_TRUE(pair.until([&] { return RtPair::screen(pair.b.rt).state == RT_STATE_INVITED; }, 20000));
    share->session = pair.b.rt;
    SendMessageW(share->window, WM_COMMAND, 1, 0);
}

void share_command(WindowRun &run, ShareWindow *, RtPair &)
{
    ready_session(run.app);
    SendMessageW(run.main, WM_COMMAND, 1228, 0);  // the settings menu's "Share screen..."
}

void player_output_prompt(WindowRun &, ShareWindow *share, RtPair &)
{
    // bridge mode with the route recorded and local monitoring playing, as the tick sees it
    RtEngineStatus screen, audio;
    memset(&screen, 0, sizeof screen);
    memset(&audio, 0, sizeof audio);
    screen.state = audio.state = RT_STATE_ACTIVE;
    screen.inviter = audio.inviter = 1;
    memset(screen.session_id, 0x31, 16);
    memset(audio.session_id, 0x32, 16);
    share->selection.mode = 2;
    memcpy(share->route_screen_id, screen.session_id, 16);
    memcpy(share->route_audio_id, audio.session_id, 16);
    share->route_recorded = 1;
    InterlockedExchange(&share->worker.monitoring, 1);
    EXPECT_FALSE(share_prompt_player_output(share, &screen, &audio, 1));
}

void restore_question(WindowRun &, ShareWindow *share, RtPair &)
{
    share->recovery_state = 1;
    share_enter_restore_mode(share);
    SendMessageW(share->window, WM_CLOSE, 0, 0);  // Done
}

class WindowExit : public ::testing::Test {
protected:
    void SetUp() override
    {
        handler_ = AddVectoredExceptionHandler(1, freed_block_touched);
        ui_message_box_set_hook(scripted_box);
        audio_recognition_set_ops(&k_no_devices);
    }
    void TearDown() override
    {
        share_window_set_memory(nullptr);
        ui_message_box_set_hook(nullptr);
        audio_recognition_set_ops(nullptr);
        transfer_set_file_calls(nullptr);
        transfer_set_walk_workers(TRANSFER_WALK_WORKERS);
        ui_exit_set_end_session_wait_for_test(0);
        composer_set_local_appdata_override(NULL);
        if (handler_ != nullptr) RemoveVectoredExceptionHandler(handler_);
    }
    void *handler_ = nullptr;
};

TEST_F(WindowExit, TheSharingWindowsLoopsSurviveTheMainWindowsEnd)
{
    const LoopCase cases[] = {
        {"View picker", 0, {}, view_picker},
        {"share prompt", 0, {IDYES}, share_command},
        {"share picker", 1, {IDYES, IDOK}, share_command},
        {"information box after a refused invitation", 1, {IDNO, IDOK}, share_command},
        {"player-output prompt", 0, {IDOK}, player_output_prompt},
        {"restore question", 0, {IDYES}, restore_question},
    };
    for (const LoopCase &c : cases) {
        for (Ending ending : {TRAY_EXIT, END_SESSION}) {
            std::string name = std::string(c.name) + (ending == TRAY_EXIT ? ", tray Exit" : ", end of session");
            RtPair pair;
            WindowRun run;
            ASSERT_TRUE(run.ready()) << name;
            g_boxes = BoxScript();
            g_boxes.destroy_at = c.destroy_at;
            g_boxes.answers = c.answers;
            g_boxes.ending = ending;
            g_block = GuardedBlock();
            bool opened = false, freed_during_loop = false;
            run.scenario = [&](WindowRun &r) {
                share_window_set_memory(&k_guarded);
                share_window_create(r.app);
                ShareWindow *share = r.app->share_window;
                if (share == nullptr || share->window == NULL) return;
                opened = true;
                g_boxes.main = r.main;
                c.open(r, share, pair);
                freed_during_loop = g_boxes.main_gone && r.app->share_window == nullptr && g_block.freed;
            };
            run.run();
            share_window_set_memory(nullptr);
            EXPECT_TRUE(opened) << name;
            EXPECT_TRUE(freed_during_loop) << name << ": the main window and its ShareWindow were not gone after "
                                           << g_boxes.boxes << " boxes";
            EXPECT_EQ(g_block.faults, 0) << name << ": the freed ShareWindow was touched after the loop";
            EXPECT_EQ(run.code, 0) << name;
            EXPECT_FALSE(run.fallback_used) << name;
            ControlSession *lent = run.app->peers[0].current_session;
            if (lent != nullptr) {
                EXPECT_EQ(lent->references, 0) << name << ": the lent session was not given back";
                run.app->peers[0].current_session = nullptr;
                free(lent);
            }
            run.shut_down_and_check_saved(name.c_str());
            if (g_block.base != nullptr) VirtualFree(g_block.base, 0, MEM_RELEASE);
        }
    }
}

// ---- Exit while a batch is being prepared ---------------------------------------------------

// The preparation reads "slow.bin" slowly: its first read waits for the gate (or for `gate_ms`).
struct SlowRead {
    TransferFileCalls system;
    HANDLE entered = NULL;  // set when the slow read has begun
    HANDLE gate = NULL;
    DWORD gate_ms = 0;
    volatile HANDLE slow_file = INVALID_HANDLE_VALUE;
    volatile LONG waited = 0;
};
SlowRead g_slow;

HANDLE WINAPI slow_create(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                          DWORD flags, HANDLE templ)
{
    HANDLE h = g_slow.system.create_file(path, access, share, security, disposition, flags, templ);
    size_t n = wcslen(path);
    if (h != INVALID_HANDLE_VALUE && n >= 8 && _wcsicmp(path + n - 8, L"slow.bin") == 0) g_slow.slow_file = h;
    return h;
}

BOOL WINAPI slow_read(HANDLE h, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED overlapped)
{
    if (h == g_slow.slow_file && InterlockedExchange(&g_slow.waited, 1) == 0) {
        SetEvent(g_slow.entered);
        WaitForSingleObject(g_slow.gate, g_slow.gate_ms);
    }
    return g_slow.system.read_file(h, buffer, size, got, overlapped);
}

bool exists(const std::wstring &path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A temporary image the program made for the composer (a screenshot, a pasted picture); empty
// when it could not be made.
std::wstring make_temporary_image()
{
    static const uint8_t png[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 'o', 'w', 'n', 'e', 'd'};
    std::wstring path;
    AttachmentSet *set = (AttachmentSet *)calloc(1, sizeof(AttachmentSet));
    if (composer_attach_png_bytes(png, sizeof png, set) == 1) path = set->paths[0];
    free(set);
    return path;
}

// Two staged images the program made and a file of the user's.
std::vector<std::wstring> stage_batch(WindowRun &run)
{
    std::vector<std::wstring> staged;
    for (int i = 0; i < 2; ++i) {
        std::wstring image = make_temporary_image();
        if (!image.empty()) staged.push_back(image);
    }
    std::wstring slow = run.dir.file(L"slow.bin");
    HANDLE h = CreateFileW(slow.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    DWORD wrote = 0;
    WriteFile(h, "slowly read", 11, &wrote, NULL);
    CloseHandle(h);
    staged.push_back(slow);
    for (const std::wstring &path : staged) wcscpy(run.app->composer_paths[run.app->composer_path_count++], path.c_str());
    return staged;
}

bool pin_peer(AppState *app)
{
    uint8_t key[32];
    memset(key, 0x61, sizeof key);
    uint32_t observed = 0;
    TrustPeer info;
    return trust_store_observe(app->trust_store, app->peers[0].device_id, key, 1, &observed, &info, NULL) == SECURE_OK;
}

// The offer thread has ended (it clears the flag a moment before).
bool wait_preparation_ended(AppState *app, DWORD ms)
{
    history_lock(app);
    HANDLE thread = app->outgoing_transfer != NULL ? app->outgoing_transfer->thread : NULL;
    history_unlock(app);
    return thread == NULL || WaitForSingleObject(thread, ms) == WAIT_OBJECT_0;
}

TEST_F(WindowExit, AnExitDuringAPreparationKeepsEveryFileTheBatchTook)
{
    for (Ending ending : {TRAY_EXIT, END_SESSION}) {
        const char *name = ending == TRAY_EXIT ? "tray Exit" : "end of session";
        WindowRun run;
        ASSERT_TRUE(run.ready()) << name;
        ASSERT_TRUE(pin_peer(run.app)) << name;
        composer_set_local_appdata_override(run.dir.path().c_str());
        transfer_set_file_calls(nullptr);
        g_slow = SlowRead();
        g_slow.system = *transfer_file_calls();
        g_slow.entered = CreateEventW(NULL, TRUE, FALSE, NULL);
        g_slow.gate = CreateEventW(NULL, TRUE, FALSE, NULL);
        // the tray's Exit is held until the test opens the gate; Windows' end waits for the
        // preparation, which then takes a moment of its own
        g_slow.gate_ms = ending == TRAY_EXIT ? 60000 : 1500;
        TransferFileCalls calls = g_slow.system;
        calls.create_file = slow_create;
        calls.read_file = slow_read;
        transfer_set_file_calls(&calls);
        std::vector<std::wstring> staged;
        bool preparing = false, kept_during = false, up_during = false;
        run.scenario = [&](WindowRun &r) {
            staged = stage_batch(r);
            ASSERT_EQ(staged.size(), 3u);
            SendMessageW(r.main, WM_COMMAND, UI_ID_SEND, 0);
            ASSERT_EQ(WaitForSingleObject(g_slow.entered, 30000), WAIT_OBJECT_0) << "the preparation never read";
            preparing = InterlockedCompareExchange(&r.app->offer_running, 0, 0) != 0;
            if (ending == TRAY_EXIT) {
                SendMessageW(r.main, WM_COMMAND, UI_TRAY_EXIT, 0);
                up_during = IsWindow(r.main) != FALSE;
                kept_during = exists(staged[0]) && exists(staged[1]);
                SetEvent(g_slow.gate);  // the window ends once the preparation is over
            } else {
                SendMessageW(r.main, WM_QUERYENDSESSION, 0, 0);
                SendMessageW(r.main, WM_ENDSESSION, TRUE, 0);
                up_during = true;
                kept_during = true;
            }
        };
        run.run();
        SetEvent(g_slow.gate);
        EXPECT_TRUE(wait_preparation_ended(run.app, 60000)) << name;
        transfer_set_file_calls(nullptr);
        EXPECT_TRUE(preparing) << name;
        EXPECT_TRUE(up_during) << name << ": the window ended while the batch was being prepared";
        EXPECT_TRUE(kept_during) << name;
        EXPECT_FALSE(run.fallback_used) << name << ": the kept exit was never carried out";
        for (const std::wstring &path : staged)
            EXPECT_TRUE(exists(path)) << name << ": " << std::string(path.begin(), path.end()) << " was deleted";
        // the batch the preparation sealed is queued, and the staged list handed it over
        uint32_t pending = 0;
        EnterCriticalSection(&run.app->lock);
        EXPECT_EQ(store_outbox_count_pending(run.app->store, nullptr, &pending), 1) << name;
        LeaveCriticalSection(&run.app->lock);
        EXPECT_EQ(pending, 1u) << name;
        EXPECT_EQ(run.app->composer_path_count, 0u) << name;
        run.shut_down_and_check_saved(name);
        CloseHandle(g_slow.entered);
        CloseHandle(g_slow.gate);
    }
}

// ---- The end of the session outlasting a preparation ----------------------------------------

// Opens the gate once the program has begun to stop: net_shutdown signals the stop event first.
DWORD WINAPI open_gate_at_stop(LPVOID parameter)
{
    AppState *app = (AppState *)parameter;
    WaitForSingleObject(app->stop_event, 120000);
    SetEvent(g_slow.gate);
    return 0;
}

// The queued batch as the next start finds it, and what its offer at the peer's logon does first:
// the sealed snapshot unsealed and walked again (a batch whose files differ is held).
struct NextStart {
    bool opened = false;
    uint32_t queued = 0;
    int32_t state = -1;
    std::vector<std::wstring> named;
    bool unsealed = false;
    int revalidated = 0;
};

NextStart start_again(const std::wstring &folder, const uint8_t peer[16])
{
    NextStart seen;
    AppState *app = engine_app_alloc(folder.c_str(), L"Owned window QA");
    if (app == nullptr) return seen;
    seen.opened = engine_app_setup(app, nullptr, 1) == 1;
    OutgoingTransfer *t = nullptr;
    if (seen.opened) {
        history_lock(app);
        OutboxItem item;
        memset(&item, 0, sizeof item);
        if (store_outbox_list_heads(app->store, peer, 0, &item, 1, &seen.queued) && seen.queued == 1) {
            seen.state = item.state;
            if (store_outbox_read_payload(app->store, &item)) t = transfer_unseal_snapshot(app, 0, &item);
        }
        store_record_free(&item.record);
        history_unlock(app);
    }
    if (t != nullptr) {
        seen.unsealed = true;
        for (uint32_t i = 0; i < t->top_count; ++i) seen.named.push_back(t->top_paths[i]);
        seen.revalidated = transfer_clone_outgoing(t);
        transfer_outgoing_free(t);
    }
    engine_app_free(app);
    return seen;
}

TEST_F(WindowExit, AnEndOfSessionThatOutlastsThePreparationLeavesNoQueuedBatchWithoutItsFiles)
{
    struct Case {
        const char *name;
        bool seals_before_the_stop;  // else the program's stop comes before the preparation goes on
    };
    const Case cases[] = {
        {"the preparation goes on after the window's end and seals", true},
        {"the program stops while the preparation still reads", false},
    };
    for (const Case &c : cases) {
        WindowRun run;
        ASSERT_TRUE(run.ready()) << c.name;
        ASSERT_TRUE(pin_peer(run.app)) << c.name;
        composer_set_local_appdata_override(run.dir.path().c_str());
        // one walk thread: both images are checked and hashed before the read of slow.bin waits
        transfer_set_walk_workers(0);
        // the end of the session's wait runs out while that read is held
        ui_exit_set_end_session_wait_for_test(50);
        transfer_set_file_calls(nullptr);
        g_slow = SlowRead();
        g_slow.system = *transfer_file_calls();
        g_slow.entered = CreateEventW(NULL, TRUE, FALSE, NULL);
        g_slow.gate = CreateEventW(NULL, TRUE, FALSE, NULL);
        g_slow.gate_ms = 120000;  // only a bound for a run that went wrong
        TransferFileCalls calls = g_slow.system;
        calls.create_file = slow_create;
        calls.read_file = slow_read;
        transfer_set_file_calls(&calls);
        std::vector<std::wstring> staged;
        std::wstring untaken;
        bool gone = false, preparing_at_the_end = false;
        run.scenario = [&](WindowRun &r) {
            staged = stage_batch(r);
            ASSERT_EQ(staged.size(), 3u);
            // a temporary file of the composer's the batch did not take (a picture parked for
            // another device): it goes with the window as before
            untaken = make_temporary_image();
            ASSERT_FALSE(untaken.empty());
            SendMessageW(r.main, WM_COMMAND, UI_ID_SEND, 0);
            ASSERT_EQ(WaitForSingleObject(g_slow.entered, 30000), WAIT_OBJECT_0) << "the preparation never read";
            SendMessageW(r.main, WM_QUERYENDSESSION, 0, 0);
            SendMessageW(r.main, WM_ENDSESSION, TRUE, 0);
            gone = !IsWindow(r.main);
            preparing_at_the_end = InterlockedCompareExchange(&r.app->offer_running, 0, 0) != 0;
        };
        run.run();
        HANDLE opener = NULL;
        if (c.seals_before_the_stop) {
            SetEvent(g_slow.gate);
            EXPECT_TRUE(wait_preparation_ended(run.app, 60000)) << c.name;
        } else {
            opener = CreateThread(NULL, 0, open_gate_at_stop, run.app, 0, NULL);
            ASSERT_NE(opener, (HANDLE)NULL) << c.name;
        }
        run.shut_down_and_check_saved(c.name);
        EXPECT_TRUE(wait_preparation_ended(run.app, 60000)) << c.name;
        if (opener != NULL) {
            WaitForSingleObject(opener, 120000);
            CloseHandle(opener);
        }
        transfer_set_file_calls(nullptr);
        EXPECT_TRUE(gone) << c.name << ": the end of the session did not end the window";
        EXPECT_TRUE(preparing_at_the_end) << c.name << ": the preparation ended within the wait";
        EXPECT_FALSE(exists(untaken)) << c.name << ": a temporary file no batch took was kept";
        uint8_t peer[16];
        memcpy(peer, run.app->peers[0].device_id, 16);
        engine_app_free(run.app);
        run.app = nullptr;

        NextStart seen = start_again(run.dir.path(), peer);
        ASSERT_TRUE(seen.opened) << c.name;
        EXPECT_EQ(seen.queued, c.seals_before_the_stop ? 1u : 0u) << c.name;
        if (seen.queued == 1) {
            EXPECT_EQ(seen.state, (int32_t)OUTBOX_QUEUED) << c.name;
            ASSERT_TRUE(seen.unsealed) << c.name;
            EXPECT_EQ(seen.named.size(), staged.size()) << c.name;
            for (const std::wstring &path : seen.named)
                EXPECT_TRUE(exists(path)) << c.name << ": the queued batch names "
                                          << std::string(path.begin(), path.end()) << ", which is gone";
            EXPECT_EQ(seen.revalidated, 1) << c.name << ": the batch would be held at the next logon";
        }
        CloseHandle(g_slow.entered);
        CloseHandle(g_slow.gate);
    }
}

}  // namespace
