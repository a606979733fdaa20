/*
 * Checks the wire format of the packets from both sides: headers are built, written to bytes and
 * compared with literal bytes, then read back. Most tests go through Bytes, which turns a header
 * into a datagram that the recognition, splitting and sample id functions then take apart. The
 * later tests cover the arithmetic around packets: size negotiation, room for holes, sequence
 * order and the run coding of missing numbers. The last one feeds random datagrams through the
 * same reading path, from recognition to the hole walkers. The tests share no state, so their
 * order does not matter.
 */
#include "sync/utp/utp3_packet.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "sync/utp/utp3_bits.h"

namespace {

using Utp3::PacketHeader;
using Utp3::PktType;

// The vector starts zeroed, so the `extra` bytes after the 16 of the header act as a payload or
// ack parts of zeros.
std::vector<uint8_t> Bytes(const PacketHeader& header, size_t extra = 0) {
    std::vector<uint8_t> bytes(Utp3::kHeaderSize + extra);
    header.Write(bytes.data());
    return bytes;
}

// Each byte of the multi-byte values differs, so a swapped byte or field shows up. Offsets are
// type 0, conn_id 2, seq_a 4, len_a 8, len_b 10 and seq_b 12; byte 1 is written as zero.
TEST(Utp3Packet, HeaderLayoutIsLittleEndianFieldByField) {
    PacketHeader header;
    header.type = 191;
    header.conn_id = 0x1234;
    header.seq_a = 0x01020304;
    header.len_a = 0x0506;
    header.len_b = 0x0708;
    header.seq_b = 0x090A0B0C;
    EXPECT_EQ(Bytes(header),
              (std::vector<uint8_t>{0xBF, 0, 0x34, 0x12, 0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08,
                                    0x07, 0x0C, 0x0B, 0x0A, 0x09}));
    const std::vector<uint8_t> bytes = Bytes(header);
    const PacketHeader read = PacketHeader::Read(bytes.data());
    EXPECT_EQ(read.conn_id, 0x1234);
    EXPECT_EQ(read.seq_a, 0x01020304u);
    EXPECT_EQ(read.len_a, 0x0506);
    EXPECT_EQ(read.len_b, 0x0708);
    EXPECT_EQ(read.seq_b, 0x090A0B0Cu);
}

TEST(Utp3Packet, EveryPacketTypeOnTheWire) {
    struct Case {
        const char* name;
        PacketHeader header;
        std::vector<uint8_t> bytes;
    };
    // Expected bytes are spelled out instead of computed, so a change that breaks Write and Read
    // alike still fails. In an acknowledgement the last two arguments are the sample length, which
    // goes to len_b, and the hole length, which goes to len_a: 48 and 8 become `8, 0, 48, 0`. The
    // number 1002 is 0x03EA, hence `0xEA, 3`.
    const Case cases[] = {
        {"Data",
         PacketHeader::Data(7, 1000, 1456),
         {0xBF, 0, 7, 0, 0xE8, 3, 0, 0, 0xB0, 5, 0, 0, 0, 0, 0, 0}},
        {"Fin", PacketHeader::Fin(7, 1004), {0xC0, 0, 7, 0, 0xEC, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"Reset", PacketHeader::Reset(9), {0xC1, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"Syn",
         PacketHeader::Syn(7, 1000, 1472),
         {0xC3, 0, 7, 0, 0xE8, 3, 0, 0, 0xC0, 5, 0, 0, 0, 0, 0, 0}},
        {"SynAck",
         PacketHeader::SynAck(7, 5000, 1472, 12),
         {0xC4, 0, 7, 0, 0x88, 0x13, 0, 0, 0xC0, 5, 0, 0, 12, 0, 0, 0}},
        {"Ack",
         PacketHeader::Acknowledgement(PktType::Ack, 7, 0, 1002, 48, 0),
         {0xC2, 0, 7, 0, 0, 0, 0, 0, 0, 0, 48, 0, 0xEA, 3, 0, 0}},
        {"SackBitmap",
         PacketHeader::Acknowledgement(PktType::SackBitmap, 7, 900, 1002, 48, 8),
         {0xC5, 0, 7, 0, 0x84, 3, 0, 0, 8, 0, 48, 0, 0xEA, 3, 0, 0}},
        {"SackRuns",
         PacketHeader::Acknowledgement(PktType::SackRuns, 7, 990, 1002, 48, 4),
         {0xC6, 0, 7, 0, 0xDE, 3, 0, 0, 4, 0, 48, 0, 0xEA, 3, 0, 0}},
        {"SackPacked",
         PacketHeader::Acknowledgement(PktType::SackPacked, 7, 900, 1002, 48, 16),
         {0xC7, 0, 7, 0, 0x84, 3, 0, 0, 16, 0, 48, 0, 0xEA, 3, 0, 0}},
        {"SackRunsLast",
         PacketHeader::Acknowledgement(PktType::SackRunsLast, 7, 0, 1002, 48, 2),
         {0xC8, 0, 7, 0, 0, 0, 0, 0, 2, 0, 48, 0, 0xEA, 3, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Bytes(c.header), c.bytes);
        // Writing the header that was read must give the same bytes again, which shows that Read
        // drops no field that Write emits.
        const PacketHeader back = PacketHeader::Read(c.bytes.data());
        EXPECT_EQ(Bytes(back), c.bytes);
    }
}

TEST(Utp3Packet, SampleIdIsPatchedInPlace) {
    // The sample id shares its place with len_b and the lower half of seq_b, both zero in a Data
    // header. It has to be patched in after the header is written, because Write fills those bytes
    // too.
    std::vector<uint8_t> packet = Bytes(PacketHeader::Data(7, 1000, 4), 4);
    Utp3::WriteSampleId(packet.data(), 0xA1B2C3D4);
    EXPECT_EQ(Utp3::ReadSampleId(packet.data()), 0xA1B2C3D4u);
    // Bytes 10 to 13; the payload length and bytes 14, 15 stay.
    EXPECT_EQ(packet[10], 0xD4);
    EXPECT_EQ(packet[13], 0xA1);
    EXPECT_EQ(PacketHeader::Read(packet.data()).len_a, 4);
    EXPECT_EQ(packet[14], 0);
    EXPECT_EQ(packet[15], 0);
}

// Types 191 to 200 are accepted, and then the length has to cover what the type announces. Data
// needs 16 + len_a, acknowledgements need 16 + len_a + len_b, and Reset passes with 16 bytes
// whatever it announces. For Syn, len_a carries a packet size of 1472 and not bytes that follow,
// so it must not be checked against the length.
TEST(Utp3Packet, RecognitionByTypeAndAnnouncedLengths) {
    struct Case {
        const char* name;
        uint8_t type;
        uint16_t len_a;
        uint16_t len_b;
        size_t length;
        bool utp3;
    };
    // The cases with 0xFFFF in both lengths need 16 + 2 * 65535 = 131086 bytes. A sum kept in 16
    // bits would wrap and accept far shorter datagrams.
    const Case cases[] = {
        {"Fin of 16 bytes", 192, 0, 0, 16, true},
        {"Reset of 16 bytes", 193, 0, 0, 16, true},
        {"Reset announcing parts", 193, 500, 500, 16, true},
        {"Data of 16 bytes announcing 1", 191, 1, 0, 16, false},
        {"Data holding its payload", 191, 1, 0, 17, true},
        {"type 190", 190, 0, 0, 100, false},
        {"type 201", 201, 0, 0, 100, false},
        {"shorter than a header", 192, 0, 0, 15, false},
        {"Ack with its samples", 194, 0, 48, 64, true},
        {"Ack short of its samples", 194, 0, 48, 63, false},
        {"SackRuns with both parts", 198, 10, 48, 74, true},
        {"SackRuns short of its holes", 198, 10, 48, 73, false},
        {"SackRunsLast with the largest parts", 200, 0xFFFF, 0xFFFF, 16 + 2 * 0xFFFF, true},
        {"SackPacked with the largest parts, short", 199, 0xFFFF, 0xFFFF, 16 + 2 * 0xFFFF - 1,
         false},
        {"Syn checks only len_b", 195, 1472, 0, 16, true},
        {"SynAck with len_b", 196, 0, 4, 19, false},
        {"bytes beyond the parts are ignored", 197, 4, 0, 40, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacketHeader header;
        header.type = c.type;
        header.len_a = c.len_a;
        header.len_b = c.len_b;
        // The buffer never gets smaller than a header, since Bytes writes all 16 bytes. For the
        // case of 15 only the length passed on is short.
        std::vector<uint8_t> bytes = Bytes(header, c.length > 16 ? c.length - 16 : 0);
        EXPECT_EQ(Utp3::IsUtp3Datagram(bytes.data(), c.length), c.utp3);
    }
    // A null pointer is refused even when the length alone would do.
    EXPECT_FALSE(Utp3::IsUtp3Datagram(nullptr, 16));
}

TEST(Utp3Packet, SplitAckStaysInsideTheDatagram) {
    // The datagram is 16 + 24 + 4 = 44 bytes long. Samples come first at offset 16 and holes
    // follow at 16 + 24 = 40, although the holes' length sits in len_a, ahead of len_b in the
    // header.
    std::vector<uint8_t> bytes =
        Bytes(PacketHeader::Acknowledgement(PktType::SackRuns, 1, 0, 0, 24, 4), 28);
    Utp3::AckParts parts = Utp3::SplitAck(bytes.data(), bytes.size());
    ASSERT_TRUE(parts.valid);
    EXPECT_EQ(parts.samples, bytes.data() + 16);
    EXPECT_EQ(parts.samples_length, 24u);
    EXPECT_EQ(parts.holes, bytes.data() + 40);
    EXPECT_EQ(parts.holes_length, 4u);
    // With 43 bytes the last hole byte is missing, and 10 bytes do not even hold the header. Both
    // make the parts invalid instead of shortened.
    EXPECT_FALSE(Utp3::SplitAck(bytes.data(), bytes.size() - 1).valid);
    EXPECT_FALSE(Utp3::SplitAck(bytes.data(), 10).valid);
}

TEST(Utp3Packet, SampleCountsByLength) {
    std::vector<uint8_t> samples(72);
    for (size_t i = 0; i < 6; ++i) {
        Utp3::WriteSample(samples.data() + 12 * i, {static_cast<uint32_t>(i + 1), 0xFFFFFFFF,
                                                    static_cast<uint32_t>(10 * i)});
    }
    struct Case {
        size_t length;
        size_t count;
    };
    // A sample takes 12 bytes and an incomplete one at the end is dropped: 35 bytes give 2. The
    // count stops at 4, so 72 bytes, enough for six samples, still give 4 and the fixed array is
    // not overrun.
    const Case cases[] = {{0, 0}, {11, 0}, {12, 1}, {24, 2}, {35, 2}, {48, 4}, {60, 4}, {72, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::array<Utp3::RateSample, Utp3::kMaxSamples> read{};
        EXPECT_EQ(Utp3::ReadSamples(samples.data(), c.length, &read), c.count);
        for (size_t i = 0; i < c.count; ++i) {
            EXPECT_EQ(read[i].sample, i + 1);
            EXPECT_EQ(read[i].rate, 0xFFFFFFFFu);
            EXPECT_EQ(read[i].count, 10 * i);
        }
    }
}

TEST(Utp3Packet, PacketSizeNegotiation) {
    struct Case {
        uint64_t own;
        uint64_t offered;
        std::optional<uint64_t> used;
    };
    // The result is the smaller of the two sizes, rounded down to a multiple of 16: 1000 becomes
    // 62 * 16 = 992. For 79 that would be 64, which leaves nothing for holes, while 80 is
    // accepted.
    const Case cases[] = {
        {1472, 1000, 992},
        {1000, 1472, 992},
        {1472, 1472, 1472},
        {1472, 80, 80},
        // Too small for a hole description: the handshake is refused.
        {1472, 79, std::nullopt},
        {1472, 71, std::nullopt},
        {1472, 16, std::nullopt},
        {1472, 0, std::nullopt},
        {72, 1472, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.own << " " << c.offered);
        EXPECT_EQ(Utp3::NegotiatePacketSize(c.own, c.offered), c.used);
    }
}

// Zero means that the peer sets no limit, so it must come back as nullopt and not as a rate of 0.
// Other values are multiplied by 1000.
TEST(Utp3Packet, PeerRateLimit) {
    EXPECT_EQ(Utp3::PeerRateLimit(0), std::nullopt);
    EXPECT_EQ(Utp3::PeerRateLimit(1), 1000.0);
    EXPECT_EQ(Utp3::PeerRateLimit(250), 250000.0);
}

// What remains after the 16-byte header and 48 bytes of samples: 1472 - 64 = 1408. Below 64 the
// result has to be 0, as the unsigned subtraction would otherwise wrap to a huge room.
TEST(Utp3Packet, HoleRoom) {
    EXPECT_EQ(Utp3::HoleRoom(1472), 1408u);
    EXPECT_EQ(Utp3::HoleRoom(80), 16u);
    EXPECT_EQ(Utp3::HoleRoom(72), 8u);
    EXPECT_EQ(Utp3::HoleRoom(63), 0u);
    EXPECT_EQ(Utp3::HoleRoom(8), 0u);
}

// 0x00000002 lies 18 steps after 0xFFFFFFF0, so it is newer although its value is smaller. A plain
// `>` would get this wrong. Equal numbers are not newer.
TEST(Utp3Packet, SequenceNumbersCompareAcrossTheWrap) {
    EXPECT_TRUE(Utp3::Newer(0x00000002, 0xFFFFFFF0));
    EXPECT_FALSE(Utp3::Newer(0xFFFFFFF0, 0x00000002));
    EXPECT_TRUE(Utp3::Newer(1001, 1000));
    EXPECT_FALSE(Utp3::Newer(1000, 1000));
    EXPECT_FALSE(Utp3::Newer(1000, 1001));
}

// A hole description lists seq_b - k as missing for every 1 bit k.
std::vector<uint32_t> MissingOf(uint32_t seq_b, const std::vector<uint8_t>& description) {
    std::vector<uint32_t> missing;
    // Returning true keeps the walk going; a visitor that returns false ends it early.
    Utp3::ForEachRunBit(description.data(), description.size(), [&](uint64_t k) {
        missing.push_back(seq_b - static_cast<uint32_t>(k));
        return true;
    });
    return missing;
}

// A description is a list of pairs, a repeat count and a byte, with bits taken lowest first. {1,
// 0x03, 1, 0x02} sets bits 0 and 1 of the first byte and bit 1 of the second, so k is 0, 1 and 9.
// {2, 0x00, 1, 0x01} skips 16 bits, which gives 5000 - 16 = 4984.
TEST(Utp3Packet, HoleDescriptionExamples) {
    EXPECT_EQ(MissingOf(5000, {1, 0x03, 1, 0x02}), (std::vector<uint32_t>{5000, 4999, 4991}));
    EXPECT_EQ(MissingOf(5000, {2, 0x00, 1, 0x01}), (std::vector<uint32_t>{4984}));
    // Across the wrap of the numbers.
    EXPECT_EQ(MissingOf(3, {1, 0x11}), (std::vector<uint32_t>{3, 0xFFFFFFFF}));
}

// Random datagrams, each in a buffer of exactly its length, so that the
// address sanitizer sees any read past the data.
TEST(Utp3Packet, RandomDatagramsAreReadOnlyWithinTheirBytes) {
    // The fixed seed makes every run use the same datagrams, so a failure can be repeated.
    std::mt19937 random(1234);
    for (int round = 0; round < 20000; ++round) {
        const size_t length = random() % 200;
        auto bytes = std::make_unique<uint8_t[]>(length == 0 ? 1 : length);
        for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(random());
        // Every other round gets a type from 191 to 200. With a purely random first byte few
        // datagrams would reach the code behind the type check.
        if (length > 0 && round % 2 == 0) bytes[0] = static_cast<uint8_t>(191 + random() % 10);
        const uint8_t* data = bytes.get();
        const bool utp3 = Utp3::IsUtp3Datagram(data, length);
        const Utp3::AckParts parts = Utp3::SplitAck(data, length);
        if (!parts.valid) continue;
        EXPECT_TRUE(!utp3 || length >= Utp3::kHeaderSize);
        EXPECT_LE(parts.holes + parts.holes_length, data + length);
        std::array<Utp3::RateSample, Utp3::kMaxSamples> samples{};
        EXPECT_LE(Utp3::ReadSamples(parts.samples, parts.samples_length, &samples),
                  Utp3::kMaxSamples);
        uint64_t bits = 0;
        // Two bytes of runs can stand for up to 255 * 8 = 2040 bits, so the visitor stops the walk
        // at 100000. The counter is shared, so the second walk only gets what the first one left.
        auto count = [&](uint64_t) { return ++bits < 100000; };
        Utp3::ForEachRunBit(parts.holes, parts.holes_length, count);
        Utp3::ForEachWordBit(parts.holes, parts.holes_length, count);
        const Utp3::SackFilter filter(parts.holes, parts.holes_length, 64);
        // key_count() is the end mark of the walk, not a key. The loop also relies on Next moving
        // forward, or it would not end.
        for (uint64_t key = filter.First(); key != filter.key_count(); key = filter.Next(key)) {
            EXPECT_LT(key, 64u);
        }
    }
}

}  // namespace
