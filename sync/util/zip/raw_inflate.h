// Raw DEFLATE decoding (no zlib or gzip wrapper) into a caller's buffer of a
// known size, as the gzip reader and the ZIP index need it. Pure function:
// safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// DEFLATE cannot expand data by much more than 1032 to 1: a stated output
// size beyond that (plus a little for tiny inputs) is a lie, refused before
// anything is allocated for it.
constexpr uint64_t kMaxDeflateExpansion = 1032;
constexpr bool IsPlausibleInflatedSize(uint64_t compressed, uint64_t inflated) {
    return inflated <= kMaxDeflateExpansion * compressed + 64;
}

// True when the stream ends within `input` and its output fits `capacity`;
// *produced is the number of bytes written. Data after the stream's end is
// ignored.
bool RawInflate(const uint8_t* input, size_t length, uint8_t* output, size_t capacity,
                size_t* produced);
