// The settings tools. The update is applied like a change made in the main window: the record
// is saved to "settings-xp.bin" first, and only a saved change reaches the device-name record
// that the next start reads, the name in use and the announce.
#include <winsock2.h>
#include <windows.h>

#include <stdexcept>

#include "agent/agent_app_lock.h"
#include "agent/agent_runtime.h"
#include "agent/agent_settings_tools.h"
#include "agent/agent_ui_calls.h"
#include "app/app_state.h"
#include "app/diag_log.h"
#include "app/settings.h"
#include "ui/window_messages.h"

namespace {

const char *const k_codes[SETTINGS_LANGUAGE_COUNT] = {"zh-CN", "en", "ja", "ko", "ru"};
const char k_device_name[] = "xp-agent-device-name-v1";

// Control characters (C0, DEL, C1) cannot be announced to other devices.
bool has_control(const std::wstring &name)
{
    for (wchar_t c : name)
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    return false;
}

AgentJson settings_object(AppState *app)
{
    uint32_t language = app->settings.language < SETTINGS_LANGUAGE_COUNT ? app->settings.language : 1;
    return AgentJson{{"deviceName", agent_utf8_from_wide(app->computer_name)},
                     {"language", k_codes[language]},
                     {"theme", app->settings.dark_theme ? "dark" : "light"},
                     {"mutableFields", {"deviceName", "language", "theme"}}};
}

void apply_locked(AppState *app, const AgentJson &arguments)
{
    SettingsRecord backup = app->settings, working = app->settings;
    if (arguments.contains("language")) {
        for (uint32_t i = 0; i < SETTINGS_LANGUAGE_COUNT; ++i)
            if (arguments["language"] == k_codes[i]) working.language = i;
    }
    if (arguments.contains("theme")) working.dark_theme = arguments["theme"] == "dark" ? 1 : 0;
    std::wstring name;
    bool named = arguments.contains("deviceName");
    if (named) name = agent_wide_from_utf8(arguments["deviceName"].get<std::string>());
    if (named && (name.empty() || name.size() > 127)) throw std::runtime_error("Device name exceeds the native limit");
    if (named && app->store == nullptr) throw std::runtime_error("Cannot write Agent metadata");
    app->settings = working;
    if (!settings_save(app)) {
        app->settings = backup;
        throw std::runtime_error("Cannot save preferences");
    }
    if (!named) return;
    try {
        agent_metadata_write_json(app->store, k_device_name, arguments["deviceName"]);
    } catch (...) {
        // the saved file goes back too, so no half of the change survives a restart
        app->settings = backup;
        if (!settings_save(app)) diag_log_event(app, "agent-settings-restore-failed", 0);
        throw;
    }
    memcpy(app->computer_name, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    InterlockedExchange(&app->announce_now, 1);
}

void settings_apply(AgentRuntime *runtime, const AgentJson &arguments, const AgentAdmission &admission)
{
    AppState *app = runtime->app;
    try {
        AgentAppLock hold(app);
        apply_locked(app, arguments);
        hold.leave();
        const AgentUiCalls &ui = agent_ui_calls();
        if (ui.apply_theme_if_window != nullptr) ui.apply_theme_if_window(app);
        AgentJson done{{"state", "completed"}, {"settings", agent_tool_settings_get(runtime)}};
        agent_receipt_finish(agent_store_runner(runtime), admission, done);
        agent_publish_event(runtime, "settings_changed");
    } catch (...) {
        // the receipt stays provisional: the assistant reads "outcome_unknown"
        diag_log_event(app, "agent-settings-apply-failed", 0);
    }
}

}  // namespace

AgentJson agent_tool_settings_get(AgentRuntime *runtime)
{
    AgentAppLock hold(runtime->app);
    return settings_object(runtime->app);
}

AgentJson agent_tool_settings_update(AgentRuntime *runtime, const AgentJson &arguments)
{
    if (arguments.contains("notifications") || arguments.contains("downloadDirectory") ||
        arguments.value("theme", std::string()) == "system" || arguments.value("language", std::string()) == "system")
        return agent_make_error("unsupported_setting", "XP supports deviceName, language and light/dark theme only");
    if (arguments.contains("deviceName")) {
        std::wstring name = agent_wide_from_utf8(arguments["deviceName"].get<std::string>());
        if (name.size() >= 128) return agent_make_error("invalid_arguments", "Device name exceeds the native limit");
        if (has_control(name)) return agent_make_error("invalid_arguments", "Device name contains a control character");
    }
    AgentAdmission admission =
        agent_receipt_admit(agent_store_runner(runtime), "quorvesti_settings_update", arguments, AgentJson::object());
    if (!admission.fresh) return admission.result;
    std::lock_guard<std::mutex> hold(runtime->ownerMutex);
    if (runtime->stopped.load()) return admission.result;
    runtime->ownerJobs.push_back([runtime, arguments, admission] { settings_apply(runtime, arguments, admission); });
    HWND window = runtime->app->main_window;
    if (window != NULL && PostMessageW(window, WM_APP_AGENT_OWNER_JOBS, 0, 0))
        return AgentJson{{"requestId", arguments["requestId"]}, {"state", "waiting_for_ui"}};
    runtime->ownerJobs.pop_back();
    return admission.result;
}
