/*
 * Encrypts or decrypts a buffer in counter mode with the processor's own AES instructions.
 * AesNiCtrCrypt expands the key once, then works through the buffer in ever smaller strides:
 * 256-byte runs where VAES is present, 128-byte runs, single blocks, and a partial block at the
 * end. Every stride computes its counters from the stream offset, so none depends on the one
 * before. Callers must first ask AesNiAvailable; on other processor families it answers false and
 * the cipher function is an empty stub.
 */
#include "sync/crypto/aes_ni_ctr.h"

#include <openssl/crypto.h>

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>

// Lets the marked functions use AES instructions while the rest of the file is built for the
// baseline processor, which is why a run-time check must come before any call to them.
#define AES_NI_TARGET __attribute__((target("aes,sse2")))

namespace {

// The three shift-and-XOR steps turn the words a, b, c, d into a, a^b, a^b^c, a^b^c^d. The shuffle
// copies the assist's top word, the one made from d and the round constant, to all four places
// before the last XOR.
AES_NI_TARGET inline __m128i ExpandStep(__m128i key, __m128i assist) {
    assist = _mm_shuffle_epi32(assist, 0xff);
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, assist);
}

// The AES-128 key schedule; the round constant must be an immediate.
#define AES_NI_EXPAND(i, rcon) \
    rk[i] = ExpandStep(rk[i - 1], _mm_aeskeygenassist_si128(rk[i - 1], rcon))

AES_NI_TARGET void ExpandKey(const uint8_t* key, __m128i rk[11]) {
    rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    AES_NI_EXPAND(1, 0x01);
    AES_NI_EXPAND(2, 0x02);
    AES_NI_EXPAND(3, 0x04);
    AES_NI_EXPAND(4, 0x08);
    AES_NI_EXPAND(5, 0x10);
    AES_NI_EXPAND(6, 0x20);
    AES_NI_EXPAND(7, 0x40);
    AES_NI_EXPAND(8, 0x80);
    // The constants double each round in the AES field: 0x80 doubled is 0x100, which reduces by
    // 0x11b to 0x1b.
    AES_NI_EXPAND(9, 0x1b);
    AES_NI_EXPAND(10, 0x36);
}

#undef AES_NI_EXPAND

AES_NI_TARGET inline __m128i EncryptOne(__m128i block, const __m128i rk[11]) {
    block = _mm_xor_si128(block, rk[0]);
    for (int r = 1; r < 10; ++r) block = _mm_aesenc_si128(block, rk[r]);
    return _mm_aesenclast_si128(block, rk[10]);
}

#define AES_VAES_TARGET __attribute__((target("aes,sse2,avx2,vaes")))

// Not every compiler knows "vaes" for __builtin_cpu_supports, so the VAES bit is
// read from CPUID leaf 7 (ECX bit 9); AVX2's check also covers the OS saving YMM.
bool CpuHasVaes() {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    return (ecx & (1u << 9)) != 0;
}

bool VaesAvailable() {
    // Both tests are needed, as the code behind them uses AVX2 registers as well as VAES; the
    // answer is worked out once and kept.
    static const bool available = __builtin_cpu_supports("avx2") && CpuHasVaes();
    return available;
}

// Whole 256-byte runs with 256-bit AES instructions (two blocks per register,
// sixteen blocks in flight); returns how many bytes it took.
AES_VAES_TARGET size_t VaesCtrRuns(uint8_t* data, size_t length, const __m128i rk[11],
                                   uint64_t offset, uint64_t iv_low, uint64_t iv_high) {
    constexpr size_t kRegisters = 8;
    __m256i keys[11];
    for (int r = 0; r < 11; ++r) keys[r] = _mm256_broadcastsi128_si256(rk[r]);
    const __m256i high = _mm256_set1_epi64x(static_cast<long long>(iv_high));
    size_t i = 0;
    for (; i + kRegisters * 32 <= length; i += kRegisters * 32) {
        __m256i b[kRegisters];
        for (size_t j = 0; j < kRegisters; ++j) {
            const uint64_t at = offset + i + 32 * j;
            const __m256i low = _mm256_set_epi64x(0, static_cast<long long>(iv_low ^ (at + 16)), 0,
                                                  static_cast<long long>(iv_low ^ at));
            // The unpack pairs each lane's low half with the IV's high half, giving two counter
            // blocks, 16 bytes apart in the stream, per register.
            b[j] = _mm256_xor_si256(_mm256_unpacklo_epi64(low, high), keys[0]);
        }
        // The round loop is outside the register loop on purpose: an AES instruction takes several
        // cycles to finish, but others can start meanwhile, so eight independent registers keep
        // the unit busy.
        for (int r = 1; r < 10; ++r)
            for (size_t j = 0; j < kRegisters; ++j) b[j] = _mm256_aesenc_epi128(b[j], keys[r]);
        for (size_t j = 0; j < kRegisters; ++j) {
            __m256i* p = reinterpret_cast<__m256i*>(data + i + 32 * j);
            const __m256i stream = _mm256_aesenclast_epi128(b[j], keys[10]);
            _mm256_storeu_si256(p, _mm256_xor_si256(_mm256_loadu_si256(p), stream));
        }
    }
    for (int r = 0; r < 11; ++r) keys[r] = _mm256_setzero_si256();
    return i;
}

}  // namespace

bool AesNiAvailable() {
    static const bool available = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
    return available;
}

AES_NI_TARGET void AesNiCtrCrypt(uint8_t* data, size_t length, const uint8_t* key, uint64_t offset,
                                 const uint8_t* iv) {
    __m128i rk[11];
    ExpandKey(key, rk);
    uint64_t ivLow, ivHigh;
    std::memcpy(&ivLow, iv, 8);
    std::memcpy(&ivHigh, iv + 8, 8);
    // Counter block: bytes 0-7 the IV XOR the little-endian byte offset.
    auto counter = [&](uint64_t at) AES_NI_TARGET {
        // The high half is the first argument, so the XORed offset lands in bytes 0-7 and the IV's
        // second half in bytes 8-15.
        return _mm_set_epi64x(static_cast<long long>(ivHigh), static_cast<long long>(ivLow ^ at));
    };

    constexpr size_t kLanes = 8;
    // With VAES, 1000 bytes split into 768 here, 128 in the eight-lane loop, then six single
    // blocks and a tail of 8 bytes. Without it, i starts at 0 and the eight-lane loop takes 896.
    size_t i = VaesAvailable() ? VaesCtrRuns(data, length, rk, offset, ivLow, ivHigh) : 0;
    for (; i + kLanes * 16 <= length; i += kLanes * 16) {
        __m128i b[kLanes];
        for (size_t j = 0; j < kLanes; ++j)
            b[j] = _mm_xor_si128(counter(offset + i + 16 * j), rk[0]);
        for (int r = 1; r < 10; ++r)
            for (size_t j = 0; j < kLanes; ++j) b[j] = _mm_aesenc_si128(b[j], rk[r]);
        for (size_t j = 0; j < kLanes; ++j) {
            __m128i* p = reinterpret_cast<__m128i*>(data + i + 16 * j);
            const __m128i stream = _mm_aesenclast_si128(b[j], rk[10]);
            _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), stream));
        }
    }
    for (; i < length; i += 16) {
        const __m128i stream = EncryptOne(counter(offset + i), rk);
        // A full 16-byte load and store would run past the buffer on a shorter tail, so that goes
        // byte by byte through a local copy of the keystream.
        if (length - i >= 16) {
            __m128i* p = reinterpret_cast<__m128i*>(data + i);
            _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), stream));
        } else {
            uint8_t bytes[16];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), stream);
            for (size_t j = 0; j < length - i; ++j) data[i + j] ^= bytes[j];
            OPENSSL_cleanse(bytes, sizeof(bytes));
        }
    }
    OPENSSL_cleanse(rk, sizeof(rk));
}

#else

bool AesNiAvailable() {
    return false;
}

void AesNiCtrCrypt(uint8_t*, size_t, const uint8_t*, uint64_t, const uint8_t*) {}

#endif
