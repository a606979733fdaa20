/*
 * Rewrites strings by repeated find-and-replace, in place or on a copy, and computes a zlib
 * checksum over a string's bytes in bounded pieces.
 */
#include "sync/util/string/text_replace.h"

#include <zlib.h>

void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    size_t at = text->find(from);
    while (at != std::string::npos) {
        text->replace(at, from.size(), to);
        // Resuming past the inserted text keeps the loop finite when the replacement contains the
        // search text: "a" to "aa" turns "ab" into "aab" and stops.
        at = text->find(from, at + to.size());
    }
}

std::string ReplaceAllCopy(const std::string& text, const std::string& from,
                           const std::string& to) {
    std::string copy = text;
    ReplaceAll(&copy, from, to);
    return copy;
}

uint32_t Crc32(const std::string& bytes) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes at most 4 GiB per call.
    const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
    size_t left = bytes.size();
    while (left > 0) {
        uInt chunk = left > 0x40000000u ? 0x40000000u : static_cast<uInt>(left);
        // Passing the running value back in makes the pieces give the same result as one pass over
        // all bytes.
        crc = crc32(crc, data, chunk);
        data += chunk;
        left -= chunk;
    }
    return static_cast<uint32_t>(crc);
}
