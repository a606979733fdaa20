/*
 * Converts between raw datagram bytes and the header, samples and hole parts, and derives packet
 * sizes and rate limits from handshake values. The named constructors all go through Make, and
 * everything multi-byte goes through the load and store helpers, so byte order is decided in one
 * place. PacketHeader::Read, ReadSamples and the sample id functions check no lengths;
 * IsUtp3Datagram and SplitAck do check, and either one has to come before the unchecked reads.
 */
#include "sync/utp/utp3_packet.h"

#include <algorithm>

namespace Utp3 {
namespace {

uint16_t Load16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Each byte is widened to uint32_t before shifting; a plain byte would promote to int, and 0x80 <<
// 24 does not fit a signed int.
uint32_t Load32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void Store16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

void Store32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Leaves reserved and len_b at zero; Acknowledgement is the one constructor that fills len_b
// afterwards.
PacketHeader Make(PktType type, uint16_t conn_id, SequenceNumber seq_a, uint16_t len_a,
                  SequenceNumber seq_b) {
    PacketHeader header;
    header.type = static_cast<uint8_t>(type);
    header.conn_id = conn_id;
    header.seq_a = seq_a;
    header.len_a = len_a;
    header.seq_b = seq_b;
    return header;
}

}  // namespace

PacketHeader PacketHeader::Read(const uint8_t* data) {
    PacketHeader header;
    header.type = data[0];
    header.reserved = data[1];
    header.conn_id = Load16(data + 2);
    header.seq_a = Load32(data + 4);
    header.len_a = Load16(data + 8);
    header.len_b = Load16(data + 10);
    header.seq_b = Load32(data + 12);
    return header;
}

void PacketHeader::Write(uint8_t* data) const {
    data[0] = type;
    data[1] = reserved;
    Store16(data + 2, conn_id);
    Store32(data + 4, seq_a);
    Store16(data + 8, len_a);
    Store16(data + 10, len_b);
    Store32(data + 12, seq_b);
}

PacketHeader PacketHeader::Data(uint16_t conn_id, SequenceNumber seq, uint16_t payload_length) {
    return Make(PktType::Data, conn_id, seq, payload_length, 0);
}

PacketHeader PacketHeader::Fin(uint16_t conn_id, SequenceNumber next_seq) {
    return Make(PktType::Fin, conn_id, next_seq, 0, 0);
}

PacketHeader PacketHeader::Reset(uint16_t conn_id) {
    return Make(PktType::Reset, conn_id, 0, 0, 0);
}

PacketHeader PacketHeader::Syn(uint16_t conn_id, SequenceNumber initial_seq, uint16_t packet_size) {
    return Make(PktType::Syn, conn_id, initial_seq, packet_size, 0);
}

PacketHeader PacketHeader::SynAck(uint16_t conn_id, SequenceNumber seq, uint16_t packet_size,
                                  uint32_t rate_limit) {
    return Make(PktType::SynAck, conn_id, seq, packet_size, rate_limit);
}

PacketHeader PacketHeader::Acknowledgement(PktType type, uint16_t conn_id, SequenceNumber seq_a,
                                           SequenceNumber seq_b, uint16_t samples_length,
                                           uint16_t holes_length) {
    PacketHeader header = Make(type, conn_id, seq_a, holes_length, seq_b);
    header.len_b = samples_length;
    return header;
}

// Offset 10 overlaps len_b and the low half of seq_b, so in a Data packet neither of those header
// fields can be read as such.
uint32_t ReadSampleId(const uint8_t* packet) {
    return Load32(packet + 10);
}

void WriteSampleId(uint8_t* packet, uint32_t sample_id) {
    Store32(packet + 10, sample_id);
}

bool IsUtp3Datagram(const uint8_t* data, size_t length) {
    if (data == nullptr || length < kHeaderSize) return false;
    const PacketHeader header = PacketHeader::Read(data);
    const size_t body = length - kHeaderSize;
    switch (header.type) {
        case static_cast<uint8_t>(PktType::Data):
            // len_b is ignored here because the sample id lies over it.
            return body >= header.len_a;
        case static_cast<uint8_t>(PktType::Fin):
        case static_cast<uint8_t>(PktType::Reset):
            return true;
        case static_cast<uint8_t>(PktType::Syn):
        case static_cast<uint8_t>(PktType::SynAck):
            // In a handshake packet len_a carries the packet size, not a length, so only len_b is
            // held against the body.
            return body >= header.len_b;
        case static_cast<uint8_t>(PktType::Ack):
        case static_cast<uint8_t>(PktType::SackBitmap):
        case static_cast<uint8_t>(PktType::SackRuns):
        case static_cast<uint8_t>(PktType::SackPacked):
        case static_cast<uint8_t>(PktType::SackRunsLast):
            // Adding as size_t keeps two 16-bit lengths from being cut off: 65535 + 65535 is
            // compared as 131070.
            return body >= size_t{header.len_a} + header.len_b;
        default:
            return false;
    }
}

AckParts SplitAck(const uint8_t* data, size_t length) {
    AckParts parts;
    if (data == nullptr || length < kHeaderSize) return parts;
    const PacketHeader header = PacketHeader::Read(data);
    if (length - kHeaderSize < size_t{header.len_a} + header.len_b) return parts;
    parts.valid = true;
    parts.samples = data + kHeaderSize;
    parts.samples_length = header.len_b;
    // The samples come first in the datagram although their length is the second length field.
    parts.holes = parts.samples + header.len_b;
    parts.holes_length = header.len_a;
    return parts;
}

size_t ReadSamples(const uint8_t* samples, size_t samples_length,
                   std::array<RateSample, kMaxSamples>* out) {
    // A trailing partial record is dropped: 30 bytes give 2 records. Entries of out beyond the
    // returned count keep their old contents.
    const size_t count = std::min(samples_length / kSampleRecordSize, kMaxSamples);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* record = samples + i * kSampleRecordSize;
        (*out)[i] = RateSample{Load32(record), Load32(record + 4), Load32(record + 8)};
    }
    return count;
}

void WriteSample(uint8_t* record, const RateSample& sample) {
    Store32(record, sample.sample);
    Store32(record + 4, sample.rate);
    Store32(record + 8, sample.count);
}

std::optional<uint64_t> NegotiatePacketSize(uint64_t own, uint64_t offered) {
    // For example 1400 and 1500 give 1400 / 16 * 16 = 1392. Because of the rounding, an offer of
    // 72 becomes 64 and is refused, and 80 is the smallest size that passes.
    const uint64_t size = std::min(own, offered) / 16 * 16;
    // Below this an acknowledgement has no room for a single hole, and a
    // series of them would never end.
    if (size < kMinPacketSize) return std::nullopt;
    return size;
}

std::optional<double> PeerRateLimit(uint32_t seq_b) {
    if (seq_b == 0) return std::nullopt;
    return std::max(1.0, static_cast<double>(seq_b) * 1000.0);
}

uint64_t HoleRoom(uint64_t packet_size) {
    // Without this check the unsigned subtraction below would wrap for sizes under 64, which is
    // the header plus the full 48 bytes of samples. A size of 1392 leaves 1328 bytes, and 64 to 71
    // leave 0.
    if (packet_size < kHeaderSize || packet_size - kHeaderSize < kSamplesSize) return 0;
    return packet_size / 8 * 8 - 64;
}

}  // namespace Utp3
