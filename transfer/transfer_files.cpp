#include "transfer/transfer_files.h"

namespace {

const TransferFileCalls k_system = {GetFileAttributesExW, CreateFileW,  GetFileInformationByHandle, FindFirstFileW,
                                    FindNextFileW,        FindClose,    ReadFile,                   CloseHandle};
const TransferFileCalls *volatile g_calls = &k_system;
volatile LONG g_walk_workers = TRANSFER_WALK_WORKERS;
void (*volatile g_socket_hook)(SOCKET) = NULL;

}  // namespace

void transfer_set_file_calls(const TransferFileCalls *calls) { g_calls = calls ? calls : &k_system; }

const TransferFileCalls *transfer_file_calls(void) { return g_calls; }

void transfer_set_walk_workers(unsigned count)
{
    InterlockedExchange(&g_walk_workers, (LONG)(count < (unsigned)TRANSFER_WALK_WORKERS_MAX ? count : (unsigned)TRANSFER_WALK_WORKERS_MAX));
}

unsigned transfer_walk_workers(void) { return (unsigned)InterlockedCompareExchange(&g_walk_workers, 0, 0); }

void transfer_set_data_socket_hook(void (*hook)(SOCKET socket)) { g_socket_hook = hook; }

void transfer_data_socket_hook(SOCKET socket)
{
    void (*hook)(SOCKET) = g_socket_hook;
    if (hook != NULL) hook(socket);
}
