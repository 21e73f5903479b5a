#pragma once
#include <windows.h>
#include <stdint.h>

// One tick-count cell per noisy event family: 1 when an event may be logged now (the cell then
// holds the current tick), 0 while the last one let through is younger than the interval.
int diag_rate_limit(volatile LONG *cell, uint32_t interval_ms);
// The same decision on given ticks, for callers and tests that bring their own clock.
int diag_rate_limit_at(volatile LONG *cell, uint32_t interval_ms, uint32_t now);

enum { DIAG_RATE_INTERVAL_MS = 60000 };
