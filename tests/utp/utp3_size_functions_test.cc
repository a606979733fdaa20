/*
 * Checks that a size function made from a default config returns sizes in pairs, each pair ten
 * times the last.
 */
#include "sync/utp/utp3_size_functions.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Utp3SizeFunctions, SendQueueBlocksGrowTenfoldEverySecondBlock) {
    Utp3::SocketConfig config;
    auto next = Utp3::MakeSizeFunction(config);
    std::vector<size_t> sizes;
    for (int i = 0; i < 5; ++i) sizes.push_back(next());
    // 147200 bytes, so the fifth call gives 14720000.
    const size_t one = 100 * 1472;
    EXPECT_EQ(sizes, (std::vector<size_t>{one, one, 10 * one, 10 * one, 100 * one}));

    // Each function counts its own calls.
    auto other = Utp3::MakeSizeFunction(config);
    EXPECT_EQ(other(), one);
}

}  // namespace
