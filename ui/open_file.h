#pragma once
// Opening a received file. A peer can send any file: one that could run code when opened (a
// program, a script, a shortcut, a page, a type the system hands to a script host) is shown in its
// folder instead of being started.
#include <windows.h>

// 1 when opening the path could run code (app_path_is_runnable).
int ui_path_is_runnable(const wchar_t *path);
// Shows the file selected in its folder (a folder itself is opened) with the Windows folder's
// Explorer, named by full path; a folder named with a class id, or anything below one, is that
// folder selected in its parent. 1 when the shell took the call.
int ui_show_in_folder(HWND owner, const wchar_t *path);
// Opens a received file or folder: runnable types, paths through a folder named with a class id
// and a failed open show it in its folder; 1 when it was opened or shown.
int ui_open_received_file(HWND owner, const wchar_t *path);

// The shell call of both, replaceable by a test; null puts ShellExecuteW back.
typedef HINSTANCE(WINAPI *UiShellExecute)(HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters,
                                          LPCWSTR folder, INT show);
void ui_open_file_set_shell(UiShellExecute call);
