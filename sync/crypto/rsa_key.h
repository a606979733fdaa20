// RSA keys over OpenSSL: holders of one EVP_PKEY, their DER forms (PKCS #1),
// RSA-OAEP encryption and decryption, and generation of 2048-bit key pairs.
//
// Key objects never change after construction, so one key may be used by
// several threads at once. Operations do not throw: failures log one line
// under LOG_TLS and give an empty result.
#pragma once

#include <cstdint>
#include <memory>

#include "sync/crypto/serializable.h"
#include "sync/util/byte_vector.h"

typedef struct evp_pkey_st EVP_PKEY;

class RSAKey : public ISerializable {
public:
    ~RSAKey() override;
    RSAKey(const RSAKey&) = delete;
    RSAKey& operator=(const RSAKey&) = delete;

    bool IsValid() const { return key_ != nullptr; }
    // The key with one added reference, which the caller releases; null (and
    // a soft assertion) on an empty holder.
    EVP_PKEY* GetKey() const;
    // EVP_PKEY_up_ref's result; -1 on an empty holder.
    int AddKeyReference() const;

protected:
    explicit RSAKey(EVP_PKEY* key) : key_(key) {}
    // Encodes with `encoder`; logs `failure` when it gives nothing.
    SerializedEntity SerializeWith(int (*encoder)(const EVP_PKEY*, unsigned char**),
                                   const char* failure) const;
    // Modulus size in bytes, 0 on an empty holder.
    size_t ModulusBytes() const;

    EVP_PKEY* key_;
};

class RSAPrivateKey : public RSAKey {
public:
    // PKCS #1 RSAPrivateKey DER; an undecodable input leaves the holder empty.
    explicit RSAPrivateKey(const ByteVector& der);

    SerializedEntity Serialize() const override;
    // RSA-OAEP (SHA-1, MGF1 with SHA-1, empty label). Empty on failure.
    ByteVector Decrypt(const ByteVector& ciphertext) const;
};

class RSAPublicKey : public RSAKey {
public:
    // PKCS #1 RSAPublicKey DER; an undecodable input leaves the holder empty.
    explicit RSAPublicKey(const ByteVector& der);
    // Takes over the caller's reference to `key`.
    explicit RSAPublicKey(EVP_PKEY* key) : RSAKey(key) {}

    SerializedEntity Serialize() const override;
    // RSA-OAEP; the plaintext must be shorter than the modulus size minus 41
    // bytes (214 bytes fit a 2048-bit key). Empty on failure.
    ByteVector Encrypt(const ByteVector& plaintext) const;
};

// A freshly generated 2048-bit key pair (exponent 65537). The keys it hands
// out are independent copies made from the DER forms.
class RSAKeyPair {
public:
    RSAKeyPair();
    ~RSAKeyPair();
    RSAKeyPair(const RSAKeyPair&) = delete;
    RSAKeyPair& operator=(const RSAKeyPair&) = delete;

    bool IsValid() const { return key_ != nullptr; }
    std::shared_ptr<RSAPrivateKey> GetPrivateKey() const;
    std::shared_ptr<RSAPublicKey> GetPublicKey() const;

private:
    EVP_PKEY* key_ = nullptr;
};
