#pragma once
// System DLLs are loaded by full path from the system folder, never through the search order,
// so a DLL of the same name in the program's folder is not picked up.
#include <windows.h>

// LoadLibraryW of the system folder joined with the name; null on failure.
HMODULE system_dll_load(const wchar_t *name);
// The system folder joined with a file name ("control.exe"); 0 when it does not fit.
int system_file_path(const wchar_t *name, wchar_t *out, unsigned capacity);
