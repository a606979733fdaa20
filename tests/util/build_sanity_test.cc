/*
 * Checks that a failing hard assertion ends the process and prints its source location.
 */
#include <gtest/gtest.h>

#include "sync/logging/pnlog.h"

TEST(HardAssertion, AbortsWithTheSourceLine) {
    EXPECT_DEATH(HARD_ASSERT(1 == 2), "assert failed .*build_sanity_test.cc:[0-9]+");
}
