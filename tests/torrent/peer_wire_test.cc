// The file-transfer stream's byte format: every message written and read
// against bytes spelled out by hand, the receiver's limits, and the reader
// that takes the stream's input in whatever pieces it arrives.
#include "sync/torrent/peer_wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sync/discovery/buffer_queue.h"
#include "sync/torrent/peer_wire_reader.h"
#include "tests/torrent/peer_wire_bytes.h"

namespace {

using namespace PeerWire;
using namespace wiretest;

std::string Repeat(char c, size_t n) {
    return std::string(n, c);
}

// Each call appends one span, so a test that calls this twice models input arriving in two reads.
void Feed(BufferQueue& queue, const std::string& bytes) {
    queue.Append(ArenaSpan::CopyOf(bytes.data(), bytes.size()));
}

// Takes a whole frame as the writers return it. The four length bytes are dropped without being
// compared with the frame's size, and the frame must hold at least those four or the subtraction
// wraps. The message is returned even when parsing fails, so look at *ok before its fields.
Message Parse(const ByteVector& frame, uint64_t piece_count, bool* ok) {
    Message message;
    // Skip the length: ParseMessage takes the id and the payload.
    *ok = ParseMessage(frame.data() + 4, frame.size() - 4, piece_count, &message);
    return message;
}

// Each ident opens with 0x13, which is 19, the number of characters after it. "Plenwarden
// protocol" and "Plenwarden proto v2" are both 19 long, so a reader can take 20 bytes before it
// knows which version it has.
TEST(PeerWireTest, IdentsAreTheirTwentyBytes) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(IdentBytes(Ident::kV1)), 20),
              "\x13Plenwarden protocol");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(IdentBytes(Ident::kV2)), 20),
              "\x13Plenwarden proto v2");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(IdentBytes(Ident::kV3)), 20),
              "\x13Plenwarden proto v3");
    // One exact match, then two near misses: one differs in its last letter, the other in its
    // leading length byte. Neither may pass for a known ident.
    EXPECT_EQ(ReadIdent(reinterpret_cast<const uint8_t*>("\x13Plenwarden proto v2")), Ident::kV2);
    EXPECT_EQ(ReadIdent(reinterpret_cast<const uint8_t*>("\x13Plenwarden protocoL")),
              Ident::kUnknown);
    EXPECT_EQ(ReadIdent(reinterpret_cast<const uint8_t*>("\x14Plenwarden protocol")),
              Ident::kUnknown);
}

TEST(PeerWireTest, HandshakeV1IsSixtyEightBytesInOrder) {
    const std::string hash = "HHHHHHHHHHHHHHHHHHH1";
    PeerID peer;
    memcpy(peer.bytes, "PPPPPPPPPPPPPPPPPPP2", 20);
    const ByteVector written = WriteHandshakeV1(Bytes(hash), peer);
    // The parts are the ident (20), the reserved bytes (8), the file hash (20) and the peer ID
    // (20), 68 in all. The reserved bytes need an explicit size because they start with zeros.
    const std::string expected = std::string("\x13Plenwarden protocol") +
                                 std::string("\0\0\0\0\0\x10\0\x05", 8) + hash +
                                 "PPPPPPPPPPPPPPPPPPP2";
    ASSERT_EQ(written.size(), 68u);
    EXPECT_EQ(Text(written), expected);

    // Any reserved bytes are read, and not checked.
    std::string rest =
        std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8) + hash + "PPPPPPPPPPPPPPPPPPP2";
    // The reader of the rest starts after the ident, so it is given 8 + 20 + 20 = 48 bytes and
    // takes no size argument. The caller must have all 48 at hand.
    const HandshakeV1 read = ReadHandshakeV1Rest(reinterpret_cast<const uint8_t*>(rest.data()));
    EXPECT_EQ(Text(read.file_hash), hash);
    EXPECT_EQ(read.peer_id, peer);
}

// The v1 layout has a fixed 20-byte slot for the hash and no length field. A 32-byte or empty hash
// gives an empty vector instead of a cut or padded handshake, so an empty result means there is
// nothing to send.
TEST(PeerWireTest, HandshakeV1CannotNameALongerHash) {
    EXPECT_TRUE(WriteHandshakeV1(Bytes(Repeat('h', 32)), PeerID()).empty());
    EXPECT_TRUE(WriteHandshakeV1(ByteVector(), PeerID()).empty());
}

TEST(PeerWireTest, LoginV2WritesSortedKeysAfterIdentAndLength) {
    Login login;
    login.path = "dir/file.txt";
    login.version.hash = Bytes(Repeat('i', 20));
    // An empty signature is still written, as "3:sig0:", while the unset peer and folder leave no
    // key at all.
    const std::string dict = "d1:f12:dir/file.txt1:i20:" + Repeat('i', 20) + "3:sig0:e";
    EXPECT_EQ(Text(WriteLogin(Ident::kV2, login)),
              "\x13Plenwarden proto v2" + Be32(static_cast<uint32_t>(dict.size())) + dict);

    // Peers before 2.7.0 are also told the peer and the folder.
    login.version.signature = Bytes(Repeat('s', 64));
    login.peer_id = Bytes(Repeat('p', 20));
    login.folder_id = Bytes("FOLDER");
    // Keys sort as raw strings: f, i, p, s, sig. The folder key "s" comes before "sig" because it
    // is a prefix of it.
    const std::string full = "d1:f12:dir/file.txt1:i20:" + Repeat('i', 20) +
                             "1:p20:" + Repeat('p', 20) + "1:s6:FOLDER3:sig64:" + Repeat('s', 64) +
                             "e";
    EXPECT_EQ(Text(WriteLogin(Ident::kV3, login)),
              "\x13Plenwarden proto v3" + Be32(static_cast<uint32_t>(full.size())) + full);

    // ReadLogin is given the dictionary alone; the ident and the length in front of it are taken
    // off before this step.
    Login read;
    ASSERT_TRUE(ReadLogin(reinterpret_cast<const uint8_t*>(full.data()), full.size(), &read));
    EXPECT_EQ(read.path, "dir/file.txt");
    EXPECT_EQ(Text(read.version.hash), Repeat('i', 20));
    EXPECT_EQ(Text(read.version.signature), Repeat('s', 64));
}

// The path is under "f" and the hash under "i", and both must be present in a complete dictionary.
// The accepted row has a one-byte hash, so ReadLogin does not insist on 20 bytes; a caller that
// needs a certain hash size has to check it.
TEST(PeerWireTest, LoginNeedsADictionaryWithPathAndHash) {
    const struct {
        const char* label;
        std::string bytes;
        bool ok;
    } cases[] = {
        {"both keys", "d1:f1:a1:i1:be", true},
        {"no path", "d1:i1:be", false},
        {"no hash", "d1:f1:ae", false},
        {"a list", "l1:f1:ae", false},
        {"cut short", "d1:f1:a1:i1:", false},
        {"garbage", "xyz", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        Login login;
        EXPECT_EQ(
            ReadLogin(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &login),
            c.ok)
            << c.label;
    }
}

// A frame's length counts the id and payload but not itself. The piece header is the odd one: its
// length is 16384 + 9, for the id (1), index (4), begin (4) and a block that the returned 13 bytes
// do not contain. Whoever sends the header must follow it with exactly that many block bytes.
TEST(PeerWireTest, SmallMessagesAreWrittenByteForByte) {
    const struct {
        const char* label;
        ByteVector written;
        std::string expected;
    } cases[] = {
        {"have", WriteIndexMessage(kHave, 0x01020304), Frame(4, "\x01\x02\x03\x04")},
        {"bad piece", WriteIndexMessage(kBadPiece, 7), Frame(21, Be32(7))},
        {"request", WriteRequestMessage(kRequest, 1, 0x4000, 0x8000),
         Frame(6, Be32(1) + Be32(0x4000) + Be32(0x8000))},
        {"reject", WriteRequestMessage(kRejectRequest, 2, 0, 16384),
         Frame(16, Be32(2) + Be32(0) + Be32(16384))},
        {"cancel", WriteRequestMessage(kCancel, 3, 5, 6), Frame(8, Be32(3) + Be32(5) + Be32(6))},
        {"have all", WriteFrame(kHaveAll, nullptr, 0), Frame(14, "")},
        {"have none", WriteFrame(kHaveNone, nullptr, 0), Frame(15, "")},
        {"piece header", WritePieceHeader(9, 32768, 16384),
         Be32(16384 + 9) + "\x07" + Be32(9) + Be32(32768)},
    };
    for (const auto& c : cases) EXPECT_EQ(Text(c.written), c.expected) << c.label;
}

// The piece count of 10 passed to Parse is the bound for a have message, so index 9 is the highest
// one that can be read back here.
TEST(PeerWireTest, FixedMessagesAreReadWithTheirFields) {
    bool ok = false;
    Message m = Parse(WriteIndexMessage(kHave, 9), 10, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(m.id, kHave);
    EXPECT_EQ(m.index, 9u);

    m = Parse(WriteRequestMessage(kRequest, 3, 0x10000, 0x4000), 10, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(m.id, kRequest);
    EXPECT_EQ(m.index, 3u);
    EXPECT_EQ(m.begin, 0x10000u);
    EXPECT_EQ(m.length, 0x4000u);

    m = Parse(WriteRequestMessage(kRejectRequest, 4, 5, 6), 10, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(m.id, kRejectRequest);
    EXPECT_EQ(m.index, 4u);
    EXPECT_EQ(m.begin, 5u);
    EXPECT_EQ(m.length, 6u);

    // Far past the piece count of 10 and still accepted: for a bad-piece message the index is not
    // range-checked while parsing, so code that uses it as an index must check it first.
    m = Parse(WriteIndexMessage(kBadPiece, 1234567), 10, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(m.index, 1234567u);

    // The port is two bytes, high byte first: 0x1a, 0xe1 becomes 0x1ae1, which is 6881.
    m = Parse(Bytes(Frame(9, "\x1a\xe1")), 10, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(m.port, 0x1ae1);

    // The header announces 3 block bytes, and the three push_back calls supply them. Parse then
    // passes on 1 + 4 + 4 + 3 = 12 bytes, and what follows the two numbers becomes the block.
    ByteVector piece = WritePieceHeader(2, 16, 3);
    piece.push_back('a');
    piece.push_back('b');
    piece.push_back('c');
    m = Parse(piece, 10, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(m.id, kPiece);
    EXPECT_EQ(m.index, 2u);
    EXPECT_EQ(m.begin, 16u);
    ASSERT_EQ(m.size, 3u);
    // The block is a pointer and a size with no terminator, so the string has to be built from
    // both.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data), m.size), "abc");
}

// Every row is parsed with a piece count of 10. That makes 9 the last valid have index, and it
// fixes the bitfield at (10 + 7) / 8 = 2 bytes, so both 1 and 3 bytes are refused. Bad piece 99
// passes, since that message is held to its size and not to the piece count.
TEST(PeerWireTest, EachIdTakesOnlyItsLengths) {
    const struct {
        const char* label;
        // Rows that contain zero bytes give an explicit size. Some literals are split, as in
        // "\x16" "de", because d and e are hex digits and would otherwise be read as part of the
        // escape.
        std::string frame;  // id and payload
        bool ok;
    } cases[] = {
        {"choke", std::string("\x00", 1), true},
        {"choke with payload", std::string("\x00", 1) + "x", false},
        {"unchoke", "\x01", true},
        {"interested", "\x02", true},
        {"not interested", "\x03", true},
        {"not interested with payload", "\x03x", false},
        {"have", "\x04" + Be32(0), true},
        {"have short", std::string("\x04\x00\x00\x00", 4), false},
        {"have at piece count", "\x04" + Be32(10), false},
        {"have far past", "\x04" + Be32(0xFFFFFFFF), false},
        {"bitfield", std::string("\x05\x00\x00", 3), true},
        {"bitfield short", std::string("\x05\x00", 2), false},
        {"bitfield long", std::string("\x05\x00\x00\x00", 4), false},
        {"request", "\x06" + Be32(0) + Be32(0) + Be32(kMaxRequestLength), true},
        {"request too long", "\x06" + Be32(0) + Be32(0) + Be32(kMaxRequestLength + 1), false},
        {"request short", "\x06" + Be32(0) + Be32(0), false},
        {"piece without data", "\x07" + Be32(0) + Be32(0), true},
        {"piece short", "\x07" + Be32(0), false},
        {"cancel", "\x08" + Be32(0) + Be32(0) + Be32(1), true},
        {"port", std::string("\x09\x00\x01", 3), true},
        {"port short", std::string("\x09\x00", 2), false},
        {"port long", std::string("\x09\x00\x01\x02", 4), false},
        {"port bare", "\x09", false},
        {"have all", "\x0e", true},
        {"have all with payload", "\x0e\x01", false},
        {"have none", "\x0f", true},
        {"reject", "\x10" + Be32(0) + Be32(0) + Be32(1), true},
        {"reject long", "\x10" + Be32(0) + Be32(0) + Be32(1) + "x", false},
        {"extended", "\x14\x05", true},
        {"extended bare", "\x14", false},
        {"bad piece", "\x15" + Be32(99), true},
        {"bad piece long", "\x15" + Be32(99) + "x", false},
        {"peers",
         "\x16"
         "de",
         true},
        {"peers bare", "\x16", false},
        {"file info",
         "\x17"
         "de",
         true},
        {"file info bare", "\x17", false},
        {"id 10", "\x0a", false},
        {"id 13", "\x0d", false},
        {"id 17", "\x11", false},
        {"id 19", "\x13", false},
        {"id 24", "\x18", false},
        {"id 255", "\xff", false},
    };
    for (const auto& c : cases) {
        Message message;
        // The bytes start at the id, as there is no length in front of them in this table.
        EXPECT_EQ(ParseMessage(reinterpret_cast<const uint8_t*>(c.frame.data()), c.frame.size(), 10,
                               &message),
                  c.ok)
            << c.label;
    }
}

TEST(PeerWireTest, BitfieldSendsTheFirstPieceInTheTopBit) {
    // In memory, piece n is bit n % 8 of byte n / 8, counted from the low bit; on the wire the
    // count starts at the high bit. Piece 0 therefore goes from 0x01 to 0x80, and piece 9, bit 1
    // of the second byte, from 0x02 to 0x40.
    ByteVector bits(2, 0);
    bits[0] = 0x01;  // piece 0
    bits[1] = 0x02;  // piece 9
    EXPECT_EQ(Text(WriteBitfield(bits, 10)), Frame(5, "\x80\x40"));

    // Spare bits held by mistake are not sent.
    bits[1] = 0xFF;
    // Ten pieces use two bits of the second byte. 0xFF reversed is still 0xFF, and keeping the top
    // two bits leaves 0xC0.
    EXPECT_EQ(Text(WriteBitfield(bits, 10)), Frame(5, "\x80\xC0"));

    ByteVector read;
    // No input size is passed: the piece count alone decides that two bytes are read. The
    // payload's length must be matched to the count first, as ParseMessage does.
    ReadBitfield(reinterpret_cast<const uint8_t*>("\x80\x40"), 10, &read);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0], 0x01);
    EXPECT_EQ(read[1], 0x02);

    // A peer's spare bits are cleared.
    ReadBitfield(reinterpret_cast<const uint8_t*>("\xFF\xFF"), 10, &read);
    EXPECT_EQ(read[0], 0xFF);
    // In memory order the two real bits are the low ones, so 0xFF is cut to 0x03.
    EXPECT_EQ(read[1], 0x03);

    // Eight pieces fill the byte with no spare bits.
    ReadBitfield(reinterpret_cast<const uint8_t*>("\x81"), 8, &read);
    // The vector held two bytes from the call before, so this also shows that reading resizes it
    // to fit the new count.
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0], 0x81);
    EXPECT_EQ(Text(WriteBitfield(read, 8)), Frame(5, "\x81"));
    // With no pieces the payload is empty and the frame is just its length of 1 and the id.
    EXPECT_EQ(Text(WriteBitfield(ByteVector(), 0)), Frame(5, ""));
}

TEST(PeerWireTest, ExtensionHandshakeKeepsItsKeyOrder) {
    // The leading zero byte is the extension id of the handshake. The order of the keys is fixed
    // rather than alphabetical: max_req comes last, after reqq, so sorting them would change the
    // bytes. A metadata size of -1 leaves its key out.
    const std::string without =
        std::string("\0", 1) + "d1:md11:fk_metadatai2ee4:reqqi1024e7:max_reqi134217728ee";
    EXPECT_EQ(Text(WriteExtensionHandshake(-1)), Frame(20, without));
    // 5000000000 does not fit in 32 bits, so the size has to stay 64-bit all the way to the
    // writer.
    const std::string with = std::string("\0", 1) +
                             "d1:md11:fk_metadatai2ee13:metadata_sizei5000000000e"
                             "4:reqqi1024e7:max_reqi134217728ee";
    EXPECT_EQ(Text(WriteExtensionHandshake(5000000000LL)), Frame(20, with));

    // What this side sends, it reads back.
    const ByteVector frame = WriteExtensionHandshake(77);
    Extension extension;
    // Skips five bytes, the length (4) and the message id (1), so that parsing starts at the
    // extension id.
    ASSERT_TRUE(ParseExtension(frame.data() + 5, frame.size() - 5, &extension));
    EXPECT_EQ(extension.kind, ExtensionKind::kHandshake);
    // The second argument is the queue depth held so far. Passing 1 makes it plain that the 1024
    // below came from the dictionary.
    const ExtensionHandshake read = ReadExtensionHandshake(extension.dict, 1);
    EXPECT_EQ(read.metadata_size, 77);
    EXPECT_EQ(read.request_queue, 1024);
    EXPECT_EQ(read.max_request, kMaxRequestLength);
    EXPECT_TRUE(read.has_metadata_id);
    EXPECT_EQ(read.metadata_id, 2);
}

// The result is kept within 1 to 1024, so a peer that announces 0 or -5 still gets a depth of 1.
// When the key is missing the earlier depth stays, which is why the "missing" row returns its 50.
TEST(PeerWireTest, PeerRequestQueueIsClamped) {
    const struct {
        const char* label;
        std::string dict;
        int32_t before;
        int32_t after;
    } cases[] = {
        {"zero", "d4:reqqi0ee", 50, 1},
        {"negative", "d4:reqqi-5ee", 50, 1},
        {"one", "d4:reqqi1ee", 50, 1},
        {"two", "d4:reqqi2ee", 50, 2},
        {"at the limit", "d4:reqqi1024ee", 50, 1024},
        {"above", "d4:reqqi5000ee", 50, 1024},
        {"huge", "d4:reqqi99999999999ee", 50, 1024},
        {"missing", "de", 50, 50},
    };
    for (const auto& c : cases) {
        // Parsing is asserted first: a mistyped dictionary in the table would otherwise look like
        // a missing key.
        BencodedDict dict(Bytes(c.dict));
        ASSERT_TRUE(dict.IsDict()) << c.label;
        EXPECT_EQ(ReadExtensionHandshake(dict, c.before).request_queue, c.after) << c.label;
    }
}

TEST(PeerWireTest, ExtensionHandshakeDefaults) {
    BencodedDict empty(Bytes("de"));
    // A missing metadata size reads as -1, which keeps it distinct from a size of 0.
    ExtensionHandshake read = ReadExtensionHandshake(empty, 1024);
    EXPECT_EQ(read.metadata_size, -1);
    EXPECT_EQ(read.max_request, 32768);
    // A missing id counts as present with value 0; the negative id below is what clears the flag.
    // Test has_metadata_id before using metadata_id, and do not take 0 to mean that the peer sent
    // one.
    EXPECT_TRUE(read.has_metadata_id);
    EXPECT_EQ(read.metadata_id, 0);

    BencodedDict negative(Bytes("d1:md11:fk_metadatai-1eee"));
    EXPECT_FALSE(ReadExtensionHandshake(negative, 1024).has_metadata_id);

    // Only the low byte is the id.
    BencodedDict wide(Bytes("d1:md11:fk_metadatai259eee"));
    read = ReadExtensionHandshake(wide, 1024);
    EXPECT_TRUE(read.has_metadata_id);
    // 259 is 0x103, and its low byte is 3.
    EXPECT_EQ(read.metadata_id, 3);
}

// Id 0 is a handshake and id 2 is metadata, and both need a dictionary. Ids 1, 5 and 6 are
// accepted without a look at what follows, even when nothing does. The other ids in the table are
// refused although their dictionary is well formed. A handshake must end where its dictionary
// ends, unlike metadata, which may carry a block after it.
TEST(PeerWireTest, ExtensionIdsDecideValidity) {
    const struct {
        const char* label;
        std::string payload;
        bool ok;
        ExtensionKind kind;
    } cases[] = {
        {"handshake", std::string("\0de", 3), true, ExtensionKind::kHandshake},
        {"handshake trailing", std::string("\0dex", 4), false, ExtensionKind::kHandshake},
        {"handshake list", std::string("\0le", 3), false, ExtensionKind::kHandshake},
        {"handshake bare", std::string("\0", 1), false, ExtensionKind::kHandshake},
        {"id 1", "\x01garbage", true, ExtensionKind::kIgnored},
        {"id 5", "\x05garbage", true, ExtensionKind::kIgnored},
        {"id 6", "\x06", true, ExtensionKind::kIgnored},
        {"metadata",
         "\x02"
         "d8:msg_typei0e5:piecei0ee",
         true, ExtensionKind::kMetadata},
        {"metadata not a dict",
         "\x02"
         "i1e",
         false, ExtensionKind::kMetadata},
        {"id 3",
         "\x03"
         "de",
         false, ExtensionKind::kIgnored},
        {"id 4",
         "\x04"
         "de",
         false, ExtensionKind::kIgnored},
        {"id 7",
         "\x07"
         "de",
         false, ExtensionKind::kIgnored},
        {"id 255",
         "\xff"
         "de",
         false, ExtensionKind::kIgnored},
    };
    for (const auto& c : cases) {
        Extension extension;
        const bool ok = ParseExtension(reinterpret_cast<const uint8_t*>(c.payload.data()),
                                       c.payload.size(), &extension);
        EXPECT_EQ(ok, c.ok) << c.label;
        // The kind is compared for accepted payloads alone; in the refused rows the kind column
        // has no effect.
        if (ok) {
            EXPECT_EQ(extension.kind, c.kind) << c.label;
        }
    }
}

TEST(PeerWireTest, MetadataMessagesRoundTrip) {
    // The first argument is the extension id to send under, here 9. A request leaves the total
    // size out, so the 123 passed in does not show up in the bytes.
    EXPECT_EQ(Text(WriteMetadataMessage(9, kMetadataRequest, 3, 123, nullptr, 0)),
              Frame(20,
                    "\x09"
                    "d8:msg_typei0e5:piecei3ee"));
    // A reject does write the total size, as a data message does.
    EXPECT_EQ(Text(WriteMetadataMessage(9, kMetadataReject, 3, 40000, nullptr, 0)),
              Frame(20,
                    "\x09"
                    "d8:msg_typei2e5:piecei3e10:total_sizei40000ee"));
    const std::string block = Repeat('m', 100);
    // Sent under id 2 because that is the id ParseExtension takes as metadata. The total of 16484
    // is one full block of 16384 plus 100, so block 1 is the 100 bytes supplied.
    const ByteVector data = WriteMetadataMessage(
        2, kMetadataData, 1, 16484, reinterpret_cast<const uint8_t*>(block.data()), block.size());
    // The block follows the dictionary directly, with no length of its own. The reader finds its
    // start at the dictionary's closing "e" and its end at the end of the frame.
    EXPECT_EQ(Text(data), Frame(20,
                                "\x02"
                                "d8:msg_typei1e5:piecei1e10:total_sizei16484ee" +
                                    block));

    Extension extension;
    ASSERT_TRUE(ParseExtension(data.data() + 5, data.size() - 5, &extension));
    ASSERT_EQ(extension.kind, ExtensionKind::kMetadata);
    const MetadataMessage read = ReadMetadataMessage(extension.dict);
    EXPECT_EQ(read.type, kMetadataData);
    EXPECT_EQ(read.block_index, 1);
    EXPECT_EQ(read.total_size, 16484);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(extension.block), extension.block_size),
              block);
}

// Blocks are 16384 bytes and the last one may be shorter: 16385 bytes make two blocks, of 16384
// and 1. An index past the end has length 0, and empty metadata has no blocks.
TEST(PeerWireTest, MetadataBlocksAreCounted) {
    EXPECT_EQ(MetadataBlockCount(0), 0u);
    EXPECT_EQ(MetadataBlockCount(1), 1u);
    EXPECT_EQ(MetadataBlockCount(16384), 1u);
    EXPECT_EQ(MetadataBlockLength(16384, 0), 16384u);
    EXPECT_EQ(MetadataBlockCount(16385), 2u);
    EXPECT_EQ(MetadataBlockLength(16385, 0), 16384u);
    EXPECT_EQ(MetadataBlockLength(16385, 1), 1u);
    EXPECT_EQ(MetadataBlockLength(16385, 2), 0u);
}

TEST(PeerWireTest, PeersAreTwentyByteIds) {
    // More IDs than the writer puts in one message; the expected list stops at kMaxPexPeers, so
    // the later ones are dropped. That constant must stay at 12 or below here, or the loop that
    // builds the list runs past the vector.
    std::vector<PeerID> ids(12);
    // A different first byte in each ID makes a change of order or a repeated ID visible.
    for (size_t i = 0; i < ids.size(); ++i) ids[i].bytes[0] = static_cast<uint8_t>('a' + i);
    const ByteVector written = WritePeers(ids);
    std::string list;
    for (size_t i = 0; i < kMaxPexPeers; ++i)
        list += "20:" + std::string(reinterpret_cast<const char*>(ids[i].bytes), 20);
    EXPECT_EQ(Text(written), Frame(22, "d5:peersl" + list + "ee"));

    // Elements of 19 or 21 bytes are skipped.
    const std::string mixed = "d5:peersl20:" + Repeat('A', 20) + "19:" + Repeat('B', 19) +
                              "21:" + Repeat('C', 21) + "20:" + Repeat('D', 20) + "i5ee" + "e";
    std::vector<PeerID> read;
    ASSERT_TRUE(ParsePeers(reinterpret_cast<const uint8_t*>(mixed.data()), mixed.size(), &read));
    // The integer at the end of the list is passed over as well. One bad element does not spoil
    // the message, and the good ones keep their order.
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].bytes[0], 'A');
    EXPECT_EQ(read[1].bytes[0], 'D');

    // Bytes after the closing "e" do spoil it, even though the dictionary itself is complete.
    const std::string trailing = "d5:peerslee" + std::string("x");
    EXPECT_FALSE(
        ParsePeers(reinterpret_cast<const uint8_t*>(trailing.data()), trailing.size(), &read));
}

TEST(PeerWireTest, FileInfoCarriesTheEntryAndInfoSize) {
    BencodedDict entry(Bytes("d4:havei1e4:main3:abc3:sig2:zze"));
    ASSERT_TRUE(entry.IsDict());
    const ByteVector written = WriteFileInfo(entry, 300);
    // The size is inserted at its sorted place, between "have" and "main", and the entry's other
    // keys keep their bytes.
    const std::string dict = "d4:havei1e9:info_sizei300e4:main3:abc3:sig2:zze";
    EXPECT_EQ(Text(written), Frame(23, dict));

    BencodedDict read;
    int64_t info_size = -1;
    // Skips the length and the message id, five bytes, to reach the dictionary.
    ASSERT_TRUE(ParseFileInfo(written.data() + 5, written.size() - 5, &read, &info_size));
    EXPECT_EQ(info_size, 300);
    EXPECT_EQ(read.GetText("main"), "abc");

    const std::string without = "d4:main3:abce";
    ASSERT_TRUE(ParseFileInfo(reinterpret_cast<const uint8_t*>(without.data()), without.size(),
                              &read, &info_size));
    // info_size still held 300 from the call before, so a missing key must write 0 and not leave
    // the variable alone.
    EXPECT_EQ(info_size, 0);
    const std::string trailing = without + "e";
    EXPECT_FALSE(ParseFileInfo(reinterpret_cast<const uint8_t*>(trailing.data()), trailing.size(),
                               &read, &info_size));
}

// ---- the reader ----

Login SampleLogin() {
    Login login;
    login.path = "a/b";
    login.version.hash = Bytes(Repeat('h', 20));
    return login;
}

TEST(PeerWireReaderTest, IdentSplitOverTwoReadsIsReadOnceWhole) {
    PeerWireReader reader;
    BufferQueue in;
    const std::string login = Text(WriteLogin(Ident::kV2, SampleLogin()));
    Feed(in, login.substr(0, 11));
    EXPECT_EQ(reader.ReadLogin(in), PeerWireReader::Status::kNeedMore);
    EXPECT_FALSE(reader.IsIdentRead());
    // A partial ident stays in the queue: all 11 bytes are still there for the next attempt.
    EXPECT_EQ(in.size(), 11u);
    // Brings the total to 23 bytes, which is the whole ident and three of the four length bytes.
    // The ident is taken now, and the reader has to remember that across calls.
    Feed(in, login.substr(11, 12));
    EXPECT_EQ(reader.ReadLogin(in), PeerWireReader::Status::kNeedMore);
    EXPECT_TRUE(reader.IsIdentRead());
    Feed(in, login.substr(23));
    ASSERT_EQ(reader.ReadLogin(in), PeerWireReader::Status::kLogin);
    EXPECT_TRUE(reader.IsLoginV2());
    EXPECT_EQ(reader.GetLogin().path, "a/b");
    EXPECT_EQ(Text(reader.GetLogin().version.hash), Repeat('h', 20));
    // The login used up exactly its own bytes, with nothing left over to be mistaken for a frame.
    EXPECT_TRUE(in.empty());
}

TEST(PeerWireReaderTest, HandshakeV1IsReadAfterItsIdent) {
    PeerWireReader reader;
    BufferQueue in;
    PeerID peer;
    peer.bytes[0] = 0x20;
    const std::string handshake = Text(WriteHandshakeV1(Bytes(Repeat('x', 20)), peer));
    // One byte short of the 68 a v1 handshake takes.
    Feed(in, handshake.substr(0, 67));
    EXPECT_EQ(reader.ReadLogin(in), PeerWireReader::Status::kNeedMore);
    // The last handshake byte arrives together with a frame, so the reader must stop exactly at
    // the handshake's end.
    Feed(in, handshake.substr(67) + Frame(kHaveAll, ""));
    ASSERT_EQ(reader.ReadLogin(in), PeerWireReader::Status::kLogin);
    // This flag tells which result to use: GetHandshake after a v1 ident, GetLogin after a v2 one.
    EXPECT_FALSE(reader.IsLoginV2());
    EXPECT_EQ(Text(reader.GetHandshake().file_hash), Repeat('x', 20));
    EXPECT_EQ(reader.GetHandshake().peer_id, peer);
    // The first frame stays for the frame reader.
    ByteVector frame;
    ASSERT_EQ(reader.ReadFrame(in, &frame), PeerWireReader::Status::kFrame);
    EXPECT_EQ(Text(frame), "\x0e");
}

// The v3 ident is a known one, yet this reader refuses it just like garbage. The error spells out
// the 20 ident bytes in upper-case hex, without the "more" that follows them.
TEST(PeerWireReaderTest, WrongIdentsEndTheStream) {
    const struct {
        const char* label;
        std::string ident;
        std::string error;
    } cases[] = {
        {"whole-file ident", "\x13Plenwarden proto v3",
         "Wrong ident 13506C656E77617264656E2070726F746F207633"},
        {"garbage", Repeat('A', 20), "Wrong ident 4141414141414141414141414141414141414141"},
    };
    for (const auto& c : cases) {
        PeerWireReader reader;
        BufferQueue in;
        Feed(in, c.ident + "more");
        EXPECT_EQ(reader.ReadLogin(in), PeerWireReader::Status::kError) << c.label;
        EXPECT_EQ(reader.GetError(), c.error) << c.label;
        // Once failed, the reader takes nothing more.
        ByteVector frame;
        // The failure came from ReadLogin and is reported by ReadFrame too, so the error state is
        // shared by both calls.
        EXPECT_EQ(reader.ReadFrame(in, &frame), PeerWireReader::Status::kError) << c.label;
    }
}

TEST(PeerWireReaderTest, LoginLengthZeroIsSkipped) {
    PeerWireReader reader;
    BufferQueue in;
    const std::string dict = "d1:f1:a1:i1:be";
    // A length of zero is not an empty login, which would be an error; the reader moves on to the
    // next length. One zero arrives here and another comes just before the real login, so repeated
    // zeros are covered.
    Feed(in, "\x13Plenwarden proto v2" + Be32(0));
    EXPECT_EQ(reader.ReadLogin(in), PeerWireReader::Status::kNeedMore);
    Feed(in, Be32(0) + Be32(static_cast<uint32_t>(dict.size())) + dict);
    ASSERT_EQ(reader.ReadLogin(in), PeerWireReader::Status::kLogin);
    EXPECT_EQ(reader.GetLogin().path, "a");
}

TEST(PeerWireReaderTest, BadLoginsEndTheStream) {
    const std::string huge = Be32(kMaxControlFrameLength + 1);
    // In turn: a value that is no dictionary, a dictionary with a path but no hash, and a length
    // one past the limit. The last has no body at all, so it must be refused on its length without
    // waiting for more.
    for (const std::string& body : {Be32(3) + "i1e", Be32(8) + "d1:f1:ae", huge}) {
        PeerWireReader reader;
        BufferQueue in;
        Feed(in, "\x13Plenwarden proto v2" + body);
        EXPECT_EQ(reader.ReadLogin(in), PeerWireReader::Status::kError);
        EXPECT_EQ(reader.GetError(), "Invalid header v2 (incoming)");
    }
}

TEST(PeerWireReaderTest, FramesArriveWholeWhateverTheSplit) {
    const std::string stream =
        Frame(kHave, Be32(1)) + Frame(kHaveNone, "") + Frame(kRequest, Be32(1) + Be32(2) + Be32(3));
    // The stream is 9 + 5 + 17 = 31 bytes, so the steps run from one byte at a time up to
    // everything in one piece.
    for (size_t step = 1; step <= stream.size(); ++step) {
        PeerWireReader reader;
        BufferQueue in;
        std::vector<std::string> frames;
        for (size_t at = 0; at < stream.size(); at += step) {
            Feed(in, stream.substr(at, step));
            ByteVector frame;
            // One arrival can complete several frames, as the largest step does with all three.
            // Reading a single frame per arrival would leave the others in the queue.
            while (reader.ReadFrame(in, &frame) == PeerWireReader::Status::kFrame)
                frames.push_back(Text(frame));
        }
        // Stops the test here on a wrong count, because the lines below index the vector.
        ASSERT_EQ(frames.size(), 3u) << step;
        EXPECT_EQ(frames[0], "\x04" + Be32(1));
        EXPECT_EQ(frames[1], "\x0f");
        EXPECT_EQ(frames[2], "\x06" + Be32(1) + Be32(2) + Be32(3));
    }
}

// Each case gives the header only: a frame refused is refused before the
// rest of it is buffered.
TEST(PeerWireReaderTest, FrameLengthsAreCheckedOnTheirHeader) {
    // The allowed length depends on the id. A piece may have the block limit plus 9 for its id,
    // index and begin: 16384 + 9 passes and 16384 + 10 does not. With a limit of 0 a bare 9 still
    // passes. A bitfield follows the piece count instead and may exceed the megabyte that holds
    // for other ids: 16000000 / 8 + 1 = 2000001.
    const struct {
        const char* label;
        uint32_t length;
        uint8_t id;
        uint32_t piece_limit;
        uint64_t piece_count;
        bool refused;
    } cases[] = {
        {"zero", 0, 0, 16384, 10, true},
        {"past the format's maximum", kMaxFrameLength + 1, kPiece, kMaxRequestLength, 10, true},
        {"piece of the largest request", kMaxRequestLength + 9, kPiece, kMaxRequestLength, 10,
         false},
        {"the format's maximum as a piece", kMaxFrameLength, kPiece, kMaxRequestLength, 10, true},
        {"piece of the block asked for", 16384 + 9, kPiece, 16384, 10, false},
        {"piece one byte longer", 16384 + 10, kPiece, 16384, 10, true},
        {"piece when nothing was asked", 10, kPiece, 0, 10, true},
        {"empty piece when nothing was asked", 9, kPiece, 0, 10, false},
        {"extended of a megabyte", kMaxControlFrameLength, kExtended, 0, 10, false},
        {"extended past a megabyte", kMaxControlFrameLength + 1, kExtended, 0, 10, true},
        {"file info past a megabyte", kMaxControlFrameLength + 1, kFileInfo, 16384, 10, true},
        {"unknown id past a megabyte", kMaxFrameLength, 99, kMaxRequestLength, 10, true},
        {"bitfield of a huge file", 2000001, kBitfield, 0, 16000000, false},
        {"bitfield longer than the file's", 2000002, kBitfield, 0, 16000000, true},
    };
    for (const auto& c : cases) {
        PeerWireReader reader;
        // Both limits are set before any input is read, since the header check depends on them.
        reader.SetPieceLimit(c.piece_limit);
        reader.SetPieceCount(c.piece_count);
        BufferQueue in;
        Feed(in, Be32(c.length) + std::string(1, static_cast<char>(c.id)));
        ByteVector frame;
        const PeerWireReader::Status status = reader.ReadFrame(in, &frame);
        if (c.refused) {
            EXPECT_EQ(status, PeerWireReader::Status::kError) << c.label;
            EXPECT_EQ(reader.GetError(), "Invalid packet length " + std::to_string(c.length))
                << c.label;
        } else {
            // An accepted header has no body behind it yet, so the reader asks for more instead of
            // returning a frame.
            EXPECT_EQ(status, PeerWireReader::Status::kNeedMore) << c.label;
        }
    }
}

TEST(PeerWireReaderTest, LengthAloneWaitsForTheId) {
    PeerWireReader reader;
    BufferQueue in;
    // The length is within the format's maximum, so four bytes alone give no ground to refuse it.
    Feed(in, Be32(kMaxFrameLength));
    ByteVector frame;
    EXPECT_EQ(reader.ReadFrame(in, &frame), PeerWireReader::Status::kNeedMore);
    // 0x14 is id 20, an extended message, whose limit is far lower. The same length is refused as
    // soon as the id shows which limit applies.
    Feed(in, "\x14");
    EXPECT_EQ(reader.ReadFrame(in, &frame), PeerWireReader::Status::kError);
}

}  // namespace
