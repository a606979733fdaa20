// The datagrams of the first-generation stream engine ("uTP") and the key
// of its socket table.
//
// Header, 20 bytes, every multi-byte field big-endian:
//
//   offset 0  type << 4 | version (always 1)
//          1  type of the first extension, 0 for none
//          2  connection id: the receiver's receive id
//          4  timestamp: low 32 bits of the sender's microsecond clock
//          8  timestamp difference: the sender's latest one-way delay sample
//         12  window: bytes the sender can still take in
//         16  seq_nr
//         18  ack_nr: the last packet the sender received in order
//
// Extensions follow back to back: next type, length L, L bytes. Type 1 is a
// selective acknowledgement (bit k: ack_nr + 2 + k arrived), type 2 eight
// flag bytes; others are skipped.
//
// Connections are keyed on the peer address form the second generation
// shares (utp_peer_address.h).
//
// Threads: plain functions and values.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "sync/utp/utp_peer_address.h"

namespace Utp1 {

enum PacketType : uint8_t {
    ST_DATA = 0,
    ST_FIN = 1,
    ST_STATE = 2,
    ST_RESET = 3,
    ST_SYN = 4,
    ST_NUM_STATES = 5,
};

inline constexpr size_t kHeaderSize = 20;
inline constexpr uint8_t kVersion = 1;
inline constexpr uint8_t kExtensionSack = 1;
inline constexpr uint8_t kExtensionFlags = 2;
// A selective acknowledgement this engine sends: 4 mask bytes, 30 packets.
inline constexpr size_t kSackBytes = 4;
inline constexpr size_t kSackPackets = 30;
inline constexpr size_t kSackDatagramSize = kHeaderSize + 2 + kSackBytes;

struct PacketHeader {
    uint8_t type = 0;
    uint8_t version = kVersion;
    uint8_t extension = 0;
    uint16_t connection_id = 0;
    uint32_t timestamp = 0;
    uint32_t timestamp_difference = 0;
    uint32_t window = 0;
    uint16_t seq_nr = 0;
    uint16_t ack_nr = 0;
};

// Writes the 20 header bytes at `out`.
void WriteHeader(const PacketHeader& header, uint8_t* out);
// Reads the 20 header bytes at `in`; the caller checked the length.
PacketHeader ReadHeader(const uint8_t* in);

// Big-endian field access for the fields the engine rewrites in place.
void Put16(uint8_t* out, uint16_t value);
void Put32(uint8_t* out, uint32_t value);
uint16_t Get16(const uint8_t* in);
uint32_t Get32(const uint8_t* in);

// Offsets of the fields rewritten in a queued packet.
inline constexpr size_t kTimestampOffset = 4;
inline constexpr size_t kTimestampDifferenceOffset = 8;
inline constexpr size_t kWindowOffset = 12;
inline constexpr size_t kAckNrOffset = 18;

// True when the datagram is one of this generation's: 20 bytes or more, a
// type below 5, version 1 and a first extension of 0, 1 or 2.
bool IsUtp1Datagram(const uint8_t* data, size_t length);

// What the extension chain of a datagram holds.
struct Extensions {
    // Where the payload begins.
    size_t payload_offset = kHeaderSize;
    const uint8_t* sack = nullptr;
    size_t sack_length = 0;
    bool has_flags = false;
    uint8_t flags[8] = {};
};

// Walks the chain after the header; false when a length runs past the end
// of the datagram or a flags extension is not 8 bytes long.
bool ParseExtensions(const uint8_t* data, size_t length, Extensions* out);

class UTPSocket;

// A connection in the socket table: the peer and our receive id.
struct UTPSocketKey {
    UtpPeerAddress address;
    uint32_t id = 0;
};

struct UTPSocketKeyData {
    UTPSocketKey key;
    UTPSocket* socket = nullptr;
};

// Sequence numbers are 16-bit and wrap.
inline uint16_t Seq(uint32_t value) {
    return static_cast<uint16_t>(value);
}

}  // namespace Utp1
