#include <gtest/gtest.h>

#include "selftest/selftest.h"

// The battery step runs its fixed cases and 4,096 generated inputs against the real readers.
TEST(SelftestWire, Passes) { EXPECT_EQ(selftest_wire(), 1); }
