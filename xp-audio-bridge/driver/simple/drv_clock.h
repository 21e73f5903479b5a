// Stream clock: the DMA position advances with the interrupt time at the stream's byte rate.
// Plain integer code without kernel headers, so it also builds on the host for sanitizers.
#pragma once
#include <stdint.h>

#define DRV_TICKS_PER_MS 10000u  // interrupt time counts 100 ns units

struct DrvClockFields {
    uint32_t *position;        // byte offset in the DMA buffer
    uint64_t *last_time;       // interrupt time of the last update
    uint64_t *time_remainder;  // 100 ns units not yet counted as a whole millisecond
    uint32_t *byte_remainder;  // thousandths of a byte not yet counted as a whole byte
};

// Moves the position to `now` and returns it. Both remainders are carried, so asking often
// does not make the position drift against the byte rate.
uint32_t drv_clock_advance(const DrvClockFields *clock, uint64_t now, uint32_t bytes_per_second,
                           uint32_t buffer_size);

// A byte position as 100 ns units.
int64_t drv_clock_normalize(int64_t position, uint32_t block_align, uint32_t sample_rate);

// Bytes between two notifications of `interval_ms`.
uint32_t drv_clock_framing_size(uint32_t block_align, uint32_t sample_rate, uint32_t interval_ms);
