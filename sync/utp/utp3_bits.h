// Bit-level building blocks of the third-generation stream engine's
// acknowledgements: the bit scans, the views over the byte buffers that hole
// descriptions are written into and read from, and the four-probe Bloom
// filter of the packed hole description.
//
// Threads: plain values and views over a caller's buffer; the caller keeps
// one thread at a time on a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace Utp3 {

// Index (0 to 31) of the highest / lowest 1 bit; -1 for 0.
int HighestSetBit(uint32_t word);
int LowestSetBit(uint32_t word);

// A caller's buffer seen as 32-bit little-endian words: bit k is bit k mod 32
// of word k / 32, which is bit k mod 8 of byte k / 8.
struct BitCursor {
    uint8_t* data = nullptr;
    size_t size = 0;
    uint8_t* cursor = nullptr;

    // Zeroes the buffer.
    static BitCursor ForWriting(uint8_t* data, size_t size);
    static BitCursor ForReading(const uint8_t* data, size_t size);

    uint64_t bits() const { return uint64_t{size} * 8; }
    // Bits beyond the buffer read as 0 and are never written.
    bool Test(uint64_t bit) const;
    void Set(uint64_t bit);
};

// A caller's buffer of run-length pairs {repeat, value}: the three positions
// of the encoder (last bit added, last byte touched, offset of the current
// pair).
struct RunCursor {
    uint8_t* data = nullptr;
    size_t size = 0;
    int64_t last_bit = -1;
    int64_t last_byte = -1;
    int64_t pos = -1;

    // Zeroes the buffer; positions 0, -1, -2.
    static RunCursor ForWriting(uint8_t* data, size_t size);
    static RunCursor ForReading(const uint8_t* data, size_t size);
    // Zeroes the buffer and starts over.
    void ResetForWriting();

    // Adds bit `bit` to the description; bits come in increasing order.
    // False when the bit is out of order or no room is left; what was
    // written before the failing test stays (see the encoder's callers).
    bool Add(uint64_t bit);
    // The bytes written: every pair up to the current one.
    size_t Written() const { return pos < 0 ? 0 : static_cast<size_t>(pos) + 2; }
};

// Calls `missing` with every 1 bit of a run-length description, in
// increasing order, until it returns false. A pair {0, 0} or the end of the
// bytes ends the description; a trailing odd byte is ignored. Reads nothing
// beyond `size`.
void ForEachRunBit(const uint8_t* data, size_t size, const std::function<bool(uint64_t)>& missing);

// The same for a description of 32-bit little-endian words.
void ForEachWordBit(const uint8_t* data, size_t size, const std::function<bool(uint64_t)>& missing);

// A Bloom filter over 32-bit keys with four xorshift probes, laid over a
// caller's buffer of `size` bytes (m = 8 x size bits).
class SackFilter {
public:
    // Writer: zeroes the buffer.
    SackFilter(uint8_t* data, size_t size);
    // Reader of the keys 0 to key_count - 1. A peer controls the bytes, so a
    // reader walking the keys bounds them by its own window.
    SackFilter(const uint8_t* data, size_t size, uint64_t key_count);

    static uint32_t NextHash(uint32_t state);
    void Insert(uint32_t key);
    bool Contains(uint32_t key) const;
    // The contained keys in increasing order: First, then Next of the
    // previous one, until key_count.
    uint64_t First() const;
    uint64_t Next(uint64_t key) const;
    uint64_t key_count() const { return key_count_; }
    // How often a key never inserted reads as contained after `inserted`
    // inserts.
    double FalsePositiveRate(uint64_t inserted) const;

private:
    uint64_t Position(uint32_t hash) const;

    uint8_t* data_;
    uint64_t bits_;
    uint64_t key_count_;
};

}  // namespace Utp3
