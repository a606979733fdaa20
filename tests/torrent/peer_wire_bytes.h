// Bytes of the file-transfer stream spelled out by hand in the tests.
#pragma once

#include <cstdint>
#include <string>

#include "sync/util/byte_vector.h"

namespace wiretest {

inline ByteVector Bytes(const std::string& text) {
    return ByteVector(text.data(), text.size());
}

inline std::string Text(const ByteVector& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

inline std::string Be32(uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[static_cast<size_t>(i)] = static_cast<char>(value >> (24 - 8 * i));
    return out;
}

// A frame: length, id, payload.
inline std::string Frame(uint8_t id, const std::string& payload) {
    return Be32(static_cast<uint32_t>(payload.size() + 1)) + static_cast<char>(id) + payload;
}

}  // namespace wiretest
