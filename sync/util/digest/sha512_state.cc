/*
 * Computes SHA-512 over input that arrives in pieces of any size. Absorbing tops up the partial
 * block in buffer, compresses whole blocks straight from the caller's memory and keeps the
 * remainder; finishing pads that remainder, appends the message length and writes the chain out
 * big-endian. bitCount covers only blocks already compressed, so the waiting bytes are added to it
 * at the end. Finishing alters the chain, so a state needs sha512_begin before it is used again.
 */
#include "sync/util/digest/sha512_state.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// One constant per round, fixed by the SHA-512 standard; a changed digit would still compile but
// give digests that match no other implementation.
constexpr uint64_t kRoundConstants[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

constexpr uint64_t kInitialChain[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// Built by shifts, so neither the host's byte order nor the alignment of p matters.
uint64_t LoadBigEndian64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

void StoreBigEndian64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

uint64_t Ror(uint64_t x, int n) {
    return std::rotr(x, n);
}

// Expands the block to 80 words, runs 80 rounds and adds the result to the chain. It leaves
// bitCount alone, so padding blocks are not counted as message. Sums wrap modulo 2^64, as the
// algorithm requires.
void CompressBlock(uint64_t chain[8], const uint8_t* block) {
    uint64_t w[80];
    for (int t = 0; t < 16; ++t) w[t] = LoadBigEndian64(block + 8 * t);
    for (int t = 16; t < 80; ++t) {
        const uint64_t s0 = Ror(w[t - 15], 1) ^ Ror(w[t - 15], 8) ^ (w[t - 15] >> 7);
        const uint64_t s1 = Ror(w[t - 2], 19) ^ Ror(w[t - 2], 61) ^ (w[t - 2] >> 6);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint64_t a = chain[0], b = chain[1], c = chain[2], d = chain[3];
    uint64_t e = chain[4], f = chain[5], g = chain[6], h = chain[7];
    for (int t = 0; t < 80; ++t) {
        const uint64_t s1 = Ror(e, 14) ^ Ror(e, 18) ^ Ror(e, 41);
        // Each bit of e picks the bit of f (1) or of g (0); maj below takes the value that at
        // least two of a, b and c share.
        const uint64_t ch = (e & f) ^ (~e & g);
        const uint64_t t1 = h + s1 + ch + kRoundConstants[t] + w[t];
        const uint64_t s0 = Ror(a, 28) ^ Ror(a, 34) ^ Ror(a, 39);
        const uint64_t maj = (a & b) ^ (a & c) ^ (b & c);
        const uint64_t t2 = s0 + maj;
        // The order matters: each variable must take its neighbour's old value, so h moves first
        // and a is replaced last.
        h = g, g = f, f = e, e = d + t1;
        d = c, c = b, b = a, a = t1 + t2;
    }
    // Adding to the old chain, not replacing it, keeps the rounds from being run backwards.
    chain[0] += a, chain[1] += b, chain[2] += c, chain[3] += d;
    chain[4] += e, chain[5] += f, chain[6] += g, chain[7] += h;
}

}  // namespace

void sha512_begin(Sha512State* state) {
    // The buffer needs no clearing, since only its first waiting bytes are ever read as input.
    std::memcpy(state->chain, kInitialChain, sizeof(kInitialChain));
    state->bitCount[0] = state->bitCount[1] = 0;
    state->waiting = 0;
}

void sha512_compress(Sha512State* state, const uint8_t* blocks, size_t block_count) {
    for (size_t i = 0; i < block_count; ++i) {
        CompressBlock(state->chain, blocks + 128 * i);
        state->bitCount[0] += 1024;
        // A low word below 1024 after the addition has wrapped, so one is carried into the high
        // word.
        if (state->bitCount[0] < 1024) ++state->bitCount[1];
    }
}

void sha512_absorb(Sha512State* state, const uint8_t* data, size_t length) {
    if (state->waiting > 0) {
        // With 100 bytes waiting and 200 new ones, 28 complete the block, 128 are compressed
        // directly and 44 are kept.
        const size_t take = std::min<size_t>(length, 128 - state->waiting);
        // The guard keeps memcpy from being given a null pointer when the input is empty.
        if (take > 0) std::memcpy(state->buffer + state->waiting, data, take);
        state->waiting += static_cast<uint32_t>(take);
        data += take;
        length -= take;
        if (state->waiting < 128) return;
        sha512_compress(state, state->buffer, 1);
        state->waiting = 0;
    }
    const size_t blocks = length / 128;
    sha512_compress(state, data, blocks);
    data += blocks * 128;
    length -= blocks * 128;
    if (length > 0) std::memcpy(state->buffer, data, length);
    state->waiting = static_cast<uint32_t>(length);
}

void sha512_finish(Sha512State* state, uint8_t digest[64]) {
    const uint32_t waiting = state->waiting;
    uint8_t* buf = state->buffer;
    // Absorbing leaves at most 127 bytes waiting, so the marker byte always fits.
    buf[waiting] = 0x80;
    std::memset(buf + waiting + 1, 0, 127 - waiting);
    const uint64_t low = state->bitCount[0] + 8 * uint64_t{waiting};
    const uint64_t high = state->bitCount[1] + (low < state->bitCount[0] ? 1 : 0);
    // The length takes bytes 112 to 127. With 111 bytes waiting the marker lands on byte 111 and
    // all fits; from 112 on the length needs a block of its own.
    if (waiting > 111) {
        CompressBlock(state->chain, buf);
        std::memset(buf, 0, 128);
    }
    StoreBigEndian64(buf + 112, high);
    StoreBigEndian64(buf + 120, low);
    CompressBlock(state->chain, buf);
    for (int i = 0; i < 8; ++i) StoreBigEndian64(digest + 8 * i, state->chain[i]);
}
