/*
 * Feeds hand-made packet headers to the receive bitmap and checks the acknowledgements it
 * produces. Receive opens a writer for one point in time and records headers through it; Pass then
 * runs GenerateAck and copies each emitted packet into a Sent record for comparison. Times are
 * plain microsecond numbers given by the test, so repeats and receive rates come out exactly. The
 * bitmap keeps its state between calls, so the order of the Receive and Pass calls is part of each
 * test.
 */
#include "sync/utp/utp3_incoming_bitmap.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "sync/utp/utp3_bits.h"

namespace {

using Utp3::IncomingPacketBitmap;
using Utp3::PacketHeader;
using Utp3::PktType;

// One emitted acknowledgement. In a plain Ack, s1 is the last number received in order and s2 is
// 0. In a selective one, s2 is the highest number described and bit k of the holes stands for s2 -
// k. The byte ranges are copied because UserData is only a pointer and a length.
struct Sent {
    PktType type;
    std::vector<uint8_t> samples;
    std::vector<uint8_t> holes;
    uint32_t s1;
    uint32_t s2;
    unsigned long tag;
};

class BitmapTest : public testing::Test {
protected:
    explicit BitmapTest(uint64_t max_recv_buf_pkts = 1000) : bitmap_(Config(max_recv_buf_pkts)) {}

    static Utp3::SocketConfig Config(uint64_t max_recv_buf_pkts) {
        Utp3::SocketConfig config;
        config.max_recv_buf_pkts = max_recv_buf_pkts;
        // One repeat per acknowledgement, so a test can see both the repeat and the silence after
        // it.
        config.ack_repeat_times = 1;
        return config;
    }

    static std::vector<uint8_t> Packet(const PacketHeader& header, uint32_t sample = 0) {
        std::vector<uint8_t> bytes(Utp3::kHeaderSize);
        header.Write(bytes.data());
        // The sample identifier lies inside the header bytes, so it must be written after the
        // header. Only Data packets get one, and for other kinds the sample argument has no
        // effect.
        if (header.kind() == PktType::Data) Utp3::WriteSampleId(bytes.data(), sample);
        return bytes;
    }
    bool Record(IncomingPacketBitmap::Writer& writer, const PacketHeader& header,
                uint32_t sample = 0) {
        const std::vector<uint8_t> bytes = Packet(header, sample);
        return writer.Record(bytes.data(), bytes.size());
    }
    // Records each packet in one delivery run at `time`.
    std::vector<bool> Receive(const std::vector<PacketHeader>& headers, int64_t time = 0,
                              uint32_t sample = 0) {
        // The writer lives only as long as this call, so it is closed before a test runs its
        // acknowledgement pass.
        IncomingPacketBitmap::Writer writer = bitmap_.OpenWriter(time);
        std::vector<bool> recorded;
        for (const PacketHeader& header : headers)
            recorded.push_back(Record(writer, header, sample));
        return recorded;
    }
    static PacketHeader Syn(uint32_t seq) { return PacketHeader::Syn(1, seq, 1472); }
    static PacketHeader Data(uint32_t seq) { return PacketHeader::Data(1, seq, 0); }

    std::vector<Sent> Pass(int64_t now, int64_t interval = 100000) {
        std::vector<Sent> sent;
        bitmap_.GenerateAck(
            now, interval,
            [&](PktType type, Utp3::UserData samples, Utp3::UserData holes, uint32_t s1,
                uint32_t s2, unsigned long tag) {
                sent.push_back(
                    Sent{type, std::vector<uint8_t>(samples.data, samples.data + samples.length),
                         std::vector<uint8_t>(holes.data, holes.data + holes.length), s1, s2, tag});
            });
        return sent;
    }

    IncomingPacketBitmap bitmap_;
};

TEST_F(BitmapTest, CumulativeAckAndItsRepeat) {
    Receive({Syn(1000), Data(1001), Data(1002)});
    std::vector<Sent> sent = Pass(0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, PktType::Ack);
    EXPECT_EQ(sent[0].s1, 1002u);
    EXPECT_EQ(sent[0].s2, 0u);
    EXPECT_TRUE(sent[0].holes.empty());
    // Four records of three 32-bit values: 4 * 12 = 48 bytes, present even when they are all zero.
    EXPECT_EQ(sent[0].samples.size(), 48u);
    EXPECT_EQ(sent[0].tag, 1u);
    // Nothing new within the interval: nothing; after it, one repeat.
    EXPECT_TRUE(Pass(50000).empty());
    sent = Pass(100000);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].s1, 1002u);
    EXPECT_EQ(sent[0].tag, 2u);
    // The single allowed repeat went out at 100000, so a longer wait brings no further one.
    EXPECT_TRUE(Pass(300000).empty());
}

TEST_F(BitmapTest, SelectiveAckListsTheHole) {
    Receive({Syn(1000), Data(1002)});
    const std::vector<Sent> sent = Pass(0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, PktType::SackRunsLast);
    EXPECT_EQ(sent[0].s1, 0u);
    EXPECT_EQ(sent[0].s2, 1002u);
    // A pair is a repeat count and a byte: here the byte 0x02, once. Bit 0 is clear because 1002
    // itself arrived; bit 1 is set, so 1002 - 1 = 1001 is missing.
    EXPECT_EQ(sent[0].holes, (std::vector<uint8_t>{1, 0x02}));
    EXPECT_EQ(bitmap_.holes(), 1u);
    std::ostringstream stats;
    bitmap_.PrintStats(stats);
    EXPECT_EQ(stats.str(), " holes=1 drop=0");
}

TEST_F(BitmapTest, FullWordsMoveTheAcknowledgedPoint) {
    std::vector<PacketHeader> headers = {Syn(1000)};
    // Together with the Syn this makes 1000 to 1031, 32 numbers and so exactly one full word. The
    // base moves on by that word, to 1032, and the acknowledged number is base - 1.
    for (uint32_t seq = 1001; seq < 1032; ++seq) headers.push_back(Data(seq));
    Receive(headers);
    const std::vector<Sent> sent = Pass(0);
    EXPECT_EQ(bitmap_.ack_start(), 1u);
    EXPECT_EQ(bitmap_.base(), 1032u);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, PktType::Ack);
    EXPECT_EQ(sent[0].s1, 1031u);
}

TEST_F(BitmapTest, RecordingNeedsTheHandshakeAndOldPacketsCountAsAcknowledged) {
    // Without the Syn there is no starting number to place the packet against, so it is refused
    // and causes no acknowledgement.
    EXPECT_EQ(Receive({Data(1001)}), std::vector<bool>{false});
    EXPECT_TRUE(Pass(0).empty());
    std::vector<PacketHeader> headers = {Syn(1000)};
    // 1000 to 1063 are 64 numbers, two full words, which puts the base at 1064.
    for (uint32_t seq = 1001; seq < 1064; ++seq) headers.push_back(Data(seq));
    Receive(headers);
    Pass(0);
    ASSERT_EQ(bitmap_.base(), 1064u);
    // 40 below base: taken as acknowledged, still counted as a new packet.
    EXPECT_EQ(Receive({Data(1024)}), std::vector<bool>{true});
    // Only 10 microseconds have passed, far less than the interval, but the old packet counts as
    // new and so brings an acknowledgement at once.
    const std::vector<Sent> sent = Pass(10);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].s1, 1063u);
}

TEST_F(BitmapTest, LongHoleDescriptionIsCutIntoASeries) {
    Utp3::SocketConfig config = Config(100000);
    IncomingPacketBitmap bitmap(config);
    // 80 bytes less the 16-byte header and the 48 bytes of samples leave 16.
    bitmap.SetPacketSize(80);  // room for 16 bytes: 8 pairs
    {
        IncomingPacketBitmap::Writer writer = bitmap.OpenWriter(0);
        std::vector<uint8_t> bytes(16);
        Syn(0).Write(bytes.data());
        writer.Record(bytes.data(), 16);
        // Every ninth number is missing: no two neighbouring bytes of the
        // description are equal, so each takes a pair or more.
        for (uint32_t seq = 1; seq <= 400; ++seq) {
            // The gaps fall every 9 bits while a byte has 8, so the pattern shifts by one bit from
            // byte to byte. The 400 numbers fill about 50 bytes, far more than the 8 pairs one
            // packet can take.
            if (seq % 9 == 0) continue;
            Data(seq).Write(bytes.data());
            ASSERT_TRUE(writer.Record(bytes.data(), 16));
        }
    }
    std::vector<Sent> sent;
    bitmap.GenerateAck(
        0, 0,
        [&](PktType type, Utp3::UserData samples, Utp3::UserData holes, uint32_t s1, uint32_t s2,
            unsigned long) {
            sent.push_back(
                Sent{type, std::vector<uint8_t>(samples.data, samples.data + samples.length),
                     std::vector<uint8_t>(holes.data, holes.data + holes.length), s1, s2, 0});
        });
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.back().type, PktType::SackRunsLast);
    EXPECT_EQ(sent.back().s1, 0u);
    // Every missing number is listed exactly once across the series, and each
    // packet's first bit is its seq_b (after the first packet).
    std::vector<uint32_t> missing;
    for (size_t i = 0; i < sent.size(); ++i) {
        if (i + 1 < sent.size()) {
            EXPECT_EQ(sent[i].type, PktType::SackRuns);
        }
        EXPECT_LE(sent[i].holes.size(), 16u);
        // Only the first packet of a series carries the samples.
        EXPECT_EQ(sent[i].samples.size(), i == 0 ? 48u : 0u);
        Utp3::ForEachRunBit(sent[i].holes.data(), sent[i].holes.size(), [&](uint64_t k) {
            // Bits count backwards from s2: in the first packet s2 is 400, so the hole at 396 is
            // bit 4.
            missing.push_back(sent[i].s2 - static_cast<uint32_t>(k));
            return true;
        });
        if (i != 0) {
            // Byte 0 is the first pair's count and byte 1 its bits, so a set lowest bit means that
            // s2 itself is missing.
            EXPECT_EQ(sent[i].holes[1] & 1, 1);
            // The ranges join without a gap: if a packet starts at s2 = n, the one before it ends
            // with s1 = n + 1.
            EXPECT_EQ(sent[i - 1].s1, sent[i].s2 + 1);
        }
    }
    std::vector<uint32_t> expected;
    // The unsigned counter ends cleanly: 9 - 9 = 0 fails the test before it could wrap. Comparing
    // the whole list also proves the descending order and that no number is repeated.
    for (uint32_t seq = 396; seq >= 9; seq -= 9) expected.push_back(seq);
    EXPECT_EQ(missing, expected);
    EXPECT_EQ(sent[0].s2, 400u);
    EXPECT_EQ(bitmap.holes(), expected.size());
}

TEST_F(BitmapTest, PacketSizeWithNoRoomStillEnds) {
    // 64 is just the 16-byte header plus 48 bytes of samples, so not even one pair fits. The hole
    // at 1002 cannot be described, and the pass must fall back to a plain acknowledgement instead
    // of looping.
    bitmap_.SetPacketSize(64);
    Receive({Syn(1000), Data(1001), Data(1003)});
    const std::vector<Sent> sent = Pass(0);
    ASSERT_EQ(sent.size(), 1u);
    // Only what arrived in order is acknowledged.
    EXPECT_EQ(sent[0].type, PktType::Ack);
    EXPECT_EQ(sent[0].s1, 1001u);
}

class WideBitmapTest : public BitmapTest {
protected:
    WideBitmapTest() : BitmapTest(200000) {}
};

TEST_F(WideBitmapTest, WindowLimit) {
    // 6252 words have room for 200064 numbers, but the window stops one word short of that: 6251 *
    // 32 = 200032, so 200031 is the last number accepted after a Syn of 0.
    ASSERT_EQ(bitmap_.word_count(), 6252u);
    EXPECT_EQ(Receive({Syn(0), Data(200031), Data(200032), Data(0x7FFFFFFF)}),
              (std::vector<bool>{true, true, false, false}));
    // The refused ones left no trace; a flood of them changes nothing.
    for (uint32_t i = 0; i < 100; ++i) Receive({Data(300000 + i * 1000)});
    const std::vector<Sent> sent = Pass(0);
    ASSERT_FALSE(sent.empty());
    // Had a refused packet been noted, the highest number described would be above 200031.
    EXPECT_EQ(sent.back().s2, 200031u);
}

uint32_t Load32(const std::vector<uint8_t>& bytes, size_t offset) {
    // Low byte first. Each byte is widened to uint32_t before its shift, so that shifting by 24
    // cannot overflow a signed int.
    return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 |
           uint32_t{bytes[offset + 2]} << 16 | uint32_t{bytes[offset + 3]} << 24;
}

TEST_F(BitmapTest, ReceiveRateSamples) {
    // One identifier: all zero.
    Receive({Syn(1000), Data(1001), Data(1002)}, 0, 7);
    EXPECT_EQ(Pass(0)[0].samples, std::vector<uint8_t>(48, 0));
    {
        // Two runs of sample 7 in one writer add up; sample 8 arrives twice
        // in the same microsecond, sample 9 is the newest.
        IncomingPacketBitmap::Writer writer = bitmap_.OpenWriter(500000);
        // Sample 7 is split around sample 8, so its second run must be added to the record it
        // already has. With the two packets received at time 0 it reaches 4.
        Record(writer, Data(1003), 7);
        Record(writer, Data(1004), 8);
        Record(writer, Data(1005), 8);
        Record(writer, Data(1006), 7);
        Record(writer, Data(1007), 9);
    }
    const std::vector<uint8_t> samples = Pass(500000)[0].samples;
    ASSERT_EQ(samples.size(), 48u);
    // Newest first: {9, 0, 1}, {8, 0xFFFFFFFF, 2}, {7, 8 per second, 4}.
    EXPECT_EQ(Load32(samples, 0), 9u);
    // A record is identifier, rate and packet count. Sample 9 has a single arrival and gets rate
    // 0.
    EXPECT_EQ(Load32(samples, 4), 0u);
    EXPECT_EQ(Load32(samples, 8), 1u);
    EXPECT_EQ(Load32(samples, 12), 8u);
    // Two packets with no time between them have no finite rate, so the largest value stands in
    // for it.
    EXPECT_EQ(Load32(samples, 16), 0xFFFFFFFFu);
    EXPECT_EQ(Load32(samples, 20), 2u);
    EXPECT_EQ(Load32(samples, 24), 7u);
    // Four packets between 0 and 500000 microseconds: 4 * 1000000 / 500000 = 8 per second.
    EXPECT_EQ(Load32(samples, 28), 8u);
    EXPECT_EQ(Load32(samples, 32), 4u);
    EXPECT_EQ(Load32(samples, 36), 0u);  // the fourth record is unused
}

TEST_F(BitmapTest, OlderSampleIsDroppedOnceFourAreHeld) {
    Receive({Syn(1000)});
    // Samples 10 to 13 arrive one millisecond apart and fill all four records.
    for (uint32_t sample = 10; sample < 14; ++sample) {
        Receive({Data(1000 + sample)}, sample * 1000, sample);
    }
    Receive({Data(1100)}, 20000, 5);   // older than the newest: dropped
    Receive({Data(1101)}, 30000, 20);  // newer: replaces the oldest (10)
    const std::vector<uint8_t> samples = Pass(30000)[0].samples;
    // Records are 12 bytes apart and run from newest to oldest, so the identifiers stand at
    // offsets 0, 12, 24 and 36. Sample 10 has made room for 20, and 5 does not appear.
    EXPECT_EQ(Load32(samples, 0), 20u);
    EXPECT_EQ(Load32(samples, 12), 13u);
    EXPECT_EQ(Load32(samples, 24), 12u);
    EXPECT_EQ(Load32(samples, 36), 11u);
}

TEST_F(BitmapTest, AckOnlyRunAddsNoSample) {
    Receive({Syn(1000), Data(1001)}, 0, 3);
    // An acknowledgement carries no sample identifier. If its bytes were read as one, a second
    // identifier would appear and the records would no longer be zero.
    Receive({PacketHeader::Acknowledgement(PktType::Ack, 1, 0, 5, 0, 0)}, 10);
    // Still one identifier only: the samples stay zero.
    EXPECT_EQ(Pass(20)[0].samples, std::vector<uint8_t>(48, 0));
}

}  // namespace
