// One X.509 certificate with the RSA keys that go with it.
//
// The system's certificates carry an identity id in the subject's commonName
// (Base32 text) and a random 63-bit number in the subject's serialNumber
// attribute; creators make self-signed CA certificates and certificates issued
// by a CA. Signatures are RSA-PSS with SHA-256 and a 20-byte salt.
//
// The certificate never changes after construction (only the private key can
// be replaced with SetPrivateKey). The identity caches are filled on first use
// under a lock, so readers may share one object; SetPrivateKey must not race
// with other calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/crypto/rsa_key.h"
#include "sync/crypto/serializable.h"
#include "sync/util/byte_vector.h"

typedef struct x509_st X509;
struct stack_st_X509;

class X509SyncCertificate : public ISerializable {
public:
    // The verification purpose the access lists use (S/MIME signing).
    static constexpr int kPurposeSmimeSign = 4;

    X509SyncCertificate();
    // From DER; undecodable input leaves the object without a certificate.
    explicit X509SyncCertificate(const ByteVector& der);
    // copy: keep a duplicate and leave `certificate` to the caller; otherwise
    // take ownership of it.
    X509SyncCertificate(X509* certificate, bool copy);
    ~X509SyncCertificate() override;
    X509SyncCertificate(const X509SyncCertificate&) = delete;
    X509SyncCertificate& operator=(const X509SyncCertificate&) = delete;

    // Appends a copy of every certificate of `stack`, last element first.
    // Returns the stack's element count.
    static int FromStack(std::vector<std::shared_ptr<X509SyncCertificate>>& out,
                         struct stack_st_X509* stack);
    static std::shared_ptr<X509SyncCertificate> CreateSelfSigned(
        const std::shared_ptr<RSAPrivateKey>& private_key,
        const std::shared_ptr<RSAPublicKey>& public_key, const ByteVector& subject_id,
        int64_t serial);
    static std::shared_ptr<X509SyncCertificate> CreateIssued(
        const std::shared_ptr<X509SyncCertificate>& issuer,
        const std::shared_ptr<RSAPublicKey>& public_key, const ByteVector& subject_id, bool ca,
        int64_t serial);

    bool IsValid() const;
    std::shared_ptr<RSAPrivateKey> GetPrivateKey() const { return private_key_; }
    void SetPrivateKey(std::shared_ptr<RSAPrivateKey> key) { private_key_ = std::move(key); }
    std::shared_ptr<RSAPublicKey> GetPublicKey() const { return public_key_; }

    // Identity id bytes followed by the 8-byte big-endian serialNumber value.
    const ByteVector& GetSubject() const;
    const ByteVector& GetIssuer() const;
    // The commonName decoded from Base32.
    const ByteVector& GetSubjectId() const;
    // The commonName as text (not decoded).
    std::string GetSubjectCommonName() const;
    // SHA-256 over the DER form: the certificate's fingerprint.
    std::shared_ptr<ByteVector> GetDigest() const;
    int64_t GetNotBefore() const;
    int64_t GetNotAfter() const;
    bool IsIssuedBy(const X509SyncCertificate& issuer) const;
    bool IsSelfSigned() const;

    // Signs with the private key; empty when there is none or signing failed.
    ByteVector Sign(const uint8_t* data, size_t length) const;
    // Checks a signature with the public key; only CA certificates verify.
    bool VerifyMessage(const uint8_t* data, size_t length, const uint8_t* signature,
                       size_t signature_length) const;
    // Verifies this certificate up to a trusted self-signed one at the current
    // time. `error` receives OpenSSL's verification error code.
    bool VerifyChain(const std::vector<std::shared_ptr<X509SyncCertificate>>& trusted, int purpose,
                     int* error = nullptr) const;

    SerializedEntity Serialize() const override;

    // The OpenSSL object, still owned by this certificate (null when absent).
    X509* GetX509() const { return certificate_; }

private:
    bool ExtractPublicKey();
    // Wraps a freshly made certificate, or frees it and logs `failure`.
    static std::shared_ptr<X509SyncCertificate> Adopt(
        X509* certificate, bool made, const char* failure,
        const std::shared_ptr<RSAPublicKey>& public_key);
    // Fills `cache` from the subject or issuer name on first use.
    const ByteVector& CachedIdentity(ByteVector& cache, bool from_issuer, bool id_only) const;

    std::shared_ptr<RSAPrivateKey> private_key_;
    std::shared_ptr<RSAPublicKey> public_key_;
    mutable std::mutex cache_lock_;
    mutable ByteVector subject_id_;
    mutable ByteVector subject_;
    mutable ByteVector issuer_;
    X509* certificate_ = nullptr;
};
