/*
 * Wraps OpenSSL RSA keys: decodes and encodes their DER forms, runs OAEP encryption and
 * decryption, and generates key pairs. A key object decodes its input once in the constructor and
 * afterwards only reads key_; a failed decode leaves key_ null, which the methods test before use.
 * Both serializers go through SerializeWith and EncodeKey, and both cipher directions through
 * RunOaep. A key pair hands out keys by encoding its own key and building a new object from the
 * bytes, so the results outlive the pair.
 */
#include "sync/crypto/rsa_key.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "sync/crypto/openssl_setup.h"
#include "sync/logging/pnlog.h"

namespace {

// OAEP with SHA-1 spends 2 * 20 + 2 bytes of the modulus on padding.
constexpr size_t kOaepOverhead = 41;
constexpr int kGeneratedKeyBits = 2048;

struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

ByteVector BytesFromBuffer(const unsigned char* data, size_t length) {
    ByteVector bytes;
    bytes.assign(data, data + length);
    return bytes;
}

// Runs one RSA-OAEP operation (encrypt or decrypt) on `input`.
ByteVector RunOaep(EVP_PKEY* key, const ByteVector& input, size_t output_size, bool encrypt) {
    ByteVector output;
    // A null key ends in the same branch as a failed allocation, so callers may pass an empty
    // holder's key_ unchecked.
    PkeyCtxPtr context(key != nullptr ? EVP_PKEY_CTX_new(key, nullptr) : nullptr);
    if (!context) {
        LogMessage(LOG_TLS, "X509: failed to EVP_PKEY_CTX_new");
        return output;
    }
    int init =
        encrypt ? EVP_PKEY_encrypt_init(context.get()) : EVP_PKEY_decrypt_init(context.get());
    if (init <= 0) {
        LogMessage(LOG_TLS, "%s",
                   encrypt ? "X509: failed to EVP_PKEY_encrypt_init"
                           : "X509: failed to EVP_PKEY_decrypt_init");
        return output;
    }
    // The padding can be set only after the init call has fixed the operation, and both sides must
    // choose OAEP for a ciphertext to decrypt.
    if (EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) <= 0) {
        LogMessage(LOG_TLS, "X509: failed to set RSA_PKCS1_OAEP_PADDING");
        return output;
    }
    output.resize(output_size);
    // On entry length is the room available, on return the bytes written. The ciphertext fills the
    // whole modulus size and a plaintext is shorter, so one modulus of room serves both directions
    // and the resize below cuts the rest.
    size_t length = output.size();
    int done =
        encrypt
            ? EVP_PKEY_encrypt(context.get(), output.data(), &length, input.data(), input.size())
            : EVP_PKEY_decrypt(context.get(), output.data(), &length, input.data(), input.size());
    if (done <= 0) {
        LogMessage(LOG_TLS, "%s",
                   encrypt ? "X509: failed to encrypt buffer" : "X509: failed to decrypt buffer");
        return ByteVector();
    }
    output.resize(length);
    return output;
}

// The DER form of `key` through `encoder`, or empty.
ByteVector EncodeKey(int (*encoder)(const EVP_PKEY*, unsigned char**), const EVP_PKEY* key,
                     int* result) {
    // Given a null buffer, the encoder allocates one itself; it belongs to this function and must
    // be released with OPENSSL_free on both paths.
    unsigned char* buffer = nullptr;
    int length = encoder(key, &buffer);
    if (result != nullptr) *result = length;
    if (length <= 0 || buffer == nullptr) {
        OPENSSL_free(buffer);
        return ByteVector();
    }
    ByteVector der = BytesFromBuffer(buffer, static_cast<size_t>(length));
    OPENSSL_free(buffer);
    return der;
}

// The caller owns the returned key. Null means empty or undecodable input, and in the second case
// OpenSSL's errors are still queued for the caller to drain.
EVP_PKEY* DecodeKey(bool is_private, const ByteVector& der) {
    if (der.empty()) return nullptr;
    // The decoder moves the pointer it is given past the bytes it has read, so it gets a copy and
    // not the vector's own pointer.
    const unsigned char* cursor = der.data();
    long length = static_cast<long>(der.size());
    return is_private ? d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, length)
                      : d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, length);
}

}  // namespace

RSAKey::~RSAKey() {
    EVP_PKEY_free(key_);
}

EVP_PKEY* RSAKey::GetKey() const {
    SOFT_ASSERT(key_ != nullptr);
    // The reference is added before the pointer leaves, so the key stays alive for the caller even
    // if this holder is destroyed first.
    if (key_ == nullptr || EVP_PKEY_up_ref(key_) != 1) return nullptr;
    return key_;
}

int RSAKey::AddKeyReference() const {
    if (key_ == nullptr) return -1;
    return EVP_PKEY_up_ref(key_);
}

size_t RSAKey::ModulusBytes() const {
    if (key_ == nullptr) return 0;
    int size = EVP_PKEY_get_size(key_);
    return size > 0 ? static_cast<size_t>(size) : 0;
}

SerializedEntity RSAKey::SerializeWith(int (*encoder)(const EVP_PKEY*, unsigned char**),
                                       const char* failure) const {
    SerializedEntity entity;
    SOFT_ASSERT(key_ != nullptr);
    if (key_ == nullptr) {
        LogMessage(LOG_TLS, "%s", failure);
        entity.status = -1;
        return entity;
    }
    // Starts at 0 so that an encoder that reports 0 is turned into status -1 below; a failure must
    // not carry the success status 0.
    int result = 0;
    ByteVector der = EncodeKey(encoder, key_, &result);
    if (der.empty()) {
        LogMessage(LOG_TLS, "%s", failure);
        entity.status = result != 0 ? result : -1;
        return entity;
    }
    entity.assign(der.begin(), der.end());
    entity.status = 0;
    return entity;
}

RSAPrivateKey::RSAPrivateKey(const ByteVector& der) : RSAKey(nullptr) {
    // Must run before the decode, which is why the base class starts with null and key_ is filled
    // in the body.
    InitOpenSSLOnce();
    key_ = DecodeKey(true, der);
    if (key_ == nullptr) {
        // The queue would otherwise leak into the next caller's error text.
        GetOpenSSLErrors();
        LogMessage(LOG_TLS, "X509: failed to decode private key");
    }
}

SerializedEntity RSAPrivateKey::Serialize() const {
    return SerializeWith(i2d_PrivateKey, "X509: failed to serialize private key");
}

ByteVector RSAPrivateKey::Decrypt(const ByteVector& ciphertext) const {
    SOFT_ASSERT(key_ != nullptr);
    if (key_ == nullptr) return ByteVector();
    return RunOaep(key_, ciphertext, ModulusBytes(), false);
}

RSAPublicKey::RSAPublicKey(const ByteVector& der) : RSAKey(nullptr) {
    InitOpenSSLOnce();
    key_ = DecodeKey(false, der);
    if (key_ == nullptr) {
        std::string errors = GetOpenSSLErrors();
        LogMessage(LOG_TLS, "X509: failed to decode public key: %s", errors.c_str());
    }
}

SerializedEntity RSAPublicKey::Serialize() const {
    return SerializeWith(i2d_PublicKey, "X509: failed to serialize public key");
}

ByteVector RSAPublicKey::Encrypt(const ByteVector& plaintext) const {
    // For a 2048-bit key the modulus is 256 bytes: 214 + 41 = 255 passes the check, 215 + 41 = 256
    // does not. An empty holder gives 0, trips the assertion and gets an empty result from
    // RunOaep.
    size_t modulus = ModulusBytes();
    // Too long an input is the caller's mistake; OpenSSL's own check refuses it.
    SOFT_ASSERT(plaintext.size() + kOaepOverhead < modulus);
    return RunOaep(key_, plaintext, modulus, true);
}

RSAKeyPair::RSAKeyPair() {
    InitOpenSSLOnce();
    PkeyCtxPtr context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    // The steps depend on each other in this order, and the first failure skips the rest. The
    // public exponent is not set, so OpenSSL's default of 65537 applies. Freeing a null key_ does
    // nothing.
    if (!context || EVP_PKEY_keygen_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), kGeneratedKeyBits) <= 0 ||
        EVP_PKEY_keygen(context.get(), &key_) <= 0) {
        EVP_PKEY_free(key_);
        key_ = nullptr;
        LogMessage(LOG_TLS, "X509: failed to generate key pair");
    }
}

RSAKeyPair::~RSAKeyPair() {
    EVP_PKEY_free(key_);
}

namespace {

// A key object of its own made from the pair's DER form.
template <typename Key>
std::shared_ptr<Key> KeyFromPair(EVP_PKEY* key, int (*encoder)(const EVP_PKEY*, unsigned char**)) {
    SOFT_ASSERT(key != nullptr);
    if (key == nullptr) return nullptr;
    // Going through DER gives the new object a key of its own instead of a shared reference; the
    // public encoding carries only the modulus and the exponent.
    ByteVector der = EncodeKey(encoder, key, nullptr);
    if (der.empty()) return nullptr;
    return std::make_shared<Key>(der);
}

}  // namespace

std::shared_ptr<RSAPrivateKey> RSAKeyPair::GetPrivateKey() const {
    return KeyFromPair<RSAPrivateKey>(key_, i2d_PrivateKey);
}

std::shared_ptr<RSAPublicKey> RSAKeyPair::GetPublicKey() const {
    return KeyFromPair<RSAPublicKey>(key_, i2d_PublicKey);
}
