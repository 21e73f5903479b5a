/*
 * Converts system time to Unix milliseconds and measures tick intervals for timeouts.
 */
#include "app/clock.h"

#include <windows.h>

uint64_t clock_filetime_to_unix_ms(uint64_t filetime)
{
    const uint64_t epoch_1970 = 116444736000000000ULL;
    // Without this check the unsigned subtraction would wrap to a huge time.
    if (filetime < epoch_1970) return 0;
    return (filetime - epoch_1970) / 10000ULL;
}

uint64_t clock_unix_ms(void)
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return clock_filetime_to_unix_ms(((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime);
}

uint64_t clock_tick_ms(void) { return (uint64_t)GetTickCount(); }

// Unsigned subtraction carries across the wrap: from 0xFFFFFFF0 to 0x10 gives 32.
uint32_t clock_tick_elapsed(uint32_t since, uint32_t now) { return now - since; }

int clock_tick_expired(uint32_t since, uint32_t now, uint32_t timeout_ms)
{
    return clock_tick_elapsed(since, now) >= timeout_ms ? 1 : 0;
}
