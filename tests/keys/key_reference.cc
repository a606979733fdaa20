/*
 * Computes the expected values and builds the inputs that the key tests use, from plain byte
 * vectors. Digests, Ed25519, Base64 and certificates go through OpenSSL, while Keccak-256, Base32
 * and hex are written out here. The functions keep no state between calls. Those that return bytes
 * free the OpenSSL objects they create; those that return an EVP_PKEY leave it to the caller.
 */
#include "tests/keys/key_reference.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace keyref {

// A repeatable pattern that steps by 7 and wraps at 256: Bytes(3, 5) is 5, 12, 19. As 7 and 256
// share no factor, no value repeats within 256 bytes, so swapped or shifted bytes show up.
ByteVector Bytes(size_t count, uint8_t first) {
    ByteVector bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + 7 * i);
    return bytes;
}

ByteVector Concat(const ByteVector& a, const ByteVector& b) {
    ByteVector out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// A count beyond the end gives the whole input instead of reading past it.
ByteVector Cut(const ByteVector& bytes, size_t count) {
    return ByteVector(bytes.data(), count < bytes.size() ? count : bytes.size());
}

ByteVector FromText(const std::string& text) {
    return ByteVector(text.data(), text.size());
}

ByteVector Sha1(const ByteVector& bytes) {
    ByteVector out(SHA_DIGEST_LENGTH);
    SHA1(bytes.data(), bytes.size(), out.data());
    return out;
}

ByteVector Sha256(const ByteVector& bytes) {
    ByteVector out(SHA256_DIGEST_LENGTH);
    SHA256(bytes.data(), bytes.size(), out.data());
    return out;
}

namespace {

const uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
// Read in step with kLanes: in step i the carried lane is rotated by kRotations[i] and stored in
// lane kLanes[i]. The order of both tables matters, as they describe one chain through lanes 1 to
// 24.
const int kRotations[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                            27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
const int kLanes[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                        15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

// Valid for n from 1 to 63 only, since with 0 the right shift would be by 64, which is undefined.
// The callers pass 1 or an entry of kRotations, which range from 1 to 62.
uint64_t Rotl(uint64_t x, int n) {
    return (x << n) | (x >> (64 - n));
}

// Permutes the 25 lanes in place; the lane in column i of row r is st[5 * r + i].
void KeccakF(uint64_t st[25]) {
    for (int round = 0; round < 24; ++round) {
        uint64_t c[5];
        for (int i = 0; i < 5; ++i) c[i] = st[i] ^ st[i + 5] ^ st[i + 10] ^ st[i + 15] ^ st[i + 20];
        for (int i = 0; i < 5; ++i) {
            uint64_t t = c[(i + 4) % 5] ^ Rotl(c[(i + 1) % 5], 1);
            for (int j = 0; j < 25; j += 5) st[j + i] ^= t;
        }
        // Lane 1 starts the chain and is also the last one written, so its old value must be
        // picked up first. Old lane 1 goes to lane 10, old lane 10 to lane 7, and so on until old
        // lane 6 lands in lane 1. Lane 0 does not move.
        uint64_t t = st[1];
        for (int i = 0; i < 24; ++i) {
            int j = kLanes[i];
            uint64_t next = st[j];
            st[j] = Rotl(t, kRotations[i]);
            t = next;
        }
        for (int j = 0; j < 25; j += 5) {
            // Each new lane needs the old values of the next two in its row, so the row is copied
            // before it is overwritten.
            uint64_t row[5];
            for (int i = 0; i < 5; ++i) row[i] = st[j + i];
            for (int i = 0; i < 5; ++i) st[j + i] ^= (~row[(i + 1) % 5]) & row[(i + 2) % 5];
        }
        st[0] ^= kRoundConstants[round];
    }
}

}  // namespace

ByteVector Keccak256(const ByteVector& bytes) {
    constexpr size_t kRate = 136;
    uint8_t state[200] = {};
    uint64_t lanes[25];
    // Lanes are read from and written to the 200 state bytes with the lowest byte first, by
    // shifts, so the result does not depend on the machine's byte order.
    auto absorb = [&]() {
        for (int i = 0; i < 25; ++i) {
            uint64_t lane = 0;
            for (int b = 7; b >= 0; --b) lane = lane << 8 | state[8 * i + b];
            lanes[i] = lane;
        }
        KeccakF(lanes);
        for (int i = 0; i < 25; ++i)
            for (int b = 0; b < 8; ++b)
                state[8 * i + b] = static_cast<uint8_t>(lanes[i] >> (8 * b));
    };
    size_t offset = 0;
    // An input of exactly 136 bytes is absorbed here in full and leaves a tail of 0; the padding
    // then fills a block of its own. `offset` never passes the size, so the unsigned difference
    // cannot wrap.
    while (bytes.size() - offset >= kRate) {
        for (size_t i = 0; i < kRate; ++i) state[i] ^= bytes[offset + i];
        absorb();
        offset += kRate;
    }
    size_t tail = bytes.size() - offset;
    for (size_t i = 0; i < tail; ++i) state[i] ^= bytes[offset + i];
    // The tail is at most 135 bytes, so both padding bytes fit. At 135 they fall on the same byte,
    // which the XORs combine to 0x81.
    state[tail] ^= 0x01;
    state[kRate - 1] ^= 0x80;
    absorb();
    return ByteVector(state, 32);
}

ByteVector Ed25519Public(const ByteVector& seed) {
    uint8_t padded[32] = {};
    memcpy(padded, seed.data(), seed.size() < 32 ? seed.size() : 32);
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, padded, 32);
    ByteVector out(32);
    size_t length = out.size();
    // An empty result marks failure, since a real key has 32 bytes.
    if (key == nullptr || EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1) out.clear();
    EVP_PKEY_free(key);
    return out;
}

bool Ed25519Verify(const ByteVector& public_key, const ByteVector& message,
                   const ByteVector& signature) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                                public_key.size());
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing. OpenSSL may return 0 or a negative
    // number on failure, so only 1 counts as success.
    bool ok = key != nullptr && context != nullptr &&
              EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(context, signature.data(), signature.size(), message.data(),
                               message.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return ok;
}

std::string Base32(const ByteVector& bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    uint32_t bits = 0;
    int held = 0;
    for (uint8_t byte : bytes) {
        bits = (bits << 8) | byte;
        held += 8;
        // At most 4 bits are left over from the previous byte, so `held` never exceeds 12; older
        // bits in `bits` are masked off by the 31.
        while (held >= 5) {
            held -= 5;
            out += kAlphabet[(bits >> held) & 31];
        }
    }
    // Leftover bits are filled up with zeros on the right. The single byte 5 gives 00000 and then
    // 101, which becomes 10100, so the text is "AU".
    if (held > 0) out += kAlphabet[(bits << (5 - held)) & 31];
    return out;
}

std::string Base64(const ByteVector& bytes) {
    // The extra byte takes the terminating NUL that EVP_EncodeBlock writes but does not count; the
    // resize drops it again. Four input bytes need 8 characters, so 9 are reserved.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                 static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(length));
    return out;
}

std::string LowerHex(const ByteVector& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t byte : bytes) {
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
    }
    return out;
}

EVP_PKEY* NewRsaKey() {
    return EVP_RSA_gen(2048);
}

ByteVector RsaPublicOfPrivate(const ByteVector& private_der) {
    const unsigned char* cursor = private_der.data();
    EVP_PKEY* key =
        d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(private_der.size()));
    ByteVector out;
    unsigned char* der = nullptr;
    // With `der` null, OpenSSL allocates the buffer itself. An unreadable key gives -1 and so an
    // empty result.
    int length = key != nullptr ? i2d_PublicKey(key, &der) : -1;
    if (length > 0) out.assign(der, der + length);
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return out;
}

EVP_PKEY* RsaPublicKey(const ByteVector& public_der) {
    const unsigned char* cursor = public_der.data();
    return d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(public_der.size()));
}

ByteVector MakeCertificate(EVP_PKEY* subject_key, const std::string& common_name,
                           EVP_PKEY* issuer_key, const std::string& issuer_name, bool ca) {
    X509* certificate = X509_new();
    // The field counts from zero, so 2 means version 3, which extensions require.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
    // Valid from ten minutes ago until one day ahead, counted from the time of the call.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, subject_key);
    auto name = [](const std::string& cn) {
        X509_NAME* n = X509_NAME_new();
        X509_NAME_add_entry_by_NID(n, NID_commonName, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
        return n;
    };
    X509_NAME* subject = name(common_name);
    X509_NAME* issuer = name(issuer_name);
    X509_set_subject_name(certificate, subject);
    X509_set_issuer_name(certificate, issuer);
    // The certificate holds its own copies of both names, so these can be freed here.
    X509_NAME_free(subject);
    X509_NAME_free(issuer);
    if (ca) {
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
        X509_EXTENSION* extension =
            X509V3_EXT_conf_nid(nullptr, &context, NID_basic_constraints, "critical,CA:TRUE");
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    X509_sign(certificate, issuer_key, EVP_sha256());
    ByteVector out;
    unsigned char* der = nullptr;
    int length = i2d_X509(certificate, &der);
    if (length > 0) out.assign(der, der + length);
    OPENSSL_free(der);
    X509_free(certificate);
    return out;
}

}  // namespace keyref
