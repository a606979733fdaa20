/*
 * Each call takes what the queue holds and returns kNeedMore when that is too little; progress is
 * kept in the members, so the caller repeats the same call once more bytes arrive. ReadLogin is
 * called until it returns kLogin and not again, since its state is not reset; ReadFrame then takes
 * over the same queue. SetPieceLimit and SetPieceCount must be current before ReadFrame, which
 * passes both to the frame limit.
 */
#include "sync/torrent/peer_wire_reader.h"

#include <utility>

#include "sync/discovery/buffer_queue.h"
#include "sync/util/strfmt.h"

// A non-empty error_ is what makes later reads fail at once, so the reason must not be empty.
PeerWireReader::Status PeerWireReader::Fail(std::string reason) {
    error_ = std::move(reason);
    return Status::kError;
}

PeerWireReader::Status PeerWireReader::ReadLogin(BufferQueue& in) {
    if (!error_.empty()) return Status::kError;
    if (!ident_read_) {
        if (in.size() < PeerWire::kIdentLength) return Status::kNeedMore;
        ByteVector ident(PeerWire::kIdentLength);
        in.Read(ident.data(), ident.size());
        // Set before the ident is judged, because its 20 bytes have already left the queue.
        ident_read_ = true;
        const PeerWire::Ident kind = PeerWire::ReadIdent(ident.data());
        if (kind != PeerWire::Ident::kV1 && kind != PeerWire::Ident::kV2)
            return Fail(Strfmt_String("Wrong ident %O", &ident));
        login_v2_ = kind == PeerWire::Ident::kV2;
    }
    if (!login_v2_) {
        uint8_t rest[PeerWire::kHandshakeV1RestLength];
        if (!in.Read(rest, sizeof(rest))) return Status::kNeedMore;
        handshake_ = PeerWire::ReadHandshakeV1Rest(rest);
        return Status::kLogin;
    }
    // A length of 0 is skipped and the next four bytes are read as the
    // length.
    while (login_length_ == 0) {
        if (!in.ReadUInt32BE(&login_length_)) return Status::kNeedMore;
    }
    // A login is a short dictionary: a claim beyond a frame's size is
    // garbage, not something to buffer.
    if (login_length_ > PeerWire::kMaxControlFrameLength)
        return Fail("Invalid header v2 (incoming)");
    if (in.size() < login_length_) return Status::kNeedMore;
    ByteVector body(login_length_);
    in.Read(body.data(), body.size());
    if (!PeerWire::ReadLogin(body.data(), body.size(), &login_))
        return Fail("Invalid header v2 (incoming)");
    return Status::kLogin;
}

PeerWireReader::Status PeerWireReader::ReadFrame(BufferQueue& in, ByteVector* frame) {
    if (!error_.empty()) return Status::kError;
    if (frame_length_ == 0) {
        uint32_t length = 0;
        if (!in.ReadUInt32BE(&length)) return Status::kNeedMore;
        // A length of 0 must fail here, as frame_length_ uses 0 for "not read yet".
        if (length == 0 || length > PeerWire::kMaxFrameLength)
            return Fail(Strfmt_String("Invalid packet length %u", length));
        frame_length_ = length;
    }
    uint8_t id = 0;
    // The id is only peeked because the length counts it: a have message of length 5 is the id and
    // a 4-byte index. The limit is checked again on each retry, with the values set by then.
    if (!in.Peek(&id, 1)) return Status::kNeedMore;
    if (frame_length_ > PeerWire::FrameLimit(id, max_piece_block_, piece_count_))
        return Fail(Strfmt_String("Invalid packet length %u", frame_length_));
    if (in.size() < frame_length_) return Status::kNeedMore;
    frame->resize(frame_length_);
    in.Read(frame->data(), frame_length_);
    frame_length_ = 0;
    return Status::kFrame;
}
