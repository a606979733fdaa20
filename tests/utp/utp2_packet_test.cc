// The second-generation datagram format: recognition, the header and the
// selective acknowledgement, against bytes written out by hand.
#include "sync/utp/utp2_packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sync/utp/utp1_packet.h"

namespace {

using namespace Utp2;

// Pins the wire form from both sides: bytes in, fields out, and fields in, bytes out. Recognition
// rests on the first byte, whose high half is the packet type and whose low half is the version,
// and on the length and pointer. The selective acknowledgement extends the plain header, so its
// expected bytes build on the layout the header test fixes. The last test covers the comparison
// that sequence numbers need because they wrap at 32 bits. The tests share no state and can run in
// any order.
TEST(Utp2PacketTest, RecognitionTakesVersionThreeAndNeverTheFirstGeneration) {
    struct Case {
        const char* label;
        std::vector<uint8_t> bytes;
        bool taken;
    };
    const std::vector<uint8_t> twelve(12, 0);
    // The rest stays zero, so the verdict hangs on the first byte and the length. 0x23 reads as
    // type 2, version 3; 0x21 is the same type in version 1. The length must be at least 1, as
    // bytes[0] is written.
    auto with_first = [&](uint8_t first, size_t length = 12) {
        std::vector<uint8_t> bytes(length, 0);
        bytes[0] = first;
        return bytes;
    };
    const Case cases[] = {
        {"acknowledgement", with_first(0x23), true},
        {"data", with_first(0x03), true},
        {"connection request", with_first(0x43), true},
        {"reset", with_first(0x33), true},
        {"longest type nibble accepted", with_first(0x43, 1400), true},
        {"first generation", with_first(0x21), false},
        {"first generation, long", with_first(0x21, 20), false},
        {"11 bytes", with_first(0x23, 11), false},
        {"type 5", with_first(0x53), false},
        {"0x4F: version 15", with_first(0x4F), false},
        {"version 0", with_first(0x20), false},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(IsUtp2Datagram(test.bytes.data(), test.bytes.size()), test.taken) << test.label;
    }
    EXPECT_FALSE(IsUtp2Datagram(nullptr, 12));
    // And the first generation's own test refuses every second-generation
    // datagram, whatever its other bytes.
    std::vector<uint8_t> second = with_first(0x23, 40);
    EXPECT_FALSE(Utp1::IsUtp1Datagram(second.data(), second.size()));
}

TEST(Utp2PacketTest, TheHeaderIsTwelveBigEndianBytes) {
    PacketHeader header;
    header.type = ST_STATE;
    header.flags = kFlagEchoReply;
    header.connection_id = 0xBEEF;
    header.seq_nr = 0x01020304;
    header.ack_nr = 0xFFFFFC18;
    uint8_t bytes[kHeaderSize];
    WriteHeader(header, bytes);
    // 0x23 joins type 2 with version 3, which the caller does not set. Then come one flag byte,
    // two of connection id, four of sequence number and four of acknowledgement number.
    const uint8_t expected[kHeaderSize] = {0x23, 0x02, 0xBE, 0xEF, 0x01, 0x02,
                                           0x03, 0x04, 0xFF, 0xFF, 0xFC, 0x18};
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + kHeaderSize),
              std::vector<uint8_t>(expected, expected + kHeaderSize));
    // Reading starts from the handwritten bytes, not from WriteHeader's output, so a mistake
    // shared by writer and reader cannot cancel out.
    const PacketHeader read = ReadHeader(expected);
    EXPECT_EQ(read.type, ST_STATE);
    EXPECT_EQ(read.flags, kFlagEchoReply);
    EXPECT_EQ(read.connection_id, 0xBEEF);
    EXPECT_EQ(read.seq_nr, 0x01020304u);
    EXPECT_EQ(read.ack_nr, 0xFFFFFC18u);
}

TEST(Utp2PacketTest, ASelectiveAcknowledgementListsItsHolesAfterTheUpperBound) {
    PacketHeader header;
    header.connection_id = 7;
    header.seq_nr = 100;
    header.ack_nr = 0xFFFFFFFE;
    SelectiveAck ack;
    ack.upper_bound = 5;
    ack.entries = {1, 3, 0x0102};
    const std::vector<uint8_t> bytes = BuildSelectiveAck(header, ack);
    // 12 header bytes, 4 of upper bound, 2 of count (3) and three 2-byte entries make 24.
    const std::vector<uint8_t> expected = {0x23, 0x04, 0x00, 0x07, 0x00, 0x00, 0x00, 0x64,
                                           0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x05,
                                           0x00, 0x03, 0x00, 0x01, 0x00, 0x03, 0x01, 0x02};
    EXPECT_EQ(bytes, expected);

    SelectiveAck read;
    ASSERT_TRUE(ParseSelectiveAck(bytes.data(), bytes.size(), &read));
    EXPECT_EQ(read.upper_bound, 5u);
    EXPECT_EQ(read.entries, ack.entries);

    // Shorter than its fixed part, or than its count says: refused.
    EXPECT_FALSE(ParseSelectiveAck(bytes.data(), 17, &read));
    // 20 bytes hold one entry while the count promises three; 17 is one short of the fixed part.
    EXPECT_FALSE(ParseSelectiveAck(bytes.data(), 20, &read));
    EXPECT_FALSE(ParseSelectiveAck(bytes.data(), bytes.size() - 1, &read));
    // No entries at all is 18 bytes.
    const std::vector<uint8_t> empty = BuildSelectiveAck(header, SelectiveAck{9, {}});
    EXPECT_EQ(empty.size(), kSackHeaderSize);
    ASSERT_TRUE(ParseSelectiveAck(empty.data(), empty.size(), &read));
    // The same object took three entries earlier, so old entries must not survive a later parse.
    EXPECT_TRUE(read.entries.empty());
    EXPECT_EQ(read.upper_bound, 9u);
}

TEST(Utp2PacketTest, SequenceOrderWrapsAroundZero) {
    EXPECT_TRUE(SeqBefore(1, 2));
    EXPECT_FALSE(SeqBefore(2, 1));
    EXPECT_FALSE(SeqBefore(5, 5));
    // 0xFFFFFC18 lies 1000 before zero, so 3 is 1003 steps ahead of it.
    EXPECT_TRUE(SeqBefore(0xFFFFFC18u, 3));
    EXPECT_TRUE(SeqAfter(3, 0xFFFFFC18u));
    EXPECT_TRUE(SeqBefore(0xFFFFFFFFu, 0));
    // Half the space ahead or more counts as behind.
    EXPECT_TRUE(SeqBefore(0, 0x7FFFFFFF));
    // 0x80000001 steps ahead is the same place as 0x7FFFFFFF steps behind.
    EXPECT_FALSE(SeqBefore(0, 0x80000001u));
}

}  // namespace
