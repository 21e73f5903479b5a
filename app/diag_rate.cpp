/*
 * Thins out repeated events by keeping the tick of the last one let through in the caller's cell;
 * a null cell means no limit.
 */
#include "app/diag_rate.h"

int diag_rate_limit_at(volatile LONG *cell, uint32_t interval_ms, uint32_t now)
{
    if (cell == NULL) return 1;
    // Exchanging 0 for 0 changes nothing and serves as an atomic read.
    uint32_t last = (uint32_t)InterlockedCompareExchange(cell, 0, 0);
    if (last != 0 && now - last < interval_ms) return 0;
    // 0 marks an unused cell, so a tick of 0 is stored as 1.
    InterlockedExchange(cell, (LONG)(now == 0 ? 1 : now));
    return 1;
}

int diag_rate_limit(volatile LONG *cell, uint32_t interval_ms)
{
    return diag_rate_limit_at(cell, interval_ms, GetTickCount());
}
