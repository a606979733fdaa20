/*
 * Packs and unpacks datagram headers byte by byte, so the host's byte order and alignment do not
 * matter. A received datagram is first checked for length, then read by ReadHeader, and
 * ParseExtensions then finds where its payload starts. Both rely on the caller for the length
 * check.
 */
#include "sync/utp/utp1_packet.h"

#include <cstring>

namespace Utp1 {

void Put16(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value);
}

void Put32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

uint16_t Get16(const uint8_t* in) {
    return static_cast<uint16_t>((in[0] << 8) | in[1]);
}

uint32_t Get32(const uint8_t* in) {
    // Widened before the shift: a byte of 0x80 or more, promoted to int, would overflow when moved
    // up 24 bits.
    return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
           (static_cast<uint32_t>(in[2]) << 8) | in[3];
}

void WriteHeader(const PacketHeader& header, uint8_t* out) {
    out[0] = static_cast<uint8_t>((header.type << 4) | (header.version & 0x0F));
    out[1] = header.extension;
    Put16(out + 2, header.connection_id);
    Put32(out + kTimestampOffset, header.timestamp);
    Put32(out + kTimestampDifferenceOffset, header.timestamp_difference);
    Put32(out + kWindowOffset, header.window);
    Put16(out + 16, header.seq_nr);
    Put16(out + kAckNrOffset, header.ack_nr);
}

PacketHeader ReadHeader(const uint8_t* in) {
    PacketHeader header;
    header.type = static_cast<uint8_t>(in[0] >> 4);
    header.version = static_cast<uint8_t>(in[0] & 0x0F);
    header.extension = in[1];
    header.connection_id = Get16(in + 2);
    header.timestamp = Get32(in + kTimestampOffset);
    header.timestamp_difference = Get32(in + kTimestampDifferenceOffset);
    header.window = Get32(in + kWindowOffset);
    header.seq_nr = Get16(in + 16);
    header.ack_nr = Get16(in + kAckNrOffset);
    return header;
}

bool IsUtp1Datagram(const uint8_t* data, size_t length) {
    if (data == nullptr || length < kHeaderSize) return false;
    // The type sits in the high nibble, so the whole byte can be compared with 0x50: 0x41 (a SYN,
    // version 1) passes, 0x51 does not.
    if (data[0] >= (ST_NUM_STATES << 4)) return false;
    if ((data[0] & 0x0F) != kVersion) return false;
    return data[1] <= kExtensionFlags;
}

bool ParseExtensions(const uint8_t* data, size_t length, Extensions* out) {
    size_t offset = kHeaderSize;
    uint8_t type = data[1];
    while (type != 0) {
        // Given a length of at least 20, offset stays at or below length, so this unsigned
        // subtraction cannot wrap.
        if (length - offset < 2) return false;
        const uint8_t next = data[offset];
        const size_t size = data[offset + 1];
        offset += 2;
        if (length - offset < size) return false;
        if (type == kExtensionSack) {
            // Points into the datagram, so it is valid only as long as that buffer. A later
            // extension of this type replaces an earlier one.
            out->sack = data + offset;
            out->sack_length = size;
        } else if (type == kExtensionFlags) {
            if (size != sizeof(out->flags)) return false;
            std::memcpy(out->flags, data + offset, size);
            out->has_flags = true;
        }
        offset += size;
        type = next;
    }
    out->payload_offset = offset;
    return true;
}

}  // namespace Utp1
