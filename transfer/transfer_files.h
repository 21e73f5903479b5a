#pragma once
// The file calls of the transfer walk, hashing and sending behind one seam, so a test can stand
// in for what Wine does not show (reparse points, file indexes of replaced files).
#include <winsock2.h>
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
    // A file's attributes and index only (the volume serial and the rest left 0): what the walk
    // needs of a file whose volume is its folder's. Null: get_information stands in.
    BOOL(WINAPI *get_attributes_and_index)(HANDLE, LPBY_HANDLE_FILE_INFORMATION);
};
// Null puts the system's calls back.
void transfer_set_file_calls(const TransferFileCalls *calls);
const TransferFileCalls *transfer_file_calls(void);

// The worker threads that check and hash the files of a walk: TRANSFER_WALK_WORKERS unless a
// test asks for another number (0: the walk thread does it all, at most TRANSFER_WALK_WORKERS_MAX).
enum {
    TRANSFER_WALK_WORKERS = 6,
    TRANSFER_WALK_WORKERS_MAX = 8,
    TRANSFER_WALK_WORKER_STACK = 65536,
    TRANSFER_WALK_LARGE_FILE = 1048576,   // from this size files are read one at a time
};
void transfer_set_walk_workers(unsigned count);
unsigned transfer_walk_workers(void);

// A call on the socket of every data connection before its handshake: the sender's once connected,
// the receiver's once taken. Null, the product's, calls nothing; a test sets socket options here.
void transfer_set_data_socket_hook(void (*hook)(SOCKET socket));
void transfer_data_socket_hook(SOCKET socket);
