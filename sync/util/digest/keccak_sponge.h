// Keccak sponge over the Keccak-f[1600] permutation, as submitted to the SHA-3
// competition (multi-rate padding pad10*1 with no domain bits). With a 256-bit
// output this is Keccak-256, which differs from FIPS 202 SHA3-256.
//
// Plain procedural code over one state record. A record belongs to one
// computation and one thread; the module keeps no shared or static state.
// Lengths are in bits throughout; bit 0 of a byte is its least significant bit.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int {
    kKeccakSuccess = 0,
    // A sponge operation refused: bad rate/capacity, input after a partial byte
    // or after squeezing began, or an output length that is not whole bytes.
    kKeccakFail = 1,
    // An output length the hash layer does not offer.
    kKeccakBadHashLength = 2,
};

constexpr int kKeccakLaneCount = 25;
constexpr int kKeccakQueueBytes = 192;

// The lanes are held in the lane-complementing representation (lanes 1, 2, 8,
// 12, 17 and 20 stored as their complements); that form never leaves the module.
struct alignas(32) KeccakSponge {
    alignas(32) uint64_t lanes[kKeccakLaneCount];
    alignas(32) uint8_t queue[kKeccakQueueBytes];
    uint32_t rate;
    uint32_t capacity;
    uint32_t queuedBits;
    uint32_t outputBits;
    int32_t squeezing;
    uint32_t squeezableBits;
};

// Hash layer: output length 0 (free length), 224, 256, 384 or 512 bits.
int KeccakHashInit(KeccakSponge* sponge, uint32_t output_bits);
int KeccakHashUpdate(KeccakSponge* sponge, const uint8_t* data, uint64_t length_bits);
int KeccakHashFinal(KeccakSponge* sponge, uint8_t* output);

// Sponge layer.
int KeccakSpongeInit(KeccakSponge* sponge, uint32_t rate, uint32_t capacity);
int KeccakSpongeAbsorb(KeccakSponge* sponge, const uint8_t* data, uint64_t length_bits);
int KeccakSpongeSqueeze(KeccakSponge* sponge, uint8_t* output, uint64_t length_bits);

// Permutation layer. Input lanes are read little-endian from any byte address.
void KeccakStateInit(uint64_t* lanes);
void KeccakPermute(uint64_t* lanes);
void KeccakPermuteAfterXor(uint64_t* lanes, const uint8_t* input, uint32_t lane_count);
void KeccakPermuteAfterXor576(uint64_t* lanes, const uint8_t* input);
void KeccakPermuteAfterXor832(uint64_t* lanes, const uint8_t* input);
void KeccakPermuteAfterXor1024(uint64_t* lanes, const uint8_t* input);
void KeccakPermuteAfterXor1088(uint64_t* lanes, const uint8_t* input);
void KeccakPermuteAfterXor1152(uint64_t* lanes, const uint8_t* input);
void KeccakPermuteAfterXor1344(uint64_t* lanes, const uint8_t* input);
// Copies lanes out as little-endian bytes, undoing the complemented form.
void KeccakExtractLanes(const uint64_t* lanes, uint8_t* output, uint32_t lane_count);
void KeccakExtract1024(const uint64_t* lanes, uint8_t* output);
