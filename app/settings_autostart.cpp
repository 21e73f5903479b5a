/*
 * Turns starting at logon on or off by writing or deleting one registry value through a table of
 * operations, so the same code runs on the system's calls or on a test's. The change functions
 * record the choice in the settings, hand it to the set functions and then save the file. A
 * failure travels as a Win32 error code up to settings_set_autostart_with, which logs it and gives
 * 0.
 */
#include <windows.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/diag_log.h"
#include "app/run_key.h"
#include "app/settings.h"

static const wchar_t k_value_name[] = L"Quorvesti";

enum { MODULE_PATH_UNITS = 32768, RUN_COMMAND_UNITS = 32776 };

// Writes "\"<program>\" --startup" as the value; a Win32 error, 0 for success.
static LONG write_run_value(HKEY key, const RunKeyOps *ops)
{
    wchar_t program[MODULE_PATH_UNITS];
    wchar_t command[RUN_COMMAND_UNITS];
    DWORD n = ops->module_path(ops->context, program, MODULE_PATH_UNITS);
    // XP returns the full capacity, unterminated, for a path that did not fit
    if (n == 0 || n >= MODULE_PATH_UNITS) {
        DWORD error = GetLastError();
        // A failure that left no error code must not come back as 0, which the caller takes for
        // success.
        return n == 0 && error != 0 ? (LONG)error : ERROR_INSUFFICIENT_BUFFER;
    }
    // n is at most 32767 here, so the terminator stays inside the array.
    program[n] = 0;
    if (!settings_format_run_command(program, command, RUN_COMMAND_UNITS)) return ERROR_FILENAME_EXCED_RANGE;
    DWORD bytes = (DWORD)((wcslen(command) + 1) * sizeof(wchar_t));
    return ops->set_string(ops->context, key, k_value_name, command, bytes);
}

int settings_set_autostart_with(AppState *app, int enable, const RunKeyOps *ops)
{
    if (ops == NULL) return 0;
    HKEY key = NULL;
    LONG error = ops->open_run_key(ops->context, &key);
    if (error == ERROR_SUCCESS) {
        if (enable) {
            error = write_run_value(key, ops);
        } else {
            error = ops->delete_value(ops->context, key, k_value_name);
            // A value that is already absent is what disabling asks for, so disabling twice still
            // gives 1.
            if (error == ERROR_FILE_NOT_FOUND) error = ERROR_SUCCESS;
        }
        ops->close_key(ops->context, key);
    }
    if (error != ERROR_SUCCESS) {
        diag_log_event(app, "autostart-update-failure", (unsigned long)error);
        return 0;
    }
    return 1;
}

int settings_set_autostart(AppState *app, int enable)
{
    return settings_set_autostart_with(app, enable, run_key_system_ops());
}

int settings_change_autostart_with(AppState *app, int enable, const RunKeyOps *ops)
{
    if (app == NULL) return 0;
    app->settings.start_with_windows = enable ? 1 : 0;
    int updated = settings_set_autostart_with(app, enable, ops);
    settings_save(app);
    return updated;
}

int settings_change_autostart(AppState *app, int enable)
{
    return settings_change_autostart_with(app, enable, run_key_system_ops());
}
