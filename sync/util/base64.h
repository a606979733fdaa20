// Base64 (standard and URL-safe) and Base32 (RFC 4648 alphabet). Stateless and
// safe from any thread. Decoders report bad input through their results, never
// by ending the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sync/util/byte_vector.h"

// A malloc'd NUL-terminated text the caller frees, and its length; null for a
// null input. The line-break form ends every 60 characters with "\r\n".
char* Base64Encode(const void* bytes, size_t length, size_t* out_length = nullptr,
                   bool line_breaks = false, bool url_safe = false);
std::string Base64EncodeToString(const ByteVector& bytes);

// Accepts both alphabets and skips white space; '=' ends the input. Returns the
// number of bytes written, or -1 for bad input or a too small output.
int Base64Decode(void* output, size_t output_size, const char* text, size_t text_length);
// Empty on any error.
ByteVector Base64DecodeToByteVector(const std::string& text);
// Appends to `out`; -1 on error (bytes appended before the error stay).
int Base64DecodeString(const std::string& text, ByteVector& out);

// Without '=' fill characters.
std::string Base32Encode(const ByteVector& bytes);
// Lenient, for typed input: either case, white space and '-' skipped, '0', '1'
// and '8' read as 'O', 'L' and 'B'. Empty when a character is not accepted.
ByteVector Base32Decode(const std::string& text);
// Strict: the text length is a multiple of 8 and the output holds
// length * 5 / 8 bytes. Characters after a NUL or '=' count as zero values.
// False (and nothing written) when a character is not accepted.
bool Base32DecodeBlock(void* output, size_t output_size, const char* text, size_t text_length);
