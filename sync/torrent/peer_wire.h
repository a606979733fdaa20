// The byte format of a file-transfer stream: the 20-byte ident that opens
// it, the fixed handshake and the bencoded login, and the length-prefixed
// messages that follow in both directions. One encoder and one decoder per
// message; the limits a receiver applies to what a peer sends live here too,
// so that a connection only decides what a valid message means.
//
// Threads: plain functions and values; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sync/keys/peer_id.h"
#include "sync/torrent/file_version_id.h"
#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"

namespace PeerWire {

// All integers on the wire are big-endian.
inline constexpr uint32_t kMaxRequestLength = 134217728;
// The largest frame the format allows: a whole request's block and room.
inline constexpr uint32_t kMaxFrameLength = kMaxRequestLength + 1024;
// What this side receives of any frame but a piece or a bitfield. A peer can
// claim up to kMaxFrameLength, and the frame is buffered whole before it is
// handled: every message other than those two fits easily here.
inline constexpr uint32_t kMaxControlFrameLength = 1u << 20;
inline constexpr int32_t kRequestQueue = 1024;
inline constexpr uint32_t kDefaultPeerRequestLength = 32768;
inline constexpr uint32_t kMetadataBlockSize = 16384;
inline constexpr uint8_t kMetadataExtensionId = 2;
inline constexpr size_t kMaxPexPeers = 10;
inline constexpr size_t kIdentLength = 20;
inline constexpr size_t kHandshakeV1Length = 68;
// The handshake's bytes after the ident: reserved, file hash, peer id.
inline constexpr size_t kHandshakeV1RestLength = 48;
inline constexpr size_t kFileHashV1Length = 20;
// Length, id, index and begin in front of a piece's block.
inline constexpr size_t kPieceHeaderLength = 13;

enum class Ident { kV1, kV2, kV3, kUnknown };

enum MessageId : uint8_t {
    kChoke = 0,
    kUnchoke = 1,
    kInterested = 2,
    kNotInterested = 3,
    kHave = 4,
    kBitfield = 5,
    kRequest = 6,
    kPiece = 7,
    kCancel = 8,
    kPort = 9,
    kHaveAll = 14,
    kHaveNone = 15,
    kRejectRequest = 16,
    kExtended = 20,
    kBadPiece = 21,
    kPeers = 22,
    kFileInfo = 23,
};

enum MetadataMessageType : int32_t {
    kMetadataRequest = 0,
    kMetadataData = 1,
    kMetadataReject = 2,
};

// ---- idents, handshake and login ----
const uint8_t* IdentBytes(Ident ident);
Ident ReadIdent(const uint8_t* bytes);

// The 68-byte handshake; empty when the hash is not 20 bytes long, since
// the handshake has no room to name such a file.
ByteVector WriteHandshakeV1(const ByteVector& file_hash, const PeerID& peer_id);
struct HandshakeV1 {
    uint8_t reserved[8] = {};
    ByteVector file_hash;
    PeerID peer_id;
};
// Reads the 48 bytes after the ident.
HandshakeV1 ReadHandshakeV1Rest(const uint8_t* bytes);

// What a login names. `peer_id` and `folder_id` are only written when not
// empty (peers before 2.7.0 expect them); the receiver ignores them.
struct Login {
    std::string path;
    FileVersionId version;
    ByteVector peer_id;
    ByteVector folder_id;
};
// The ident (v2 or v3), the 32-bit length and the dictionary.
ByteVector WriteLogin(Ident ident, const Login& login);
// The login's dictionary: false unless it is a dictionary holding "f" and
// "i".
bool ReadLogin(const uint8_t* bytes, size_t size, Login* out);

// ---- frames ----
// A frame: length (id and payload), id, payload, in one buffer.
ByteVector WriteFrame(uint8_t id, const void* payload, size_t size);
// Have or bad piece.
ByteVector WriteIndexMessage(uint8_t id, uint32_t index);
// Request, cancel or reject request.
ByteVector WriteRequestMessage(uint8_t id, uint32_t index, uint32_t begin, uint32_t length);
// The 13 bytes sent before a piece's block, which follows in a second send.
ByteVector WritePieceHeader(uint32_t index, uint32_t begin, uint32_t block_length);
// Internal order: piece i in bit i % 8 of byte i / 8. The wire sends the
// most significant bit first; each byte is mirrored both ways and the spare
// bits of the last byte are cleared.
ByteVector WriteBitfield(const ByteVector& bits, uint64_t piece_count);
void ReadBitfield(const uint8_t* wire, uint64_t piece_count, ByteVector* bits);
inline uint64_t BitfieldBytes(uint64_t piece_count) {
    return (piece_count + 7) / 8;
}
// The extension handshake; a metadata size below 0 is left out.
ByteVector WriteExtensionHandshake(int64_t metadata_size);
// A metadata request, data or reject message with the peer's extension id;
// `total_size` is written for data and reject, `block` follows for data.
ByteVector WriteMetadataMessage(uint8_t extension_id, int32_t type, uint32_t block_index,
                                int64_t total_size, const uint8_t* block, size_t block_size);
// At most kMaxPexPeers of the ids are sent.
ByteVector WritePeers(const std::vector<PeerID>& peers);
// The entry's peer form with "info_size" added.
ByteVector WriteFileInfo(const BencodedDict& peer_entry, int64_t info_size);

// The block count and the length of block `index` of metadata of `size`
// bytes.
uint64_t MetadataBlockCount(uint64_t size);
uint32_t MetadataBlockLength(uint64_t size, uint64_t index);

// One received frame, checked against the message table. Pointers refer into
// the frame passed to ParseMessage.
struct Message {
    uint8_t id = 0;
    // Have, bad piece, request, piece, cancel, reject.
    uint32_t index = 0;
    // Request, piece, cancel, reject.
    uint32_t begin = 0;
    uint32_t length = 0;
    uint16_t port = 0;
    // The block of a piece, the wire bitfield, or the payload of an
    // extended, peers or file info message.
    const uint8_t* data = nullptr;
    size_t size = 0;
};
// `frame` is the id and the payload (`size` is the frame length). False when
// the id is unknown, the length does not fit the id, a have names a piece at
// or past `piece_count`, a bitfield is not one bit per piece or a request
// asks for more than kMaxRequestLength.
bool ParseMessage(const uint8_t* frame, size_t size, uint64_t piece_count, Message* out);

// The largest frame accepted with this id, checked before the frame is
// buffered: a piece holds at most the longest block this side asked for, a
// bitfield one bit per piece.
uint64_t FrameLimit(uint8_t id, uint32_t max_piece_block, uint64_t piece_count);

enum class ExtensionKind { kHandshake, kIgnored, kMetadata };
struct Extension {
    ExtensionKind kind = ExtensionKind::kIgnored;
    uint8_t extension_id = 0;
    BencodedDict dict;
    // The metadata block after a metadata message's dictionary.
    const uint8_t* block = nullptr;
    size_t block_size = 0;
};
// The payload of an extended message; false when it is invalid.
bool ParseExtension(const uint8_t* payload, size_t size, Extension* out);

struct ExtensionHandshake {
    // -1 when missing.
    int64_t metadata_size = -1;
    int32_t request_queue = kRequestQueue;
    int64_t max_request = kDefaultPeerRequestLength;
    // False when "fk_metadata" is negative: the previous id stays.
    bool has_metadata_id = true;
    uint8_t metadata_id = 0;
};
// `request_queue` is the current value, kept when "reqq" is missing.
ExtensionHandshake ReadExtensionHandshake(const BencodedDict& dict, int32_t request_queue);

struct MetadataMessage {
    int64_t type = 0;
    int64_t block_index = 0;
    int64_t total_size = 0;
};
MetadataMessage ReadMetadataMessage(const BencodedDict& dict);

// The peer ids of a peers message; elements of another length are skipped.
bool ParsePeers(const uint8_t* payload, size_t size, std::vector<PeerID>* out);
// The entry and its "info_size" (0 when missing).
bool ParseFileInfo(const uint8_t* payload, size_t size, BencodedDict* entry, int64_t* info_size);

}  // namespace PeerWire
