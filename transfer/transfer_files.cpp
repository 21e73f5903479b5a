/*
 * Holds three process-wide settings of the transfer code: a table of file calls, the worker count
 * of the walk and a hook for data sockets. Callers fetch the table with transfer_file_calls and
 * call through its pointers, so a replacement takes effect from the next fetch. Until something is
 * replaced, the system table applies, the count is TRANSFER_WALK_WORKERS and the hook does
 * nothing.
 */
#include "transfer/transfer_files.h"

#include <stdint.h>
#include <string.h>
#include <winternl.h>

namespace {

struct FileInternal {
    LARGE_INTEGER index;
};
struct FileAttributeTag {
    ULONG attributes;
    ULONG reparse_tag;
};

// Two queries of the open file. GetFileInformationByHandle also asks for the volume serial, which
// under Wine is a request to the mount manager in another process: most of a small file's walk.
BOOL WINAPI attributes_and_index(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info)
{
    memset(info, 0, sizeof(*info));
    IO_STATUS_BLOCK io;
    FileAttributeTag tag;
    FileInternal internal;
    NTSTATUS status = NtQueryInformationFile(h, &io, &tag, sizeof(tag), FileAttributeTagInformation);
    if (status >= 0) status = NtQueryInformationFile(h, &io, &internal, sizeof(internal), FileInternalInformation);
    if (status < 0) {
        SetLastError(RtlNtStatusToDosError(status));
        return FALSE;
    }
    info->dwFileAttributes = tag.attributes;
    // The 64-bit index is split into two halves: 0x0000000500000007 gives high 5 and low 7.
    info->nFileIndexHigh = (DWORD)((uint64_t)internal.index.QuadPart >> 32);
    info->nFileIndexLow = (DWORD)((uint64_t)internal.index.QuadPart & 0xffffffffu);
    return TRUE;
}

// Filled by position, so the order must match the fields of TransferFileCalls.
const TransferFileCalls k_system = {GetFileAttributesExW, CreateFileW, GetFileInformationByHandle, FindFirstFileW,
                                    FindNextFileW,        FindClose,   ReadFile,                   CloseHandle,
                                    attributes_and_index};
const TransferFileCalls *volatile g_calls = &k_system;
volatile LONG g_walk_workers = TRANSFER_WALK_WORKERS;
void (*volatile g_socket_hook)(SOCKET) = NULL;

}  // namespace

// Only the pointer is kept, so a replacement table must outlive its use.
void transfer_set_file_calls(const TransferFileCalls *calls) { g_calls = calls ? calls : &k_system; }

const TransferFileCalls *transfer_file_calls(void) { return g_calls; }

void transfer_set_walk_workers(unsigned count)
{
    // A count of 20 is stored as 8; 0 stays 0.
    InterlockedExchange(&g_walk_workers, (LONG)(count < (unsigned)TRANSFER_WALK_WORKERS_MAX ? count : (unsigned)TRANSFER_WALK_WORKERS_MAX));
}

unsigned transfer_walk_workers(void) { return (unsigned)InterlockedCompareExchange(&g_walk_workers, 0, 0); }

void transfer_set_data_socket_hook(void (*hook)(SOCKET socket)) { g_socket_hook = hook; }

void transfer_data_socket_hook(SOCKET socket)
{
    // One read serves both the test and the call, in case the hook changes in between.
    void (*hook)(SOCKET) = g_socket_hook;
    if (hook != NULL) hook(socket);
}
