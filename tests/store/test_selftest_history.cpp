// Step 7 of "--self-test" run on its own, linked as the program links it.
#include <gtest/gtest.h>

#include "selftest/selftest.h"

TEST(SelfTestHistory, PassesOnAFreshFixture)
{
    EXPECT_EQ(selftest_history(), 1);
}
