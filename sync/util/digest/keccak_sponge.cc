/*
 * Hashes by a sponge: input is XORed into the first rate bits of a 1600-bit state, one block at a
 * time with a permutation after each, and output is read back from the same lanes. The hash layer
 * picks the rate from the digest length and hands the buffering to the sponge layer. One queue
 * serves both phases: it holds input short of a block until the first squeeze pads it, then holds
 * the extracted output. That switch is one-way, so the order is init, absorb, squeeze.
 */
#include "sync/util/digest/keccak_sponge.h"

#include <algorithm>
#include <cstring>

namespace {

void AbsorbBlock(KeccakSponge* sponge, const uint8_t* block) {
    // The fused forms cover the rates in common use; any other goes lane by lane.
    switch (sponge->rate) {
        case 576:
            KeccakPermuteAfterXor576(sponge->lanes, block);
            break;
        case 832:
            KeccakPermuteAfterXor832(sponge->lanes, block);
            break;
        case 1024:
            KeccakPermuteAfterXor1024(sponge->lanes, block);
            break;
        case 1088:
            KeccakPermuteAfterXor1088(sponge->lanes, block);
            break;
        case 1152:
            KeccakPermuteAfterXor1152(sponge->lanes, block);
            break;
        case 1344:
            KeccakPermuteAfterXor1344(sponge->lanes, block);
            break;
        default:
            KeccakPermuteAfterXor(sponge->lanes, block, sponge->rate / 64);
            break;
    }
}

// Needs a full block in the queue. The old bytes stay behind, as absorbing overwrites them and
// padding clears the unused part.
void KeccakSpongeAbsorbQueue(KeccakSponge* sponge) {
    AbsorbBlock(sponge, sponge->queue);
    sponge->queuedBits = 0;
}

void ExtractBlock(KeccakSponge* sponge) {
    if (sponge->rate == 1024)
        KeccakExtract1024(sponge->lanes, sponge->queue);
    else
        KeccakExtractLanes(sponge->lanes, sponge->queue, sponge->rate / 64);
    sponge->squeezableBits = sponge->rate;
}

// ORs the bit in, so the target bit must already be zero. Bit 1087 is the top bit of byte 135.
void SetQueueBit(KeccakSponge* sponge, uint32_t bit) {
    sponge->queue[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
}

// Appends a 1 bit, zeros and a closing 1 bit at the end of the block. Absorbing empties a full
// queue at once, so at least one bit is free here.
void KeccakSpongePad(KeccakSponge* sponge) {
    const uint32_t rateBytes = sponge->rate / 8;
    if (sponge->queuedBits + 1 == sponge->rate) {
        // The first padding bit closes this block; the last one needs another.
        SetQueueBit(sponge, sponge->queuedBits);
        KeccakSpongeAbsorbQueue(sponge);
        std::memset(sponge->queue, 0, rateBytes);
    } else {
        // Rounds up to keep a partial last byte: with 11 bits queued, used is 2 and the first
        // padding bit becomes bit 3 of queue[1].
        const uint32_t used = (sponge->queuedBits + 7) / 8;
        std::memset(sponge->queue + used, 0, rateBytes - used);
        SetQueueBit(sponge, sponge->queuedBits);
    }
    SetQueueBit(sponge, sponge->rate - 1);
    KeccakSpongeAbsorbQueue(sponge);
    ExtractBlock(sponge);
    sponge->squeezing = 1;
}

}  // namespace

int KeccakSpongeInit(KeccakSponge* sponge, uint32_t rate, uint32_t capacity) {
    // A block must be whole lanes. The largest rate that passes is 1536 bits, exactly the 192
    // bytes of the queue.
    if (rate + capacity != 1600 || rate == 0 || rate >= 1600 || rate % 64 != 0) return kKeccakFail;
    sponge->rate = rate;
    sponge->capacity = capacity;
    sponge->outputBits = 0;
    KeccakStateInit(sponge->lanes);
    std::memset(sponge->queue, 0, sizeof(sponge->queue));
    sponge->queuedBits = 0;
    sponge->squeezing = 0;
    sponge->squeezableBits = 0;
    return kKeccakSuccess;
}

int KeccakSpongeAbsorb(KeccakSponge* sponge, const uint8_t* data, uint64_t length_bits) {
    // Only the last piece of input may end inside a byte.
    if (sponge->queuedBits % 8 != 0 || sponge->squeezing) return kKeccakFail;
    const uint64_t rate = sponge->rate;
    uint64_t i = 0;
    while (i < length_bits) {
        // With nothing queued, whole blocks are absorbed straight from the caller's memory. The
        // length test comes first so that length_bits - rate cannot wrap below zero.
        if (sponge->queuedBits == 0 && length_bits >= rate && i <= length_bits - rate) {
            const uint64_t blocks = (length_bits - i) / rate;
            const uint8_t* p = data + i / 8;
            for (uint64_t b = 0; b < blocks; ++b, p += rate / 8) AbsorbBlock(sponge, p);
            i += blocks * rate;
            continue;
        }
        // At rate 1088 with 1000 bits queued, 200 new bits split into 88 that complete the block
        // and 112 that stay queued.
        const uint64_t p = std::min<uint64_t>(length_bits - i, rate - sponge->queuedBits);
        const uint32_t partial = static_cast<uint32_t>(p % 8);
        const uint32_t whole = static_cast<uint32_t>(p - partial);
        std::memcpy(sponge->queue + sponge->queuedBits / 8, data + i / 8, whole / 8);
        sponge->queuedBits += whole;
        i += whole;
        if (sponge->queuedBits == sponge->rate) KeccakSpongeAbsorbQueue(sponge);
        if (partial > 0) {
            // Clears the bits above the input, because padding later ORs its first bit in there.
            const uint8_t mask = static_cast<uint8_t>((1u << partial) - 1);
            sponge->queue[sponge->queuedBits / 8] = data[i / 8] & mask;
            sponge->queuedBits += partial;
            i += partial;
        }
    }
    return kKeccakSuccess;
}

int KeccakSpongeSqueeze(KeccakSponge* sponge, uint8_t* output, uint64_t length_bits) {
    // Padding happens before the length check, so even a refused first call ends the input phase.
    if (!sponge->squeezing) KeccakSpongePad(sponge);
    if (length_bits % 8 != 0) return kKeccakFail;
    uint64_t i = 0;
    while (i < length_bits) {
        if (sponge->squeezableBits == 0) {
            KeccakPermute(sponge->lanes);
            ExtractBlock(sponge);
        }
        const uint64_t t = std::min<uint64_t>(sponge->squeezableBits, length_bits - i);
        // The read position follows from what is left: at rate 1088, after 256 bits 832 remain and
        // the next read starts at byte 32.
        std::memcpy(output + i / 8, sponge->queue + (sponge->rate - sponge->squeezableBits) / 8,
                    t / 8);
        sponge->squeezableBits -= static_cast<uint32_t>(t);
        i += t;
    }
    return kKeccakSuccess;
}

int KeccakHashInit(KeccakSponge* sponge, uint32_t output_bits) {
    uint32_t rate;
    switch (output_bits) {
        case 0:
            // Length 0 makes KeccakHashFinal pad but write nothing; output is then drawn with
            // KeccakSpongeSqueeze.
            rate = 1024;
            break;
        case 224:
            rate = 1152;
            break;
        case 256:
            rate = 1088;
            break;
        case 384:
            rate = 832;
            break;
        case 512:
            rate = 576;
            break;
        default:
            return kKeccakBadHashLength;
    }
    KeccakSpongeInit(sponge, rate, 1600 - rate);
    // Set after the init call, which resets outputBits to 0.
    sponge->outputBits = output_bits;
    return kKeccakSuccess;
}

int KeccakHashUpdate(KeccakSponge* sponge, const uint8_t* data, uint64_t length_bits) {
    const uint64_t wholeBits = length_bits - length_bits % 8;
    const int rc = KeccakSpongeAbsorb(sponge, data, wholeBits);
    if (rc != kKeccakSuccess || wholeBits == length_bits) return rc;
    // The message's last bits stand in the high bits of its last byte.
    const uint32_t rest = static_cast<uint32_t>(length_bits % 8);
    // Moves the bits to the low end, where the sponge expects them: three bits 101 arrive as 0xA0
    // and become 0x05.
    const uint8_t last = static_cast<uint8_t>(data[wholeBits / 8] >> (8 - rest));
    return KeccakSpongeAbsorb(sponge, &last, rest);
}

int KeccakHashFinal(KeccakSponge* sponge, uint8_t* output) {
    return KeccakSpongeSqueeze(sponge, output, sponge->outputBits);
}
