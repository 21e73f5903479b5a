#pragma once
// Lets a test run a racing thread up to a critical section and no further. Wine keeps the
// Windows XP layout of the section: LockCount is every Enter not yet left, less one, and a
// thread blocked in Enter adds to it but not to RecursionCount.
#include <windows.h>

enum { LOCK_PROBE_WAITER = 1, LOCK_PROBE_DONE = 0, LOCK_PROBE_TIMEOUT = -1 };

// Waits until another thread is blocked on `section`, which only counts while this thread holds
// it (the counts are stable then), or until `done` became non-zero, for at most `limit_ms`.
inline int lock_probe_wait(CRITICAL_SECTION *section, volatile LONG *done, DWORD limit_ms)
{
    DWORD start = GetTickCount();
    for (;;) {
        if (InterlockedCompareExchange(done, 0, 0) != 0) return LOCK_PROBE_DONE;
        bool mine = *(HANDLE volatile *)&section->OwningThread == (HANDLE)(ULONG_PTR)GetCurrentThreadId();
        LONG count = InterlockedCompareExchange(&section->LockCount, 0, 0);
        if (mine && count >= section->RecursionCount) return LOCK_PROBE_WAITER;
        if (GetTickCount() - start > limit_ms) return LOCK_PROBE_TIMEOUT;
        Sleep(1);
    }
}
