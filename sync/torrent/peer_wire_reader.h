// Reads one file-transfer stream's input as it arrives: the ident, then the
// handshake or login, then frames one at a time. Each frame's length is
// checked as soon as its id is buffered, before the rest of it is waited
// for, so that what a peer claims never makes the stream buffer more than
// one frame this side is willing to take.
//
// Threads: one thread at a time, like the stream it reads.
#pragma once

#include <cstdint>
#include <string>

#include "sync/torrent/peer_wire.h"
#include "sync/util/byte_vector.h"

class BufferQueue;

class PeerWireReader {
public:
    enum class Status {
        kNeedMore,
        // ReadLogin: the handshake or the login is read.
        kLogin,
        // ReadFrame: a whole frame is in the output.
        kFrame,
        // The stream must end with error().
        kError,
    };

    PeerWireReader() = default;
    PeerWireReader(const PeerWireReader&) = delete;
    PeerWireReader& operator=(const PeerWireReader&) = delete;

    // The ident and what follows it; only the piece protocol's two forms are
    // taken.
    Status ReadLogin(BufferQueue& in);
    // One frame: its id and payload go to `frame`.
    Status ReadFrame(BufferQueue& in, ByteVector* frame);

    // The longest block this side asked the peer for: a piece frame may
    // hold no more.
    void SetPieceLimit(uint32_t max_block) { max_piece_block_ = max_block; }
    uint32_t GetPieceLimit() const { return max_piece_block_; }
    // The file's piece count, which fixes a bitfield's length.
    void SetPieceCount(uint64_t piece_count) { piece_count_ = piece_count; }

    bool IsIdentRead() const { return ident_read_; }
    // A frame's length is read and its bytes are awaited.
    bool HasFrameLength() const { return frame_length_ != 0; }
    bool IsLoginV2() const { return login_v2_; }
    const PeerWire::Login& GetLogin() const { return login_; }
    const PeerWire::HandshakeV1& GetHandshake() const { return handshake_; }
    const std::string& GetError() const { return error_; }

private:
    Status Fail(std::string reason);

    bool ident_read_ = false;
    bool login_v2_ = false;
    uint32_t login_length_ = 0;
    // 0 while the next frame's length is still to be read.
    uint32_t frame_length_ = 0;
    uint32_t max_piece_block_ = 0;
    uint64_t piece_count_ = 0;
    PeerWire::Login login_;
    PeerWire::HandshakeV1 handshake_;
    std::string error_;
};
