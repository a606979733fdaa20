// Small text utilities of the pattern lists: replacing every occurrence of a
// text and the CRC-32 that identifies a pushed pattern text.
// Pure functions: safe on any thread.
#pragma once

#include <cstdint>
#include <string>

// Every occurrence of `from`, scanning left to right and resuming after each
// inserted replacement. An empty `from` changes nothing.
void ReplaceAll(std::string* text, const std::string& from, const std::string& to);
std::string ReplaceAllCopy(const std::string& text, const std::string& from, const std::string& to);

// The standard CRC-32 (zlib's crc32 started from 0) of the bytes.
uint32_t Crc32(const std::string& bytes);
