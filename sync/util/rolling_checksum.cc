#include "sync/util/rolling_checksum.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sync/util/byte_vector.h"

RollingChecksum::RollingChecksum(const ByteVector& bytes) {
    Update(bytes.data(), bytes.size());
}

void RollingChecksum::Update(const void* bytes, size_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint32_t s1 = s1_;
    uint32_t s2 = s2_;
    size_t n = length;
#if defined(__SSE2__)
    // Runs of 16-byte blocks in vector lanes. Block j adds its byte sum to
    // s1, and to s2 16 x (s1 at its start) plus its bytes weighted 16 down
    // to 1; over k blocks s2 gains 16 x (k x s1 + the running sums of the
    // blocks before each) plus all weighted sums. Every sum wraps modulo
    // 2^32 as the scalar ones do.
    if (n >= 16) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i weights_low = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
        const __m128i weights_high = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
        __m128i sums = zero;
        __m128i before = zero;
        __m128i weighted = zero;
        const size_t blocks = n / 16;
        for (size_t j = 0; j < blocks; ++j) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * j));
            before = _mm_add_epi32(before, sums);
            sums = _mm_add_epi32(sums, _mm_sad_epu8(block, zero));
            weighted = _mm_add_epi32(weighted,
                                     _mm_madd_epi16(_mm_unpacklo_epi8(block, zero), weights_low));
            weighted = _mm_add_epi32(weighted,
                                     _mm_madd_epi16(_mm_unpackhi_epi8(block, zero), weights_high));
        }
        // The byte sums sit in 32-bit lanes 0 and 2; the weighted sums in
        // all four.
        const auto lanes02 = [](__m128i v) {
            return static_cast<uint32_t>(_mm_cvtsi128_si32(v)) +
                   static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(v, 8)));
        };
        weighted = _mm_add_epi32(weighted, _mm_srli_si128(weighted, 8));
        weighted = _mm_add_epi32(weighted, _mm_srli_si128(weighted, 4));
        s2 += 16 * (static_cast<uint32_t>(blocks) * s1 + lanes02(before)) +
              static_cast<uint32_t>(_mm_cvtsi128_si32(weighted));
        s1 += lanes02(sums);
        p += 16 * blocks;
        n -= 16 * blocks;
    }
#endif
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
    const uint64_t triangle =
        count % 2 == 0 ? (count / 2) * (count + 1) : count * ((count + 1) / 2);
    s1 += static_cast<uint32_t>(kCharOffset * count);
    s2 += static_cast<uint32_t>(kCharOffset * triangle);
    s1_ = s1;
    s2_ = s2;
    count_ += length;
}

#if defined(__SSE2__)
namespace {
// Running sums of the eight 16-bit lanes: lane j gets lanes 0..j.
__m128i PrefixSums(__m128i x) {
    x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
    x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
    return _mm_add_epi16(x, _mm_slli_si128(x, 8));
}

// Lane 7 in every lane.
__m128i BroadcastLast(__m128i x) {
    x = _mm_shufflehi_epi16(x, 0xFF);
    return _mm_unpackhi_epi64(x, x);
}
}  // namespace
#endif

void RollingChecksum::Slide(const uint8_t* out, const uint8_t* in, size_t slides,
                            uint32_t* values) {
    size_t i = 0;
#if defined(__SSE2__)
    // Eight slides at a time in 16-bit lanes (only the low 16 bits of the sums
    // are ever read). With n the window length, D_t = d_0 + ... + d_t the
    // running sum of d = in - out, after slide j of a block:
    //   s1_j = s1 + D_j
    //   s2_j = s2 + (j + 1)(s1 - 31 n) + (D_0 - n out_0) + ... + (D_j - n out_j)
    // so each block takes two running sums over its lanes.
    if (slides >= 8) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i steps = _mm_setr_epi16(1, 2, 3, 4, 5, 6, 7, 8);
        const auto n = static_cast<uint16_t>(count_);
        const __m128i length = _mm_set1_epi16(static_cast<int16_t>(n));
        const __m128i offset = _mm_set1_epi16(static_cast<int16_t>(n * kCharOffset));
        __m128i s1 = _mm_set1_epi16(static_cast<int16_t>(s1_));
        __m128i s2 = _mm_set1_epi16(static_cast<int16_t>(s2_));
        for (; i + 8 <= slides; i += 8) {
            const __m128i leaving =
                _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(out + i)), zero);
            const __m128i joining =
                _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i)), zero);
            const __m128i gained = PrefixSums(_mm_sub_epi16(joining, leaving));
            const __m128i new_s1 = _mm_add_epi16(s1, gained);
            __m128i new_s2 = _mm_add_epi16(s2, _mm_mullo_epi16(steps, _mm_sub_epi16(s1, offset)));
            new_s2 = _mm_add_epi16(
                new_s2, PrefixSums(_mm_sub_epi16(gained, _mm_mullo_epi16(length, leaving))));
            // s1 in the low half of each value, s2 in the high half.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(values + i),
                             _mm_unpacklo_epi16(new_s1, new_s2));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(values + i + 4),
                             _mm_unpackhi_epi16(new_s1, new_s2));
            s1 = BroadcastLast(new_s1);
            s2 = BroadcastLast(new_s2);
        }
        s1_ = static_cast<uint16_t>(_mm_cvtsi128_si32(s1));
        s2_ = static_cast<uint16_t>(_mm_cvtsi128_si32(s2));
    }
#endif
    for (; i < slides; ++i) {
        Roll(out[i], in[i]);
        values[i] = GetValue();
    }
}
