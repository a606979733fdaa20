// Byte helpers shared by the cryptography tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sync/util/byte_vector.h"

namespace crypto_test {

using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(const std::string& hex) {
    Bytes out;
    // Two digits make one byte, so an odd last digit is dropped: "abc" gives only 0xab.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) {
    std::string s;
    // Room for two digits and the null that snprintf adds.
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

inline std::string ToHex(const Bytes& v) {
    return ToHex(v.data(), v.size());
}

inline ByteVector Vec(const Bytes& b) {
    return ByteVector(b.data(), b.size());
}

inline std::string Hex(const ByteVector& v) {
    return ToHex(v.data(), v.size());
}

inline Bytes FromText(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Deterministic filler so that failures reproduce.
inline Bytes Pattern(size_t n, uint32_t seed) {
    Bytes out(n);
    // Unsigned arithmetic wraps, so a given seed starts from the same state on each run.
    uint32_t x = seed * 2654435761u + 12345;
    for (auto& b : out) {
        // One xorshift step per byte carries the state on, so a shorter pattern is a prefix of a
        // longer one with the same seed.
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<uint8_t>(x >> 7);
    }
    return out;
}

}  // namespace crypto_test
