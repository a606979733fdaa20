/*
 * Checks a rolling checksum against a plain reference that follows its definition, and a four-byte
 * value type that stores its number big-endian. The checksum packs two 16-bit sums into 32 bits:
 * the low half adds up the bytes, the high half adds up the low half after each byte. Update
 * extends the data, Roll moves a window by one byte and Slide by many, and FromValue resumes from
 * a stored value; all must agree with recomputing the window from nothing. The random data comes
 * from fixed seeds, so a failure repeats.
 */
#include "sync/util/rolling_checksum.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "sync/util/byte_vector.h"

namespace {

// The definition, byte by byte.
uint32_t NaiveChecksum(const uint8_t* bytes, size_t length) {
    uint16_t s1 = 0;
    uint16_t s2 = 0;
    for (size_t i = 0; i < length; ++i) {
        // Adding 31 to each byte makes zero bytes count too: a single zero gives s1 = s2 = 31,
        // hence 0x001F001F below. The casts bring the int result back to 16 bits, so both sums
        // wrap at 2^16.
        s1 = static_cast<uint16_t>(s1 + bytes[i] + 31);
        s2 = static_cast<uint16_t>(s2 + s1);
    }
    // s2 is widened before the shift; left as it is, it would promote to int, and a large value
    // would be shifted into the sign bit.
    return s1 | static_cast<uint32_t>(s2) << 16;
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

}  // namespace

TEST(RollingChecksum, KnownValues) {
    EXPECT_EQ(RollingChecksum().GetValue(), 0u);
    EXPECT_EQ(RollingChecksum("", 0).GetValue(), 0u);
    const uint8_t zero = 0;
    EXPECT_EQ(RollingChecksum(&zero, 1).GetValue(), 0x001F001Fu);

    RollingChecksum window("abc", 3);
    // The leaving byte comes first, then the entering one; the count stays at 3.
    window.Roll('a', 'd');
    const RollingChecksum fresh("bcd", 3);
    EXPECT_EQ(window.GetValue(), fresh.GetValue());
    // With 31 added, "bcd" is 129, 130, 131. s1 runs 129, 259, 390, and s2 adds those up to 778.
    EXPECT_EQ(fresh.GetValue(), 390u | 778u << 16);
    EXPECT_EQ(window.GetCount(), 3u);
}

TEST(RollingChecksum, UpdateMatchesTheDefinitionForEverySplit) {
    const std::vector<uint8_t> bytes = RandomBytes(100, 1);
    // Splits 0 and 100 leave one of the two updates empty; those between start the second update
    // at differing places relative to the blocks.
    for (size_t split = 0; split <= bytes.size(); ++split) {
        RollingChecksum sum;
        sum.Update(bytes.data(), split);
        sum.Update(bytes.data() + split, bytes.size() - split);
        ASSERT_EQ(sum.GetValue(), NaiveChecksum(bytes.data(), bytes.size())) << split;
        ASSERT_EQ(sum.GetCount(), bytes.size());
    }
    ByteVector vector(bytes.data(), bytes.size());
    EXPECT_EQ(RollingChecksum(vector).GetValue(), NaiveChecksum(bytes.data(), bytes.size()));
}

TEST(RollingChecksum, RollingMatchesRecomputingAtEveryOffset) {
    // Windows around the 16-byte blocks of Update, and one longer than 2^16
    // so the count wraps in the 16-bit sums.
    const size_t windows[] = {1, 2, 15, 16, 17, 31, 64, 1000, 4096, 70000};
    for (size_t window : windows) {
        SCOPED_TRACE(window);
        const std::vector<uint8_t> bytes = RandomBytes(window + 600, static_cast<uint32_t>(window));
        RollingChecksum rolling(bytes.data(), window);
        ASSERT_EQ(rolling.GetValue(), NaiveChecksum(bytes.data(), window));
        for (size_t offset = 1; offset + window <= bytes.size(); ++offset) {
            // Moving from offset - 1 to offset drops the byte at offset - 1 and takes in the one
            // at offset + window - 1. The state is carried along, so an error in one step would
            // spread to later ones; checking after each shows where it began.
            rolling.Roll(bytes[offset - 1], bytes[offset + window - 1]);
            ASSERT_EQ(rolling.GetValue(), NaiveChecksum(bytes.data() + offset, window))
                << "offset " << offset;
        }
    }
}

// The batch form runs eight slides at a time with a byte-by-byte tail: every
// value must be the definition's, whatever the window (wrapping the 16-bit
// sums beyond 2^16), the number of slides, and the state it starts from.
TEST(RollingChecksum, SlideGivesEveryValueRollGives) {
    // In 16 bits a window of 65536 counts as 0 and one of 70000 as 4464, so the sums must still
    // come out right with a wrapped count.
    const size_t windows[] = {1, 2, 7, 8, 9, 64, 1000, 65536, 70000};
    // 0 must write nothing, 1 and 7 run in the tail alone, 8, 16 and 600 leave no tail, and 9 and
    // 17 leave a tail of one.
    const size_t slide_counts[] = {0, 1, 7, 8, 9, 16, 17, 600};
    for (size_t window : windows) {
        for (size_t slides : slide_counts) {
            SCOPED_TRACE(testing::Message() << "window " << window << ", slides " << slides);
            // Rolled 3 bytes in first, so the sums carry bits above 16.
            const std::vector<uint8_t> bytes =
                RandomBytes(window + slides + 3, static_cast<uint32_t>(window * 31 + slides));
            RollingChecksum batch(bytes.data(), window);
            for (size_t k = 0; k < 3; ++k) batch.Roll(bytes[k], bytes[k + window]);
            // A copy of the state, so both forms start from the same sums and count.
            RollingChecksum single = batch;

            // One slot more than needed, holding a marker that Slide must leave alone.
            std::vector<uint32_t> values(slides + 1, 0xDEADBEEF);
            // The pointer is to the first byte of the current window, here 3 after the rolls; the
            // entering bytes lie one window length further on.
            batch.Slide(bytes.data() + 3, slides, values.data());
            for (size_t k = 0; k < slides; ++k) {
                single.Roll(bytes[3 + k], bytes[3 + k + window]);
                ASSERT_EQ(values[k], single.GetValue()) << "slide " << k;
                // After 3 rolls and k + 1 slides the window starts at 4 + k.
                ASSERT_EQ(values[k], NaiveChecksum(bytes.data() + 4 + k, window)) << "slide " << k;
            }
            EXPECT_EQ(values[slides], 0xDEADBEEF) << "nothing written past the last value";
            EXPECT_EQ(batch.GetValue(), single.GetValue());
            EXPECT_EQ(batch.GetCount(), window);
        }
    }
}

TEST(RollingChecksum, RollingGoesOnAfterSlide) {
    const size_t window = 100;
    const std::vector<uint8_t> bytes = RandomBytes(window + 50, 7);
    RollingChecksum sum(bytes.data(), window);
    std::vector<uint32_t> values(29);
    // The window starts at 20 after this call, 21 after the roll and 50 after the last slide,
    // where it ends on the final byte. Roll works only if Slide left the sums up to date.
    sum.Slide(bytes.data(), 20, values.data());
    sum.Roll(bytes[20], bytes[20 + window]);
    EXPECT_EQ(sum.GetValue(), NaiveChecksum(bytes.data() + 21, window));
    sum.Slide(bytes.data() + 21, 29, values.data());
    EXPECT_EQ(sum.GetValue(), NaiveChecksum(bytes.data() + 50, window));
}

// A window across two separate buffers (the end of one block and the start
// of the next) slides as it would over the bytes laid end to end.
TEST(RollingChecksum, SlideAcrossTwoBuffersMatchesOneBuffer) {
    for (size_t slides : {size_t{1}, size_t{8}, size_t{17}, size_t{300}}) {
        SCOPED_TRACE(testing::Message() << "slides " << slides);
        const size_t window = 300;
        const std::vector<uint8_t> joined = RandomBytes(2 * window, static_cast<uint32_t>(slides));
        const std::vector<uint8_t> first(joined.begin(), joined.begin() + window);
        const std::vector<uint8_t> second(joined.begin() + window, joined.end());
        RollingChecksum split(first.data(), window);
        std::vector<uint32_t> values(slides);
        // The first pointer supplies the leaving bytes and the second the entering ones. At 300
        // slides the window has moved wholly into the second buffer.
        split.Slide(first.data(), second.data(), slides, values.data());
        for (size_t k = 0; k < slides; ++k)
            ASSERT_EQ(values[k], NaiveChecksum(joined.data() + k + 1, window)) << "slide " << k;
    }
}

TEST(RollingChecksum, AStateMadeFromAValueRollsOnAsTheOriginal) {
    const size_t window = 5000;
    const std::vector<uint8_t> bytes = RandomBytes(window + 40, 11);
    const RollingChecksum original(bytes.data(), window);
    // The value holds the two sums but not the length, so the window size must be passed with it.
    RollingChecksum copy = RollingChecksum::FromValue(original.GetValue(), window);
    std::vector<uint32_t> values(40);
    copy.Slide(bytes.data(), 40, values.data());
    EXPECT_EQ(values.back(), NaiveChecksum(bytes.data() + 40, window));
    EXPECT_EQ(copy.GetCount(), window);
}

TEST(RollingChecksum, AllByteValuesAndLongRuns) {
    std::vector<uint8_t> bytes(256 * 300);
    // Runs from 255 down to 0, repeated 300 times; the 76800 bytes also take the length past 2^16.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(255 - i % 256);
    EXPECT_EQ(RollingChecksum(bytes.data(), bytes.size()).GetValue(),
              NaiveChecksum(bytes.data(), bytes.size()));
}

TEST(WeakHashValue, BigEndianBytes) {
    const uint8_t bytes[4] = {0x00, 0x00, 0x01, 0x02};
    WeakHashValue value(bytes);
    EXPECT_EQ(value.GetValue(), 0x102u);
    // Filled with nonzero bytes, so the leading zeros match only if WriteTo writes them as well.
    uint8_t written[4] = {9, 9, 9, 9};
    value.WriteTo(written);
    EXPECT_EQ(memcmp(written, bytes, 4), 0);
    EXPECT_FALSE(value.IsZero());

    value = 0x0A0B0C0Du;
    value.WriteTo(written);
    EXPECT_EQ(written[0], 0x0A);
    EXPECT_EQ(written[3], 0x0D);
    WeakHashValue copy = value;
    EXPECT_TRUE(copy == value);
    EXPECT_TRUE(WeakHashValue().IsZero());
    // The first byte lands in the top eight bits, so 0xFF there shows that the highest bit is
    // kept.
    const uint8_t other[4] = {0xFF, 0, 0, 1};
    copy = other;
    EXPECT_EQ(copy.GetValue(), 0xFF000001u);
}
