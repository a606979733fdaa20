/*
 * Turns peer messages into bytes and back: the idents, the handshake and login that open a
 * connection, and the length-prefixed frames that follow. Writers return a finished buffer, except
 * that WritePieceHeader leaves the block for its caller to send. On receipt ParseMessage sorts a
 * frame by its id and checks its size; the bencoded payloads it merely points at are for
 * ParseExtension, ParsePeers and ParseFileInfo to decode. Message::data and Extension::block point
 * into the input buffer, which must outlive them. The only state kept is constants and one lookup
 * table.
 */
#include "sync/torrent/peer_wire.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace PeerWire {

namespace {

// The leading 0x13 is 19, the length of the text after it. The extra array element makes room for
// the literal's terminating zero, which is neither sent nor compared.
const uint8_t kIdentV1[kIdentLength + 1] = "\x13Plenwarden protocol";
const uint8_t kIdentV2[kIdentLength + 1] = "\x13Plenwarden proto v2";
const uint8_t kIdentV3[kIdentLength + 1] = "\x13Plenwarden proto v3";
// Not checked on receipt.
const uint8_t kReserved[8] = {0, 0, 0, 0, 0, 0x10, 0, 5};

// Most significant byte first: 16384 (0x4000) goes out as 00 00 40 00.
void PutUInt32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

uint32_t GetUInt32(const uint8_t* in) {
    // Each byte is widened to unsigned before its shift; as a plain int, a first byte of 0x80 or
    // more would be shifted into the sign bit.
    return uint32_t{in[0]} << 24 | uint32_t{in[1]} << 16 | uint32_t{in[2]} << 8 | in[3];
}

void Append(ByteVector& out, const void* bytes, size_t size) {
    const uint8_t* begin = static_cast<const uint8_t*>(bytes);
    out.insert(out.end(), begin, begin + size);
}

void AppendText(ByteVector& out, const std::string& text) {
    Append(out, text.data(), text.size());
}

void AppendUInt32(ByteVector& out, uint32_t value) {
    uint8_t bytes[4];
    PutUInt32(bytes, value);
    Append(out, bytes, 4);
}

// Gives one dictionary entry, key and integer: "reqq" with 250 becomes "4:reqqi250e". snprintf
// cuts what does not fit, so a key must stay short; the longest used here, "metadata_size", needs
// at most 38 characters.
std::string BencInt(const char* key, int64_t value) {
    char text[64];
    snprintf(text, sizeof(text), "%zu:%si%" PRId64 "e", strlen(key), key, value);
    return text;
}

// Maps a byte to the same byte with its bit order reversed, so 0x06 becomes 0x60. Reversing twice
// gives the byte back, so one table serves both WriteBitfield and ReadBitfield.
const std::array<uint8_t, 256>& ReverseTable() {
    static const std::array<uint8_t, 256> table = [] {
        std::array<uint8_t, 256> t{};
        for (int i = 0; i < 256; ++i) {
            uint8_t r = 0;
            for (int bit = 0; bit < 8; ++bit)
                if (i & (1 << bit)) r |= static_cast<uint8_t>(0x80 >> bit);
            t[static_cast<size_t>(i)] = r;
        }
        return t;
    }();
    return table;
}

// The bits of the last byte past the last piece, in internal order.
uint8_t SpareMask(uint64_t piece_count) {
    // With 10 pieces the last byte uses 2 bits and the mask is 0xFC. A multiple of 8 fills the
    // last byte, so nothing is spare and the mask is 0.
    const unsigned used = static_cast<unsigned>(piece_count % 8);
    return used == 0 ? 0 : static_cast<uint8_t>(0xFF << used);
}

// A bencoded dictionary that fills [begin, end) exactly.
bool ParseWholeDict(const uint8_t* begin, const uint8_t* end, BencodedDict* dict) {
    const uint8_t* stop = BencEntity::Parse(begin, dict, end);
    // A failed parse gives a null stop, which differs from end, so one comparison refuses both
    // broken input and bytes left over after the dictionary.
    return stop == end && dict->IsDict();
}

}  // namespace

const uint8_t* IdentBytes(Ident ident) {
    switch (ident) {
        case Ident::kV1:
            return kIdentV1;
        case Ident::kV2:
            return kIdentV2;
        case Ident::kV3:
            return kIdentV3;
        case Ident::kUnknown:
            break;
    }
    // WriteLogin copies from this result without a check, so it must be given one of the three
    // known idents.
    return nullptr;
}

// Compares kIdentLength bytes each time, so the caller must have received that many before asking.
Ident ReadIdent(const uint8_t* bytes) {
    if (memcmp(bytes, kIdentV1, kIdentLength) == 0) return Ident::kV1;
    if (memcmp(bytes, kIdentV2, kIdentLength) == 0) return Ident::kV2;
    if (memcmp(bytes, kIdentV3, kIdentLength) == 0) return Ident::kV3;
    return Ident::kUnknown;
}

ByteVector WriteHandshakeV1(const ByteVector& file_hash, const PeerID& peer_id) {
    ByteVector out;
    // A hash of any other length yields an empty buffer, which the caller has to take as failure:
    // the reader finds the peer id by fixed offset.
    if (file_hash.size() != kFileHashV1Length) return out;
    out.reserve(kHandshakeV1Length);
    Append(out, kIdentV1, kIdentLength);
    Append(out, kReserved, sizeof(kReserved));
    Append(out, file_hash.data(), file_hash.size());
    Append(out, peer_id.bytes, PeerID::kSize);
    return out;
}

// Takes the bytes after the ident, which ReadIdent has already consumed: 8 reserved, then the
// hash, then the peer id at 28. The caller must have all of them in hand, as no size is passed.
HandshakeV1 ReadHandshakeV1Rest(const uint8_t* bytes) {
    HandshakeV1 handshake;
    memcpy(handshake.reserved, bytes, sizeof(handshake.reserved));
    handshake.file_hash = ByteVector(bytes + 8, kFileHashV1Length);
    PeerID::FromBytes(bytes + 28, PeerID::kSize, &handshake.peer_id);
    return handshake;
}

ByteVector WriteLogin(Ident ident, const Login& login) {
    BencodedDict dict;
    dict.SetString("f", login.path.data(), login.path.size());
    login.version.Write(dict);
    // The peer and folder ids are optional and left out when empty, rather than sent as empty
    // strings.
    if (!login.peer_id.empty()) dict.SetByteVector("p", login.peer_id);
    if (!login.folder_id.empty()) dict.SetByteVector("s", login.folder_id);
    const ByteVector body = BencEntity::SerializeToByteVector(dict);
    ByteVector out;
    out.reserve(kIdentLength + 4 + body.size());
    Append(out, IdentBytes(ident), kIdentLength);
    // The length counts the bencoded body alone, without the ident or these four bytes.
    AppendUInt32(out, static_cast<uint32_t>(body.size()));
    Append(out, body.data(), body.size());
    return out;
}

// Takes the body alone, past the ident and length. Bytes after the dictionary are tolerated,
// unlike in ParseWholeDict. The "p" and "s" entries are not read, so those fields of out keep what
// they held, and on failure out is not touched at all.
bool ReadLogin(const uint8_t* bytes, size_t size, Login* out) {
    BencodedDict dict;
    if (!BencEntity::Parse(bytes, &dict, bytes + size) || !dict.IsDict()) return false;
    if (!dict.Find("f") || !dict.Find("i")) return false;
    out->path = dict.GetText("f");
    out->version = FileVersionId::Read(dict);
    return true;
}

ByteVector WriteFrame(uint8_t id, const void* payload, size_t size) {
    ByteVector out;
    out.reserve(size + 5);
    // The length covers the id byte but not itself: a 4-byte payload is announced as 5 and takes 9
    // bytes in all.
    AppendUInt32(out, static_cast<uint32_t>(size + 1));
    out.push_back(id);
    if (size) Append(out, payload, size);
    return out;
}

ByteVector WriteIndexMessage(uint8_t id, uint32_t index) {
    uint8_t payload[4];
    PutUInt32(payload, index);
    return WriteFrame(id, payload, sizeof(payload));
}

// Requests, cancels and rejects share this layout of three integers, so the id alone tells them
// apart. ParseMessage expects the same 13 bytes, id included.
ByteVector WriteRequestMessage(uint8_t id, uint32_t index, uint32_t begin, uint32_t length) {
    uint8_t payload[12];
    PutUInt32(payload, index);
    PutUInt32(payload + 4, begin);
    PutUInt32(payload + 8, length);
    return WriteFrame(id, payload, sizeof(payload));
}

ByteVector WritePieceHeader(uint32_t index, uint32_t begin, uint32_t block_length) {
    ByteVector out;
    out.reserve(kPieceHeaderLength);
    // The 9 is the id, index and begin, so a 16384-byte block is announced as 16393. The block
    // must follow directly on the connection; anything sent in between would be read as part of
    // it.
    AppendUInt32(out, block_length + 9);
    out.push_back(kPiece);
    AppendUInt32(out, index);
    AppendUInt32(out, begin);
    return out;
}

ByteVector WriteBitfield(const ByteVector& bits, uint64_t piece_count) {
    const uint64_t count = BitfieldBytes(piece_count);
    ByteVector wire(count, 0);
    const auto& reverse = ReverseTable();
    // Bits missing from a short input go out as zero, that is, as pieces not held.
    for (uint64_t i = 0; i < count && i < bits.size(); ++i) wire[i] = reverse[bits[i]];
    // The mask is made in internal order and then reversed to match the wire. With 10 pieces ~0xFC
    // is 0x03, reversed 0xC0, which keeps just the first two wire bits.
    if (count) wire[count - 1] &= reverse[static_cast<uint8_t>(~SpareMask(piece_count))];
    return WriteFrame(kBitfield, wire.data(), wire.size());
}

// Reads BitfieldBytes(piece_count) bytes without a size to check against; ParseMessage has already
// refused a bitfield of any other length.
void ReadBitfield(const uint8_t* wire, uint64_t piece_count, ByteVector* bits) {
    const uint64_t count = BitfieldBytes(piece_count);
    bits->assign(count, 0);
    const auto& reverse = ReverseTable();
    for (uint64_t i = 0; i < count; ++i) (*bits)[i] = reverse[wire[i]];
    // Clears whatever the peer set past the last piece, so that stray bits never count as pieces.
    if (count) (*bits)[count - 1] &= static_cast<uint8_t>(~SpareMask(piece_count));
}

ByteVector WriteExtensionHandshake(int64_t metadata_size) {
    // The keys go out in this order, which is not the sorted one.
    std::string body("d1:md");
    // The "e" closes the inner "m" dictionary; the one appended after "max_req" closes the outer.
    body.append(BencInt("fk_metadata", kMetadataExtensionId)).append("e");
    // A negative size means it is not known and leaves the key out, which ReadExtensionHandshake
    // reports as -1.
    if (metadata_size >= 0) body.append(BencInt("metadata_size", metadata_size));
    body.append(BencInt("reqq", kRequestQueue));
    body.append(BencInt("max_req", kMaxRequestLength)).append("e");
    ByteVector payload;
    // Extension id 0 marks the handshake, as ParseExtension expects.
    payload.push_back(0);
    AppendText(payload, body);
    return WriteFrame(kExtended, payload.data(), payload.size());
}

ByteVector WriteMetadataMessage(uint8_t extension_id, int32_t type, uint32_t block_index,
                                int64_t total_size, const uint8_t* block, size_t block_size) {
    std::string body(1, 'd');
    body.append(BencInt("msg_type", type)).append(BencInt("piece", block_index));
    if (type != kMetadataRequest) body.append(BencInt("total_size", total_size));
    body.append("e");
    ByteVector payload;
    payload.reserve(1 + body.size() + block_size);
    payload.push_back(extension_id);
    AppendText(payload, body);
    // The block follows the dictionary raw, with no length of its own: the receiver takes all that
    // lies between the dictionary's end and the frame's end.
    if (type == kMetadataData && block_size) Append(payload, block, block_size);
    return WriteFrame(kExtended, payload.data(), payload.size());
}

ByteVector WritePeers(const std::vector<PeerID>& peers) {
    BencodedDict dict;
    BencodedList list;
    // Peers beyond kMaxPexPeers are dropped without notice.
    for (size_t i = 0; i < peers.size() && i < kMaxPexPeers; ++i)
        list.AppendString(peers[i].bytes, PeerID::kSize);
    dict.Insert("peers", list);
    const ByteVector body = BencEntity::SerializeToByteVector(dict);
    return WriteFrame(kPeers, body.data(), body.size());
}

ByteVector WriteFileInfo(const BencodedDict& peer_entry, int64_t info_size) {
    BencodedDict dict;
    dict.CopyFrom(peer_entry);
    // An info_size already in the entry is replaced, so the message carries the caller's value
    // either way.
    if (BencEntity* old = dict.Find("info_size"))
        old->SetInt64(info_size);
    else
        dict.SetInt64("info_size", info_size);
    const ByteVector body = BencEntity::SerializeToByteVector(dict);
    return WriteFrame(kFileInfo, body.data(), body.size());
}

uint64_t MetadataBlockCount(uint64_t size) {
    // Rounds up: one byte more than two full blocks gives 3, and size 0 gives 0.
    return (size + kMetadataBlockSize - 1) / kMetadataBlockSize;
}

uint32_t MetadataBlockLength(uint64_t size, uint64_t index) {
    const uint64_t begin = index * kMetadataBlockSize;
    // An index past the end gives 0, and the check also keeps the subtraction below from wrapping.
    // One byte more than two full blocks gives length 1 at index 2.
    if (begin >= size) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(kMetadataBlockSize, size - begin));
}

// The frame starts at the id byte, with the length prefix already removed, so every size here
// counts the id. False means a malformed or unknown message, and out may then be partly filled.
bool ParseMessage(const uint8_t* frame, size_t size, uint64_t piece_count, Message* out) {
    if (size < 1) return false;
    *out = Message();
    out->id = frame[0];
    const uint8_t* payload = frame + 1;
    const size_t payload_size = size - 1;
    switch (out->id) {
        case kChoke:
        case kUnchoke:
        case kInterested:
        case kNotInterested:
        case kHaveAll:
        case kHaveNone:
            return size == 1;
        case kHave:
        case kBadPiece:
            if (size != 5) return false;
            out->index = GetUInt32(payload);
            // A have past the last piece would mark a bit outside the
            // peer's bitfield.
            return out->id != kHave || out->index < piece_count;
        case kBitfield:
            // The size must match exactly, since ReadBitfield relies on it.
            if (payload_size != BitfieldBytes(piece_count)) return false;
            out->data = payload;
            out->size = payload_size;
            return true;
        case kRequest:
        case kCancel:
        case kRejectRequest:
            if (size != 13) return false;
            out->index = GetUInt32(payload);
            out->begin = GetUInt32(payload + 4);
            out->length = GetUInt32(payload + 8);
            // Only a request is held to the length limit. Whether index and begin lie inside the
            // torrent is left to the caller for all three.
            return out->id != kRequest || out->length <= kMaxRequestLength;
        case kPiece:
            // Exactly 9 bytes is an empty block, which is accepted. Index and begin are not
            // checked against the torrent here.
            if (size < 9) return false;
            out->index = GetUInt32(payload);
            out->begin = GetUInt32(payload + 4);
            out->data = payload + 8;
            out->size = size - 9;
            out->length = static_cast<uint32_t>(out->size);
            return true;
        case kPort:
            if (size != 3) return false;
            // High byte first: 0x1A 0xE1 is 6881.
            out->port = static_cast<uint16_t>(payload[0] << 8 | payload[1]);
            return true;
        case kExtended:
        case kPeers:
        case kFileInfo:
            if (size < 2) return false;
            out->data = payload;
            out->size = payload_size;
            return true;
        default:
            return false;
    }
}

uint64_t FrameLimit(uint8_t id, uint32_t max_piece_block, uint64_t piece_count) {
    // Widened before adding, as a limit near the 32-bit maximum would wrap. The 9 matches the
    // overhead WritePieceHeader announces.
    if (id == kPiece) return uint64_t{max_piece_block} + 9;
    if (id == kBitfield)
        return std::max<uint64_t>(kMaxControlFrameLength, BitfieldBytes(piece_count) + 1);
    return kMaxControlFrameLength;
}

bool ParseExtension(const uint8_t* payload, size_t size, Extension* out) {
    if (size < 1) return false;
    out->extension_id = payload[0];
    out->block = nullptr;
    out->block_size = 0;
    const uint8_t* begin = payload + 1;
    const uint8_t* end = payload + size;
    switch (out->extension_id) {
        case 0:
            out->kind = ExtensionKind::kHandshake;
            return ParseWholeDict(begin, end, &out->dict);
        case 1:
        case 5:
        case 6:
            // These ids are accepted without a look at their payload, so dict is left as it was;
            // an id not listed fails.
            out->kind = ExtensionKind::kIgnored;
            return true;
        case kMetadataExtensionId: {
            out->kind = ExtensionKind::kMetadata;
            // Here the dictionary may end before the payload does, since a metadata block can
            // follow it. Whatever is left becomes the block, with size 0 if nothing is.
            const uint8_t* stop = BencEntity::Parse(begin, &out->dict, end);
            if (!stop || !out->dict.IsDict()) return false;
            out->block = stop;
            out->block_size = static_cast<size_t>(end - stop);
            return true;
        }
        default:
            return false;
    }
}

ExtensionHandshake ReadExtensionHandshake(const BencodedDict& dict, int32_t request_queue) {
    ExtensionHandshake handshake;
    handshake.metadata_size = dict.GetInt64("metadata_size", -1);
    handshake.request_queue = request_queue;
    if (dict.Find("reqq")) {
        const int64_t reqq = dict.GetInt64("reqq", request_queue);
        // Keeps the peer's figure between 1 and kRequestQueue, so 0 becomes 1. Without the key the
        // caller's own value stands, unclamped.
        handshake.request_queue = static_cast<int32_t>(std::clamp<int64_t>(reqq, 1, kRequestQueue));
    }
    handshake.max_request = dict.GetInt64("max_req", kDefaultPeerRequestLength);
    int64_t metadata_id = 0;
    if (const BencodedDict* m = dict.GetDict("m")) metadata_id = m->GetInt64("fk_metadata", 0);
    // A missing id reads as 0, and only a negative one clears this flag.
    handshake.has_metadata_id = metadata_id >= 0;
    handshake.metadata_id = static_cast<uint8_t>(metadata_id & 0xFF);
    return handshake;
}

MetadataMessage ReadMetadataMessage(const BencodedDict& dict) {
    MetadataMessage message;
    // A missing type or piece reads as -1 and a missing total_size as 0. Values are passed on as
    // sent, so the caller must check their range.
    message.type = dict.GetInt64("msg_type", -1);
    message.block_index = dict.GetInt64("piece", -1);
    message.total_size = dict.GetInt64("total_size", 0);
    return message;
}

bool ParsePeers(const uint8_t* payload, size_t size, std::vector<PeerID>* out) {
    BencodedDict dict;
    if (!ParseWholeDict(payload, payload + size, &dict)) return false;
    out->clear();
    const BencodedList* list = dict.GetList("peers");
    // A dictionary without the list is valid and means no peers; out has been emptied by then. If
    // the dictionary itself is broken, out keeps its old content.
    if (!list) return true;
    for (size_t i = 0; i < list->GetCount(); ++i) {
        size_t length = 0;
        const char* bytes = list->GetStringAt(i, &length);
        PeerID id;
        // An entry that is not a string, or that PeerID refuses, is skipped without failing the
        // message.
        if (bytes && PeerID::FromBytes(reinterpret_cast<const uint8_t*>(bytes), length, &id))
            out->push_back(id);
    }
    return true;
}

bool ParseFileInfo(const uint8_t* payload, size_t size, BencodedDict* entry, int64_t* info_size) {
    // The entry is parsed straight into the caller's dictionary, so its content should not be used
    // after a false return.
    if (!ParseWholeDict(payload, payload + size, entry)) return false;
    *info_size = entry->GetInt64("info_size", 0);
    return true;
}

}  // namespace PeerWire
