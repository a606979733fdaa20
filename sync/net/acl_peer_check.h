// The TLS peer check of a managed folder: presents the folder key's chain
// and admits a peer only when the folder's access list vouches for its chain.
#pragma once

#include <memory>
#include <vector>

#include "sync/net/peer_certificate_check.h"

class ManagedFolderKey;

class ManagedFolderPeerCheck final : public PeerCertificateCheck {
public:
    explicit ManagedFolderPeerCheck(std::shared_ptr<ManagedFolderKey> key) : key_(std::move(key)) {}

    std::vector<std::shared_ptr<X509SyncCertificate>> GetOwnChain() const override;
    std::shared_ptr<X509SyncCertificate> GetOwnCertificate() const override;
    // Refused when the key has no list.
    bool CheckPeerChain(
        const std::vector<std::shared_ptr<X509SyncCertificate>>& chain) const override;

private:
    std::shared_ptr<ManagedFolderKey> key_;
};
