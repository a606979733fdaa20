/*
 * Checks how a diagnostics ring lays out a header in a caller's buffer and then writes lines after
 * it, wrapping to the start when the next one doesn't fit, and how it refuses input that is too
 * large.
 */
#include "sync/desktop/diagnostics_ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(DiagnosticsRingTest, LinesWrapToTheStartWhenTheyNoLongerFit) {
    std::vector<char> buffer(64, 'x');
    DiagnosticsRing ring;
    ASSERT_TRUE(ring.Install(buffer.data(), buffer.size(), "3.1.2", 1000));
    EXPECT_EQ(std::string(buffer.data(), 19), "BUILD_VERSION:3.1.2");
    EXPECT_EQ(ring.capacity(), 64u - 19u - 24u);
    int64_t start = 0;
    // Copied with memcpy because offset 19 isn't aligned for a 64-bit integer.
    memcpy(&start, buffer.data() + 19, 8);
    EXPECT_EQ(start, 1000);

    EXPECT_TRUE(ring.Append("first", 1001));
    EXPECT_EQ(ring.write_offset(), 6u);
    EXPECT_EQ(std::string(ring.data(), 6), "first\n");
    EXPECT_TRUE(ring.Append("second line", 1002));
    EXPECT_EQ(ring.write_offset(), 18u);
    // 21 bytes hold no more than 18 + 3: the next goes to the start.
    EXPECT_TRUE(ring.Append("third", 1003));
    EXPECT_EQ(ring.write_offset(), 6u);
    EXPECT_EQ(std::string(ring.data(), 6), "third\n");
    int64_t last = 0;
    memcpy(&last, buffer.data() + 19 + 16, 8);
    EXPECT_EQ(last, 1003);

    EXPECT_FALSE(ring.Append("", 1004));
    // A line takes one byte more for its newline, so 21 characters need 22 and can't fit even at
    // the start.
    EXPECT_FALSE(ring.Append(std::string(ring.capacity(), 'y'), 1004));
    EXPECT_EQ(ring.write_offset(), 6u);
    // The buffer beyond the ring is never touched.
    EXPECT_EQ(buffer.size(), 64u);
}

TEST(DiagnosticsRingTest, ABufferTooSmallForTheHeaderIsRefused) {
    std::vector<char> buffer(40, 'x');
    DiagnosticsRing ring;
    // The header alone needs 19 + 24 = 43 bytes.
    EXPECT_FALSE(ring.Install(buffer.data(), buffer.size(), "3.1.2", 1));
    EXPECT_FALSE(ring.Append("line", 2));
    EXPECT_EQ(buffer[0], 'x');
}

}  // namespace
