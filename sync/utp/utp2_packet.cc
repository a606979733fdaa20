/*
 * Converts packet headers and selective acknowledgements to and from their big-endian bytes; the
 * selective acknowledgement pair lays its bound, count and entries behind the header, and readers
 * and writers must keep the same offsets.
 */
#include "sync/utp/utp2_packet.h"

namespace Utp2 {

void WriteHeader(const PacketHeader& header, uint8_t* out) {
    // Type 2 gives 0x23: the type in the high four bits, version 3 in the low four.
    out[0] = static_cast<uint8_t>(header.type << 4 | kVersion);
    out[1] = header.flags;
    Put16(out + 2, header.connection_id);
    Put32(out + 4, header.seq_nr);
    Put32(out + kAckNrOffset, header.ack_nr);
}

PacketHeader ReadHeader(const uint8_t* in) {
    PacketHeader header;
    header.type = static_cast<uint8_t>(in[0] >> 4);
    header.flags = in[1];
    header.connection_id = Get16(in + 2);
    header.seq_nr = Get32(in + 4);
    header.ack_nr = Get32(in + kAckNrOffset);
    return header;
}

bool IsUtp2Datagram(const uint8_t* data, size_t length) {
    if (data == nullptr || length < kHeaderSize) return false;
    // 0x43 passes, 0x53 fails on the type and 0x41 on the version.
    return data[0] <= 0x4F && (data[0] & 0x0F) == kVersion;
}

std::vector<uint8_t> BuildSelectiveAck(PacketHeader header, const SelectiveAck& ack) {
    header.type = ST_STATE;
    header.flags = kFlagSelectiveAck;
    std::vector<uint8_t> datagram(kSackHeaderSize + 2 * ack.entries.size());
    WriteHeader(header, datagram.data());
    Put32(datagram.data() + kHeaderSize, ack.upper_bound);
    // The count travels in 16 bits, so a list must not exceed 65535 entries.
    Put16(datagram.data() + kHeaderSize + 4, static_cast<uint16_t>(ack.entries.size()));
    uint8_t* entry = datagram.data() + kSackHeaderSize;
    for (uint16_t distance : ack.entries) {
        Put16(entry, distance);
        entry += 2;
    }
    return datagram;
}

bool ParseSelectiveAck(const uint8_t* data, size_t length, SelectiveAck* out) {
    if (length < kSackHeaderSize) return false;
    const size_t count = Get16(data + kHeaderSize + 4);
    // Three entries need 18 + 6 = 24 bytes. Extra bytes are accepted, and a failure leaves `out`
    // untouched.
    if (length < kSackHeaderSize + 2 * count) return false;
    out->upper_bound = Get32(data + kHeaderSize);
    out->entries.resize(count);
    for (size_t i = 0; i < count; ++i) out->entries[i] = Get16(data + kSackHeaderSize + 2 * i);
    return true;
}

}  // namespace Utp2
