// AES-128: a block-cipher object for whole 16-byte blocks (ECB, no padding)
// and the modes built on it: counter mode at any block-aligned stream offset,
// CBC in place with the IV carried across calls, and PKCS#7 padding.
//
// Nothing here is shared between threads: every mode call keys a cipher of
// its own thread, so the modes may run at once on any thread. An Aes object
// belongs to the thread that holds it. Keys are 16 bytes; a key or IV vector shorter than
// 16 bytes is refused, and of a longer one only the first 16 bytes count.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "sync/util/byte_vector.h"

constexpr size_t kAesBlockSize = 16;
constexpr size_t kAesKeySize = 16;

class BaseAes {
public:
    virtual ~BaseAes() = default;
    virtual bool SetKey(const uint8_t* key) = 0;
    // Each whole 16-byte block of the input independently. On entry
    // *output_length is the room in output; on return the bytes written. A
    // length that is not whole blocks, or too little room, is refused.
    virtual bool EncryptBlock(const uint8_t* input, size_t input_length, uint8_t* output,
                              size_t* output_length) = 0;
    virtual bool DecryptBlock(const uint8_t* input, size_t input_length, uint8_t* output,
                              size_t* output_length) = 0;
};

class Aes : public BaseAes {
public:
    Aes();
    ~Aes() override;
    Aes(const Aes&) = delete;
    Aes& operator=(const Aes&) = delete;

    // Reads 16 bytes. Until called, the key is all zero.
    bool SetKey(const uint8_t* key) override;
    bool EncryptBlock(const uint8_t* input, size_t input_length, uint8_t* output,
                      size_t* output_length) override;
    bool DecryptBlock(const uint8_t* input, size_t input_length, uint8_t* output,
                      size_t* output_length) override;

private:
    bool Crypt(bool encrypt, const uint8_t* input, size_t input_length, uint8_t* output,
               size_t* output_length);
    EVP_CIPHER_CTX* Context(bool encrypt);

    uint8_t key_[kAesKeySize] = {};
    // Made on first use and re-keyed from key_ after SetKey.
    EVP_CIPHER_CTX* encryptContext_ = nullptr;
    EVP_CIPHER_CTX* decryptContext_ = nullptr;
    bool encryptKeyed_ = false;
    bool decryptKeyed_ = false;
};

std::unique_ptr<BaseAes> CreateAes();

// Counter mode in place (encryption and decryption are the same). Counter
// block i is the IV with bytes 0-7 XORed by the little-endian byte offset
// offset + 16*i; bytes 8-15 are the IV's. The offset must be a multiple of 16:
// any other is refused with the data untouched. Pieces that each start on a
// block boundary give the same output as one call over the whole stream.
bool AesCtrCrypt(uint8_t* data, size_t length, const ByteVector& key, uint64_t offset,
                 const ByteVector& iv);
// The same through the block-cipher object alone; AesCtrCrypt takes it where
// the processor has no AES instructions.
bool AesCtrCryptPortable(uint8_t* data, size_t length, const ByteVector& key, uint64_t offset,
                         const ByteVector& iv);

// CBC in place; iv (16 bytes) is updated to the last cipher block so that the
// next call continues the chain. All or nothing: a length that is not whole
// blocks, or any failure, leaves the data and the IV as they were.
bool AesCbcEncrypt(uint8_t* data, uint32_t length, const ByteVector& key, uint8_t* iv);
bool AesCbcEncryptVector(ByteVector& data, const ByteVector& key, ByteVector& iv);
// On success the IV vector holds exactly the 16 bytes of the last cipher block.
bool AesCbcDecrypt(ByteVector& data, const ByteVector& key, ByteVector& iv);

// Appends n bytes of value n (1 to 16) so that the length becomes whole blocks.
bool AesPkcs7Pad(ByteVector& data);
// Removes the padding when it is well formed: the last byte n is 1 to 16, at
// most the length, and the last n bytes all equal n. Otherwise false with the
// data unchanged.
bool AesPkcs7Unpad(ByteVector& data);
