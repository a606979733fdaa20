// The datagrams of the third-generation stream engine: one 16-byte header,
// then up to two variable parts (receive-rate samples, then a hole
// description or a payload). Every multi-byte field is little-endian.
//
//   offset 0  type      191 to 200 (PktType)
//          1  reserved  0
//          2  conn_id   16 bits, the same in both directions
//          4  seq_a     own sequence number, or the low end of a range
//          8  len_a     payload or hole description length, or packet size
//         10  len_b     samples length (a Data packet's sample_id spans 10-13)
//         12  seq_b     second sequence number, or the peer's packet rate
//
// The header is read and written field by field, so the code never depends
// on the host's byte order or on the alignment of a datagram.
//
// Threads: plain functions and values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace Utp3 {

// 32-bit, wrapping; see Newer.
using SequenceNumber = uint32_t;

enum class PktType : uint8_t {
    Data = 191,
    Fin = 192,
    Reset = 193,
    Ack = 194,
    Syn = 195,
    SynAck = 196,
    SackBitmap = 197,
    SackRuns = 198,
    SackPacked = 199,
    SackRunsLast = 200,
};

inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kSampleRecordSize = 12;
inline constexpr size_t kMaxSamples = 4;
inline constexpr size_t kSamplesSize = kSampleRecordSize * kMaxSamples;
// The smallest packet size whose acknowledgements have room for a hole
// description; a smaller one offered in a handshake is refused.
inline constexpr uint64_t kMinPacketSize = 72;

// x is newer than y: (x - y) mod 2^32 is smaller than (y - x) mod 2^32. The
// same rule orders send-sample identifiers.
inline bool Newer(uint32_t x, uint32_t y) {
    return static_cast<uint32_t>(x - y) < static_cast<uint32_t>(y - x);
}

struct PacketHeader {
    uint8_t type = 0;
    uint8_t reserved = 0;
    uint16_t conn_id = 0;
    SequenceNumber seq_a = 0;
    uint16_t len_a = 0;
    uint16_t len_b = 0;
    SequenceNumber seq_b = 0;

    // The first 16 bytes of `data`; the caller has checked there are 16.
    static PacketHeader Read(const uint8_t* data);
    void Write(uint8_t* data) const;
    PktType kind() const { return static_cast<PktType>(type); }

    static PacketHeader Data(uint16_t conn_id, SequenceNumber seq, uint16_t payload_length);
    static PacketHeader Fin(uint16_t conn_id, SequenceNumber next_seq);
    static PacketHeader Reset(uint16_t conn_id);
    static PacketHeader Syn(uint16_t conn_id, SequenceNumber initial_seq, uint16_t packet_size);
    // The listener's answer, and the connector's completion: the packet
    // size and the sender's packets-per-millisecond limit.
    static PacketHeader SynAck(uint16_t conn_id, SequenceNumber seq, uint16_t packet_size,
                               uint32_t rate_limit);
    // An acknowledgement of any kind: samples of `samples_length` bytes and
    // a hole description of `holes_length` bytes follow.
    static PacketHeader Acknowledgement(PktType type, uint16_t conn_id, SequenceNumber seq_a,
                                        SequenceNumber seq_b, uint16_t samples_length,
                                        uint16_t holes_length);
};

// A Data packet's send-sample identifier (bytes 10 to 13), read and patched
// in place at each transmission.
uint32_t ReadSampleId(const uint8_t* packet);
void WriteSampleId(uint8_t* packet, uint32_t sample_id);

// Whether a datagram of `length` bytes is one of this engine's: at least a
// header, a type from 191 to 200, and the parts its header announces inside
// the datagram. Anything else belongs to the other transports.
bool IsUtp3Datagram(const uint8_t* data, size_t length);

struct RateSample {
    uint32_t sample = 0;
    // Data packets per second; 0 for the newest sample, 0xFFFFFFFF when
    // its first and last arrival coincide.
    uint32_t rate = 0;
    uint32_t count = 0;
};

// The parts of an acknowledgement, as views into the datagram; empty when
// the header announces more than the datagram holds.
struct AckParts {
    bool valid = false;
    const uint8_t* samples = nullptr;
    size_t samples_length = 0;
    const uint8_t* holes = nullptr;
    size_t holes_length = 0;
};
AckParts SplitAck(const uint8_t* data, size_t length);

// The samples of an acknowledgement's first part: len_b / 12 records, at
// most four; the count read.
size_t ReadSamples(const uint8_t* samples, size_t samples_length,
                   std::array<RateSample, kMaxSamples>* out);
void WriteSample(uint8_t* record, const RateSample& sample);

// The packet size a connector uses after the listener's SynAck: the smaller
// of both, rounded down to a multiple of 16; nothing when that is below
// kMinPacketSize (the connection is refused).
std::optional<uint64_t> NegotiatePacketSize(uint64_t own, uint64_t offered);

// The peer's packet-rate limit in packets per second from a SynAck's seq_b;
// nothing when the peer sets none (0).
std::optional<double> PeerRateLimit(uint32_t seq_b);

// Bytes of hole description one selective acknowledgement may carry.
uint64_t HoleRoom(uint64_t packet_size);

}  // namespace Utp3
