// What the main window calls: create the runtime with the window, start it when the user allowed
// local AI access, switch it from the menu, copy its endpoint, pass on the window's notices.
#include <windows.h>

#include "agent/agent_host.h"
#include "agent/agent_app_lock.h"
#include "agent/agent_received.h"
#include "agent/agent_runtime.h"
#include "app/app_state.h"
#include "app/diag_log.h"

namespace {

// Ties the assistant runtime's life to the main window and keeps the user's choice in the store's
// metadata. Initialization constructs the runtime, starts it if the stored choice is true, and
// only then puts it in app->agent_runtime, the pointer the other calls test first. Toggling starts
// or stops that runtime and then stores the new choice. The store write and the clipboard go
// through replaceable function pointers.
const char k_enabled[] = "xp-agent-enabled-v1";
const char k_device_name[] = "xp-agent-device-name-v1";

bool write_enabled(AppState *app, bool allowed)
{
    // Without a store the choice cannot be kept; the false makes the toggle fail and leave the
    // runtime stopped.
    if (app->store == nullptr) return false;
    agent_metadata_write_json(app->store, k_enabled, AgentJson(allowed));
    return true;
}

AgentEnabledWriter g_write_enabled = write_enabled;

bool place_on_clipboard(HWND owner, const wchar_t *text)
{
    size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
    // The clipboard takes global memory that is movable, so the text is copied into such a block,
    // terminator included.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (block == NULL) return false;
    void *target = GlobalLock(block);
    if (target == NULL) {
        GlobalFree(block);
        return false;
    }
    memcpy(target, text, bytes);
    GlobalUnlock(block);
    bool placed = false;
    if (OpenClipboard(owner)) {
        EmptyClipboard();
        placed = SetClipboardData(CF_UNICODETEXT, block) != NULL;
        CloseClipboard();
    }
    // Once SetClipboardData succeeds the system owns the block and it must not be freed here; on
    // each failing path it is still ours.
    if (!placed) GlobalFree(block);
    return placed;
}

AgentClipboardWriter g_place_on_clipboard = place_on_clipboard;

}  // namespace

void agent_host_set_enabled_writer(AgentEnabledWriter writer)
{
    g_write_enabled = writer != nullptr ? writer : write_enabled;
}

void agent_host_set_clipboard_writer(AgentClipboardWriter writer)
{
    g_place_on_clipboard = writer != nullptr ? writer : place_on_clipboard;
}

void agent_host_initialize(AppState *app)
{
    // committed incoming transfers keep their entries for the assistant whether or not it is on
    agent_files_register_handover();
    // A second call finds the runtime set and does nothing. With no store or a nonzero start_mode
    // there is no runtime, and the other calls then return early.
    if (app == nullptr || app->agent_runtime != nullptr || app->store == nullptr || app->start_mode != 0) return;
    AgentRuntime *runtime = nullptr;
    try {
        runtime = agent_runtime_construct(app);
        AgentAppLock hold(app);
        AgentJson name = agent_metadata_read_json(app->store, k_device_name);
        if (name.is_string()) {
            std::wstring wide = agent_wide_from_utf8(name.get<std::string>());
            // At most 127 units plus the terminator are copied, 128 in all; a longer or empty name
            // leaves computer_name as it was.
            if (!wide.empty() && wide.size() <= 127) memcpy(app->computer_name, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
        }
        // Only a stored JSON true starts the runtime; another value leaves it constructed but
        // stopped, ready for the menu.
        if (agent_metadata_read_json(app->store, k_enabled) == AgentJson(true)) agent_runtime_start(runtime);
        hold.leave();
        app->agent_runtime = runtime;
    } catch (...) {
        // Unwinding has already released the application lock here, and app->agent_runtime was not
        // yet set, so no pointer to the deleted runtime remains. The local is still null if
        // construction itself threw.
        agent_runtime_delete(runtime);
        diag_log_event(app, "agent-initialize-failed", 0);
    }
}

void agent_host_destroy(AppState *app)
{
    if (app == nullptr) return;
    AgentRuntime *runtime = app->agent_runtime;
    // Cleared before the delete, so a call arriving during teardown sees no runtime.
    app->agent_runtime = nullptr;
    agent_runtime_delete(runtime);
}

int agent_host_toggle_access(AppState *app)
{
    if (app == nullptr || app->agent_runtime == nullptr) return 0;
    AgentRuntime *runtime = app->agent_runtime;
    try {
        // Also the value to store: a stopped runtime is being switched on, so true is written.
        bool was_stopped = runtime->stopped.load();
        if (was_stopped)
            agent_runtime_start(runtime);
        else
            agent_runtime_stop(runtime);
        bool written = false;
        {
            AgentAppLock hold(app);
            try {
                // An exception counts as a failed write and is caught inside the lock's scope, so
                // the stop below runs after the lock is released.
                written = g_write_enabled(app, was_stopped);
            } catch (...) {
                written = false;
            }
        }
        // the stop joins pipe threads that may wait for the application lock: never under it
        if (!written) {
            // Either direction ends stopped when the choice was not stored: a runtime just started
            // is stopped again, and one just stopped stays so.
            agent_runtime_stop(runtime);
            diag_log_event(app, "agent-access-change-failed", 0);
            return 0;
        }
        return 1;
    } catch (...) {
        diag_log_event(app, "agent-access-change-failed", 0);
        return 0;
    }
}

void agent_host_copy_endpoint(AppState *app)
{
    if (!agent_is_running(app)) return;
    static const wchar_t *const k_captions[5] = {L"\x590D\x5236 AI \x52A9\x624B\x8FDE\x63A5\x5730\x5740",
                                                 L"Copy AI assistant endpoint",
                                                 L"AI \x63A5\x7D9A\x5148\x3092\x30B3\x30D4\x30FC",
                                                 L"AI \xC5F0\xACB0 \xC8FC\xC18C \xBCF5\xC0AC",
                                                 L"\x041A\x043E\x043F\x0438\x0440\x043E\x0432\x0430\x0442\x044C "
                                                 L"\x0430\x0434\x0440\x0435\x0441 \x0434\x043B\x044F \x0418\x0418"};
    try {
        std::wstring endpoint = agent_wide_from_utf8(app->agent_runtime->endpoint);
        if (!g_place_on_clipboard(app->main_window, endpoint.c_str())) return;
        // The index must stay within the five captions; a language above 4 falls back to 1,
        // English.
        uint32_t language = app->settings.language <= 4 ? app->settings.language : 1;
        MessageBoxW(app->main_window, endpoint.c_str(), k_captions[language], MB_ICONINFORMATION);
    } catch (...) {
        diag_log_event(app, "agent-endpoint-copy-failed", 0);
    }
}

void agent_host_publish_event(AppState *app, const char *name)
{
    if (app != nullptr && app->agent_runtime != nullptr) agent_publish_event(app->agent_runtime, name);
}

bool agent_is_running(AppState *app)
{
    return app != nullptr && app->agent_runtime != nullptr && !app->agent_runtime->stopped.load();
}
