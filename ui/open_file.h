#pragma once
// Opening a received file. A peer can send any file; one Windows would run (a program, a script,
// a shortcut) is shown in its folder instead of being started.
#include <windows.h>

// 1 when the path names a type that Windows runs or that runs code when opened.
int ui_path_is_runnable(const wchar_t *path);
// Shows the file selected in its folder (a folder itself is opened).
void ui_show_in_folder(HWND owner, const wchar_t *path);
// Opens a received file: runnable types and a failed open show it in its folder.
void ui_open_received_file(HWND owner, const wchar_t *path);
