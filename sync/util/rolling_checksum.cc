#include "sync/util/rolling_checksum.h"

#include "sync/util/byte_vector.h"

RollingChecksum::RollingChecksum(const ByteVector& bytes) { Update(bytes.data(), bytes.size()); }

void RollingChecksum::Update(const void* bytes, size_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint32_t s1 = s1_;
    uint32_t s2 = s2_;
    size_t n = length;
    // Sixteen bytes at a time: s2 gains 16 x s1 plus each byte weighted by
    // how many of the block's s1 values include it.
    while (n >= 16) {
        uint32_t sum = 0;
        uint32_t weighted = 0;
        for (int i = 0; i < 16; ++i) {
            sum += p[i];
            weighted += static_cast<uint32_t>(16 - i) * p[i];
        }
        s2 += 16 * s1 + weighted;
        s1 += sum;
        p += 16;
        n -= 16;
    }
    for (; n > 0; --n) {
        s1 += *p++;
        s2 += s1;
    }
    // The offset of 31 per byte, added in one step: n x 31 to s1, and
    // 31 x (1 + 2 + ... + n) to s2. Computed modulo 2^64 without dividing a
    // wrapped product.
    const uint64_t count = length;
    const uint64_t triangle = count % 2 == 0 ? (count / 2) * (count + 1) : count * ((count + 1) / 2);
    s1 += static_cast<uint32_t>(kCharOffset * count);
    s2 += static_cast<uint32_t>(kCharOffset * triangle);
    s1_ = s1;
    s2_ = s2;
    count_ += length;
}
