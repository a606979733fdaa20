/*
 * Tests a Keccak sponge module against a slow reference permutation built here from the
 * algorithm's definition, so the two sides share no permutation code. ReferencePermutation derives
 * its tables once and Reference() hands out the single instance. Byte strings become lanes through
 * LaneOf. The permutation tests load a state into the module's stored form, run one entry point,
 * extract the lanes and compare them with the reference. The digest and sponge tests compare bytes
 * with published digests, with the reference applied to blocks padded by hand, or with the same
 * stream taken in another way.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/test_bytes.h"
#include "sync/util/digest/keccak_sponge.h"

using namespace crypto_test;

namespace {

// Keccak-f[1600] written straight from its definition: round constants from the
// LFSR, rotation offsets from the (x, y) walk, plain lanes, one step at a time.
class ReferencePermutation {
public:
    // Offsets are stored at x + 5 * y. The walk starts at (1, 0) and goes on to (0, 2) and (2, 1),
    // giving lanes 1, 10 and 7 the offsets 1, 3 and 6. Its 24 steps never reach (0, 0), so lane 0
    // is set apart.
    ReferencePermutation() {
        int x = 1, y = 0;
        offsets_[0] = 0;
        for (int t = 0; t < 24; ++t) {
            // Triangular numbers outgrow a lane, so they are reduced: t = 10 gives 66, stored as
            // 2. Rotate relies on offsets below 64.
            offsets_[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
            // Both new coordinates come from the old pair, so they are worked out before either is
            // overwritten.
            const int nx = y, ny = (2 * x + 3 * y) % 5;
            x = nx, y = ny;
        }
        for (int round = 0; round < 24; ++round) {
            uint64_t rc = 0;
            // Seven LFSR bits per round land on bit positions 2^j - 1, that is 0, 1, 3, 7, 15, 31
            // and 63. In round 1 the steps 7 to 13 yield ones at j = 1, 3 and 4, which sets bits
            // 1, 7 and 15 and makes the constant 0x8082.
            for (int j = 0; j < 7; ++j)
                if (LfsrBit(j + 7 * round)) rc |= uint64_t{1} << ((1 << j) - 1);
            constants_[round] = rc;
        }
    }

    // Works in place on true, uncomplemented lanes. A state in the module's stored form has to
    // pass through ExtractState first.
    void Permute(uint64_t a[25]) const {
        for (int round = 0; round < 24; ++round) {
            uint64_t c[5], b[25];
            // Theta: the five column parities are taken before any lane changes, since each d
            // mixes two columns of the old state.
            for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
            for (int x = 0; x < 5; ++x) {
                const uint64_t d = c[(x + 4) % 5] ^ Rotate(c[(x + 1) % 5], 1);
                for (int y = 0; y < 5; ++y) a[x + 5 * y] ^= d;
            }
            for (int i = 0; i < 25; ++i) a[i] = Rotate(a[i], offsets_[i]);
            // Rho has rotated each lane in place; pi now moves them into b. For example b[1] takes
            // a[6] and b[5] takes a[3].
            for (int x = 0; x < 5; ++x)
                for (int y = 0; y < 5; ++y) b[x + 5 * y] = a[(x + 3 * y) % 5 + 5 * x];
            // Chi reads two neighbours in the same row, so it reads from b and writes to a. Done
            // in place, later lanes of a row would see values already replaced.
            for (int x = 0; x < 5; ++x)
                for (int y = 0; y < 5; ++y)
                    a[x + 5 * y] =
                        b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
            a[0] ^= constants_[round];
        }
    }

private:
    // Zero is a case of its own because lane 0 has offset 0, and shifting a 64-bit value right by
    // 64 is undefined.
    static uint64_t Rotate(uint64_t v, int n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); }
    // Replays the register from its seed 1 on each call. The sequence repeats after 255 steps, so
    // t is reduced first, and step 0 is the seed's own low bit. After seven shifts r is 0x80; the
    // eighth shift drops the top bit and folds in 0x71.
    static bool LfsrBit(int t) {
        if (t % 255 == 0) return true;
        uint8_t r = 1;
        for (int i = 1; i <= t % 255; ++i)
            r = (r & 0x80) ? static_cast<uint8_t>((r << 1) ^ 0x71) : static_cast<uint8_t>(r << 1);
        return r & 1;
    }

    int offsets_[25];
    uint64_t constants_[24];
};

const ReferencePermutation& Reference() {
    static const ReferencePermutation reference;
    return reference;
}

// Byte 0 becomes the lowest byte of the lane whatever the host's byte order, and p needs no
// alignment.
uint64_t LaneOf(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Keccak-256 by the book: pad10*1 with no domain bits over 136-byte blocks.
Bytes ReferenceKeccak256(const Bytes& message) {
    Bytes padded = message;
    // One padding byte is added even when the message fills its blocks, so an empty message still
    // gives one block and 136 bytes give two.
    padded.push_back(0x01);
    while (padded.size() % 136 != 0) padded.push_back(0);
    // OR, not assignment: with 135 message bytes the last byte is also the first padding byte, and
    // has to become 0x81.
    padded.back() |= 0x80;
    uint64_t state[25] = {};
    for (size_t at = 0; at < padded.size(); at += 136) {
        // 17 lanes make the 136-byte rate; lanes 17 to 24 are the capacity and take no input
        // directly.
        for (int i = 0; i < 17; ++i) state[i] ^= LaneOf(padded.data() + at + 8 * i);
        Reference().Permute(state);
    }
    Bytes out(32);
    for (int i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(state[i / 8] >> (8 * (i % 8)));
    return out;
}

// Hashes through the module, in pieces of piece_size bytes; 0 means one single feed.
Bytes Keccak256(const Bytes& message, size_t piece_size = 0) {
    alignas(32) KeccakSponge sponge;
    EXPECT_EQ(KeccakHashInit(&sponge, 256), kKeccakSuccess);
    // The added 1 keeps the step above zero for an empty message, which then goes to Final without
    // any Update.
    if (piece_size == 0) piece_size = message.size() + 1;
    for (size_t at = 0; at < message.size(); at += piece_size) {
        const size_t n = std::min(piece_size, message.size() - at);
        // The module counts input in bits, hence the factor 8.
        EXPECT_EQ(KeccakHashUpdate(&sponge, message.data() + at, n * 8), kKeccakSuccess);
    }
    Bytes out(32);
    EXPECT_EQ(KeccakHashFinal(&sponge, out.data()), kKeccakSuccess);
    return out;
}

// Puts true lane values into the module's stored form, whatever that form is:
// XOR is the same on complemented lanes.
void LoadState(uint64_t lanes[25], const uint64_t truth[25]) {
    // The freshly initialised lanes stand for the all-zero state. XORing a true value into a
    // complemented lane gives the complement of that value, since ~0 ^ t equals ~t.
    KeccakStateInit(lanes);
    for (int i = 0; i < 25; ++i) lanes[i] ^= truth[i];
}

// Goes through the module's own extraction, which undoes the stored form, so the caller needn't
// know which lanes are complemented.
void ExtractState(const uint64_t lanes[25], uint64_t truth[25]) {
    uint8_t bytes[200];
    KeccakExtractLanes(lanes, bytes, 25);
    for (int i = 0; i < 25; ++i) truth[i] = LaneOf(bytes + 8 * i);
}

}  // namespace

// Runs `run` on a pseudo-random state held in the module's form and compares
// the result with XORing `count` input lanes and applying the reference.
template <typename Run>
void ExpectLikeReference(uint32_t seed, const Bytes& input, uint32_t count, Run run) {
    const Bytes init = Pattern(200, seed);
    uint64_t truth[25];
    for (int i = 0; i < 25; ++i) truth[i] = LaneOf(init.data() + 8 * i);
    alignas(32) uint64_t lanes[25];
    LoadState(lanes, truth);
    run(lanes);
    // The reference gets the input lanes here, while `run` has XORed them itself. With a count of
    // 0 the input is not read, so it may be empty.
    for (uint32_t i = 0; i < count; ++i) truth[i] ^= LaneOf(input.data() + 8 * i);
    Reference().Permute(truth);
    uint64_t got[25];
    ExtractState(lanes, got);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(got[i], truth[i]) << count << " lanes, lane " << i;
}

TEST(KeccakPermutation, MatchesReferenceOnRandomStates) {
    for (uint32_t seed = 1; seed <= 8; ++seed)
        ExpectLikeReference(seed, {}, 0, [](uint64_t* l) { KeccakPermute(l); });
}

TEST(KeccakPermutation, EveryXorEntryPointEqualsXorThenPermute) {
    struct Entry {
        uint32_t lanes;
        void (*fn)(uint64_t*, const uint8_t*);
    };
    // The number in each name is the input width in bits, 64 per lane: 9 lanes are 576 bits and 21
    // are 1344. A wrong pairing would make the reference absorb a different amount from the
    // function.
    const Entry fused[] = {{9, KeccakPermuteAfterXor576},   {13, KeccakPermuteAfterXor832},
                           {16, KeccakPermuteAfterXor1024}, {17, KeccakPermuteAfterXor1088},
                           {18, KeccakPermuteAfterXor1152}, {21, KeccakPermuteAfterXor1344}};
    const Bytes input = Pattern(200, 77);
    // The lane count doubles as the seed, so different counts start from different states.
    auto check = [&](uint32_t count, auto&& run) { ExpectLikeReference(count, input, count, run); };
    for (const Entry& e : fused) check(e.lanes, [&](uint64_t* l) { e.fn(l, input.data() + 0); });
    for (uint32_t count : {0u, 1u, 5u, 17u, 24u, 25u})
        check(count, [&](uint64_t* l) { KeccakPermuteAfterXor(l, input.data(), count); });
    // Input lanes are read from any byte address.
    check(17, [&](uint64_t* l) {
        // 201 bytes leave room for the 200 input bytes after a start shifted by one.
        Bytes shifted(201);
        std::memcpy(shifted.data() + 1, input.data(), 200);
        KeccakPermuteAfterXor1088(l, shifted.data() + 1);
    });
}

TEST(KeccakPermutation, ExtractionUndoesTheComplementedForm) {
    alignas(32) uint64_t lanes[25];
    KeccakStateInit(lanes);
    uint8_t out[200];
    // The 0xAA fill makes a byte that extraction fails to write show up as non-zero.
    std::memset(out, 0xAA, sizeof(out));
    KeccakExtractLanes(lanes, out, 25);
    for (uint8_t b : out) ASSERT_EQ(b, 0);
    uint8_t block[128];
    KeccakExtract1024(lanes, block);
    for (uint8_t b : block) ASSERT_EQ(b, 0);
    // Partial extraction writes exactly the lanes asked for.
    std::memset(out, 0xAA, sizeof(out));
    // Three lanes are 24 bytes, so bytes 24 and up must keep their fill.
    KeccakExtractLanes(lanes, out, 3);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(out[i], 0);
    for (int i = 24; i < 200; ++i) EXPECT_EQ(out[i], 0xAA);
}

// SHA3-256 shares the rate and the permutation and differs in the bits put before the padding, so
// the inequality at the end catches a module that adds the SHA-3 domain bits.
TEST(Keccak256, PublishedDigestsNotSha3) {
    EXPECT_EQ(ToHex(Keccak256({})),
              "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
    EXPECT_EQ(ToHex(Keccak256(FromText("abc"))),
              "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
    // FIPS 202 SHA3-256 of the empty message begins a7 ff c6 f8.
    EXPECT_NE(ToHex(Keccak256({})).substr(0, 8), "a7ffc6f8");
}

TEST(Keccak256, MatchesReferenceAcrossBlockEdges) {
    std::vector<size_t> lengths;
    // 0 to 300 passes the block edges at 136 and 272, including 135 and 271 where both padding
    // bits share one byte. The loop after it adds the edges at 408, 544 and 680.
    for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
    for (size_t k = 3; k <= 5; ++k)
        for (size_t d : {136 * k - 1, 136 * k, 136 * k + 1}) lengths.push_back(d);
    for (size_t n : lengths) {
        const Bytes message = Pattern(n, static_cast<uint32_t>(n));
        EXPECT_EQ(ToHex(Keccak256(message)), ToHex(ReferenceKeccak256(message))) << n << " bytes";
    }
}

TEST(Keccak256, PiecesEqualOneFeed) {
    for (size_t n : {135u, 136u, 137u, 272u, 544u, 1000u}) {
        const Bytes message = Pattern(n, 9);
        const std::string whole = ToHex(Keccak256(message));
        // Pieces below, at and just above the 136-byte block, so that feeds end inside a block, on
        // its edge and past it.
        for (size_t piece : {1u, 7u, 8u, 135u, 136u, 137u, 271u})
            EXPECT_EQ(ToHex(Keccak256(message, piece)), whole) << n << " in " << piece;
    }
}

TEST(KeccakSponge, RefusalsLeaveTheRecordAlone) {
    alignas(32) KeccakSponge sponge;
    // A recognisable fill lets memcmp show whether a refused call wrote anything to the record.
    std::memset(&sponge, 0x5C, sizeof(sponge));
    alignas(32) KeccakSponge before;
    std::memcpy(&before, &sponge, sizeof(sponge));
    EXPECT_EQ(KeccakHashInit(&sponge, 128), kKeccakBadHashLength);
    EXPECT_EQ(std::memcmp(&sponge, &before, sizeof(sponge)), 0);
    // Three different faults: 1000 + 600 is 1600 but 1000 is no multiple of 64; 1088 + 500 is
    // 1588, not 1600; 1600 + 0 adds up but leaves no capacity.
    EXPECT_EQ(KeccakSpongeInit(&sponge, 1000, 600), kKeccakFail);
    EXPECT_EQ(KeccakSpongeInit(&sponge, 1088, 500), kKeccakFail);
    EXPECT_EQ(KeccakSpongeInit(&sponge, 1600, 0), kKeccakFail);
    EXPECT_EQ(std::memcmp(&sponge, &before, sizeof(sponge)), 0);
    for (uint32_t bits : {0u, 224u, 256u, 384u, 512u})
        EXPECT_EQ(KeccakHashInit(&sponge, bits), kKeccakSuccess) << bits;
}

TEST(KeccakSponge, InputAfterSqueezeIsRefusedAndTheStreamGoesOn) {
    const Bytes message = Pattern(50, 3);
    alignas(32) KeccakSponge whole;
    KeccakHashInit(&whole, 256);
    KeccakHashUpdate(&whole, message.data(), message.size() * 8);
    uint8_t stream[64];
    // 512 bits in one squeeze serve as the yardstick for the two 256-bit halves taken below.
    ASSERT_EQ(KeccakSpongeSqueeze(&whole, stream, 512), kKeccakSuccess);

    alignas(32) KeccakSponge sponge;
    KeccakHashInit(&sponge, 256);
    KeccakHashUpdate(&sponge, message.data(), message.size() * 8);
    uint8_t first[32], second[32];
    ASSERT_EQ(KeccakHashFinal(&sponge, first), kKeccakSuccess);
    // Output has begun, so more input is refused. The next Final must then yield bytes 32 to 63 of
    // the stream, which shows that the refusal changed nothing.
    EXPECT_EQ(KeccakHashUpdate(&sponge, message.data(), 8), kKeccakFail);
    ASSERT_EQ(KeccakHashFinal(&sponge, second), kKeccakSuccess);
    EXPECT_EQ(ToHex(first, 32), ToHex(stream, 32));
    EXPECT_EQ(ToHex(second, 32), ToHex(stream + 32, 32));

    uint8_t odd[2];
    // 12 bits are not a whole number of bytes, and a squeeze of that length is refused.
    EXPECT_EQ(KeccakSpongeSqueeze(&sponge, odd, 12), kKeccakFail);
}

TEST(KeccakSponge, LongSqueezeCrossesBlocks) {
    // A free-length sponge (rate 1024) squeezed over several blocks equals the
    // same stream taken in odd-sized pieces.
    alignas(32) KeccakSponge a, b;
    KeccakHashInit(&a, 0);
    KeccakHashInit(&b, 0);
    uint8_t big[400], pieces[400];
    ASSERT_EQ(KeccakSpongeSqueeze(&a, big, sizeof(big) * 8), kKeccakSuccess);
    // The rate is 128 bytes, so 40-byte pieces straddle block ends: the fourth covers bytes 120 to
    // 159.
    for (size_t at = 0; at < sizeof(pieces); at += 40)
        ASSERT_EQ(KeccakSpongeSqueeze(&b, pieces + at, 40 * 8), kKeccakSuccess);
    EXPECT_EQ(ToHex(big, sizeof(big)), ToHex(pieces, sizeof(pieces)));
    // The first block is the reference permutation of the padded empty input.
    uint64_t state[25] = {};
    state[0] ^= 0x01;
    // Byte 127, the last of the block, is the top byte of lane 15, because 15 * 8 + 7 = 127.
    state[15] ^= uint64_t{0x80} << 56;
    Reference().Permute(state);
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ(big[i], static_cast<uint8_t>(state[i / 8] >> (8 * (i % 8)))) << i;
}

TEST(KeccakSponge, TrailingBitsAreTheLastInput) {
    // Three message bits 101 stand in the high bits of the byte 0xA0.
    const uint8_t byte = 0xA0;
    alignas(32) KeccakSponge sponge;
    KeccakHashInit(&sponge, 256);
    const Bytes head = Pattern(10, 5);
    ASSERT_EQ(KeccakHashUpdate(&sponge, head.data(), 80), kKeccakSuccess);
    // A feed that ends inside a byte has to be the last, so the whole byte offered next is
    // refused.
    ASSERT_EQ(KeccakHashUpdate(&sponge, &byte, 3), kKeccakSuccess);
    EXPECT_EQ(KeccakHashUpdate(&sponge, head.data(), 8), kKeccakFail);
    uint8_t got[32];
    ASSERT_EQ(KeccakHashFinal(&sponge, got), kKeccakSuccess);

    // By hand: the bits 1,0,1 as bits 0-2, then the padding bit at bit 3.
    uint8_t block[136] = {};
    std::memcpy(block, head.data(), 10);
    // Gives 0x0D: message bits 0 and 2 plus the padding bit at 3. Update takes a partial byte from
    // the high end, whereas the sponge numbers bits from the low end.
    block[10] = 0x05 | 0x08;
    block[135] |= 0x80;
    uint64_t state[25] = {};
    for (int i = 0; i < 17; ++i) state[i] ^= LaneOf(block + 8 * i);
    Reference().Permute(state);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(got[i], static_cast<uint8_t>(state[i / 8] >> (8 * (i % 8)))) << i;
}

TEST(KeccakSponge, LastBitOfABlockPadsIntoTheNext) {
    // 1087 bits leave one free bit: the first padding bit closes the block and
    // the closing bit needs a block of its own.
    const Bytes message = Pattern(136, 11);
    alignas(32) KeccakSponge sponge;
    KeccakSpongeInit(&sponge, 1088, 512);
    // 1087 bits are 135 bytes and 7 bits. Unlike KeccakHashUpdate, this call takes the partial
    // byte's bits from the low end, which is why the hand-made block keeps message[135] & 0x7F.
    ASSERT_EQ(KeccakSpongeAbsorb(&sponge, message.data(), 1087), kKeccakSuccess);
    uint8_t got[32];
    ASSERT_EQ(KeccakSpongeSqueeze(&sponge, got, 256), kKeccakSuccess);

    uint8_t first[136];
    std::memcpy(first, message.data(), 136);
    // Bit 7 of the message byte is not part of the input; the first padding bit takes its place.
    first[135] = static_cast<uint8_t>((message[135] & 0x7F) | 0x80);
    uint8_t second[136] = {};
    second[135] = 0x80;
    uint64_t state[25] = {};
    // The state carries over from the first block to the second, and the digest is read after both
    // permutations.
    for (const uint8_t* block : {first, second}) {
        for (int i = 0; i < 17; ++i) state[i] ^= LaneOf(block + 8 * i);
        Reference().Permute(state);
    }
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(got[i], static_cast<uint8_t>(state[i / 8] >> (8 * (i % 8)))) << i;
}
