// Opening received files without running what a peer sent.
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <wchar.h>

#include "app/runnable_type.h"
#include "ui/open_file.h"

static UiShellExecute volatile g_shell = ShellExecuteW;

void ui_open_file_set_shell(UiShellExecute call) { g_shell = call != NULL ? call : ShellExecuteW; }

int ui_path_is_runnable(const wchar_t *path) { return app_path_is_runnable(path); }

void ui_show_in_folder(HWND owner, const wchar_t *path)
{
    if (path == NULL || path[0] == 0) return;
    DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        g_shell(owner, L"open", path, NULL, NULL, SW_SHOWNORMAL);
        return;
    }
    wchar_t parameters[1056];
    _snwprintf(parameters, 1055, L"/select,\"%ls\"", path);
    parameters[1055] = 0;
    g_shell(owner, L"open", L"explorer.exe", parameters, NULL, SW_SHOWNORMAL);
}

void ui_open_received_file(HWND owner, const wchar_t *path)
{
    if (path == NULL || path[0] == 0) return;
    DWORD attributes = GetFileAttributesW(path);
    bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    if (!folder && ui_path_is_runnable(path)) {
        ui_show_in_folder(owner, path);
        return;
    }
    HINSTANCE result = g_shell(owner, L"open", path, NULL, NULL, SW_SHOWNORMAL);
    if ((INT_PTR)result <= 32) ui_show_in_folder(owner, path);
}
