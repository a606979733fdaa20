// Certificate TLS over memory buffers: one OpenSSL connection that turns
// plaintext into TLS records and back without touching a socket. Received
// bytes go into the read buffer; records to send are drained from the write
// buffer into the caller's EncryptHandlerReturnPipe. The certificate handlers
// own one context each and forward their traffic to it.
//
// Two subclasses differ only in how the peer's certificate is judged:
//  - FingerprintCheckTLSConnectionCtx: the server's own certificate must have
//    a trusted SHA-256 fingerprint, or (when asked to) the chain must verify
//    against the system's certificate authorities for the expected host;
//  - PeerTLSConnectionCtx: the managed folder's access list must vouch for the
//    peer's chain.
//
// Only TLS 1.2 and later are spoken. A context is used by one thread at a
// time (its connection's encryption worker) and holds no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/crypto/openssl_setup.h"
#include "sync/crypto/trusted_authorities.h"
#include "sync/util/byte_vector.h"

class EncryptHandlerReturnPipe;
class ManagedFolderKey;
class X509SyncCertificate;

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;
typedef struct x509_store_ctx_st X509_STORE_CTX;

class BaseTLSConnectionCtx {
public:
    // Told once, on the job that completed the handshake.
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void OnConnected(EncryptHandlerReturnPipe* sink) = 0;
    };

    // Why a connection was aborted, from the first queued OpenSSL error.
    enum FailureKind {
        kNoFailure = 0,
        kCertificateExpiredAlert = 1,
        kCertificateRevokedAlert = 2,
        kCertificateUnknownAlert = 3,
        kNoCertificateAlert = 4,
        kVerifyFailed = 5,
        kOtherFailure = 6,
    };

    static constexpr int kRoleConnect = 0;
    static constexpr int kRoleAccept = 1;

    explicit BaseTLSConnectionCtx(Listener* listener) : listener_(listener) {}
    virtual ~BaseTLSConnectionCtx() = default;
    BaseTLSConnectionCtx(const BaseTLSConnectionCtx&) = delete;
    BaseTLSConnectionCtx& operator=(const BaseTLSConnectionCtx&) = delete;

    virtual bool IsConnected() const = 0;
    virtual void SetRole(int role) { role_ = role; }
    virtual bool Init() = 0;
    // False when the plaintext could not be taken: the failure is recorded.
    virtual bool Encrypt(const uint8_t* data, size_t length, EncryptHandlerReturnPipe* sink) = 0;
    // `length`: bytes given on entry, plaintext delivered on return.
    virtual bool Decrypt(const uint8_t* data, size_t* length, EncryptHandlerReturnPipe* sink) = 0;
    virtual bool Handshake(EncryptHandlerReturnPipe* sink) = 0;
    virtual void Shutdown(EncryptHandlerReturnPipe* sink) = 0;
    virtual std::shared_ptr<X509SyncCertificate> GetPeerCertificate() const = 0;
    virtual void SetServerName(const std::string& name) = 0;

    int GetRole() const { return role_; }
    int GetFailureKind() const { return failureKind_; }
    const std::string& GetFailureMessage() const { return failureMessage_; }

    void SetCACertificate(std::shared_ptr<X509SyncCertificate> certificate) {
        caCertificate_ = std::move(certificate);
    }
    void SetAccessCertificate(std::shared_ptr<X509SyncCertificate> certificate) {
        accessCertificate_ = std::move(certificate);
    }
    void SetUnitCertificates(std::vector<std::shared_ptr<X509SyncCertificate>> certificates) {
        unitCertificates_ = std::move(certificates);
    }
    void SetVerifyPeer(bool verify) { verifyPeer_ = verify; }

protected:
    int role_ = kRoleConnect;
    Listener* listener_;
    int failureKind_ = kNoFailure;
    std::string failureMessage_;
    std::shared_ptr<X509SyncCertificate> caCertificate_;
    std::shared_ptr<X509SyncCertificate> accessCertificate_;
    std::vector<std::shared_ptr<X509SyncCertificate>> unitCertificates_;
    bool verifyPeer_ = false;
};

class TLSConnectionCtx : public BaseTLSConnectionCtx {
public:
    static constexpr size_t kScratchSize = 0x4000;

    explicit TLSConnectionCtx(Listener* listener);
    ~TLSConnectionCtx() override;

    bool IsConnected() const override { return ready_ && connected_; }
    bool Init() override { return InitWith(nullptr); }
    bool Encrypt(const uint8_t* data, size_t length, EncryptHandlerReturnPipe* sink) override;
    bool Decrypt(const uint8_t* data, size_t* length, EncryptHandlerReturnPipe* sink) override;
    bool Handshake(EncryptHandlerReturnPipe* sink) override;
    void Shutdown(EncryptHandlerReturnPipe* sink) override;
    std::shared_ptr<X509SyncCertificate> GetPeerCertificate() const override {
        return peerCertificate_;
    }
    void SetServerName(const std::string& name) override;

    bool IsReady() const { return ready_; }
    // Fetches and keeps the peer's certificate; false when it sent none.
    bool FetchPeerCertificate();

protected:
    using VerifyCallback = int (*)(X509_STORE_CTX* store, void* argument);

    bool InitWith(VerifyCallback callback);
    // Called by InitWith after the context has its settings and before the
    // connection object is made; false stops the set-up.
    virtual bool ConfigureContext(SSL_CTX* context) {
        (void)context;
        return true;
    }
    virtual void ConfigureConnection(SSL* connection) { (void)connection; }
    void Flush(EncryptHandlerReturnPipe* sink);
    // Records the failure from OpenSSL's error queue; `fallback_kind` when the
    // queue is empty.
    void Abort(int fallback_kind);

private:
    void FreeAll();
    bool InstallCertificates();

    std::unique_ptr<uint8_t[]> scratch_;
    bool ready_ = false;
    bool connected_ = false;
    std::shared_ptr<X509SyncCertificate> peerCertificate_;
    SSL_CTX* context_ = nullptr;
    SSL* connection_ = nullptr;
    BIO* readBio_ = nullptr;
    BIO* writeBio_ = nullptr;
};

class FingerprintCheckTLSConnectionCtx : public TLSConnectionCtx {
public:
    explicit FingerprintCheckTLSConnectionCtx(Listener* listener) : TLSConnectionCtx(listener) {}

    bool Init() override;
    void AddTrustedFingerprint(std::shared_ptr<ByteVector> fingerprint);
    const std::vector<std::shared_ptr<ByteVector>>& GetTrustedFingerprints() const {
        return fingerprints_;
    }
    // Accept a server whose chain verifies against the run's authorities,
    // with those of the PEM file `extra_file` beside them (none when empty),
    // and whose certificate names `host` (in addition to pinned
    // fingerprints). Null authorities vouch for no server. Must be called
    // before Init.
    void VerifyWithAuthorities(std::shared_ptr<TrustedAuthorities> authorities, std::string host,
                               std::string extra_file = std::string());

    // The verdict on a peer chain; `store` is OpenSSL's verification state.
    static int CheckCertificate(X509_STORE_CTX* store, void* argument);

protected:
    bool ConfigureContext(SSL_CTX* context) override;
    void ConfigureConnection(SSL* connection) override;

private:
    std::vector<std::shared_ptr<ByteVector>> fingerprints_;
    bool useAuthorities_ = false;
    std::shared_ptr<TrustedAuthorities> authorities_;
    std::string extraAuthorities_;
    std::string verifiedHost_;
};

class PeerTLSConnectionCtx : public TLSConnectionCtx {
public:
    PeerTLSConnectionCtx(Listener* listener, std::shared_ptr<ManagedFolderKey> key)
        : TLSConnectionCtx(listener), key_(std::move(key)) {}

    bool Init() override;

    static int CheckCertificate(X509_STORE_CTX* store, void* argument);

private:
    std::shared_ptr<ManagedFolderKey> key_;
};
