// The weak checksum with which the transfer engine finds data that moved
// within a file: the rsync rolling sum (s1 = sum of the bytes each plus 31,
// s2 = sum of the successive s1 values, both modulo 2^16) over a window that
// slides one byte at a time in constant time. WeakHashValue is the 32-bit
// value as the torrent metadata keeps it (big-endian on the wire).
//
// Plain values: external synchronisation.
#pragma once

#include <cstddef>
#include <cstdint>

class ByteVector;

class RollingChecksum {
public:
    static constexpr uint32_t kCharOffset = 31;

    RollingChecksum() = default;
    RollingChecksum(const void* bytes, size_t length) { Update(bytes, length); }
    explicit RollingChecksum(const ByteVector& bytes);

    // The state of a window of `count` bytes whose value GetValue gave:
    // only the low 16 bits of each sum are ever read, so it rolls on as the
    // state that gave the value would.
    static RollingChecksum FromValue(uint32_t value, uint64_t count) {
        RollingChecksum sum;
        sum.count_ = count;
        sum.s1_ = value & 0xFFFF;
        sum.s2_ = value >> 16;
        return sum;
    }

    // Adds bytes at the end of the window.
    void Update(const void* bytes, size_t length);

    // Slides the window by one byte: `out` leaves at the front, `in` joins at
    // the end; the window length (count) stays.
    void Roll(uint8_t out, uint8_t in) {
        s1_ += static_cast<uint32_t>(in) - out;
        s2_ += s1_ - static_cast<uint32_t>(count_) * (out + kCharOffset);
    }

    // Slides the window `slides` bytes along memory in one call: `window`
    // points at the window's first byte, and the `slides` bytes after the
    // window's end must be readable too. values[i] receives the value after
    // slide i + 1, as Roll then GetValue give it. A search for shifted data
    // reads every value; taking them in batches lets several slides run at
    // once.
    void Slide(const uint8_t* window, size_t slides, uint32_t* values) {
        Slide(window, window + count_, slides, values);
    }
    // The same over a window that spans two buffers: `out` points at the
    // window's first byte and `in` at the byte just past its end; the
    // `slides` bytes from each must be readable.
    void Slide(const uint8_t* out, const uint8_t* in, size_t slides, uint32_t* values);

    // s1 in the low half, s2 in the high half.
    uint32_t GetValue() const { return (s1_ & 0xFFFF) | s2_ << 16; }
    uint64_t GetCount() const { return count_; }

private:
    uint64_t count_ = 0;
    // The sums wrap modulo 2^32 and only their low 16 bits are read, which is
    // arithmetic modulo 2^16 without cutting after every byte.
    uint32_t s1_ = 0;
    uint32_t s2_ = 0;
};

class WeakHashValue {
public:
    WeakHashValue() = default;
    explicit WeakHashValue(uint32_t value) : value_(value) {}
    // From 4 bytes in big-endian order.
    explicit WeakHashValue(const uint8_t* bytes) { *this = bytes; }

    WeakHashValue& operator=(uint32_t value) {
        value_ = value;
        return *this;
    }
    WeakHashValue& operator=(const uint8_t* bytes) {
        value_ = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
                 uint32_t{bytes[3]};
        return *this;
    }

    // Writes the 4 bytes in big-endian order.
    void WriteTo(uint8_t* bytes) const {
        bytes[0] = static_cast<uint8_t>(value_ >> 24);
        bytes[1] = static_cast<uint8_t>(value_ >> 16);
        bytes[2] = static_cast<uint8_t>(value_ >> 8);
        bytes[3] = static_cast<uint8_t>(value_);
    }

    uint32_t GetValue() const { return value_; }
    bool IsZero() const { return value_ == 0; }
    bool operator==(const WeakHashValue& other) const { return value_ == other.value_; }

private:
    uint32_t value_ = 0;
};
