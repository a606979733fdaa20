#include "sync/utp/utp1_packet.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

namespace Utp1 {

namespace {

const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

uint32_t RotateLeft(uint32_t value, int bits) {
    return (value << bits) | (value >> (32 - bits));
}

}  // namespace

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
    if (data[0] >= (ST_NUM_STATES << 4)) return false;
    if ((data[0] & 0x0F) != kVersion) return false;
    return data[1] <= kExtensionFlags;
}

bool ParseExtensions(const uint8_t* data, size_t length, Extensions* out) {
    size_t offset = kHeaderSize;
    uint8_t type = data[1];
    while (type != 0) {
        if (length - offset < 2) return false;
        const uint8_t next = data[offset];
        const size_t size = data[offset + 1];
        offset += 2;
        if (length - offset < size) return false;
        if (type == kExtensionSack) {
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

bool UtpPeerAddr::FromSockaddr(const sockaddr* from, socklen_t length, UtpPeerAddr* out) {
    if (from == nullptr || out == nullptr) return false;
    UtpPeerAddr result;
    if (from->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in v4;
        std::memcpy(&v4, from, sizeof(v4));
        std::memcpy(result.address, kMappedPrefix, sizeof(kMappedPrefix));
        std::memcpy(result.address + 12, &v4.sin_addr, 4);
        result.port = ntohs(v4.sin_port);
    } else if (from->sa_family == AF_INET6 &&
               length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 v6;
        std::memcpy(&v6, from, sizeof(v6));
        std::memcpy(result.address, &v6.sin6_addr, 16);
        result.port = ntohs(v6.sin6_port);
    } else {
        return false;
    }
    *out = result;
    return true;
}

bool UtpPeerAddr::IsIPv4() const {
    return std::memcmp(address, kMappedPrefix, sizeof(kMappedPrefix)) == 0;
}

socklen_t UtpPeerAddr::ToSockaddr(sockaddr_storage* out) const {
    std::memset(out, 0, sizeof(*out));
    if (IsIPv4()) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&v4.sin_addr, address + 12, 4);
        std::memcpy(out, &v4, sizeof(v4));
        return sizeof(v4);
    }
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&v6.sin6_addr, address, 16);
    std::memcpy(out, &v6, sizeof(v6));
    return sizeof(v6);
}

std::string UtpPeerAddr::ToString() const {
    char text[INET6_ADDRSTRLEN] = {};
    char line[INET6_ADDRSTRLEN + 16];
    if (IsIPv4()) {
        inet_ntop(AF_INET, address + 12, text, sizeof(text));
        std::snprintf(line, sizeof(line), "%s:%u", text, static_cast<unsigned>(port));
    } else {
        inet_ntop(AF_INET6, address, text, sizeof(text));
        std::snprintf(line, sizeof(line), "[%s]:%u", text, static_cast<unsigned>(port));
    }
    return line;
}

bool UtpPeerAddr::operator==(const UtpPeerAddr& other) const {
    return port == other.port && std::memcmp(address, other.address, sizeof(address)) == 0;
}

uint32_t HashBytes(const uint8_t* data, size_t length) {
    uint32_t hash = 0;
    while (length >= 4) {
        hash ^= static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
                (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
        hash = RotateLeft(hash, 13);
        data += 4;
        length -= 4;
    }
    while (length > 0) {
        hash ^= *data++;
        hash = RotateLeft(hash, 8);
        --length;
    }
    return hash;
}

uint32_t UTPSocketKey::Hash() const {
    return HashBytes(address.address, sizeof(address.address)) ^ address.port ^ receive_id;
}

}  // namespace Utp1
