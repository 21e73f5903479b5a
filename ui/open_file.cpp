// Opening received files without running what a peer sent.
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <wchar.h>

#include "app/runnable_type.h"
#include "app/system_dll.h"
#include "ui/open_file.h"

static UiShellExecute volatile g_shell = ShellExecuteW;

void ui_open_file_set_shell(UiShellExecute call) { g_shell = call != NULL ? call : ShellExecuteW; }

int ui_path_is_runnable(const wchar_t *path) { return app_path_is_runnable(path); }

static int shell_started(HINSTANCE result) { return (INT_PTR)result > 32; }

int ui_show_in_folder(HWND owner, const wchar_t *path)
{
    if (path == NULL || path[0] == 0) return 0;
    // a folder named with a class id is selected in its parent: opening it, or anything below it,
    // would run that class (a folder shortcut sends Explorer to a peer's share)
    size_t shown = app_path_class_id_folder(path);
    DWORD attributes = GetFileAttributesW(path);
    if (shown == 0 && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return shell_started(g_shell(owner, L"open", path, NULL, NULL, SW_SHOWNORMAL));
    if (shown == 0) shown = wcslen(path);
    // by bare name the current folder comes before the Windows folder, and it can be a received
    // folder (the add-files dialog's, when it could not be put back)
    wchar_t explorer[MAX_PATH + 16];
    if (!windows_file_path(L"explorer.exe", explorer, MAX_PATH + 16)) return 0;
    wchar_t parameters[1056];
    _snwprintf(parameters, 1055, L"/select,\"%.*ls\"", (int)shown, path);
    parameters[1055] = 0;
    return shell_started(g_shell(owner, L"open", explorer, parameters, NULL, SW_SHOWNORMAL));
}

int ui_open_received_file(HWND owner, const wchar_t *path)
{
    if (path == NULL || path[0] == 0) return 0;
    DWORD attributes = GetFileAttributesW(path);
    bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    if (app_path_class_id_folder(path) != 0 || (!folder && ui_path_is_runnable(path)))
        return ui_show_in_folder(owner, path);
    if (shell_started(g_shell(owner, L"open", path, NULL, NULL, SW_SHOWNORMAL))) return 1;
    return ui_show_in_folder(owner, path);
}
