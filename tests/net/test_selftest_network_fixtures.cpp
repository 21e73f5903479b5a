#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "selftest/network_selftest.h"

// The network step's fixtures that make their own secure context: on either width each must pass
// in a plain process, so a configuration that only fits the 32-bit layout shows up here.
namespace {

struct FixtureCase {
    const char *name;
    int (*run)(void);
};

const FixtureCase kFixtures[] = {
    {"TransferStream", selftest_net_transfer_stream},
    {"ReceiptDurability", selftest_net_receipt_durability},
    {"TrustFile", selftest_net_trust_file},
};

void PrintTo(const FixtureCase &c, std::ostream *out) { *out << c.name; }

class SelftestNetworkFixture : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(SelftestNetworkFixture, Passes) { EXPECT_EQ(GetParam().run(), 1); }

INSTANTIATE_TEST_SUITE_P(SecureContext, SelftestNetworkFixture, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<FixtureCase> &info) { return std::string(info.param.name); });

} // namespace
