/*
 * Forwards each RunKeyOps entry to its Win32 call for the current user's Run key and passes the
 * result back unchanged. The context argument is ignored, hence the NULL in the table.
 */
#include "app/run_key.h"

static const wchar_t k_run_key[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

static LONG system_open_run_key(void *, HKEY *key)
{
    return RegCreateKeyExW(HKEY_CURRENT_USER, k_run_key, 0, NULL, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, NULL,
                           key, NULL);
}

static LONG system_set_string(void *, HKEY key, const wchar_t *name, const wchar_t *data, DWORD bytes)
{
    // The registry counts REG_SZ data in bytes with the terminating NUL, so the caller's figure
    // must include it.
    return RegSetValueExW(key, name, 0, REG_SZ, (const BYTE *)data, bytes);
}

static LONG system_delete_value(void *, HKEY key, const wchar_t *name) { return RegDeleteValueW(key, name); }

static void system_close_key(void *, HKEY key) { RegCloseKey(key); }

static DWORD system_module_path(void *, wchar_t *out, DWORD capacity)
{
    return GetModuleFileNameW(NULL, out, capacity);
}

const RunKeyOps *run_key_system_ops(void)
{
    // Static storage keeps the returned pointer valid for the whole run.
    static const RunKeyOps ops = {NULL, system_open_run_key, system_set_string, system_delete_value,
                                  system_close_key, system_module_path};
    return &ops;
}
