/*
 * Checks the packet framing: a five-byte magic, one further byte, then a bencoded dictionary. The
 * tests feed raw bytes to the readers, then pass the encoder's output back through them, so both
 * sides must agree on one layout.
 */
#include "sync/net/sync_packet.h"

#include <gtest/gtest.h>

#include <string>

#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"

namespace {

// The pointer borrows the string's storage, so the string must outlive its use.
const uint8_t* SyncPacketBytes(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

TEST(SyncPacketTest, DetectsAndTypesTheTwoMagics) {
    struct Case {
        std::string data;
        int detect;
        int type;
    };
    // Detect yields 2 while the input is still a prefix of a magic, 1 once a magic is complete and
    // 0 on a mismatch: "PSYN", "PSYNC", "PSYNX".
    const Case cases[] = {
        {"", 2, 0},      {"PSYN", 2, 0},           {"PSYNC", 1, 1}, {"VANSNxd1:ai1ee", 1, 2},
        {"PSYNX", 0, 0}, {"GET / HTTP/1.1", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(SyncPacket::Detect(SyncPacketBytes(c.data), c.data.size()), c.detect);
        EXPECT_EQ(SyncPacket::GetType(SyncPacketBytes(c.data), c.data.size()), c.type);
    }
}

TEST(SyncPacketTest, BodyMustBeADictionaryAfterTheHeader) {
    // The sixth byte may be nonzero, and bytes after the dictionary's closing "e" don't fail the
    // parse.
    std::string ping = std::string("VANSN") + '\x07' + "d1:m4:pinge" + "trailing";
    BencEntity body;
    ASSERT_TRUE(SyncPacket::ParseBody(SyncPacketBytes(ping), ping.size(), body));
    ASSERT_TRUE(body.IsDict());

    // A list, a bare magic, and a dictionary cut short: "4:pin" promises four bytes but holds
    // three.
    const std::string rejected[] = {std::string("VANSN") + '\0' + "l4:pinge", "VANSN",
                                    std::string("PSYNC") + '\0' + "d1:m4:pin"};
    for (const std::string& data : rejected) {
        BencEntity out;
        EXPECT_FALSE(SyncPacket::ParseBody(SyncPacketBytes(data), data.size(), out)) << data;
    }
}

TEST(SyncPacketTest, EncodesTheTypeTwoHeaderBeforeTheDictionary) {
    BencodedDict ping;
    ping.SetText("m", "ping");
    const ByteVector packet = SyncPacket::Encode(ping, 2);
    const std::string expected = std::string("VANSN") + '\0' + "d1:m4:pinge";
    EXPECT_EQ(std::string(packet.begin(), packet.end()), expected);

    BencEntity back;
    ASSERT_TRUE(SyncPacket::ParseBody(packet.data(), packet.size(), back));
    EXPECT_TRUE(back.Equals(ping));
    EXPECT_EQ(SyncPacket::GetType(packet.data(), packet.size()), 2);

    const ByteVector old = SyncPacket::Encode(ping, 1);
    EXPECT_EQ(std::string(old.begin(), old.begin() + 6), std::string("PSYNC") + '\0');
}

TEST(SyncPacketTest, TheHeaderTemplateIsTheTypeTwoHeader) {
    const ByteVector& header = SyncPacket::HeaderTemplate();
    ASSERT_EQ(header.size(), SyncPacket::kHeaderSize);
    EXPECT_EQ(std::string(header.begin(), header.end()), std::string("VANSN") + '\0');
    // Equal addresses show that both calls return one shared object.
    EXPECT_EQ(&header, &SyncPacket::HeaderTemplate());
}

}  // namespace
