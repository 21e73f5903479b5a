/* XP lacks GetTickCount64, which the posix-thread runtime imports for its timed waits.
 * Defining it here resolves the symbol before the import library is searched. The 32-bit
 * tick is widened by counting its wraps; callers only need a monotonic value. */
#include <windows.h>

static volatile LONG g_tick_high;
static volatile LONG g_tick_last;

ULONGLONG WINAPI GetTickCount64(void)
{
    for (;;) {
        LONG high = g_tick_high;
        LONG last = g_tick_last;
        DWORD now = GetTickCount();
        if (now < (DWORD)last) {
            /* one thread advances the wrap count; the others retry and see it */
            if (InterlockedCompareExchange(&g_tick_last, (LONG)now, last) == last) {
                InterlockedIncrement(&g_tick_high);
                return ((ULONGLONG)(DWORD)(high + 1) << 32) | now;
            }
            continue;
        }
        InterlockedCompareExchange(&g_tick_last, (LONG)now, last);
        if (g_tick_high != high) continue;
        return ((ULONGLONG)(DWORD)high << 32) | now;
    }
}

/* The runtime calls through the import pointer (it was compiled with dllimport), so the
 * pointer must be ours as well, or the import library's member is pulled in after all. */
ULONGLONG(WINAPI *qv_tick64_import)(void) __asm__("__imp__GetTickCount64@0") = GetTickCount64;
