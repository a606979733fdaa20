/*
 * Checks the bit scans, bit cursors, run-length code, key filter and address wrapper of the Utp3
 * engine on small buffers whose contents can be worked out by hand. For the cursors and the
 * filter, a writer encodes positions into a buffer the test owns, and a reader built over the same
 * bytes has to give them back. RunAdd and ReadRuns wrap the two halves of the run-length code: the
 * tables pin its byte format, and the round trip ties both directions together. The address tests
 * stand apart and cover which families are taken and what an empty address looks like.
 */
#include "sync/utp/utp3_bits.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include <cmath>
#include <vector>

#include "sync/utp/utp3_engine.h"

namespace {

TEST(Utp3Bits, BitScans) {
    struct Case {
        uint32_t word;
        int highest;
        int lowest;
    };
    // Zero has no set bit, so both scans give -1. For 6, binary 110, the highest set bit is 2 and
    // the lowest is 1. 0x80000000 covers bit 31, where signed arithmetic would go wrong.
    const Case cases[] = {
        {0, -1, -1}, {1, 0, 0}, {0x80000000u, 31, 31}, {6, 2, 1}, {0xFFFFFFFFu, 31, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(Utp3::HighestSetBit(c.word), c.highest);
        EXPECT_EQ(Utp3::LowestSetBit(c.word), c.lowest);
    }
}

TEST(Utp3Bits, BitCursorAddressesLittleEndianWords) {
    uint8_t buffer[8];
    std::memset(buffer, 0xAA, sizeof(buffer));
    Utp3::BitCursor cursor = Utp3::BitCursor::ForWriting(buffer, sizeof(buffer));
    for (uint8_t byte : buffer) EXPECT_EQ(byte, 0);
    cursor.Set(0);
    // Bit 33 is bit 1 of the second 32-bit word, and little-endian order puts that word's low byte
    // at buffer[4], hence 0x02. Eight bytes hold bits 0 to 63, so 64 is the first position
    // outside.
    cursor.Set(33);
    cursor.Set(64);  // beyond the buffer: nothing
    EXPECT_EQ(buffer[0], 0x01);
    EXPECT_EQ(buffer[4], 0x02);
    const Utp3::BitCursor reader = Utp3::BitCursor::ForReading(buffer, sizeof(buffer));
    EXPECT_TRUE(reader.Test(33));
    EXPECT_FALSE(reader.Test(32));
    EXPECT_FALSE(reader.Test(1000));
}

// Feeds the bits to one cursor and returns only the bytes it reports as written. The 0xEE fill
// makes a byte that is counted but never stored show up in the comparison.
std::vector<uint8_t> RunAdd(size_t size, const std::vector<uint64_t>& bits, bool* all_fit) {
    std::vector<uint8_t> buffer(size, 0xEE);
    Utp3::RunCursor cursor = Utp3::RunCursor::ForWriting(buffer.data(), buffer.size());
    *all_fit = true;
    // Add stands before the && so that it still runs after a refusal; the cases therefore also
    // show that later bits leave the pairs already written intact.
    for (uint64_t bit : bits) *all_fit = cursor.Add(bit) && *all_fit;
    buffer.resize(cursor.Written());
    return buffer;
}

TEST(Utp3Bits, RunLengthEncoding) {
    struct Case {
        const char* name;
        size_t size;
        std::vector<uint64_t> bits;
        bool fits;
        std::vector<uint8_t> pairs;
    };
    std::vector<uint64_t> first_sixteen;
    for (uint64_t bit = 0; bit < 16; ++bit) first_sixteen.push_back(bit);
    // The output is pairs of a repeat count and a byte value. Bits 3 and 4 give 0x18 and bit 20 is
    // bit 4 of byte 2, so an empty byte 1 gets its own pair. Bit 2400 lies in byte 300, which
    // leaves 299 empty bytes, written as 255 and 44 because a count is one byte. In the split case
    // both bytes are 0x03 after bit 9, until bit 10 turns the second into 0x07.
    const Case cases[] = {
        {"bits of two bytes apart", 16, {3, 4, 20}, true, {1, 0x18, 1, 0x00, 1, 0x10}},
        {"equal bytes merge", 16, first_sixteen, true, {2, 0xFF}},
        {"a long gap is cut at 255", 16, {0, 8 * 300}, true, {1, 0x01, 255, 0, 44, 0, 1, 0x01}},
        {"two bytes hold one pair", 2, {0}, true, {1, 0x01}},
        {"a second byte does not fit two bytes", 2, {0, 9}, false, {1, 0x01}},
        {"one byte holds nothing", 1, {0}, false, {}},
        {"bits out of order are refused", 16, {5, 2}, false, {1, 0x20}},
        {"a run is followed by a new byte",
         16,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         true,
         {2, 0xFF, 1, 0x01}},
        {"a byte that ended a run is split off", 16, {0, 1, 8, 9, 10}, true, {1, 0x03, 1, 0x07}},
        {"no room for a second byte", 2, {0, 1, 8, 9, 10}, false, {1, 0x03}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool fit = false;
        EXPECT_EQ(RunAdd(c.size, c.bits, &fit), c.pairs);
        EXPECT_EQ(fit, c.fits);
    }
}

// Collects the position of each set bit in the order the decoder reports them; the callback
// returns true so that the walk goes on to the end.
std::vector<uint64_t> ReadRuns(const std::vector<uint8_t>& bytes) {
    std::vector<uint64_t> bits;
    Utp3::ForEachRunBit(bytes.data(), bytes.size(), [&](uint64_t bit) {
        bits.push_back(bit);
        return true;
    });
    return bits;
}

TEST(Utp3Bits, RunLengthDecoding) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<uint64_t> missing;
    };
    // Each pair moves the position on by eight bits per repeat, whether or not its byte has bits
    // set: {2, 0x00} passes 16 positions, so the next byte starts at 16. Pairs behind {0, 0} are
    // not read.
    const Case cases[] = {
        {"two bytes of pairs", {1, 0x03, 1, 0x02}, {0, 1, 9}},
        {"a leading received stretch", {2, 0x00, 1, 0x01}, {16}},
        {"a run of equal bytes", {2, 0x81}, {0, 7, 8, 15}},
        {"{0, 0} ends it", {1, 0x01, 0, 0, 1, 0x01}, {0}},
        {"an odd trailing byte is ignored", {1, 0x01, 7}, {0}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadRuns(c.bytes), c.missing);
    }
}

TEST(Utp3Bits, RunLengthRoundTrip) {
    // The positions mix neighbours, a byte boundary at 47 and 48, and gaps of 368 and 749 empty
    // bytes that need several pairs each. That comes to 12 pairs, 24 bytes, well within the 64
    // given.
    const std::vector<uint64_t> bits = {0, 1, 2, 9, 40, 41, 47, 48, 3000, 3001, 9000};
    bool fit = false;
    const std::vector<uint8_t> bytes = RunAdd(64, bits, &fit);
    ASSERT_TRUE(fit);
    EXPECT_EQ(ReadRuns(bytes), bits);
}

TEST(Utp3Bits, WordBitmapDecoding) {
    // The first word has bits 0 and 31 set and the second has its bit 1, position 33. The ninth
    // byte does not complete a word, so its 0xFF must add nothing.
    const std::vector<uint8_t> bytes = {0x01, 0x00, 0x00, 0x80, 0x02, 0x00, 0x00, 0x00, 0xFF};
    std::vector<uint64_t> bits;
    Utp3::ForEachWordBit(bytes.data(), bytes.size(), [&](uint64_t bit) {
        bits.push_back(bit);
        return bits.size() < 10;
    });
    EXPECT_EQ(bits, (std::vector<uint64_t>{0, 31, 33}));
}

TEST(Utp3Bits, NextHashIsTheXorshiftStep) {
    // Shifts of 13 left, 17 right and 5 left take 1 to 0x2001, leave it there, then give 0x2001 ^
    // 0x40020 = 0x42021. Zero stays zero under any shift and xor.
    EXPECT_EQ(Utp3::SackFilter::NextHash(1), 0x42021u);
    EXPECT_EQ(Utp3::SackFilter::NextHash(0), 0u);
}

TEST(Utp3Bits, OneByteFilterHoldsKeyZeroInBitZero) {
    uint8_t byte = 0xFF;
    // The writing constructor clears the buffer, while the reading one, which also takes the
    // number of keys, has to leave the bytes as they are.
    Utp3::SackFilter writer(&byte, 1);
    EXPECT_EQ(byte, 0);
    writer.Insert(0);
    EXPECT_EQ(byte, 0x01);
    const Utp3::SackFilter reader(&byte, 1, 100);
    EXPECT_TRUE(reader.Contains(0));
    EXPECT_EQ(reader.First(), 0u);
}

TEST(Utp3Bits, FilterIteratesItsKeysInOrder) {
    std::vector<uint8_t> buffer(64);
    Utp3::SackFilter writer(buffer.data(), buffer.size());
    const std::vector<uint64_t> keys = {3, 17, 18, 200, 511};
    for (uint64_t key : keys) writer.Insert(static_cast<uint32_t>(key));
    const Utp3::SackFilter reader(buffer.data(), buffer.size(), 512);
    std::vector<uint64_t> found;
    // First and Next return key_count, here 512, when no further key matches, so that value serves
    // as the end mark and is not itself a key.
    for (uint64_t key = reader.First(); key != reader.key_count(); key = reader.Next(key)) {
        found.push_back(key);
    }
    // Every inserted key is found; false positives come on top, in order.
    for (uint64_t key : keys) EXPECT_NE(std::find(found.begin(), found.end(), key), found.end());
    EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));
    EXPECT_LT(found.size(), keys.size() + 20);
}

TEST(Utp3Bits, EmptyFilterFromAPeerHoldsNothing) {
    // With no bytes there is no bit to test: First goes straight to the end mark, 1000, and Insert
    // must not touch the null pointer. The rate is 1.0, where the formula would divide by zero
    // bits.
    const Utp3::SackFilter reader(nullptr, 0, 1000);
    EXPECT_FALSE(reader.Contains(0));
    EXPECT_EQ(reader.First(), 1000u);
    Utp3::SackFilter writer(nullptr, 0);
    writer.Insert(5);
    EXPECT_EQ(writer.FalsePositiveRate(3), 1.0);
}

TEST(Utp3Bits, FalsePositiveRate) {
    std::vector<uint8_t> buffer(16);
    const Utp3::SackFilter filter(buffer.data(), buffer.size());
    EXPECT_EQ(filter.FalsePositiveRate(0), 0.0);
    // k = m / 4.
    EXPECT_NEAR(filter.FalsePositiveRate(32), std::pow(1 - std::exp(-1.0), 4), 1e-12);
    // Sixteen bytes are 128 bits; 32 keys with four probes each make the exponent 4 * 32 / 128 =
    // 1, and 0.632 to the fourth power is about 0.16.
    EXPECT_NEAR(filter.FalsePositiveRate(32), 0.16, 0.005);
}

const uint8_t* Bytes(const Utp3::SockAddr& address) {
    return reinterpret_cast<const uint8_t*>(address.get());
}

TEST(Utp3SockAddr, TakesOnlyInternetFamilies) {
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    std::strcpy(local.sun_path, "/tmp/x");
    const Utp3::SockAddr from_local(reinterpret_cast<const sockaddr*>(&local), sizeof(local));
    // A refused family leaves the same state as default construction, so family 0 is how a caller
    // can tell that nothing was taken.
    EXPECT_EQ(from_local.family(), 0);
    EXPECT_EQ(from_local, Utp3::SockAddr());

    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(3838);
    v4.sin_addr.s_addr = htonl(0x7F000001);
    // Whatever follows the 16 bytes is not taken.
    uint8_t padded[28];
    std::memset(padded, 0xEE, sizeof(padded));
    std::memcpy(padded, &v4, sizeof(v4));
    const Utp3::SockAddr from_v4(reinterpret_cast<const sockaddr*>(padded), sizeof(v4));
    EXPECT_EQ(from_v4.family(), AF_INET);
    // The source has 0xEE behind the IPv4 address, so a copy longer than the given length would
    // show here.
    for (size_t i = 16; i < Utp3::SockAddr::kSize; ++i) EXPECT_EQ(Bytes(from_v4)[i], 0) << i;
    EXPECT_EQ(from_v4.ToString(), "127.0.0.1:3838");
    EXPECT_EQ(from_v4, Utp3::SockAddr::FromIPv4(0x7F000001, 3838));
    EXPECT_EQ(from_v4.length(), sizeof(sockaddr_in));
}

TEST(Utp3SockAddr, IPv6HasNoTextAndClearEmpties) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(1);
    v6.sin6_addr.s6_addr[15] = 1;
    Utp3::SockAddr address(reinterpret_cast<const sockaddr*>(&v6), sizeof(v6));
    EXPECT_EQ(address.family(), AF_INET6);
    EXPECT_EQ(address.length(), sizeof(sockaddr_in6));
    // Empty text does not mean an empty address: a cleared one gives the same string, and only the
    // family tells them apart.
    EXPECT_EQ(address.ToString(), "");
    const Utp3::SockAddr copy = address;
    EXPECT_EQ(copy, address);
    address.Clear();
    EXPECT_EQ(address.family(), 0);
    EXPECT_EQ(address.ToString(), "");
}

}  // namespace
