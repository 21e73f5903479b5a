// Files of the system and Windows folders by full path.
#include <windows.h>
#include <string.h>

#include "app/system_dll.h"

namespace {

int folder_file_path(UINT(WINAPI *folder_of)(LPWSTR, UINT), const wchar_t *name, wchar_t *out, unsigned capacity)
{
    if (name == NULL || name[0] == 0 || out == NULL || capacity == 0) return 0;
    out[0] = 0;
    wchar_t folder[MAX_PATH];
    UINT length = folder_of(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return 0;
    if (folder[length - 1] != L'\\') folder[length++] = L'\\';
    unsigned name_length = (unsigned)lstrlenW(name);
    if (length + name_length + 1 > capacity) return 0;
    memcpy(out, folder, length * sizeof(wchar_t));
    memcpy(out + length, name, (name_length + 1) * sizeof(wchar_t));
    return 1;
}

}  // namespace

int system_file_path(const wchar_t *name, wchar_t *out, unsigned capacity)
{
    return folder_file_path(GetSystemDirectoryW, name, out, capacity);
}

int windows_file_path(const wchar_t *name, wchar_t *out, unsigned capacity)
{
    // the shared Windows folder: GetWindowsDirectoryW may give a user's own one on a terminal server
    return folder_file_path(GetSystemWindowsDirectoryW, name, out, capacity);
}

HMODULE system_dll_load(const wchar_t *name)
{
    wchar_t path[MAX_PATH + 64];
    if (name == NULL || lstrlenW(name) > 63 || !system_file_path(name, path, MAX_PATH + 64)) return NULL;
    return LoadLibraryW(path);
}
