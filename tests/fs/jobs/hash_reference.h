// The piece metadata of a file worked out apart from the code under test:
// digests straight from OpenSSL, the rolling checksum byte by byte, the
// encryption with OpenSSL's own AES, and the bencoded text written by hand.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>

namespace hashref {

// Bytes that differ from seed to seed.
inline std::string RandomData(size_t size, uint32_t seed) {
    std::mt19937 generator(seed);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(generator());
    return data;
}

inline std::string Digest(const std::string& data, bool sha256) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out, &size, sha256 ? EVP_sha256() : EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<const char*>(out), size);
}

// s1 sums every byte plus 31, s2 sums the running s1; s1 low, s2 high.
inline std::string RollingBigEndian(const std::string& data) {
    uint32_t s1 = 0, s2 = 0;
    for (unsigned char c : data) {
        s1 += static_cast<uint32_t>(c) + 31;
        s2 += s1;
    }
    const uint32_t value = (s1 & 0xFFFF) | (s2 << 16);
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (24 - 8 * i));
    return out;
}

// Counter mode as the folder encryption defines it: block i of a stream that
// starts at `offset` uses the IV with its first eight bytes XORed by the
// little-endian offset + 16 i.
inline std::string AesCtr(const std::string& data, const std::string& key, uint64_t offset,
                          const std::string& iv) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr,
                       reinterpret_cast<const unsigned char*>(key.data()), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::string out = data;
    for (size_t at = 0; at < data.size(); at += 16) {
        unsigned char counter[16];
        for (int i = 0; i < 16; ++i) counter[i] = static_cast<unsigned char>(iv[i]);
        const uint64_t position = offset + at;
        for (int i = 0; i < 8; ++i) counter[i] ^= static_cast<unsigned char>(position >> (8 * i));
        unsigned char stream[32];
        int len = 0;
        EVP_EncryptUpdate(ctx, stream, &len, counter, 16);
        for (size_t i = 0; i < 16 && at + i < data.size(); ++i) out[at + i] ^= stream[i];
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

inline std::string AesCbc(const std::string& data, const std::string& key, const std::string& iv) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr,
                       reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(iv.data()));
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::string out(data.size() + 16, '\0');
    int len = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &len,
                      reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(len));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

inline std::string Bytes(const std::string& s) {
    return std::to_string(s.size()) + ":" + s;
}

struct Expected {
    std::string metadata;
    std::string info_hash;
};

// The metadata of `data` cut into pieces of `piece_length`; with a 16-byte
// key the encrypted form.
inline Expected Metadata(const std::string& data, uint64_t piece_length, bool sha256,
                         const std::string& key = std::string()) {
    std::string pieces, encrypted, rolling;
    for (uint64_t at = 0; at < data.size(); at += piece_length) {
        const std::string piece = data.substr(at, piece_length);
        const std::string digest = Digest(piece, sha256);
        pieces += digest;
        rolling += RollingBigEndian(piece);
        if (!key.empty()) {
            std::string offset_bytes(8, '\0');
            for (int i = 0; i < 8; ++i) offset_bytes[i] = static_cast<char>(at >> (8 * i));
            const std::string iv = Digest(key + digest + offset_bytes, sha256).substr(0, 16);
            encrypted += Digest(AesCtr(piece, key, at, iv), sha256);
        }
    }
    Expected e;
    if (key.empty()) {
        e.metadata = std::string("d4:infod6:lengthi")
                         .append(std::to_string(data.size()))
                         .append("e12:piece lengthi")
                         .append(std::to_string(piece_length))
                         .append("e6:pieces")
                         .append(Bytes(pieces))
                         .append("2:rp")
                         .append(Bytes(rolling))
                         .append("ee");
        e.info_hash = Digest(pieces, sha256);
        return e;
    }
    std::string padded = pieces;
    const size_t pad = 16 - padded.size() % 16;
    padded.append(pad, static_cast<char>(pad));
    const std::string iv = Digest(padded + key, sha256).substr(0, 16);
    const std::string epieces = std::string(iv).append(AesCbc(padded, key, iv));
    e.metadata = std::string("d4:infod7:epieces")
                     .append(Bytes(epieces))
                     .append("6:lengthi")
                     .append(std::to_string(data.size()))
                     .append("e12:piece lengthi")
                     .append(std::to_string(piece_length))
                     .append("e6:pieces")
                     .append(Bytes(encrypted))
                     .append("ee");
    e.info_hash = Digest(e.metadata, sha256);
    return e;
}

}  // namespace hashref
