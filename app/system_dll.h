#pragma once
// System DLLs and programs are named by full path from the system or Windows folder, never
// through the search order, so a file of the same name in the program's or the current folder is
// not picked up.
#include <windows.h>

// LoadLibraryW of the system folder joined with the name; null on failure.
HMODULE system_dll_load(const wchar_t *name);
// The system folder joined with a file name ("control.exe"); 0 when it does not fit.
int system_file_path(const wchar_t *name, wchar_t *out, unsigned capacity);
// The Windows folder joined with a file name ("explorer.exe"); 0 when it does not fit.
int windows_file_path(const wchar_t *name, wchar_t *out, unsigned capacity);
