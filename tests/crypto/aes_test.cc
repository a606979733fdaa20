/*
 * Checks AES-128 block encryption, counter mode, CBC with IV chaining and PKCS #7 padding against
 * published vectors, OpenSSL and second ways of computing the same bytes. The checks build on each
 * other: known vectors pin EcbEncrypt, ReferenceCtr derives the counter stream from EcbEncrypt,
 * and Ctr runs the library's counter mode for comparison with that stream. Several failure tests
 * also compare the buffers afterwards, because a refused call must leave data and IV as they were.
 * The shared key and IV are constants, so tests of calls that update the IV work on copies.
 */
#include "sync/crypto/aes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <thread>

#include "crypto/test_bytes.h"
#include "tests/support/soft_assert.h"

using namespace crypto_test;

namespace {

const Bytes kKey = FromHex("000102030405060708090a0b0c0d0e0f");
const Bytes kIv = FromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");

// Uses a fresh cipher object per call, so no key carries over from an earlier one. The length goes
// in as the room in out and must come back as the number of bytes written. Input has to be whole
// 16-byte blocks.
Bytes EcbEncrypt(const Bytes& key, const Bytes& in) {
    Aes aes;
    EXPECT_TRUE(aes.SetKey(key.data()));
    Bytes out(in.size());
    size_t length = out.size();
    EXPECT_TRUE(aes.EncryptBlock(in.data(), in.size(), out.data(), &length));
    EXPECT_EQ(length, in.size());
    return out;
}

// Counter mode by its definition: block i of the stream at byte offset o is
// AES(IV with bytes 0-7 XORed by o + 16i as a little-endian number).
Bytes ReferenceCtr(const Bytes& data, uint64_t offset) {
    Bytes out = data;
    for (size_t i = 0; i * 16 < data.size(); ++i) {
        Bytes counter = kIv;
        const uint64_t at = offset + 16 * i;
        // For offset 32 and i = 1, at is 48 (0x30), so counter[0] becomes 0xf0 ^ 0x30 = 0xc0 and
        // the other bytes keep their IV values.
        for (int b = 0; b < 8; ++b) counter[b] ^= static_cast<uint8_t>(at >> (8 * b));
        const Bytes stream = EcbEncrypt(kKey, counter);
        // The second bound handles a partial last block: with 5 bytes of data, stream bytes 5 to
        // 15 are dropped.
        for (size_t j = 0; j < 16 && 16 * i + j < data.size(); ++j) out[16 * i + j] ^= stream[j];
    }
    return out;
}

// Takes the data by value because AesCtrCrypt works in place; the caller's buffer stays available
// as the input of a second computation.
Bytes Ctr(Bytes data, uint64_t offset) {
    EXPECT_TRUE(AesCtrCrypt(data.data(), data.size(), Vec(kKey), offset, Vec(kIv)));
    return data;
}

}  // namespace

TEST(Aes, Fips197Examples) {
    EXPECT_EQ(ToHex(EcbEncrypt(kKey, FromHex("00112233445566778899aabbccddeeff"))),
              "69c4e0d86a7b0430d8cdb78070b4c55a");
    const Bytes key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes plain = FromHex("3243f6a8885a308d313198a2e0370734");
    const Bytes cipher = EcbEncrypt(key, plain);
    EXPECT_EQ(ToHex(cipher), "3925841d02dc09fbdc118597196a0b32");

    auto aes = CreateAes();
    ASSERT_TRUE(aes->SetKey(key.data()));
    Bytes back(16);
    size_t length = back.size();
    // One SetKey call serves both directions: the ciphertext made by a different object is
    // decrypted here without any separate decryption key setup.
    ASSERT_TRUE(aes->DecryptBlock(cipher.data(), 16, back.data(), &length));
    EXPECT_EQ(ToHex(back), ToHex(plain));

    // Two blocks are encrypted independently.
    Bytes two = plain;
    // With equal input blocks, any chaining or carried state between blocks would make the second
    // half of the output differ from the first.
    two.insert(two.end(), plain.begin(), plain.end());
    EXPECT_EQ(ToHex(EcbEncrypt(key, two)), ToHex(cipher) + ToHex(cipher));
}

TEST(Aes, BlockCallsRefuseWhatTheyCannotDo) {
    Aes aes;
    const Bytes in(32, 1);
    Bytes out(32);
    size_t room = 16;  // too little room for two blocks
    EXPECT_FALSE(aes.EncryptBlock(in.data(), 32, out.data(), &room));
    room = 32;
    // The room is ample this time, so the refusal comes from the length: 20 is not a multiple of
    // 16.
    EXPECT_FALSE(aes.EncryptBlock(in.data(), 20, out.data(), &room));
    // A new object encrypts under the zero key.
    room = 16;
    ASSERT_TRUE(aes.EncryptBlock(in.data(), 16, out.data(), &room));
    // Cuts off the 16 bytes that the call did not write, since the reference result is a single
    // block.
    out.resize(16);
    EXPECT_EQ(ToHex(out), ToHex(EcbEncrypt(Bytes(16, 0), Bytes(16, 1))));
}

TEST(AesCtr, MatchesTheCounterDefinition) {
    struct Case {
        size_t length;
        uint64_t offset;
    };
    // The offsets are multiples of 16, as the mode demands, while lengths such as 1, 5, 33 and
    // 4095 end inside a block. The last case sets the high bytes of the offset, so XORing only its
    // low half into the IV would be noticed.
    const Case cases[] = {{1, 0},          {5, 0},      {16, 0},
                          {40, 32},        {48, 0},     {4095, 4096},
                          {10000, 0x1230}, {70000, 16}, {33, 0xFFFFFFFFFFFFFF00ULL}};
    for (const Case& c : cases) {
        const Bytes data = Pattern(c.length, static_cast<uint32_t>(c.length));
        EXPECT_EQ(ToHex(Ctr(data, c.offset)), ToHex(ReferenceCtr(data, c.offset)))
            << c.length << " at " << c.offset;
    }
}

TEST(AesCtr, FastPathEqualsTheBlockCipherPath) {
    // Lengths around the widths of the fast paths (8 and 16 blocks a run).
    for (size_t n : {0u, 15u, 16u, 17u, 127u, 128u, 129u, 255u, 256u, 257u, 383u, 4099u}) {
        // The largest offset leaves room for one block before the 64-bit position wraps: the
        // second block is at 0xFFFFFFFFFFFFFFF0 + 16 = 0. Both paths must wrap the same way,
        // including inside a multi-block run.
        for (uint64_t offset : {uint64_t{0}, uint64_t{48}, uint64_t{0xFFFFFFFFFFFFFFF0ULL}}) {
            const Bytes data = Pattern(n, static_cast<uint32_t>(n + offset));
            Bytes portable = data;
            ASSERT_TRUE(AesCtrCryptPortable(portable.data(), n, Vec(kKey), offset, Vec(kIv)));
            EXPECT_EQ(ToHex(Ctr(data, offset)), ToHex(portable)) << n << " at " << offset;
        }
    }
    Bytes data = Pattern(40, 1);
    const Bytes before = data;
    // Declared before the call and alive until the test ends, so it covers the refusal of offset
    // 4, which is not on a block boundary.
    ExpectSoftAssert misaligned("sync/crypto/aes.cc");
    EXPECT_FALSE(AesCtrCryptPortable(data.data(), data.size(), Vec(kKey), 4, Vec(kIv)));
    EXPECT_EQ(data, before);
}

TEST(AesCtr, PiecesAtBlockOffsetsEqualOneCall) {
    const Bytes data = Pattern(9000, 2);
    const Bytes whole = Ctr(data, 0);
    // Piece sizes must be multiples of 16, because the running position is passed on as the stream
    // offset. With 4096 the calls cover 4096, 4096 and 808 bytes; only the final piece may end
    // inside a block.
    for (size_t piece : {16u, 32u, 48u, 4096u, 4112u}) {
        Bytes pieces = data;
        for (size_t at = 0; at < data.size(); at += piece) {
            const size_t n = std::min(piece, data.size() - at);
            ASSERT_TRUE(AesCtrCrypt(pieces.data() + at, n, Vec(kKey), at, Vec(kIv)));
        }
        EXPECT_EQ(pieces, whole) << piece;
    }
    // Applying it again restores the data.
    EXPECT_EQ(Ctr(whole, 0), data);
}

TEST(AesCtr, TouchesOnlyTheGivenBytes) {
    Bytes buffer(32, 0xEE);
    // The stream offset is independent of the memory position: encryption starts at buffer byte 8
    // with offset 0. Five bytes use part of one stream block, so bytes 8 to 12 may change, and a
    // full-block write would spill into byte 13 and beyond.
    ASSERT_TRUE(AesCtrCrypt(buffer.data() + 8, 5, Vec(kKey), 0, Vec(kIv)));
    for (size_t i = 0; i < 32; ++i)
        if (i < 8 || i >= 13) {
            EXPECT_EQ(buffer[i], 0xEE) << i;
        }
    ASSERT_TRUE(AesCtrCrypt(buffer.data(), 0, Vec(kKey), 0, Vec(kIv)));
}

TEST(AesCtr, RefusesMisalignedOffsetsAndShortKeys) {
    const Bytes data = Pattern(40, 3);
    Bytes copy = data;
    {
        // The scope limits the expected soft assert to the misaligned call; the short key and
        // short IV below are checked outside it.
        ExpectSoftAssert misaligned("sync/crypto/aes.cc");
        EXPECT_FALSE(AesCtrCrypt(copy.data(), copy.size(), Vec(kKey), 8, Vec(kIv)));
    }
    EXPECT_EQ(copy, data);
    EXPECT_FALSE(AesCtrCrypt(copy.data(), copy.size(), Vec(Bytes(15, 1)), 0, Vec(kIv)));
    // The IV must have 16 bytes even though the offset is XORed into just the first eight.
    EXPECT_FALSE(AesCtrCrypt(copy.data(), copy.size(), Vec(kKey), 0, Vec(Bytes(8, 1))));
    EXPECT_EQ(copy, data);
}

TEST(AesCbc, MatchesOpenSslAndChainsAcrossCalls) {
    const Bytes plain = Pattern(64, 5);
    // OpenSSL's CBC over the whole buffer.
    Bytes expected(64);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey.data(), kIv.data()), 1);
    // Without padding, the 64 bytes are exactly four blocks and the update call writes them all,
    // so no final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, expected.data(), &n, plain.data(), 64), 1);
    EVP_CIPHER_CTX_free(ctx);

    ByteVector whole = Vec(plain), iv = Vec(kIv);
    ASSERT_TRUE(AesCbcEncryptVector(whole, Vec(kKey), iv));
    EXPECT_EQ(Hex(whole), ToHex(expected));
    // The IV comes back as the last ciphertext block. Four blocks are 128 hex digits, so position
    // 96 starts the last 16 bytes.
    EXPECT_EQ(Hex(iv), ToHex(expected).substr(96));

    // Two calls passing the IV along give the same bytes.
    Bytes split = plain;
    uint8_t chain[16];
    std::memcpy(chain, kIv.data(), 16);
    // The first call leaves its ciphertext block in chain, and the second call must start from it.
    // Resetting chain in between would change the bytes from 16 onwards.
    ASSERT_TRUE(AesCbcEncrypt(split.data(), 16, Vec(kKey), chain));
    ASSERT_TRUE(AesCbcEncrypt(split.data() + 16, 48, Vec(kKey), chain));
    EXPECT_EQ(ToHex(split), ToHex(expected));

    // Decryption in pieces, with a longer IV vector whose first 16 bytes count.
    ByteVector first(expected.data(), 32), second(expected.data() + 32, 32);
    ByteVector longIv = Vec(kIv);
    longIv.push_back(0x99), longIv.push_back(0x98), longIv.push_back(0x97), longIv.push_back(0);
    ASSERT_TRUE(AesCbcDecrypt(first, Vec(kKey), longIv));
    // The 20-byte IV is cut to 16 bytes because it is replaced by the last ciphertext block of the
    // piece, here bytes 16 to 31, which the second call needs to decrypt its first block.
    EXPECT_EQ(longIv.size(), 16u);
    EXPECT_EQ(Hex(longIv), ToHex(expected).substr(32, 32));
    ASSERT_TRUE(AesCbcDecrypt(second, Vec(kKey), longIv));
    EXPECT_EQ(Hex(first) + Hex(second), ToHex(plain));
    EXPECT_EQ(Hex(longIv), ToHex(expected).substr(96));

    // A zero length succeeds and leaves the IV alone.
    std::memcpy(chain, kIv.data(), 16);
    // A null data pointer is allowed when the length is zero.
    EXPECT_TRUE(AesCbcEncrypt(nullptr, 0, Vec(kKey), chain));
    EXPECT_EQ(ToHex(chain, 16), ToHex(kIv));
    ByteVector empty, ivCopy = Vec(kIv);
    EXPECT_TRUE(AesCbcDecrypt(empty, Vec(kKey), ivCopy));
    EXPECT_EQ(Hex(ivCopy), ToHex(kIv));
}

TEST(AesCbc, FailuresChangeNothing) {
    const Bytes plain = Pattern(40, 6);  // not whole blocks
    ByteVector data = Vec(plain), iv = Vec(kIv);
    {
        ExpectSoftAssert partial_block("sync/crypto/aes.cc");
        EXPECT_FALSE(AesCbcEncryptVector(data, Vec(kKey), iv));
        EXPECT_FALSE(AesCbcDecrypt(data, Vec(kKey), iv));
        // Each of the two refused calls raises one soft assert: 40 bytes are two and a half
        // blocks.
        EXPECT_EQ(partial_block.count(), 2);
    }
    EXPECT_EQ(Hex(data), ToHex(plain));
    EXPECT_EQ(Hex(iv), ToHex(kIv));

    // Whole blocks, so the refusals below can come only from the short IV or the short key.
    ByteVector blocks = Vec(Pattern(32, 7));
    const std::string before = Hex(blocks);
    ByteVector shortIv = Vec(Bytes(15, 0));
    EXPECT_FALSE(AesCbcEncryptVector(blocks, Vec(kKey), shortIv));
    EXPECT_FALSE(AesCbcDecrypt(blocks, Vec(kKey), shortIv));
    EXPECT_FALSE(AesCbcEncryptVector(blocks, Vec(Bytes(10, 1)), iv));
    EXPECT_FALSE(AesCbcDecrypt(blocks, Vec(Bytes(10, 1)), iv));
    EXPECT_EQ(Hex(blocks), before);
    // A short IV is neither extended nor replaced on failure, in contrast to the trimming of a
    // longer one on success.
    EXPECT_EQ(shortIv.size(), 15u);
}

TEST(AesPkcs7, PadAddsOneToSixteenBytes) {
    // The amount added is 16 - length % 16, so 17 gives 15. Whole-block and empty inputs gain a
    // full block, which keeps the last byte readable as a pad count.
    const struct {
        size_t length;
        size_t added;
    } cases[] = {{0, 16}, {1, 15}, {15, 1}, {16, 16}, {17, 15}, {31, 1}};
    for (const auto& c : cases) {
        ByteVector data = Vec(Pattern(c.length, 1));
        ASSERT_TRUE(AesPkcs7Pad(data));
        ASSERT_EQ(data.size(), c.length + c.added);
        for (size_t i = c.length; i < data.size(); ++i) EXPECT_EQ(data[i], c.added);
    }
}

TEST(AesPkcs7, UnpadAcceptsOnlyWellFormedPadding) {
    struct Case {
        const char* name;
        Bytes data;
        bool ok;
        size_t left;
    };
    Bytes sixteenPad(16, 0x10);
    // Seventeen bytes show that unpadding does not insist on whole blocks: the last sixteen are
    // removed and 0x41 remains.
    Bytes seventeen(17, 0x10);
    seventeen[0] = 0x41;
    Bytes endsZero = Pattern(16, 2);
    endsZero.back() = 0x00;
    Bytes endsThreeMixed = Pattern(16, 3);
    // The last byte claims three padding bytes, but byte 13 is 0x07. Checking only the last byte
    // would wrongly accept this.
    endsThreeMixed[13] = 0x07, endsThreeMixed[14] = 0x03, endsThreeMixed[15] = 0x03;
    Bytes endsThree = Pattern(16, 3);
    endsThree[13] = endsThree[14] = endsThree[15] = 0x03;
    Bytes tooLarge = Pattern(32, 4);
    // 0x11 claims 17 bytes. The 32-byte buffer could supply them, but padding never exceeds one
    // block.
    tooLarge.back() = 0x11;
    Bytes sixteenEndsWith10 = Pattern(16, 5);
    sixteenEndsWith10.back() = 0x10;
    const Case cases[] = {
        {"all padding", sixteenPad, true, 0},
        {"17 bytes ending in sixteen 0x10", seventeen, true, 1},
        {"last byte 0", endsZero, false, 16},
        {"mixed padding bytes", endsThreeMixed, false, 16},
        {"three 0x03", endsThree, true, 13},
        {"value above 16", tooLarge, false, 32},
        {"0x10 but not sixteen of them", sixteenEndsWith10, false, 16},
        {"empty", {}, false, 0},
    };
    for (const Case& c : cases) {
        ByteVector data = Vec(c.data);
        // Less than a block cannot have come from a decryption: a caller error.
        ExpectSoftAssert short_input("sync/crypto/aes.cc", c.data.size() < 16);
        EXPECT_EQ(AesPkcs7Unpad(data), c.ok) << c.name;
        // The size must be asserted first: the comparison below walks over data and would read
        // past c.data if data had grown.
        ASSERT_EQ(data.size(), c.left) << c.name;
        EXPECT_TRUE(std::equal(data.begin(), data.end(), c.data.begin())) << c.name;
    }
}

TEST(AesPkcs7, PadEncryptDecryptUnpadRoundTrips) {
    // Lengths 0 to 64 cover each remainder modulo 16 and go up to five blocks, as 64 bytes are
    // padded to 80.
    for (size_t n = 0; n <= 64; ++n) {
        const Bytes plain = Pattern(n, static_cast<uint32_t>(n));
        ByteVector data = Vec(plain), iv = Vec(kIv);
        ASSERT_TRUE(AesPkcs7Pad(data));
        ASSERT_TRUE(AesCbcEncryptVector(data, Vec(kKey), iv));
        // Encryption has already moved iv on to the last ciphertext block, so decryption needs a
        // fresh copy of the starting IV.
        ByteVector ivBack = Vec(kIv);
        ASSERT_TRUE(AesCbcDecrypt(data, Vec(kKey), ivBack));
        ASSERT_TRUE(AesPkcs7Unpad(data)) << n;
        EXPECT_EQ(Hex(data), ToHex(plain)) << n;
    }
}

TEST(AesModes, ThreadsWithDifferentKeysDoNotMix) {
    // Each thread keys its own cipher for every call; interleaved calls with
    // different keys on several threads must give each thread's own result.
    constexpr int kThreads = 4;
    const Bytes data = Pattern(3000, 8);
    Bytes expected[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        expected[t] = data;
        const Bytes key = Pattern(16, 900 + t);
        // The expected bytes are computed before any thread starts, through the portable path, and
        // are only read afterwards.
        ASSERT_TRUE(AesCtrCryptPortable(expected[t].data(), data.size(), Vec(key), 0, Vec(kIv)));
    }
    bool ok[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing it. The other locals
        // are shared by reference; each thread writes only its own element of ok.
        threads.emplace_back([&, t] {
            const ByteVector key = Vec(Pattern(16, 900 + t));
            bool good = true;
            for (int round = 0; round < 50; ++round) {
                Bytes ctr = data;
                good &= AesCtrCrypt(ctr.data(), ctr.size(), key, 0, Vec(kIv)) && ctr == expected[t];
                ByteVector cbc = Vec(Pattern(64, t)), iv = Vec(kIv), ivBack = Vec(kIv);
                const ByteVector plain = cbc;
                good &= AesCbcEncryptVector(cbc, key, iv) && AesCbcDecrypt(cbc, key, ivBack) &&
                        cbc == plain;
            }
            ok[t] = good;
        });
    }
    // Joining comes before reading ok: it makes the threads' writes visible and keeps the captured
    // locals alive while they are in use.
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(ok[t]) << "thread " << t;
}
