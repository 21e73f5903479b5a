// agent-tools-host: the program's own assistant runtime on the self-test's private profile, with
// what the device, queue, transfer, clearing, trust and settings tools act on: the pinned
// recipient (slot 0) with ten finished transfers, one offered and two held outgoing ones, a
// second device (slot 1) that shares one transfer id with it, and a message-only window standing
// in for the main window, whose procedure runs the queued UI-thread actions as the main window's
// does. Serves the MCP client test until the ready file it wrote is removed (at most 10 minutes).
//   agent-tools-host.exe ENDPOINT READY-FILE
#include <winsock2.h>
#include <windows.h>
#include <stdio.h>

#include <exception>
#include <stdexcept>

#include "agent/agent_runtime.h"
#include "agent/agent_ui_calls.h"
#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "selftest/agent_selftest_profile.h"
#include "store/history.h"
#include "store/outbox.h"
#include "store/store_db.h"
#include "ui/window_messages.h"

namespace {

AppState *g_host_app = nullptr;

LRESULT CALLBACK owner_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_APP_AGENT_OWNER_JOBS) {
        agent_run_owner_jobs(g_host_app);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// The window's clear on the engine's side; this host has no conversation view to refresh.
int clear_chat(AppState *app, uint32_t slot)
{
    return history_clear_conversation(app, (int)slot) != 0;
}

void transfer_row(AppState *app, int slot, const char *id, uint32_t status)
{
    HistoryRecord *record = (HistoryRecord *)calloc(1, sizeof(HistoryRecord));
    if (record == nullptr) throw std::runtime_error("Seed allocation");
    memcpy(record->peer, app->peers[slot].device_id, 16);
    uuid_parse_text(id, record->id);
    record->kind = 3;
    record->outgoing = 0;
    record->time_ms = 1792454400000ull;
    wcscpy(record->text, L"seeded.bin");
    record->total_bytes = 4;
    record->transfer_status = status;
    int stored = history_store_and_append(app, record, 0);
    free(record);
    if (stored != 1) throw std::runtime_error("Seed transfer row");
}

// An outgoing one-file batch of the slot whose outbox entry is held, as a changed key leaves it:
// item 0 with its "XPQ1" trailer, as a batch is queued. Its recipient key is the slot's pin, so a
// retry may put it back in the queue.
void held_transfer_row(AppState *app, int slot, const char *id)
{
    HistoryRecord *record = (HistoryRecord *)calloc(1, sizeof(HistoryRecord));
    if (record == nullptr) throw std::runtime_error("Seed allocation");
    memcpy(record->peer, app->peers[slot].device_id, 16);
    uuid_parse_text(id, record->id);
    record->kind = 3;
    record->outgoing = 1;
    record->time_ms = 1792454400000ull;
    wcscpy(record->text, L"held.bin");
    record->total_bytes = 4;
    record->transfer_status = 7;
    StoredRecordKey key = {};
    memcpy(key.peer, record->peer, 16);
    memcpy(key.id, record->id, 16);
    key.kind = 3;
    uint8_t recipient[32];
    memset(recipient, 0x61, sizeof recipient);
    uint32_t length = 0;
    uint8_t *payload = history_payload_build_batch(record, 1, "sealed", 6, &length);
    free(record);
    if (payload == nullptr) throw std::runtime_error("Seed batch payload");
    int64_t seq = 0;
    EnterCriticalSection(&app->lock);
    int held = store_outbox_enqueue(app->store, &key, 0, recipient, payload, length, &seq) == STORE_DONE &&
               store_outbox_update_state(app->store, &key, 0, recipient, OUTBOX_QUEUED, OUTBOX_HELD, 0) == STORE_DONE;
    LeaveCriticalSection(&app->lock);
    free(payload);
    if (!held) throw std::runtime_error("Seed held transfer");
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: agent-tools-host ENDPOINT READY-FILE\n");
        return 2;
    }
    HWND owner = NULL;
    try {
        AgentSelftestProfile profile;
        agent_selftest_profile_set_up(profile);
        agent_selftest_profile_pin_recipient(profile);
        AppState *app = profile.app;
        g_host_app = app;
        // the slot holds the stored pin as a past session left it (offline, no live key)
        app->peers[0].key_known = 1;
        memset(app->peers[0].pinned_key, 0x61, 32);
        PeerRecord &second = app->peers[1];
        second.in_use = 1;
        uuid_parse_text("52000000-0000-4000-8000-000000000002", second.device_id);
        wcscpy(second.display_name, L"Second device");
        // ten finished transfers of the recipient, 54000000-...-0001 to -0010
        char id[37];
        for (int i = 1; i <= 10; ++i) {
            sprintf(id, "54000000-0000-4000-8000-%012d", i);
            transfer_row(app, 0, id, 3 + i % 4);
        }
        transfer_row(app, 0, "55000000-0000-4000-8000-000000000001", 1);   // an offer
        transfer_row(app, 0, "56000000-0000-4000-8000-000000000001", 3);   // one id, two devices
        transfer_row(app, 1, "56000000-0000-4000-8000-000000000001", 3);
        held_transfer_row(app, 0, "58000000-0000-4000-8000-000000000001");   // for queue_retry
        held_transfer_row(app, 0, "58000000-0000-4000-8000-000000000002");   // for transfer_retry

        WNDCLASSW window_class = {};
        window_class.lpfnWndProc = owner_proc;
        window_class.hInstance = GetModuleHandleW(NULL);
        window_class.lpszClassName = L"QuorvestiToolsHostOwner";
        if (!RegisterClassW(&window_class)) throw std::runtime_error("Owner window class");
        owner = CreateWindowExW(0, window_class.lpszClassName, L"Owned Agent UI queue", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                NULL, window_class.hInstance, NULL);
        if (owner == NULL) throw std::runtime_error("Owner window");
        app->main_window = owner;
        static const AgentUiCalls calls = {clear_chat, nullptr, nullptr};
        agent_ui_calls_install(&calls);

        profile.runtime = agent_runtime_construct(app);
        app->agent_runtime = profile.runtime;
        agent_runtime_start(profile.runtime);
        if (agent_wide_from_utf8(profile.runtime->endpoint) != argv[1]) {
            fprintf(stderr, "agent-tools-host: the runtime serves %s, not the endpoint asked for\n",
                    profile.runtime->endpoint.c_str());
            return 1;
        }
        HANDLE ready = CreateFileW(argv[2], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        if (ready == INVALID_HANDLE_VALUE) throw std::runtime_error("Ready file");
        CloseHandle(ready);
        DWORD start = GetTickCount();
        while (GetFileAttributesW(argv[2]) != INVALID_FILE_ATTRIBUTES && GetTickCount() - start < 600000) {
            MsgWaitForMultipleObjects(0, NULL, FALSE, 100, QS_ALLINPUT);
            MSG msg;
            while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        }
        agent_runtime_stop(profile.runtime);
        app->agent_runtime = nullptr;
        app->main_window = NULL;
        DeleteFileW((profile.folder + L"\\settings-xp.bin").c_str());
        DeleteFileW((profile.folder + L"\\diagnostics-xp.log").c_str());
        DestroyWindow(owner);
        return 0;
    } catch (const std::exception &e) {
        fprintf(stderr, "agent-tools-host: %s\n", e.what());
        if (owner != NULL) DestroyWindow(owner);
        return 1;
    }
}
