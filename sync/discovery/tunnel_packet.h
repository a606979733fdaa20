// The tunnel packet: a header, then the payload. Two header layouts exist,
// both big-endian; a tunnel uses one of them in both directions, V2 when the
// peer speaks 2.6.0 or later, else V1 (nothing on the wire negotiates it):
//
//   V1, 8 bytes:  length (2: the whole packet, header included), version
//                 (1: 1), type (1), stream id (4)
//   V2, 10 bytes: version (1: 2), length (4: the whole packet), type (1),
//                 stream id (4)
//
// Headers keep the fields as they stand on the wire; the getters convert.
//
// Threads: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "sync/util/arena/arena_span.h"

class ByteVector;

enum class TunnelPacketType : uint8_t {
    OPEN = 1,
    OPEN_ACCEPTED = 2,
    DATA = 3,
    CLOSE = 4,
    // Sent with stream id 0 by a tunnel that sent nothing for a while.
    PING = 5,
    // Only between two compressing layers, always with a V2 header: one
    // zlib stream holding further tunnel packets.
    COMPRESSED = 6,
};

class TunnelPacketHeader {
public:
    static constexpr size_t kMaxHeaderSize = 10;

    virtual ~TunnelPacketHeader() = default;

    // Writes the header into the first bytes of `out`; each field only when
    // `room` holds it whole.
    virtual void WriteTo(uint8_t* out, size_t room) const = 0;
    virtual uint8_t GetType() const = 0;
    virtual size_t GetHeaderSize() const = 0;
    // The whole packet's length, header included.
    virtual uint32_t GetLength() const = 0;
    virtual uint32_t GetStreamId() const = 0;
    // The version byte is this layout's.
    virtual bool IsValid() const = 0;

    // The length without the header, in 32 bits: a length below the header
    // size wraps, so readers check HasValidLength first.
    uint32_t GetPayloadLength() const {
        return GetLength() - static_cast<uint32_t>(GetHeaderSize());
    }
    bool HasValidLength() const { return GetLength() >= GetHeaderSize(); }
    void AppendTo(ByteVector& out) const;
    // A new span holding the header bytes.
    ArenaSpan ToSpan() const;

    // A V2 header from the first 10 bytes when at least 10 are given and the
    // peer speaks V2, else a V1 header from the first 8; null when too few.
    static std::unique_ptr<TunnelPacketHeader> Create(const uint8_t* raw, size_t count,
                                                      bool supports_v2);
};

class TunnelPacketHeaderV1 final : public TunnelPacketHeader {
public:
    static constexpr size_t kSize = 8;
    static constexpr uint8_t kVersion = 1;

    TunnelPacketHeaderV1() = default;
    // The payload must leave the 16-bit length room for the header.
    TunnelPacketHeaderV1(TunnelPacketType type, uint32_t stream_id, uint32_t payload_size);
    // Copies the bytes unchecked.
    explicit TunnelPacketHeaderV1(const uint8_t* raw);

    void WriteTo(uint8_t* out, size_t room) const override;
    uint8_t GetType() const override { return bytes_[3]; }
    size_t GetHeaderSize() const override { return kSize; }
    uint32_t GetLength() const override;
    uint32_t GetStreamId() const override;
    bool IsValid() const override { return bytes_[2] == kVersion; }

private:
    uint8_t bytes_[kSize] = {};
};

class TunnelPacketHeaderV2 final : public TunnelPacketHeader {
public:
    static constexpr size_t kSize = 10;
    static constexpr uint8_t kVersion = 2;

    TunnelPacketHeaderV2() = default;
    TunnelPacketHeaderV2(TunnelPacketType type, uint32_t stream_id, uint32_t payload_size);
    explicit TunnelPacketHeaderV2(const uint8_t* raw);

    void WriteTo(uint8_t* out, size_t room) const override;
    uint8_t GetType() const override { return bytes_[5]; }
    size_t GetHeaderSize() const override { return kSize; }
    uint32_t GetLength() const override;
    uint32_t GetStreamId() const override;
    bool IsValid() const override { return bytes_[0] == kVersion; }

private:
    uint8_t bytes_[kSize] = {};
};

// Writes the header into the room reserved in front of the span's data
// (ArenaSpan::ReserveFront) and takes it into the span, without copying the
// payload; false, with the span unchanged, for an empty span or too little
// room.
bool PrependHeader(const TunnelPacketHeader& header, ArenaSpan& span);
