/*
 * Encodes and decodes the headers of tunnel packets. A header built from values is turned into
 * wire bytes at once, and the getters decode those bytes again on each call. Headers built from
 * raw bytes are only copied, so a reader must check IsValid and HasValidLength before it relies on
 * the length.
 */
#include "sync/discovery/tunnel_packet.h"

#include <cstring>

#include "sync/util/byte_vector.h"

namespace {

// Most significant byte first; bits above the given byte count are dropped without notice.
void PutBE(uint8_t* out, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

uint32_t GetBE(const uint8_t* in, size_t bytes) {
    uint32_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value = value << 8 | in[i];
    return value;
}

// Copies the fields that `room` holds whole; `ends` lists each field's end.
void WriteFields(const uint8_t* bytes, const size_t* ends, size_t count, uint8_t* out,
                 size_t room) {
    size_t start = 0;
    for (size_t i = 0; i < count; ++i) {
        // Stops at the first field that does not fit: a V1 header with room for 5 bytes writes
        // length, version and type (ends 2, 3, 4) and leaves out the stream id, which ends at 8.
        if (ends[i] > room) return;
        std::memcpy(out + start, bytes + start, ends[i] - start);
        start = ends[i];
    }
}

}  // namespace

void TunnelPacketHeader::AppendTo(ByteVector& out) const {
    uint8_t bytes[kMaxHeaderSize];
    WriteTo(bytes, sizeof bytes);
    out.insert(out.end(), bytes, bytes + GetHeaderSize());
}

ArenaSpan TunnelPacketHeader::ToSpan() const {
    ArenaSpan span = ArenaSpan::Uninitialized(GetHeaderSize());
    WriteTo(span.data(), span.size());
    return span;
}

std::unique_ptr<TunnelPacketHeader> TunnelPacketHeader::Create(const uint8_t* raw, size_t count,
                                                               bool supports_v2) {
    // Only the count and the peer's ability choose the layout; the version byte is not looked at
    // here.
    if (supports_v2 && count >= TunnelPacketHeaderV2::kSize)
        return std::make_unique<TunnelPacketHeaderV2>(raw);
    if (count >= TunnelPacketHeaderV1::kSize) return std::make_unique<TunnelPacketHeaderV1>(raw);
    return nullptr;
}

TunnelPacketHeaderV1::TunnelPacketHeaderV1(TunnelPacketType type, uint32_t stream_id,
                                           uint32_t payload_size) {
    // A payload of 1458 gives 1466, stored as 05 BA. The largest that fits is 65527.
    PutBE(bytes_, payload_size + kSize, 2);
    bytes_[2] = kVersion;
    bytes_[3] = static_cast<uint8_t>(type);
    PutBE(bytes_ + 4, stream_id, 4);
}

TunnelPacketHeaderV1::TunnelPacketHeaderV1(const uint8_t* raw) {
    std::memcpy(bytes_, raw, kSize);
}

void TunnelPacketHeaderV1::WriteTo(uint8_t* out, size_t room) const {
    static const size_t kEnds[] = {2, 3, 4, 8};
    WriteFields(bytes_, kEnds, 4, out, room);
}

uint32_t TunnelPacketHeaderV1::GetLength() const {
    return GetBE(bytes_, 2);
}

uint32_t TunnelPacketHeaderV1::GetStreamId() const {
    return GetBE(bytes_ + 4, 4);
}

TunnelPacketHeaderV2::TunnelPacketHeaderV2(TunnelPacketType type, uint32_t stream_id,
                                           uint32_t payload_size) {
    bytes_[0] = kVersion;
    // The sum is made in 64 bits, but four bytes are stored, so the payload may be at most
    // 0xFFFFFFFF - 10.
    PutBE(bytes_ + 1, uint64_t{payload_size} + kSize, 4);
    bytes_[5] = static_cast<uint8_t>(type);
    PutBE(bytes_ + 6, stream_id, 4);
}

TunnelPacketHeaderV2::TunnelPacketHeaderV2(const uint8_t* raw) {
    std::memcpy(bytes_, raw, kSize);
}

void TunnelPacketHeaderV2::WriteTo(uint8_t* out, size_t room) const {
    static const size_t kEnds[] = {1, 5, 6, 10};
    WriteFields(bytes_, kEnds, 4, out, room);
}

uint32_t TunnelPacketHeaderV2::GetLength() const {
    return GetBE(bytes_ + 1, 4);
}

uint32_t TunnelPacketHeaderV2::GetStreamId() const {
    return GetBE(bytes_ + 6, 4);
}

bool PrependHeader(const TunnelPacketHeader& header, ArenaSpan& span) {
    const auto size = static_cast<uint32_t>(header.GetHeaderSize());
    // Prepend must come before data() is read, so that data() points at the header's place and not
    // at the payload.
    if (span.empty() || !span.Prepend(size)) return false;
    header.WriteTo(span.data(), size);
    return true;
}
