// Incremental SHA-512 for the Ed25519 code, which uses no digest library so
// that signing stays self-contained. One state per computation and thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct Sha512State {
    uint64_t chain[8];
    uint64_t bitCount[2];  // low word, then high word
    uint32_t waiting;      // bytes held in buffer
    uint8_t buffer[128];
};

void sha512_begin(Sha512State* state);
void sha512_absorb(Sha512State* state, const uint8_t* data, size_t length);
void sha512_finish(Sha512State* state, uint8_t digest[64]);
// Compresses whole 128-byte blocks; the bit counter grows by 1024 for each.
void sha512_compress(Sha512State* state, const uint8_t* blocks, size_t block_count);
