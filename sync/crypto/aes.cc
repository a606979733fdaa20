/*
 * Encrypts and decrypts with AES-128 through OpenSSL, as single blocks, in counter mode and in CBC
 * mode, and adds or strips PKCS#7 padding. An Aes object holds the raw key and a context for each
 * direction; SetKey only marks them stale, and Context makes or re-keys the one needed at the next
 * block call. The portable counter mode and both CBC directions borrow one such object per thread
 * and re-key it at each call. AesCtrCrypt bypasses it when the processor has AES instructions.
 */
#include "sync/crypto/aes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sync/crypto/aes_ni_ctr.h"
#include "sync/logging/pnlog.h"

static_assert(std::endian::native == std::endian::little,
              "counter offsets are written into the IV in host order");

namespace {

const EVP_CIPHER* Aes128Ecb() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    return cipher;
}

// EVP counts in int; larger buffers go through in pieces of whole blocks.
constexpr size_t kMaxEvpPiece = size_t{1} << 30;

// Counter blocks per keystream batch: large enough to keep the cipher's
// parallel lanes busy, small enough to stay in the first-level cache.
constexpr size_t kCtrBatchBlocks = 256;

// SetKey and the AES instruction path read 16 bytes through a bare pointer, so this size check has
// to come before either.
bool UsableKey(const ByteVector& key) {
    return key.size() >= kAesKeySize;
}

// The modes key a cipher for every call. Setting up an OpenSSL context costs
// about as much as encrypting a few kilobytes, so each thread keeps one and
// only re-keys it; nothing is shared between threads.
Aes& ModeCipher(const ByteVector& key) {
    thread_local Aes cipher;
    cipher.SetKey(key.data());
    return cipher;
}

// Takes the widest steps first and leaves the rest to narrower ones: with SSE2, 30 bytes take one
// 16-byte step, one 8-byte step and six single bytes. The unaligned loads and memcpy let both
// pointers have any alignment.
void XorBytes(uint8_t* data, const uint8_t* stream, size_t length) {
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= length; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stream + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(data + i), _mm_xor_si128(a, b));
    }
#endif
    for (; i + 8 <= length; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, data + i, 8);
        std::memcpy(&b, stream + i, 8);
        a ^= b;
        std::memcpy(data + i, &a, 8);
    }
    for (; i < length; ++i) data[i] ^= stream[i];
}

// XORs the keystream into data[0, length); the buffer's first byte sits at
// stream offset `offset`. *done tells how far it got when the cipher failed.
bool ApplyKeystream(Aes& aes, uint8_t* data, size_t length, uint64_t offset, const uint8_t* iv,
                    size_t* done) {
    alignas(16) uint8_t stream[kCtrBatchBlocks * kAesBlockSize];
    uint64_t ivLow;
    std::memcpy(&ivLow, iv, 8);
    for (*done = 0; *done < length;) {
        const size_t at = *done;
        const size_t piece = std::min(length - at, sizeof(stream));
        // Rounds up so that a short tail still gets a full counter block. For 5000 bytes the first
        // batch is 4096 bytes in 256 blocks and the second is 904 bytes in 57 blocks, whose last 8
        // keystream bytes go unused.
        const size_t blocks = (piece + kAesBlockSize - 1) / kAesBlockSize;
        for (size_t i = 0; i < blocks; ++i) {
            // Little-endian offset XORed into bytes 0-7 (the host is little-endian).
            const uint64_t counter = ivLow ^ (offset + at + kAesBlockSize * i);
            std::memcpy(stream + kAesBlockSize * i, &counter, 8);
            std::memcpy(stream + kAesBlockSize * i + 8, iv + 8, 8);
        }
        size_t produced = blocks * kAesBlockSize;
        // Encrypts the counters in place. Leaving before the XOR keeps *done at the bytes really
        // changed, which the caller needs in order to undo them.
        if (!aes.EncryptBlock(stream, produced, stream, &produced)) break;
        XorBytes(data + at, stream, piece);
        *done += piece;
    }
    OPENSSL_cleanse(stream, sizeof(stream));
    return *done == length;
}

}  // namespace

Aes::Aes() = default;

Aes::~Aes() {
    EVP_CIPHER_CTX_free(encryptContext_);
    EVP_CIPHER_CTX_free(decryptContext_);
    OPENSSL_cleanse(key_, sizeof(key_));
}

// The caller must supply 16 readable bytes. Both flags drop because a context made earlier still
// holds the old key's schedule; a keying failure shows up in the next EncryptBlock or
// DecryptBlock, not here.
bool Aes::SetKey(const uint8_t* key) {
    std::memcpy(key_, key, kAesKeySize);
    encryptKeyed_ = decryptKeyed_ = false;
    return true;
}

EVP_CIPHER_CTX* Aes::Context(bool encrypt) {
    EVP_CIPHER_CTX*& context = encrypt ? encryptContext_ : decryptContext_;
    bool& keyed = encrypt ? encryptKeyed_ : decryptKeyed_;
    if (context != nullptr && keyed) return context;
    if (context == nullptr) {
        const EVP_CIPHER* cipher = Aes128Ecb();
        EVP_CIPHER_CTX* fresh = cipher != nullptr ? EVP_CIPHER_CTX_new() : nullptr;
        // The key is left out here and set below, where new and existing contexts meet. Padding
        // must be off: otherwise a decrypting update holds back the last block, and Crypt sees
        // fewer bytes written than it asked for.
        if (fresh == nullptr ||
            EVP_CipherInit_ex(fresh, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
            EVP_CIPHER_CTX_set_padding(fresh, 0) != 1) {
            EVP_CIPHER_CTX_free(fresh);
            LogMessage(LOG_TLS, "OpenSSL: AES-128 set-up failed");
            return nullptr;
        }
        context = fresh;
    }
    // Re-keying an existing context is far cheaper than making a new one.
    if (EVP_CipherInit_ex(context, nullptr, nullptr, key_, nullptr, encrypt ? 1 : 0) != 1) {
        LogMessage(LOG_TLS, "OpenSSL: AES-128 keying failed");
        return nullptr;
    }
    keyed = true;
    return context;
}

bool Aes::Crypt(bool encrypt, const uint8_t* input, size_t input_length, uint8_t* output,
                size_t* output_length) {
    if (input_length % kAesBlockSize != 0 || *output_length < input_length) return false;
    EVP_CIPHER_CTX* context = Context(encrypt);
    if (context == nullptr) return false;
    size_t done = 0;
    while (done < input_length) {
        // The limit is a multiple of 16, so each piece is whole blocks and, with padding off,
        // nothing waits in the context for a final call.
        const size_t piece = std::min(input_length - done, kMaxEvpPiece);
        int written = 0;
        if (EVP_CipherUpdate(context, output + done, &written, input + done,
                             static_cast<int>(piece)) != 1 ||
            static_cast<size_t>(written) != piece)
            return false;
        done += piece;
    }
    *output_length = input_length;
    return true;
}

bool Aes::EncryptBlock(const uint8_t* input, size_t input_length, uint8_t* output,
                       size_t* output_length) {
    return Crypt(true, input, input_length, output, output_length);
}

bool Aes::DecryptBlock(const uint8_t* input, size_t input_length, uint8_t* output,
                       size_t* output_length) {
    return Crypt(false, input, input_length, output, output_length);
}

std::unique_ptr<BaseAes> CreateAes() {
    return std::make_unique<Aes>();
}

namespace {

bool CtrArgumentsUsable(const ByteVector& key, uint64_t offset, const ByteVector& iv) {
    if (!UsableKey(key) || iv.size() < kAesBlockSize) return false;
    // A misaligned offset would give output that does not match the stream there.
    SOFT_ASSERT(offset % kAesBlockSize == 0);
    return offset % kAesBlockSize == 0;
}

}  // namespace

bool AesCtrCrypt(uint8_t* data, size_t length, const ByteVector& key, uint64_t offset,
                 const ByteVector& iv) {
    if (!AesNiAvailable()) return AesCtrCryptPortable(data, length, key, offset, iv);
    if (!CtrArgumentsUsable(key, offset, iv)) return false;
    AesNiCtrCrypt(data, length, key.data(), offset, iv.data());
    return true;
}

bool AesCtrCryptPortable(uint8_t* data, size_t length, const ByteVector& key, uint64_t offset,
                         const ByteVector& iv) {
    if (!CtrArgumentsUsable(key, offset, iv)) return false;
    Aes& aes = ModeCipher(key);
    size_t done = 0;
    if (ApplyKeystream(aes, data, length, offset, iv.data(), &done)) return true;
    // Counter mode is its own inverse: undo the batches that went through.
    size_t undone = 0;
    ApplyKeystream(aes, data, done, offset, iv.data(), &undone);
    return false;
}

bool AesCbcEncrypt(uint8_t* data, uint32_t length, const ByteVector& key, uint8_t* iv) {
    if (!UsableKey(key)) return false;
    if (length % kAesBlockSize != 0) {
        SOFT_ASSERT(length % kAesBlockSize == 0);
        return false;
    }
    Aes& aes = ModeCipher(key);
    if (length == 0) return true;
    // The work copy and the local chain keep data and iv untouched until every block has
    // succeeded.
    ByteVector work;
    work.assign(data, data + length);
    uint8_t chain[kAesBlockSize];
    std::memcpy(chain, iv, kAesBlockSize);
    // Each block's input needs the cipher block before it, so blocks go through one at a time. The
    // result lands in chain, ready to be XORed into the next block.
    for (size_t at = 0; at < length; at += kAesBlockSize) {
        uint8_t* block = work.data() + at;
        XorBytes(block, chain, kAesBlockSize);
        size_t written = kAesBlockSize;
        if (!aes.EncryptBlock(block, kAesBlockSize, chain, &written)) {
            OPENSSL_cleanse(work.data(), work.size());
            return false;
        }
        std::memcpy(block, chain, kAesBlockSize);
    }
    std::memcpy(data, work.data(), length);
    std::memcpy(iv, chain, kAesBlockSize);
    OPENSSL_cleanse(work.data(), work.size());
    return true;
}

bool AesCbcEncryptVector(ByteVector& data, const ByteVector& key, ByteVector& iv) {
    if (iv.size() < kAesBlockSize) return false;
    // Checked before the cast: a size of 2^32 + 16 would shrink to 16, and only the first block
    // would be encrypted.
    if (data.size() > UINT32_MAX) return false;
    return AesCbcEncrypt(data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size()),
                         key, iv.data());
}

bool AesCbcDecrypt(ByteVector& data, const ByteVector& key, ByteVector& iv) {
    if (!UsableKey(key) || iv.size() < kAesBlockSize) return false;
    if (data.size() % kAesBlockSize != 0) {
        SOFT_ASSERT(data.size() % kAesBlockSize == 0);
        return false;
    }
    Aes& aes = ModeCipher(key);
    if (data.empty()) return true;
    ByteVector plain;
    plain.resize(data.size());
    size_t written = plain.size();
    // Unlike in encryption, every cipher block is known beforehand, so one call decrypts the whole
    // buffer. The output goes elsewhere because data must still hold the cipher blocks for the XOR
    // below.
    if (!aes.DecryptBlock(data.data(), data.size(), plain.data(), &written)) return false;
    // Each decrypted block is XORed with the cipher block before it (the IV first).
    XorBytes(plain.data(), iv.data(), kAesBlockSize);
    // With three blocks, cipher blocks 0 and 1 go into plain blocks 1 and 2; with a single block
    // the length is 0 and nothing happens.
    XorBytes(plain.data() + kAesBlockSize, data.data(), data.size() - kAesBlockSize);
    // Must come before the copy below, which overwrites the last cipher block with plain text.
    iv.assign(data.end() - kAesBlockSize, data.end());
    std::memcpy(data.data(), plain.data(), data.size());
    OPENSSL_cleanse(plain.data(), plain.size());
    return true;
}

bool AesPkcs7Pad(ByteVector& data) {
    // Never 0, so Unpad always has a count to read back: 20 bytes gain 12 of value 12 and become
    // 32, while 32 bytes gain 16 of value 16 and become 48.
    const size_t n = kAesBlockSize - data.size() % kAesBlockSize;
    data.insert(data.end(), n, static_cast<unsigned char>(n));
    return true;
}

bool AesPkcs7Unpad(ByteVector& data) {
    SOFT_ASSERT(data.size() >= kAesBlockSize);
    if (data.empty()) return false;
    const size_t n = data.back();
    // The test against the size keeps data.size() - n below from wrapping round.
    if (n < 1 || n > kAesBlockSize || n > data.size()) return false;
    for (size_t i = data.size() - n; i < data.size(); ++i)
        if (data[i] != n) return false;
    data.resize(data.size() - n);
    return true;
}
