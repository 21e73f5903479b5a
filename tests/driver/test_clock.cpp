// The stream clock: however often and however irregularly the position is asked for, it equals
// the byte rate applied to the whole milliseconds elapsed since the stream started to run.
#include <gtest/gtest.h>

#include <random>

#include "xp-audio-bridge/driver/simple/drv_clock.h"

namespace {

const uint32_t kRate = 192000;
const uint32_t kBuffer = 0x16000;

struct Clock {
    uint32_t position = 0;
    uint64_t last = 0, time_rem = 0;
    uint32_t byte_rem = 0;
    DrvClockFields fields() { return {&position, &last, &time_rem, &byte_rem}; }
    uint32_t at(uint64_t now)
    {
        DrvClockFields f = fields();
        return drv_clock_advance(&f, now, kRate, kBuffer);
    }
};

uint32_t expected_position(uint64_t elapsed_ticks, uint32_t buffer = kBuffer)
{
    uint64_t ms = elapsed_ticks / DRV_TICKS_PER_MS;
    return (uint32_t)((uint64_t)kRate * ms / 1000u % buffer);
}

}  // namespace

TEST(StreamClock, NoDriftOverSimulatedHours)
{
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        std::mt19937_64 rng(seed);
        Clock c;
        c.last = 5000000000ull + seed;  // the interrupt time does not start at 0
        uint64_t start = c.last, now = start;
        const uint64_t end = start + 3ull * 3600 * 10000000;  // three hours
        while (now < end) {
            uint64_t r = rng() % 100;
            uint64_t step = r < 70   ? rng() % 150000             // up to 15 ms
                            : r < 95 ? rng() % 7                  // almost at once
                            : r < 99 ? rng() % 5000000            // up to 0.5 s
                                     : 220000000 + rng() % 400000000;  // 22 to 62 s
            now += step;
            ASSERT_EQ(c.at(now), expected_position(now - start)) << "seed " << seed << " at " << now;
            ASSERT_LT(c.time_rem, DRV_TICKS_PER_MS);
            ASSERT_LT(c.byte_rem, 1000u);
        }
    }
}

TEST(StreamClock, CarriesRemaindersBetweenCalls)
{
    Clock c;
    EXPECT_EQ(c.at(15000), 192u);  // 1.5 ms: one whole millisecond counts
    EXPECT_EQ(c.at(30000), 576u);  // 3 ms in all: 384 more, not 192
    Clock fine;
    for (int i = 1; i <= 1000; ++i) fine.at((uint64_t)i * 3);  // 0.3 us at a time
    EXPECT_EQ(fine.position, 0u);
    EXPECT_EQ(fine.time_rem, 3000u);
    for (int i = 0; i < 1000; ++i) fine.at(3000 + (uint64_t)(i + 1) * 7);
    EXPECT_EQ(fine.position, 192u);  // 1 ms reached after 10,000 ticks
}

TEST(StreamClock, LongGapDoesNotOverflow)
{
    // 30 s between two calls: 192,000 x 30,000 exceeds 32 bits.
    Clock c;
    uint64_t gap = 30ull * 10000000;
    EXPECT_EQ(c.at(gap), (uint32_t)(5760000ull % kBuffer));
    Clock hour;
    EXPECT_EQ(hour.at(3600ull * 10000000), (uint32_t)(691200000ull % kBuffer));
}

TEST(StreamClock, EmptyBufferHoldsPositionZero)
{
    Clock c;
    c.position = 400;
    DrvClockFields f = c.fields();
    EXPECT_EQ(drv_clock_advance(&f, 500000, kRate, 0), 0u);
}

TEST(StreamClock, NormalizeAndFraming)
{
    struct Case {
        int64_t position;
        int64_t ticks;
    } cases[] = {{0, 0}, {4, 208}, {192000, 10000000}, {kBuffer, 4693333}, {-4, -208}};
    for (const Case &c : cases) EXPECT_EQ(drv_clock_normalize(c.position, 4, 48000), c.ticks) << c.position;
    EXPECT_EQ(drv_clock_framing_size(4, 48000, 10), 1920u);
    EXPECT_EQ(drv_clock_framing_size(4, 48000, 0), 0u);
}
