// What the TLS layer of a peer connection asks of a folder that admits peers
// by certificate: the chain to present, and whether the peer's chain stands.
// A refusal fails the handshake with kRefusedVerifyError.
//
// Threads: called by the connection's TLS layer; implementations serialise
// with the folder (core lock).
#pragma once

#include <memory>
#include <vector>

class X509SyncCertificate;

class PeerCertificateCheck {
public:
    // X509_V_ERR_CERT_REJECTED.
    static constexpr int kRefusedVerifyError = 23;

    virtual ~PeerCertificateCheck() = default;
    // Root first, then the certificates between it and the device's own.
    virtual std::vector<std::shared_ptr<X509SyncCertificate>> GetOwnChain() const = 0;
    // The device's own certificate, holding its private key.
    virtual std::shared_ptr<X509SyncCertificate> GetOwnCertificate() const = 0;
    // The peer's chain, root first, its own certificate last.
    virtual bool CheckPeerChain(
        const std::vector<std::shared_ptr<X509SyncCertificate>>& chain) const = 0;
};
