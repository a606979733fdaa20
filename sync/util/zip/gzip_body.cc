/*
 * Finds the DEFLATE data inside a gzip member and inflates it into a fresh buffer. GzipParseHeader
 * steps over the fixed and optional header fields and reads the stated size from the trailer;
 * GzipInflate uses that size to allocate, inflates, and compares the CRC-32 before it hands the
 * buffer over.
 */
#include "sync/util/zip/gzip_body.h"

#include <zlib.h>

#include <cstdlib>

#include "sync/util/zip/raw_inflate.h"

namespace {

constexpr size_t kFixedHeader = 10;
constexpr size_t kTrailer = 8;
// The fixed header and the trailer together. It also keeps the subtraction of kTrailer from
// wrapping and leaves the end at 10 or more.
constexpr size_t kShortest = 18;

enum : uint8_t {
    kFlagHeaderCrc = 0x02,
    kFlagExtra = 0x04,
    kFlagName = 0x08,
    kFlagComment = 0x10,
};

uint32_t ReadLittleEndian32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Moves past a NUL-terminated field; false when the NUL is not within `end`.
bool SkipText(size_t* position, const uint8_t* data, size_t end) {
    while (*position < end && data[*position] != 0) ++*position;
    if (*position >= end) return false;
    ++*position;
    return true;
}

}  // namespace

const uint8_t* GzipParseHeader(const uint8_t* data, size_t length, size_t* out_deflate_length,
                               uint32_t* out_stored_size) {
    if (data == nullptr || length < kShortest) return nullptr;
    if (data[0] != 0x1F || data[1] != 0x8B || data[2] != 0x08) return nullptr;
    const uint8_t flags = data[3];
    // Header fields may not reach into the trailer.
    const size_t end = length - kTrailer;
    // From here on position never passes end, so each end - position below stays a true count of
    // the bytes left. The optional fields have to be skipped in this order, the one in which gzip
    // stores them.
    size_t position = kFixedHeader;
    if (flags & kFlagExtra) {
        if (end - position < 2) return nullptr;
        size_t extra = size_t{data[position]} | size_t{data[position + 1]} << 8;
        position += 2;
        if (end - position < extra) return nullptr;
        position += extra;
    }
    if ((flags & kFlagName) && !SkipText(&position, data, end)) return nullptr;
    if ((flags & kFlagComment) && !SkipText(&position, data, end)) return nullptr;
    if (flags & kFlagHeaderCrc) {
        // The header's own CRC is stepped over, not compared.
        if (end - position < 2) return nullptr;
        position += 2;
    }
    if (position >= end) return nullptr;
    if (out_deflate_length) *out_deflate_length = end - position;
    if (out_stored_size) *out_stored_size = ReadLittleEndian32(data + length - 4);
    return data + position;
}

uint8_t* GzipInflate(const uint8_t* data, size_t length, size_t* out_length) {
    if (out_length) *out_length = 0;
    size_t deflate_length = 0;
    uint32_t stored_size = 0;
    const uint8_t* deflate = GzipParseHeader(data, length, &deflate_length, &stored_size);
    // The size is judged before malloc: 10 bytes of DEFLATE data may state at most 1032 * 10 + 64
    // = 10384 bytes.
    if (deflate == nullptr || stored_size > kGzipMaxInflatedSize ||
        !IsPlausibleInflatedSize(deflate_length, stored_size)) {
        return nullptr;
    }

    auto* buffer = static_cast<uint8_t*>(malloc(size_t{stored_size} + 1));
    if (buffer == nullptr) return nullptr;
    buffer[stored_size] = 0;
    size_t produced = 0;
    bool ok = RawInflate(deflate, deflate_length, buffer, stored_size, &produced);
    // The trailer's CRC-32 covers the inflated bytes: a damaged body is refused.
    const uint32_t stored_crc = ReadLittleEndian32(data + length - kTrailer);
    // The inner call gives zlib's starting value. The cast loses nothing, as produced is at most
    // kGzipMaxInflatedSize.
    if (ok) ok = crc32(crc32(0, nullptr, 0), buffer, static_cast<uInt>(produced)) == stored_crc;
    if (!ok) {
        free(buffer);
        return nullptr;
    }
    // The stream may end before stored_size bytes, so the NUL is set again right after the last
    // byte produced.
    buffer[produced] = 0;
    if (out_length) *out_length = produced;
    return buffer;
}
