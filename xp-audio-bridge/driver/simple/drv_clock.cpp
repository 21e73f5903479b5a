#include "drv_clock.h"

uint32_t drv_clock_advance(const DrvClockFields *clock, uint64_t now, uint32_t bytes_per_second,
                           uint32_t buffer_size)
{
    uint64_t elapsed = now - *clock->last_time + *clock->time_remainder;
    uint64_t whole_ms = elapsed / DRV_TICKS_PER_MS;
    *clock->time_remainder = elapsed % DRV_TICKS_PER_MS;
    // 64 bits: bytes per second times milliseconds leaves 32 bits after about 22 seconds.
    uint64_t thousandths = (uint64_t)bytes_per_second * whole_ms + *clock->byte_remainder;
    *clock->byte_remainder = (uint32_t)(thousandths % 1000u);
    uint64_t advance = thousandths / 1000u;
    // A buffer of size 0 has no position to move; never divide by it at DISPATCH_LEVEL.
    if (buffer_size != 0)
        *clock->position = (uint32_t)(((uint64_t)*clock->position + advance) % buffer_size);
    else
        *clock->position = 0;
    *clock->last_time = now;
    return *clock->position;
}

int64_t drv_clock_normalize(int64_t position, uint32_t block_align, uint32_t sample_rate)
{
    return (int64_t)(10000000u / block_align) * position / (int64_t)sample_rate;
}

uint32_t drv_clock_framing_size(uint32_t block_align, uint32_t sample_rate, uint32_t interval_ms)
{
    return block_align * sample_rate * interval_ms / 1000u;
}
