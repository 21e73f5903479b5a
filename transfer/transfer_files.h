#pragma once
// The file calls of the transfer walk, hashing and sending behind one seam, so a test can stand
// in for what Wine does not show (reparse points, file indexes of replaced files).
#include <windows.h>

struct TransferFileCalls {
    BOOL(WINAPI *get_attributes)(LPCWSTR, GET_FILEEX_INFO_LEVELS, LPVOID);
    HANDLE(WINAPI *create_file)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
    BOOL(WINAPI *get_information)(HANDLE, LPBY_HANDLE_FILE_INFORMATION);
    HANDLE(WINAPI *find_first)(LPCWSTR, LPWIN32_FIND_DATAW);
    BOOL(WINAPI *find_next)(HANDLE, LPWIN32_FIND_DATAW);
    BOOL(WINAPI *find_close)(HANDLE);
    BOOL(WINAPI *read_file)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
    BOOL(WINAPI *close_handle)(HANDLE);
};
// Null puts the system's calls back.
void transfer_set_file_calls(const TransferFileCalls *calls);
const TransferFileCalls *transfer_file_calls(void);
