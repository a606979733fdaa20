// Repeated lines: the first of a kind goes out, repeats within the interval
// are counted, and the first after it carries their number.
#include "sync/logging/repeated_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RepeatedLinesTest, AKindIsWrittenOncePerIntervalWithTheNumberLeftOut) {
    RepeatedLines lines(60);
    uint32_t left_out = 99;
    ASSERT_TRUE(lines.Admit("bad shareID", 1000, &left_out));
    EXPECT_EQ(left_out, 0u);
    for (int64_t second = 1000; second < 1060; ++second) {
        EXPECT_FALSE(lines.Admit("bad shareID", second, &left_out)) << second;
    }
    // Another kind is not held back by the first.
    ASSERT_TRUE(lines.Admit("bad nonce", 1001, &left_out));
    EXPECT_EQ(left_out, 0u);
    ASSERT_TRUE(lines.Admit("bad shareID", 1060, &left_out));
    EXPECT_EQ(left_out, 60u);
    EXPECT_FALSE(lines.Admit("bad shareID", 1061, &left_out));
    ASSERT_TRUE(lines.Admit("bad shareID", 2000, &left_out));
    EXPECT_EQ(left_out, 1u);
}

TEST(RepeatedLinesTest, KindsBeyondTheBoundForgetTheOldestOnly) {
    RepeatedLines lines(60);
    uint32_t left_out = 0;
    for (size_t i = 0; i < RepeatedLines::kMaxKinds; ++i)
        ASSERT_TRUE(lines.Admit("peer " + std::to_string(i), 10, &left_out));
    // Written again: now the most recent, so it outlives the others.
    EXPECT_FALSE(lines.Admit("peer 0", 11, &left_out));
    ASSERT_TRUE(lines.Admit("peer 0", 80, &left_out));
    EXPECT_EQ(left_out, 1u);
    ASSERT_TRUE(lines.Admit("one more", 81, &left_out));
    // "peer 1" was the oldest: forgotten, it is new again; "peer 0" is not.
    EXPECT_TRUE(lines.Admit("peer 1", 82, &left_out));
    EXPECT_FALSE(lines.Admit("peer 0", 82, &left_out));
}

}  // namespace
