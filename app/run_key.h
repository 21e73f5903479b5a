#pragma once
// The registry and module-path calls behind the start-with-Windows entry, as one seam so that a
// test can put failures in their place. Each returns a Win32 error code (0 for success), except
// module_path, which returns the units written like GetModuleFileNameW.
#include <windows.h>
#include <stdint.h>

struct RunKeyOps {
    void *context;
    // HKCU\Software\Microsoft\Windows\CurrentVersion\Run, opened or created for KEY_SET_VALUE
    LONG (*open_run_key)(void *context, HKEY *key);
    LONG (*set_string)(void *context, HKEY key, const wchar_t *name, const wchar_t *data, DWORD bytes);
    LONG (*delete_value)(void *context, HKEY key, const wchar_t *name);
    void (*close_key)(void *context, HKEY key);
    DWORD (*module_path)(void *context, wchar_t *out, DWORD capacity);
};

// The real calls.
const RunKeyOps *run_key_system_ops(void);
