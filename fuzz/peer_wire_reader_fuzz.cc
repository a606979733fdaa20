// Feeds arbitrary bytes, cut into arbitrary pieces, to the reader of a
// file-transfer stream and decodes every frame it hands out. The first four
// bytes choose whether a login comes first, the size of the pieces, the
// longest block asked for and the piece count. No frame may exceed its limit,
// a failed reader hands out nothing more, and every message that decodes is
// written back to the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/support/reached.h"
#include "sync/discovery/buffer_queue.h"
#include "sync/torrent/peer_wire.h"
#include "sync/torrent/peer_wire_reader.h"

namespace {

fuzz_reach::Path g_login_read("handshake or login read");
fuzz_reach::Path g_message_read("frame read, decoded and written back");

// Fixed-length messages written back must give the frame read.
void CheckWrittenBack(const ByteVector& frame, const PeerWire::Message& message) {
    ByteVector again;
    switch (message.id) {
        case PeerWire::kHave:
        case PeerWire::kBadPiece:
            again = PeerWire::WriteIndexMessage(message.id, message.index);
            break;
        case PeerWire::kRequest:
        case PeerWire::kCancel:
        case PeerWire::kRejectRequest:
            again = PeerWire::WriteRequestMessage(message.id, message.index, message.begin,
                                                  message.length);
            break;
        case PeerWire::kPiece:
            again = PeerWire::WritePieceHeader(message.index, message.begin, message.length);
            again.insert(again.end(), message.data, message.data + message.size);
            break;
        default:
            again = PeerWire::WriteFrame(message.id, frame.data() + 1, frame.size() - 1);
            break;
    }
    if (again.size() != frame.size() + 4 || memcmp(again.data() + 4, frame.data(), frame.size()))
        __builtin_trap();
}

void CheckMessage(const ByteVector& frame, uint64_t piece_count) {
    PeerWire::Message message;
    if (!PeerWire::ParseMessage(frame.data(), frame.size(), piece_count, &message)) return;
    CheckWrittenBack(frame, message);
    if (message.id == PeerWire::kHave && message.index >= piece_count) __builtin_trap();
    if (message.id == PeerWire::kBitfield) {
        ByteVector bits;
        PeerWire::ReadBitfield(message.data, piece_count, &bits);
        const ByteVector wire = PeerWire::WriteBitfield(bits, piece_count);
        ByteVector back;
        PeerWire::ReadBitfield(wire.data() + 5, piece_count, &back);
        if (back != bits || wire.size() != frame.size() + 4) __builtin_trap();
    } else if (message.id == PeerWire::kExtended) {
        PeerWire::Extension extension;
        if (PeerWire::ParseExtension(message.data, message.size, &extension)) {
            if (extension.kind == PeerWire::ExtensionKind::kHandshake) {
                const auto handshake = PeerWire::ReadExtensionHandshake(extension.dict, 1024);
                if (handshake.request_queue < 1 || handshake.request_queue > 1024) __builtin_trap();
            } else if (extension.kind == PeerWire::ExtensionKind::kMetadata) {
                if (extension.block + extension.block_size != message.data + message.size)
                    __builtin_trap();
                (void)PeerWire::ReadMetadataMessage(extension.dict);
            }
        }
    } else if (message.id == PeerWire::kPeers) {
        std::vector<PeerID> peers;
        if (PeerWire::ParsePeers(message.data, message.size, &peers)) {
            const ByteVector written = PeerWire::WritePeers(peers);
            std::vector<PeerID> again;
            if (!PeerWire::ParsePeers(written.data() + 5, written.size() - 5, &again))
                __builtin_trap();
            const size_t kept =
                peers.size() < PeerWire::kMaxPexPeers ? peers.size() : PeerWire::kMaxPexPeers;
            if (again.size() != kept) __builtin_trap();
            for (size_t i = 0; i < kept; ++i)
                if (again[i] != peers[i]) __builtin_trap();
        }
    } else if (message.id == PeerWire::kFileInfo) {
        BencodedDict entry;
        int64_t info_size = 0;
        (void)PeerWire::ParseFileInfo(message.data, message.size, &entry, &info_size);
    }
    g_message_read.Hit();
}

}  // namespace

int PeerWireReaderFuzzOne(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const bool login_first = data[0] & 1;
    const size_t piece = size_t{data[1]} + 1;
    const uint32_t piece_limit = uint32_t{data[2]} << 6;
    const uint64_t piece_count = data[3];
    data += 4;
    size -= 4;

    PeerWireReader reader;
    reader.SetPieceLimit(piece_limit);
    reader.SetPieceCount(piece_count);
    BufferQueue in;
    bool logged_in = !login_first;
    bool failed = false;
    for (size_t at = 0; at < size && !failed; at += piece) {
        const size_t take = size - at < piece ? size - at : piece;
        in.Append(ArenaSpan::CopyOf(data + at, take));
        for (;;) {
            if (!logged_in) {
                const PeerWireReader::Status status = reader.ReadLogin(in);
                if (status == PeerWireReader::Status::kError) {
                    if (reader.GetError().empty()) __builtin_trap();
                    failed = true;
                    break;
                }
                if (status == PeerWireReader::Status::kNeedMore) break;
                if (status != PeerWireReader::Status::kLogin) __builtin_trap();
                logged_in = true;
                g_login_read.Hit();
                continue;
            }
            ByteVector frame;
            const PeerWireReader::Status status = reader.ReadFrame(in, &frame);
            if (status == PeerWireReader::Status::kError) {
                if (reader.GetError().empty()) __builtin_trap();
                failed = true;
                break;
            }
            if (status == PeerWireReader::Status::kNeedMore) break;
            if (frame.empty() ||
                frame.size() > PeerWire::FrameLimit(frame[0], piece_limit, piece_count))
                __builtin_trap();
            CheckMessage(frame, piece_count);
        }
    }
    if (failed) {
        ByteVector frame;
        if (reader.ReadFrame(in, &frame) != PeerWireReader::Status::kError ||
            reader.ReadLogin(in) != PeerWireReader::Status::kError)
            __builtin_trap();
    }
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return PeerWireReaderFuzzOne(data, size);
}
#endif
