/*
 * Checks the two tunnel packet header layouts, 8 bytes for V1 and 10 for V2, against bytes that
 * tunneltest::Wire builds separately. The length field counts the header as well as the payload,
 * and much of what is tested follows from that. The tests go from writing and reading headers,
 * through bad input and the choice of layout, to short buffers and headers placed in front of a
 * payload.
 */
#include "sync/discovery/tunnel_packet.h"

#include <gtest/gtest.h>

#include <string>

#include "sync/util/byte_vector.h"
#include "tests/discovery/tunnel_test_support.h"

namespace {

std::string Bytes(const TunnelPacketHeader& header) {
    ByteVector out;
    header.AppendTo(out);
    return std::string(out.begin(), out.end());
}

TEST(TunnelPacketTest, HeadersStandOnTheWireAsWrittenByHand) {
    // The wire length is 1458 + 8 = 1466. The id has its top and bottom bits set, so swapped bytes
    // or a lost high bit would show.
    const TunnelPacketHeaderV1 v1(TunnelPacketType::DATA, 0x80000001u, 1458);
    EXPECT_EQ(Bytes(v1), tunneltest::Wire(false, 3, 0x80000001u, "", 1466));
    EXPECT_EQ(v1.GetLength(), 1466u);
    EXPECT_EQ(v1.GetPayloadLength(), 1458u);
    EXPECT_EQ(v1.GetHeaderSize(), 8u);
    EXPECT_TRUE(v1.IsValid());

    // A payload of 100000 is more than 16 bits can hold; with the 10-byte header the wire says
    // 100010.
    const TunnelPacketHeaderV2 v2(TunnelPacketType::COMPRESSED, 0, 100000);
    EXPECT_EQ(Bytes(v2), tunneltest::Wire(true, 6, 0, "", 100010));
    EXPECT_EQ(v2.GetType(), 6);
    EXPECT_EQ(v2.GetStreamId(), 0u);
    EXPECT_EQ(v2.GetPayloadLength(), 100000u);

    // Read back from raw bytes, unchecked.
    const std::string raw = tunneltest::Wire(true, 4, 7, "", 10);
    const TunnelPacketHeaderV2 read(reinterpret_cast<const uint8_t*>(raw.data()));
    EXPECT_EQ(read.GetType(), 4);
    EXPECT_EQ(read.GetStreamId(), 7u);
    EXPECT_EQ(read.GetPayloadLength(), 0u);
}

TEST(TunnelPacketTest, AVersionByteOrLengthOfTheOtherLayoutIsCaught) {
    const std::string v1 = tunneltest::Wire(false, 3, 1, "", 20);
    EXPECT_FALSE(TunnelPacketHeaderV2(reinterpret_cast<const uint8_t*>(v1.data())).IsValid());
    const std::string short_length = tunneltest::Wire(true, 3, 1, "", 9);
    // A length of 9 is one short of the header, so 9 - 10 wraps in 32 bits. IsValid still holds,
    // which is why HasValidLength has to be asked as well.
    const TunnelPacketHeaderV2 wrapped(reinterpret_cast<const uint8_t*>(short_length.data()));
    EXPECT_TRUE(wrapped.IsValid());
    EXPECT_FALSE(wrapped.HasValidLength());
    // The wrap a reader must not trust.
    EXPECT_EQ(wrapped.GetPayloadLength(), 0xFFFFFFFFu);
}

TEST(TunnelPacketTest, CreatePicksTheLayoutFromThePeerAndTheBytesGiven) {
    const std::string raw = tunneltest::Wire(true, 1, 5);
    const auto* bytes = reinterpret_cast<const uint8_t*>(raw.data());
    // V2 needs both a peer that speaks it and 10 bytes to read. With 9 bytes, or an older peer,
    // the 8-byte layout is chosen, and below 8 there is no header at all.
    EXPECT_EQ(TunnelPacketHeader::Create(bytes, 10, true)->GetHeaderSize(), 10u);
    EXPECT_EQ(TunnelPacketHeader::Create(bytes, 9, true)->GetHeaderSize(), 8u);
    EXPECT_EQ(TunnelPacketHeader::Create(bytes, 10, false)->GetHeaderSize(), 8u);
    EXPECT_EQ(TunnelPacketHeader::Create(bytes, 7, true), nullptr);
}

TEST(TunnelPacketTest, WriteToWritesOnlyTheFieldsThatFitWhole) {
    const TunnelPacketHeaderV2 header(TunnelPacketType::OPEN, 0x01020304u, 0);
    uint8_t out[10];
    // The fill value shows which bytes were left alone: byte 6 would be the first of the id.
    memset(out, 0xEE, sizeof out);
    header.WriteTo(out, 7);  // version, length and type fit; the id does not
    const std::string wire = tunneltest::Wire(true, 1, 0x01020304u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), wire.substr(0, 6));
    EXPECT_EQ(out[6], 0xEE);
}

TEST(TunnelPacketTest, PrependHeaderNeedsReservedRoomAndCopiesNoPayload) {
    const TunnelPacketHeaderV1 header(TunnelPacketType::DATA, 9, 3);
    ArenaSpan without = ArenaSpan::CopyOf("abc", 3);
    EXPECT_FALSE(PrependHeader(header, without));
    EXPECT_EQ(without.size(), 3u);

    ArenaSpan with = ArenaSpan::Uninitialized(TunnelPacketHeader::kMaxHeaderSize + 3);
    // Reserving moves data() past the reserved room, so it has to come before the copy.
    with.ReserveFront(TunnelPacketHeader::kMaxHeaderSize);
    memcpy(with.data(), "abc", 3);
    const uint8_t* payload = with.data();
    ASSERT_TRUE(PrependHeader(header, with));
    EXPECT_EQ(with.data() + 8, payload);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(with.data()), with.size()),
              tunneltest::Wire(false, 3, 9, "abc"));
    // Consumed bytes are never room for a header: they may be shared.
    with.Consume(8);
    EXPECT_FALSE(PrependHeader(header, with));

    // Ten reserved bytes would hold the 8-byte header, but the span has no payload left and is
    // refused.
    ArenaSpan empty = ArenaSpan::Uninitialized(10);
    empty.ReserveFront(10);
    EXPECT_FALSE(PrependHeader(header, empty));
}

}  // namespace
