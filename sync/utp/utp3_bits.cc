/*
 * Encodes and decodes sets of missing packets in three forms: plain bit maps, run-length pairs of
 * a repeat count and a byte, and a probabilistic filter. Bits count from the lowest bit of the
 * first byte in the first two. The writing side zeroes its buffer before setting bits, because the
 * decoders read zeros as nothing missing. The decoding walks pass each bit number to a callback
 * and stop when it returns false, while the filter is searched by testing key after key.
 */
#include "sync/utp/utp3_bits.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace Utp3 {

int HighestSetBit(uint32_t word) {
    return word == 0 ? -1 : 31 - std::countl_zero(word);
}

int LowestSetBit(uint32_t word) {
    return word == 0 ? -1 : std::countr_zero(word);
}

BitCursor BitCursor::ForWriting(uint8_t* data, size_t size) {
    if (size != 0) std::memset(data, 0, size);
    return BitCursor{data, size, data};
}

BitCursor BitCursor::ForReading(const uint8_t* data, size_t size) {
    // A reader never writes through the view.
    auto* bytes = const_cast<uint8_t*>(data);
    return BitCursor{bytes, size, bytes};
}

bool BitCursor::Test(uint64_t bit) const {
    if (bit >= bits()) return false;
    return (data[bit / 8] >> (bit % 8)) & 1;
}

void BitCursor::Set(uint64_t bit) {
    if (bit < bits()) data[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
}

RunCursor RunCursor::ForWriting(uint8_t* data, size_t size) {
    RunCursor cursor{data, size};
    cursor.ResetForWriting();
    return cursor;
}

RunCursor RunCursor::ForReading(const uint8_t* data, size_t size) {
    return RunCursor{const_cast<uint8_t*>(data), size, -1, -1, -1};
}

void RunCursor::ResetForWriting() {
    if (size != 0) std::memset(data, 0, size);
    last_bit = 0;
    last_byte = -1;
    // No pair exists yet: the first one is placed at pos + 2, which is 0, and last_byte -1 makes
    // byte 0 count as new.
    pos = -2;
}

bool RunCursor::Add(uint64_t bit) {
    const auto b = static_cast<int64_t>(bit);
    const auto room = static_cast<int64_t>(size);
    // Bits must come in rising order, though the same bit may repeat; the pairs before the current
    // one are final.
    if (b < last_bit) return false;
    last_bit = b;
    const int64_t x = b / 8;
    const auto mask = static_cast<uint8_t>(1u << (b % 8));
    if (x != last_byte) {
        // Bytes with nothing missing in between become {gap, 0} pairs.
        while (last_byte != x - 1) {
            if (pos + 3 >= room) return false;
            // A repeat count fits one byte, so long gaps take several pairs. If bit 2400 comes
            // first, bytes 0 to 299 are empty and give {255, 0} and {45, 0}, followed by {1, 1}
            // for byte 300.
            const int64_t gap = std::min<int64_t>(x - 1 - last_byte, 255);
            pos += 2;
            last_byte += gap;
            data[pos] = static_cast<uint8_t>(gap);
            data[pos + 1] = 0;
        }
        if (pos + 3 >= room) return false;
        pos += 2;
        last_byte = x;
        data[pos] = 1;
        data[pos + 1] = mask;
        return true;
    }
    // Bits 0, 1, 8 and 9 merge into {2, 3}. Adding bit 10 changes only the second byte, so the
    // pair is split into {1, 3} and {1, 3}, and the latter then becomes {1, 7}.
    if (data[pos] > 1) {
        // The byte ends a run of equal bytes: it becomes a pair of its own.
        if (pos + 3 >= room) return false;
        data[pos + 2] = 1;
        data[pos + 3] = data[pos + 1];
        --data[pos];
        pos += 2;
    }
    data[pos + 1] |= mask;
    if (data[pos] == 0) data[pos] = 1;
    // The byte now equals the one before it, so its pair is cleared and the earlier count goes up.
    // A count of 255 cannot grow, and the pair then stays separate.
    if (pos != 0 && data[pos - 1] == data[pos + 1] && data[pos - 2] != 255) {
        data[pos] = 0;
        data[pos + 1] = 0;
        pos -= 2;
        ++data[pos];
    }
    return true;
}

void ForEachRunBit(const uint8_t* data, size_t size, const std::function<bool(uint64_t)>& missing) {
    uint64_t byte = 0;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const uint8_t repeat = data[i];
        const uint8_t value = data[i + 1];
        // A pair of zeros is the unused rest of the buffer and ends the list; a zero value with a
        // count is a gap and only moves the position.
        if (repeat == 0 && value == 0) return;
        if (value != 0) {
            for (uint8_t copy = 0; copy < repeat; ++copy) {
                // Clearing the lowest set bit each round visits the bits in rising order: {2, 3}
                // yields 0, 1, 8 and 9.
                for (uint32_t rest = value; rest != 0; rest &= rest - 1) {
                    if (!missing((byte + copy) * 8 + LowestSetBit(rest))) return;
                }
            }
        }
        byte += repeat;
    }
}

void ForEachWordBit(const uint8_t* data, size_t size,
                    const std::function<bool(uint64_t)>& missing) {
    for (size_t w = 0; w < size / 4; ++w) {
        const uint8_t* p = data + 4 * w;
        // Building the word byte by byte gives the same bit numbers on any host byte order. Up to
        // three bytes after the last whole word are ignored.
        uint32_t word =
            uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
        for (; word != 0; word &= word - 1) {
            if (!missing(uint64_t{w} * 32 + LowestSetBit(word))) return;
        }
    }
}

SackFilter::SackFilter(uint8_t* data, size_t size)
    : data_(data), bits_(uint64_t{size} * 8), key_count_(UINT64_MAX) {
    if (size != 0) std::memset(data, 0, size);
}

SackFilter::SackFilter(const uint8_t* data, size_t size, uint64_t key_count)
    : data_(const_cast<uint8_t*>(data)),
      bits_(uint64_t{size} * 8),
      // Keys are 32-bit: beyond that no key is new.
      key_count_(std::min<uint64_t>(key_count, uint64_t{1} << 32)) {}

// Each probe hashes the result of the one before, so Insert and Contains must use the same steps
// to reach the same bits. Zero maps to zero, so key 0 uses position 0 in all four probes.
uint32_t SackFilter::NextHash(uint32_t state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

uint64_t SackFilter::Position(uint32_t hash) const {
    // Callers must rule out an empty filter first, or the remainder would divide by zero.
    return hash < bits_ ? hash : hash % bits_;
}

void SackFilter::Insert(uint32_t key) {
    // An empty filter (a peer may send one) holds nothing.
    if (bits_ == 0) return;
    uint32_t hash = key;
    for (int probe = 0; probe < 4; ++probe) {
        hash = NextHash(hash);
        const uint64_t position = Position(hash);
        data_[position / 8] |= static_cast<uint8_t>(1u << (position % 8));
    }
}

bool SackFilter::Contains(uint32_t key) const {
    if (bits_ == 0) return false;
    uint32_t hash = key;
    for (int probe = 0; probe < 4; ++probe) {
        hash = NextHash(hash);
        const uint64_t position = Position(hash);
        // One clear bit proves the key was not inserted. Four set bits may come from other keys,
        // so a true result can be wrong.
        if (((data_[position / 8] >> (position % 8)) & 1) == 0) return false;
    }
    return true;
}

uint64_t SackFilter::First() const {
    if (key_count_ == 0) return 0;
    return Contains(0) ? 0 : Next(0);
}

uint64_t SackFilter::Next(uint64_t key) const {
    // Tests one key after another, so the cost grows with the gap to the next hit. Reaching
    // key_count_ means there are no more.
    for (uint64_t next = key + 1; next < key_count_; ++next) {
        if (Contains(static_cast<uint32_t>(next))) return next;
    }
    return key_count_;
}

double SackFilter::FalsePositiveRate(uint64_t inserted) const {
    if (inserted == 0) return 0.0;
    if (bits_ == 0) return 1.0;
    // Estimates the share of bits still clear after four probes per key; a false hit needs four
    // set ones. With 100 keys in 800 bits about 0.61 stay clear, and the rate is about 0.024.
    const double empty =
        std::exp(-4.0 * static_cast<double>(inserted) / static_cast<double>(bits_));
    return std::pow(1.0 - empty, 4);
}

}  // namespace Utp3
