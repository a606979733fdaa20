// The TLS connection-encryption handlers:
//  - PSKEncryptHandler: TLS 1.2 with pre-shared keys between two devices
//    holding the same folder secret. The PSK identity is the folder id in
//    Base32, the key the folder key's pre-shared bytes; the accepting side
//    finds the folder by that id in the core's share registry.
//  - BaseTLSEncryptHandler: the certificate handlers' common part, which
//    forwards to one TLSConnectionCtx and keeps plaintext written before the
//    handshake until it is done.
//  - PeerTLSEncryptHandler: devices of a managed folder. The connecting side
//    first sends a hello naming the folder (4-byte big-endian length, then
//    the bencoded {"share": folder id}); the accepting side picks the
//    folder's certificates and access list from it.
//  - FingerprintCheckTLSEncryptHandler: the connecting side of a connection
//    to a server known by the SHA-256 fingerprint of its certificate, or,
//    for HTTPS requests, verified against certificate authorities and the
//    host name.
//
// A handler is driven by one job at a time on its connection's encryption
// worker and holds no locks; the share registry it consults has its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/crypto/openssl_setup.h"
#include "sync/keys/peer_id.h"
#include "sync/net/encrypt_handler.h"
#include "sync/net/tls_context.h"
#include "sync/util/byte_vector.h"

class EncryptionKey;
class FolderKey;
struct RunContext;

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

class PSKEncryptHandler : public EncryptHandler {
public:
    static constexpr size_t kScratchSize = 0x4000;

    // Connecting side: the folder's key and the peer's id are known.
    PSKEncryptHandler(std::shared_ptr<RunContext> context, std::shared_ptr<EncryptionKey> key,
                      const PeerID& peer);
    // Accepting side: the key is found from the identity the peer names.
    explicit PSKEncryptHandler(std::shared_ptr<RunContext> context);
    ~PSKEncryptHandler() override;

    int32_t GetKeyType() const override { return 0; }
    void SetRole(int32_t role) override;
    const char* GetProtocolName() const override { return "TLS-PSK"; }
    bool Encrypt(const uint8_t* data, size_t length, EncryptHandlerReturnPipe* sink) override;
    bool Decrypt(const uint8_t* data, size_t* length, EncryptHandlerReturnPipe* sink) override;
    bool Handshake(EncryptHandlerReturnPipe* sink) override;

    // Set-up succeeded; a handler that is not ready passes no data.
    bool IsReady() const { return ready_; }

private:
    void SetUp();
    // False, after failing the connection if set-up failed, when no traffic
    // can pass.
    bool Usable(EncryptHandlerReturnPipe* sink);
    void Flush(EncryptHandlerReturnPipe* sink);
    void Abort(int32_t code, EncryptHandlerReturnPipe* sink);
    static unsigned int ClientKey(SSL* connection, const char* hint, char* identity,
                                  unsigned int max_identity, unsigned char* key,
                                  unsigned int max_key);
    static unsigned int ServerKey(SSL* connection, const char* identity, unsigned char* key,
                                  unsigned int max_key);

    std::shared_ptr<RunContext> context_;
    SSL_CTX* sslContext_ = nullptr;
    SSL* connection_ = nullptr;
    BIO* readBio_ = nullptr;
    BIO* writeBio_ = nullptr;
    bool ready_ = false;
    bool connected_ = false;
    std::unique_ptr<uint8_t[]> scratch_;
};

class BaseTLSEncryptHandler : public EncryptHandler, public BaseTLSConnectionCtx::Listener {
public:
    BaseTLSEncryptHandler();
    explicit BaseTLSEncryptHandler(const PeerID& peer);
    ~BaseTLSEncryptHandler() override;

    int32_t GetKeyType() const override { return 0; }
    void SetRole(int32_t role) override;
    const char* GetProtocolName() const override { return "TLS"; }
    bool Encrypt(const uint8_t* data, size_t length, EncryptHandlerReturnPipe* sink) override;
    bool Decrypt(const uint8_t* data, size_t* length, EncryptHandlerReturnPipe* sink) override;
    bool Handshake(EncryptHandlerReturnPipe* sink) override;
    DataPipeError GetError() const override;

protected:
    // Makes (and sets up) the connection context; null when that failed.
    virtual std::shared_ptr<TLSConnectionCtx> CreateConnectionCtx() = 0;
    // Makes the context now; a failure ends the connection.
    bool MakeContext(EncryptHandlerReturnPipe* sink);
    // Hands the plaintext kept from before the handshake to the context.
    void FlushPending(EncryptHandlerReturnPipe* sink);
    // Tells the sink of a failure the context recorded during this call.
    void ReportNewFailure(bool failed_before, EncryptHandlerReturnPipe* sink);

    EncryptHandlerReturnPipe* sink_ = nullptr;
    std::shared_ptr<TLSConnectionCtx> context_;
    ByteVector pending_;
};

class PeerTLSEncryptHandler : public BaseTLSEncryptHandler {
public:
    // The longest hello dictionary taken: a folder id is at most 32 bytes.
    static constexpr uint32_t kMaxHelloLength = 256;

    // Connecting side, for a managed folder's key.
    PeerTLSEncryptHandler(std::shared_ptr<FolderKey> folder_key, const PeerID& peer);
    // Accepting side: the hello names the folder, found among the context's
    // registered shares.
    explicit PeerTLSEncryptHandler(std::shared_ptr<RunContext> context);
    ~PeerTLSEncryptHandler() override;

    bool Decrypt(const uint8_t* data, size_t* length, EncryptHandlerReturnPipe* sink) override;
    bool Handshake(EncryptHandlerReturnPipe* sink) override;
    void OnConnected(EncryptHandlerReturnPipe* sink) override;

    // The peer's certificate once the connection is up; empty before.
    std::shared_ptr<X509SyncCertificate> GetPeerCertificate() const;

    // Whether received bytes open with a hello: 2 when fewer than 48 bytes
    // are present, else 1 when bytes 4 to 11 are "d5:share", else 0. Defined
    // with the handler factory, which decides by it.
    static int DetectHello(const uint8_t* data, size_t length);

protected:
    std::shared_ptr<TLSConnectionCtx> CreateConnectionCtx() override;

private:
    void SendHello(EncryptHandlerReturnPipe* sink);
    // Bytes of the hello at the front of the buffered bytes: > 0 the hello's
    // size, 0 when more bytes are needed, < 0 when it is no usable hello.
    int ReceiveHello();

    std::shared_ptr<RunContext> runContext_;
    bool hello_ = false;
    ByteVector helloBuffer_;
};

class FingerprintCheckTLSEncryptHandler : public BaseTLSEncryptHandler {
public:
    // A server accepted by pinned fingerprints, or by none when verifyPeer is
    // false.
    explicit FingerprintCheckTLSEncryptHandler(bool verify_peer);
    // An HTTPS request to `host`: the server's chain must verify against the
    // run's `authorities`, with those of the PEM file `extra_authorities`
    // beside them (none when empty), and name the host, which is also sent
    // as server name indication. Null authorities vouch for no server.
    FingerprintCheckTLSEncryptHandler(const std::string& host,
                                      std::shared_ptr<TrustedAuthorities> authorities,
                                      std::string extra_authorities = std::string());
    ~FingerprintCheckTLSEncryptHandler() override;

    void AddTrustedFingerprint(std::shared_ptr<ByteVector> fingerprint);
    void SetServerName(const std::string& name);
    // The SHA-256 digest of the server's certificate once it was received.
    std::shared_ptr<ByteVector> GetPeerFingerprint();
    void OnConnected(EncryptHandlerReturnPipe* sink) override;

protected:
    std::shared_ptr<TLSConnectionCtx> CreateConnectionCtx() override;

private:
    std::shared_ptr<FingerprintCheckTLSConnectionCtx> MakeFingerprintContext() const;

    bool verifyPeer_;
    bool useAuthorities_ = false;
    std::string host_;
    std::shared_ptr<TrustedAuthorities> authorities_;
    std::string extraAuthorities_;
};
