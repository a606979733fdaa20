// The datagrams of the second-generation stream engine ("uTP2") and the key
// of its socket table.
//
// Header, 12 bytes, every multi-byte field big-endian:
//
//   offset 0  type << 4 | version (always 3)
//          1  flags: bit 0 echo request, bit 1 echo reply, bit 2 a selective
//             acknowledgement follows
//          2  connection id: the receiver's receive id
//          4  seq_nr (32-bit)
//          8  ack_nr: the last packet the sender received in order
//
// A selective acknowledgement (an `ST_STATE` with flag bit 2) goes on with
// the highest sequence number it speaks for (4 bytes), an entry count n
// (2 bytes) and n entries of 2 bytes: each missing packet's distance from
// ack_nr. Every packet up to the upper bound not listed has arrived.
//
// Threads: plain functions and values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sync/utp/utp1_packet.h"
#include "sync/utp/utp_peer_address.h"

namespace Utp2 {

// The packet types are the first generation's.
using Utp1::PacketType;
using Utp1::ST_DATA;
using Utp1::ST_FIN;
using Utp1::ST_RESET;
using Utp1::ST_STATE;
using Utp1::ST_SYN;

enum PacketFlag : uint8_t {
    kFlagEchoRequest = 0x01,
    kFlagEchoReply = 0x02,
    kFlagSelectiveAck = 0x04,
};

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint8_t kVersion = 3;
// Header, upper bound and entry count of a selective acknowledgement.
inline constexpr size_t kSackHeaderSize = 18;
inline constexpr size_t kSackMaxEntries = 500;
inline constexpr size_t kAckNrOffset = 8;

struct PacketHeader {
    uint8_t type = 0;
    uint8_t flags = 0;
    uint16_t connection_id = 0;
    uint32_t seq_nr = 0;
    uint32_t ack_nr = 0;
};

void WriteHeader(const PacketHeader& header, uint8_t* out);
// The caller checked that 12 bytes are there.
PacketHeader ReadHeader(const uint8_t* in);

// Big-endian fields, written as both generations write them.
using Utp1::Get16;
using Utp1::Get32;
using Utp1::Put16;
using Utp1::Put32;

// 12 bytes or more, a type below 5 and version 3: a first-generation
// datagram (version 1) never passes.
bool IsUtp2Datagram(const uint8_t* data, size_t length);

struct SelectiveAck {
    uint32_t upper_bound = 0;
    std::vector<uint16_t> entries;
};

// A selective acknowledgement datagram: header (flags set to carry one),
// upper bound, count and entries.
std::vector<uint8_t> BuildSelectiveAck(PacketHeader header, const SelectiveAck& ack);
// False when the datagram is shorter than its entry count says.
bool ParseSelectiveAck(const uint8_t* data, size_t length, SelectiveAck* out);

// Sequence numbers are 32-bit and wrap: a is before b when b lies less than
// half the space ahead.
inline bool SeqBefore(uint32_t a, uint32_t b) {
    return b - a < a - b;
}
inline bool SeqAfter(uint32_t a, uint32_t b) {
    return SeqBefore(b, a);
}

// The ordering of an in-flight map: wrapping order, which is a strict
// order for the window of packets a socket has out at once.
struct SeqLess {
    bool operator()(uint32_t a, uint32_t b) const { return SeqBefore(a, b); }
};

class UTP2Socket;

// A connection in the socket table: the peer and our receive id, keyed as
// the first generation keys its own.
using UTP2SocketKey = Utp1::UTPSocketKey;

struct UTP2SocketKeyData {
    UTP2SocketKey key;
    UTP2Socket* socket = nullptr;
};

// Connection ids travel as 16 bits.
inline uint16_t ConnectionId(uint32_t value) {
    return static_cast<uint16_t>(value);
}

}  // namespace Utp2
