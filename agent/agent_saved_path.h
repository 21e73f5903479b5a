#pragma once
// Every access of the assistant to a received file on disk: the local-path rules, the open that
// pins each folder of a path and refuses redirection, and the streaming read that hashes a saved
// file while it may write a copy. No lock is taken; failures are FileFailure.
#include <windows.h>
#include <winternl.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "agent/agent_file_failure.h"

enum { AGENT_STREAM_BUFFER = 262144, AGENT_LOCAL_PATH_MAX = 1024 };

// A pinned path: its handle stays open (and so keeps the object in place) until the record goes.
struct AgentOpenEntry {
    std::wstring path;
    HANDLE handle = INVALID_HANDLE_VALUE;
    AgentOpenEntry(std::wstring p, HANDLE h) : path(std::move(p)), handle(h) {}
    AgentOpenEntry(AgentOpenEntry &&other) noexcept : path(std::move(other.path)), handle(other.handle)
    {
        other.handle = INVALID_HANDLE_VALUE;
    }
    AgentOpenEntry(const AgentOpenEntry &) = delete;
    AgentOpenEntry &operator=(const AgentOpenEntry &) = delete;
    AgentOpenEntry &operator=(AgentOpenEntry &&) = delete;
    ~AgentOpenEntry();
};
using AgentOpenCache = std::vector<AgentOpenEntry>;

// Closes a handle on leaving the scope unless it is INVALID_HANDLE_VALUE.
struct agent_handle_close_guard {
    HANDLE handle;
    explicit agent_handle_close_guard(HANDLE h) : handle(h) {}
    agent_handle_close_guard(const agent_handle_close_guard &) = delete;
    agent_handle_close_guard &operator=(const agent_handle_close_guard &) = delete;
    void close();
    ~agent_handle_close_guard() { close(); }
};

// The file system calls of the pins, the export's creations and its rollback, behind a seam so a
// test can stand in for what Wine does not enforce.
struct AgentFileCalls {
    HANDLE(WINAPI *create_file)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
    // NtCreateFile: creates a name relative to its folder's pin
    NTSTATUS(NTAPI *create_child)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG,
                                  ULONG, ULONG, ULONG, PVOID, ULONG);
    // NtSetInformationFile: XP has no SetFileInformationByHandle
    NTSTATUS(NTAPI *set_information)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
    BOOL(WINAPI *close_handle)(HANDLE);
};
// Null puts the system's calls back.
void agent_set_file_calls(const AgentFileCalls *calls);
const AgentFileCalls *agent_file_calls();

// The access of a folder's pin: listing and traversal are data access, so the missing delete
// sharing holds (an open for attributes only is neither checked nor recorded against sharing).
const DWORD AGENT_FOLDER_PIN_ACCESS = FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE;

// Drive letter, ":\" and safe components, "/" read as "\", one trailing "\" dropped (but not
// from a bare drive root). Throws FileFailure "invalid_arguments", or "Invalid text".
std::wstring agent_validate_local_path(const std::string &utf8);
// Opens every prefix of the path from the drive root (reusing those the cache holds) and returns
// the last one's handle, owned by the cache. Folders are opened without delete sharing and the
// file with read sharing only, so nothing on the path can move or change while the cache lives.
HANDLE agent_open_saved_path(AgentOpenCache &cache, const std::wstring &path, bool want_directory);
// Creates the path's last name inside its folder's pin (which it takes from the cache, pinning
// the folder first when needed); an existing name is refused. The handle carries delete access,
// so a rollback can remove exactly what was created. A folder's handle becomes its pin in the
// cache; a file's (opened for writing, without sharing) belongs to the caller. INVALID_HANDLE_VALUE
// on failure; a pin that cannot be made throws as agent_open_saved_path does.
HANDLE agent_create_entry(AgentOpenCache &cache, const std::wstring &path, bool directory);
// Marks what the handle names for deletion when its last handle closes; 0 ok, else the NTSTATUS.
NTSTATUS agent_delete_on_close(HANDLE handle);
// Reads the saved file from its start, hashing it and writing it to `export_file` unless that is
// INVALID_HANDLE_VALUE; the stop word is checked before the first read and after every chunk.
// Returns the SHA-256 as 64 lower-case hexadecimal digits.
std::string agent_stream_saved_file(HANDLE saved, HANDLE export_file, uint64_t expected_size, volatile LONG *stop_word);
