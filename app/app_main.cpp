/*
 * Turns the command line into one run mode and its exit code. app_win_main sets up error handling,
 * COM and the assistant's window calls, splits the arguments, lets app_choose_mode pick the mode
 * and hands it to run_choice. Self-tests, interop and the firewall helper return from the switch
 * directly. The preview and the normal start go on to a shared preparation of g_app, and the
 * normal start then runs app_init, the main window and the shutdown steps. The exit code is 1 when
 * the command line cannot be split or app_init fails.
 */
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "agent/agent_capture.h"
#include "agent/agent_ui_calls.h"
#include "app/app_main.h"
#include "app/app_state.h"
#include "app/cmdline.h"
#include "app/firewall_helper.h"
#include "app/mode_select.h"
#include "app/process_start.h"
#include "app/settings.h"
#include "net/control_session.h"
#include "selftest/selftest.h"
#include "store/history.h"
#include "ui/conversation.h"
#include "ui/main_window.h"

// The window calls of the assistant's UI-thread actions, for the normal start and the self-tests.
static const AgentUiCalls k_agent_ui_calls = {ui_clear_chat_for_peer, ui_refresh_all, ui_apply_theme_if_window};

static void init_common_controls(DWORD classes)
{
    INITCOMMONCONTROLSEX icc;
    icc.dwSize = sizeof(icc);
    icc.dwICC = classes;
    InitCommonControlsEx(&icc);
}

// Leaves the target untouched when the switch is absent, so it relies on the caller having zeroed
// the record.
static void copy_switch_text(const CmdArgs *args, const wchar_t *name, wchar_t *out)
{
    const wchar_t *value = cmdline_find_value(args, name);
    if (value == NULL) return;
    size_t len = wcslen(value);
    // Leaves room for the terminator: a value of 5,000 units is cut to 4,095.
    if (len > APP_CHAT_TEXT_UNITS - 1) len = APP_CHAT_TEXT_UNITS - 1;
    wmemcpy(out, value, len);
    out[len] = 0;
}

// The normal start and its fixed shutdown order.
static int run_normal_start(const CmdArgs *args, const ModeChoice *choice, int show_command)
{
    AppState *app = &g_app;
    if (!app_init(app)) return 1;
    agent_capture_use_desktop();
    // A hidden start overrides the show command the process was given.
    int code = ui_run_main_window(app, choice->startup_hidden ? SW_HIDE : show_command);
    // Shutdown order; the results do not change the exit code.
    net_shutdown(app);
    // Both saves must come before app_release, which closes the history store and deletes the
    // record's lock.
    settings_save(app);
    history_save_state(app);
    app_release(app);
    return code;
}

static int run_choice(HINSTANCE instance, const CmdArgs *args, const ModeChoice *choice, int show_command)
{
    // Each yes/no self-test has its own failure code, so a calling script can tell from the exit
    // code which one failed. Keep the codes distinct when adding a mode.
    switch (choice->mode) {
    case MODE_LONG_TEXT_PEER: return interop_long_text_peer_main(choice->value);
    case MODE_AGENT_CAPTURE: return selftest_agent_capture(choice->flag) ? 0 : 25;
    case MODE_AGENT_FILES: return selftest_agent_files(choice->flag) ? 0 : 26;
    case MODE_AGENT_SYSTEM_LANGUAGE: return selftest_agent_system_language() ? 0 : 28;
    case MODE_AGENT_ROUTE: return selftest_route() ? 0 : 27;
    case MODE_AGENT_BOUNDARY: return selftest_agent_boundary() ? 0 : 24;
    case MODE_AGENT_ATTACHMENT: return selftest_agent_attachment() ? 0 : 23;
    case MODE_AGENT: return selftest_agent(choice->value) ? 0 : 22;
    case MODE_FIREWALL_HELPER:
        if (choice->helper == FIREWALL_CONFIGURE) return firewall_configure_rule(0);
        if (choice->helper == FIREWALL_UNDO) return firewall_configure_rule(1);
        // Any other helper value is itself the exit code.
        return choice->helper;
    case MODE_INTEROP_SERVER: return interop_server_main(choice->value);
    case MODE_INTEROP_CLIENT: return interop_client_main(choice->value);
    case MODE_DEVICE_LIST_SELF_TEST: return selftest_device_reset() ? 0 : 18;
    case MODE_OUTBOX_SELF_TEST: return selftest_outbox() ? 0 : 19;
    case MODE_ATTACHMENT_OUTBOX_SELF_TEST: return selftest_attachment_outbox() ? 0 : 20;
    case MODE_SELF_TEST: return selftest_run_battery();
    case MODE_HISTORY_UI_TEST:
        // This mode returns before the shared preparation below, so it registers its control
        // classes itself.
        init_common_controls(ICC_WIN95_CLASSES);
        return selftest_history_ui(instance, choice->flag);
    case MODE_UI_PREVIEW:
    case MODE_UNKNOWN_PREVIEW_LANGUAGE:
    case MODE_NORMAL:
        // These three modes leave the switch for the shared preparation.
        break;
    }
    // common preparation of the preview modes and the normal start
    memset(&g_app, 0, sizeof(g_app));
    // Set after the memset, which would erase it; app_init expects it to be in place.
    g_app.instance = instance;
    copy_switch_text(args, L"--acceptance-trigger", g_app.acceptance_trigger);
    copy_switch_text(args, L"--acceptance-reply", g_app.acceptance_reply);
    init_common_controls(ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS);
    // An unknown preview language ends here with its own code, before a preview is started.
    if (choice->mode == MODE_UNKNOWN_PREVIEW_LANGUAGE) return 21;
    if (choice->mode == MODE_UI_PREVIEW)
        return selftest_ui_preview(instance, choice->flag, choice->dark, choice->dpi, choice->language);
    return run_normal_start(args, choice, show_command);
}

int app_win_main(HINSTANCE instance, HINSTANCE, const wchar_t *command_line, int show_command)
{
    process_start_quiet_errors();
    CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);
    agent_ui_calls_install(&k_agent_ui_calls);
    CmdArgs args;
    // Stays 1 when the command line cannot be split.
    int code = 1;
    if (cmdline_split(command_line, &args)) {
        ModeChoice choice;
        app_choose_mode(&args, &choice);
        code = run_choice(instance, &args, &choice, show_command);
        // Freed only after the mode has ended, since run_choice still reads switch values from it.
        cmdline_free(&args);
    }
    CoUninitialize();
    return code;
}
