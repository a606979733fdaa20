// Reading gzip bodies (RFC 1952) as servers send them over HTTP: one member,
// its optional header fields skipped, its DEFLATE data inflated and checked
// against the trailer's CRC-32. Pure functions: safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// The largest body GzipInflate accepts, by the size its trailer states.
constexpr uint32_t kGzipMaxInflatedSize = 0x500000;

// The start of the DEFLATE data, its length (what lies between the header and
// the 8-byte trailer) and the size the trailer states. Null when the data is
// shorter than 18 bytes, is no gzip DEFLATE member, its header fields run past
// the data or no DEFLATE data is left.
const uint8_t* GzipParseHeader(const uint8_t* data, size_t length, size_t* out_deflate_length,
                               uint32_t* out_stored_size);

// A malloc'd buffer with the inflated bytes and a NUL after them, and their
// number. Null when the header is malformed, the stated size is above
// kGzipMaxInflatedSize or more than the DEFLATE data can produce, inflating
// fails or the CRC-32 does not match.
uint8_t* GzipInflate(const uint8_t* data, size_t length, size_t* out_length);
