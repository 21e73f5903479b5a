#include "transfer/transfer_files.h"

namespace {

const TransferFileCalls k_system = {GetFileAttributesExW, CreateFileW,  GetFileInformationByHandle, FindFirstFileW,
                                    FindNextFileW,        FindClose,    ReadFile,                   CloseHandle};
const TransferFileCalls *volatile g_calls = &k_system;

}  // namespace

void transfer_set_file_calls(const TransferFileCalls *calls) { g_calls = calls ? calls : &k_system; }

const TransferFileCalls *transfer_file_calls(void) { return g_calls; }
