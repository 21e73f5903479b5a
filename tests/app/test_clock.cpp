#include <gtest/gtest.h>

#include "app/clock.h"

TEST(Clock, FiletimeToUnix)
{
    EXPECT_EQ(clock_filetime_to_unix_ms(0), 0u);
    EXPECT_EQ(clock_filetime_to_unix_ms(116444736000000000ULL - 1), 0u);
    EXPECT_EQ(clock_filetime_to_unix_ms(116444736000000000ULL), 0u);
    EXPECT_EQ(clock_filetime_to_unix_ms(116444736000000000ULL + 12345678ULL * 10000ULL), 12345678u);
    // the system clock is after 2020 on any machine that runs these tests
    EXPECT_GT(clock_unix_ms(), 1577836800000ULL);
}

TEST(Clock, TickDifferencesSurviveTheWrap)
{
    EXPECT_EQ(clock_tick_elapsed(0xFFFFFF00u, 0x00000100u), 0x200u);
    EXPECT_EQ(clock_tick_expired(0xFFFFFF00u, 0x00000100u, 0x200u), 1);
    EXPECT_EQ(clock_tick_expired(0xFFFFFF00u, 0x00000100u, 0x201u), 0);
    EXPECT_EQ(clock_tick_expired(100u, 50u, 10u), 1);  // never stuck waiting when the tick moved far
}
