#pragma once
#include <stdint.h>

// UTC milliseconds since 1970 (0 before 1970): record and wire times, restart-proof deadlines.
uint64_t clock_unix_ms(void);
// GetTickCount widened; it wraps after about 49.7 days, so compare with clock_tick_elapsed.
uint64_t clock_tick_ms(void);
// Milliseconds from tick `since` to tick `now`, correct across the 32-bit wrap.
uint32_t clock_tick_elapsed(uint32_t since, uint32_t now);
// 1 once `timeout_ms` have passed since `since` (32-bit tick arithmetic).
int clock_tick_expired(uint32_t since, uint32_t now, uint32_t timeout_ms);
// FILETIME ticks (100 ns since 1601) to Unix milliseconds, 0 before 1970. No platform calls.
uint64_t clock_filetime_to_unix_ms(uint64_t filetime);
