// The unique part of a fixture's name. Under Wine every process has the same id, so the id
// alone (or with the tick count, which can repeat between quick runs) lets a second run meet
// the folder or file a first run left behind; a random word keeps them apart.
#include <winsock2.h>
#include <windows.h>
#include <wchar.h>

#include "app/app_state.h"
#include "selftest/selftest.h"

int selftest_fixture_unique(wchar_t *out, size_t capacity)
{
    if (out == NULL || capacity < 32) return 0;
    static volatile LONG serial;
    unsigned long word = 0;
    if (!app_provider_random(NULL, &word, sizeof(word))) {
        // no random source: the performance counter and a serial still differ between runs
        LARGE_INTEGER counter;
        QueryPerformanceCounter(&counter);
        word = (unsigned long)counter.LowPart ^ ((unsigned long)InterlockedIncrement(&serial) << 24);
    }
    int n = _snwprintf(out, capacity - 1, L"%lu-%lu-%08lx", (unsigned long)GetCurrentProcessId(),
                       (unsigned long)GetTickCount(), word & 0xFFFFFFFFUL);
    out[capacity - 1] = 0;
    return n > 0 && (size_t)n < capacity - 1;
}
