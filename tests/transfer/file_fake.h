/*
 * Installs its own table of file calls for as long as a FileFake lives. The replacements make the
 * real call first and then let a hook, if one is set, rewrite the answer; map_path instead acts
 * before the call. Hooks are given the path the caller asked for, not the mapped one, and the maps
 * keyed by handle carry that path from the opening call to later ones.
 */
#pragma once
// The transfer file seam with hooks over the real calls: each hook may change what the system
// answered, for what Wine cannot show (reparse points, a changed file index). The walk calls it
// from several threads: the hooks and the maps run under one lock.
#include <windows.h>

#include <functional>
#include <map>
#include <string>

#include "transfer/transfer_files.h"

// One at a time: a second instance would take over current(), and its destructor would clear it
// for the first.
struct FileFake {
    std::function<std::wstring(const std::wstring &)> map_path;          // path actually opened
    std::function<void(const std::wstring &, WIN32_FILE_ATTRIBUTE_DATA *)> attributes;
    std::function<void(const std::wstring &, BY_HANDLE_FILE_INFORMATION *)> information;
    std::function<bool(const std::wstring &, WIN32_FIND_DATAW *)> extra_name;  // one more listing name
    std::map<HANDLE, std::wstring> opened;
    std::map<HANDLE, bool> extra_pending;
    std::map<HANDLE, std::wstring> find_folder;

    static FileFake *&current()
    {
        static FileFake *fake;
        return fake;
    }
    struct Guard {
        static CRITICAL_SECTION *lock()
        {
            // A local static, so the section is initialised once, by whichever thread locks first,
            // and stays for the life of the process.
            static struct Made {
                CRITICAL_SECTION cs;
                Made() { InitializeCriticalSection(&cs); }
            } made;
            return &made.cs;
        }
        Guard() { EnterCriticalSection(lock()); }
        ~Guard() { LeaveCriticalSection(lock()); }
    };
    // Returns a copy, so the lock is already free when the caller makes the real file call.
    static std::wstring mapped(LPCWSTR path)
    {
        Guard guard;
        FileFake *f = current();
        return f->map_path ? f->map_path(path) : std::wstring(path);
    }
    static BOOL WINAPI get_attributes(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID out)
    {
        if (!GetFileAttributesExW(mapped(path).c_str(), level, out)) return FALSE;
        Guard guard;
        // The cast holds for GetFileExInfoStandard, the level the hook's structure belongs to.
        if (current()->attributes) current()->attributes(path, (WIN32_FILE_ATTRIBUTE_DATA *)out);
        return TRUE;
    }
    static HANDLE WINAPI create_file(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD how,
                                     DWORD flags, HANDLE t)
    {
        HANDLE h = CreateFileW(mapped(path).c_str(), access, share, sa, how, flags, t);
        Guard guard;
        // Assignment rather than insert, because Windows reuses handle values and an old entry
        // must give way.
        if (h != INVALID_HANDLE_VALUE) current()->opened[h] = path;
        return h;
    }
    static BOOL WINAPI get_information(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info)
    {
        if (!GetFileInformationByHandle(h, info)) return FALSE;
        Guard guard;
        if (current()->information) current()->information(current()->opened[h], info);
        return TRUE;
    }
    static BOOL WINAPI get_attributes_and_index(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info)
    {
        if (!system_calls()->get_attributes_and_index(h, info)) return FALSE;
        Guard guard;
        if (current()->information) current()->information(current()->opened[h], info);
        return TRUE;
    }
    // Remembers the table found on the first call. The constructor makes that call before
    // installing its own table; otherwise get_attributes_and_index() could end up calling itself.
    static const TransferFileCalls *system_calls()
    {
        static const TransferFileCalls *system = transfer_file_calls();
        return system;
    }
    static HANDLE WINAPI find_first(LPCWSTR pattern, LPWIN32_FIND_DATAW data)
    {
        HANDLE h = FindFirstFileW(pattern, data);
        Guard guard;
        if (h != INVALID_HANDLE_VALUE) {
            std::wstring folder(pattern);
            // Cuts the trailing backslash and star, so "C:\a\*" is kept as "C:\a"; the pattern
            // must end that way.
            folder.resize(folder.size() - 2);
            current()->find_folder[h] = folder;
            current()->extra_pending[h] = true;
        }
        return h;
    }
    static BOOL WINAPI find_next(HANDLE h, LPWIN32_FIND_DATAW data)
    {
        if (FindNextFileW(h, data)) return TRUE;
        Guard guard;
        FileFake *f = current();
        if (f->extra_name && f->extra_pending[h]) {
            // Cleared before the hook is asked, so a listing gains at most one name and the next
            // call ends it.
            f->extra_pending[h] = false;
            if (f->extra_name(f->find_folder[h], data)) return TRUE;
        }
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    static BOOL WINAPI close_handle(HANDLE h)
    {
        {
            // The entry goes before the handle closes: afterwards another thread could be given
            // the same value, and a late erase would drop its path.
            Guard guard;
            current()->opened.erase(h);
        }
        return CloseHandle(h);
    }

    FileFake()
    {
        system_calls();  // the product's calls, taken before this seam replaces them
        current() = this;
        static const TransferFileCalls calls = {get_attributes, create_file, get_information, find_first,
                                                find_next,      FindClose,   ReadFile,        close_handle,
                                                get_attributes_and_index};
        transfer_set_file_calls(&calls);
    }
    ~FileFake()
    {
        // The table is withdrawn before current() becomes null, because the replacements use that
        // pointer unchecked. Threads still walking have to be finished by then.
        transfer_set_file_calls(nullptr);
        current() = nullptr;
    }
};
