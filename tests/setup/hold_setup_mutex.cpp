// Holds the setup tool's run mutex, standing in for a run in progress, until "stop.flag"
// appears in the current folder (at most 5 minutes).
#include <windows.h>

int wmain()
{
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Global\\QuorvestiXpAudioSetup");
    if (mutex == nullptr) return 2;
    HANDLE ready = CreateFileW(L"mutex-held.flag", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
    for (int i = 0; i < 3000 && GetFileAttributesW(L"stop.flag") == INVALID_FILE_ATTRIBUTES; ++i) Sleep(100);
    CloseHandle(mutex);
    return 0;
}
