/*
 * Checks the packet format alone, with no context or socket: which datagrams are recognised, how
 * the fixed 20-byte header is laid out, and how the chain of extensions behind it is walked.
 * Recognition looks at the header only, so a datagram can pass it and still be refused by the
 * extension parser. The tests build raw bytes by hand, which ties the format to literal values and
 * not just to the engine's own writer.
 */
#include "sync/utp/utp1_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Utp1::Extensions;
using Utp1::PacketHeader;

// The high four bits of byte0 are the type and the low four the version, so 0x41 is type 4,
// version 1. byte1 names the first extension. The length must be at least 2.
std::vector<uint8_t> Header(uint8_t byte0, uint8_t byte1, size_t length = 20) {
    std::vector<uint8_t> datagram(length, 0);
    datagram[0] = byte0;
    datagram[1] = byte1;
    return datagram;
}

TEST(Utp1PacketTest, RecognitionTakesOnlyFirstGenerationDatagrams) {
    struct Case {
        const char* label;
        std::vector<uint8_t> datagram;
        bool taken;
    };
    // Each refused case but the last breaks a single rule: length, type above 4, version other
    // than 1, or extension above 2. The last, 191 or 0xBF, fails on both type and version.
    const Case cases[] = {
        {"data, no extension", Header(0x01, 0), true},
        {"syn with selective acknowledgement", Header(0x41, 1), true},
        {"reset with flags", Header(0x31, 2), true},
        {"19 bytes", Header(0x01, 0, 19), false},
        {"type 5", Header(0x51, 0), false},
        {"type 15", Header(0xF1, 0), false},
        {"version 3 (second generation)", Header(0x13, 0), false},
        {"version 0", Header(0x10, 0), false},
        {"extension 3", Header(0x01, 3), false},
        {"third generation data", Header(191, 0, 40), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utp1::IsUtp1Datagram(c.datagram.data(), c.datagram.size()), c.taken) << c.label;
    }
    EXPECT_FALSE(Utp1::IsUtp1Datagram(nullptr, 20));
}

TEST(Utp1PacketTest, HeaderRoundTripsAndIsBigEndian) {
    PacketHeader header;
    header.type = Utp1::ST_STATE;
    header.extension = 1;
    header.connection_id = 0x1234;
    header.timestamp = 0x01020304;
    header.timestamp_difference = 0x05060708;
    header.window = 0x090A0B0C;
    header.seq_nr = 0xABCD;
    header.ack_nr = 0x0102;
    uint8_t bytes[20];
    Utp1::WriteHeader(header, bytes);
    // The version was never set, so the 1 in 0x21 is the header's default. Every multi-byte field
    // has distinct bytes, so a swapped order would show.
    const uint8_t expected[20] = {0x21, 0x01, 0x12, 0x34, 1,  2,  3,    4,    5,    6,
                                  7,    8,    9,    10,   11, 12, 0xAB, 0xCD, 0x01, 0x02};
    EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof(bytes)));
    const PacketHeader back = Utp1::ReadHeader(bytes);
    EXPECT_EQ(back.type, Utp1::ST_STATE);
    EXPECT_EQ(back.version, 1);
    EXPECT_EQ(back.connection_id, 0x1234);
    EXPECT_EQ(back.timestamp, 0x01020304u);
    EXPECT_EQ(back.timestamp_difference, 0x05060708u);
    EXPECT_EQ(back.window, 0x090A0B0Cu);
    EXPECT_EQ(back.seq_nr, 0xABCD);
    EXPECT_EQ(back.ack_nr, 0x0102);
}

TEST(Utp1PacketTest, ExtensionChains) {
    struct Case {
        const char* label;
        uint8_t first;
        std::vector<uint8_t> chain;
        bool valid;
        size_t sack_length;
        size_t payload_offset;
    };
    // A link is the next type, a length and that many bytes; the type of the first link is in the
    // header. The 4-byte case puts the payload at 20 + 2 + 4 = 26, and flags then sack at 20 + 10
    // + 6 = 36.
    const Case cases[] = {
        {"no chain", 0, {0xAA}, true, 0, 20},
        {"4-byte sack", 1, {0, 4, 1, 2, 3, 4, 0xAA}, true, 4, 26},
        {"8-byte sack read in full", 1, {0, 8, 1, 2, 3, 4, 5, 6, 7, 8}, true, 8, 30},
        {"flags then sack", 2, {1, 8, 0, 0, 0, 0, 0, 0, 0, 9, 0, 4, 1, 1, 1, 1}, true, 4, 36},
        {"unknown type skipped", 1, {7, 4, 1, 1, 1, 1, 0, 2, 5, 5}, true, 4, 30},
        {"sack runs past the end", 1, {0, 9, 1, 2, 3, 4}, false, 0, 0},
        {"chain ends after next type", 1, {0}, false, 0, 0},
        {"flags of 7 bytes", 2, {0, 7, 0, 0, 0, 0, 0, 0, 0}, false, 0, 0},
        {"second link runs past the end", 1, {9, 4, 1, 1, 1, 1, 0, 200, 1}, false, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> datagram = Header(0x01, c.first);
        datagram.insert(datagram.end(), c.chain.begin(), c.chain.end());
        Extensions extensions;
        const bool valid = Utp1::ParseExtensions(datagram.data(), datagram.size(), &extensions);
        EXPECT_EQ(valid, c.valid) << c.label;
        // The offsets mean something only after a successful parse, so refused chains stop here.
        if (!valid || !c.valid) continue;
        EXPECT_EQ(extensions.sack_length, c.sack_length) << c.label;
        EXPECT_EQ(extensions.payload_offset, c.payload_offset) << c.label;
    }
    std::vector<uint8_t> flagged = Header(0x01, 2);
    const uint8_t flags[] = {0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
    flagged.insert(flagged.end(), flags, flags + sizeof(flags));
    Extensions extensions;
    ASSERT_TRUE(Utp1::ParseExtensions(flagged.data(), flagged.size(), &extensions));
    EXPECT_TRUE(extensions.has_flags);
    // The last of the eight flag bytes, which shows they were all copied in order.
    EXPECT_EQ(extensions.flags[7], 8);
}

}  // namespace
