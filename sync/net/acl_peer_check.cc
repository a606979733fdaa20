/*
 * Answers the TLS layer's certificate questions from one shared folder key; without a key it
 * offers no certificates and refuses the peer.
 */
#include "sync/net/acl_peer_check.h"

#include "sync/keys/folder_acl.h"
#include "sync/keys/folder_key.h"

std::vector<std::shared_ptr<X509SyncCertificate>> ManagedFolderPeerCheck::GetOwnChain() const {
    return key_ ? key_->GetCertificateChain() : std::vector<std::shared_ptr<X509SyncCertificate>>();
}

std::shared_ptr<X509SyncCertificate> ManagedFolderPeerCheck::GetOwnCertificate() const {
    return key_ ? key_->GetAccessCertificate() : nullptr;
}

bool ManagedFolderPeerCheck::CheckPeerChain(
    const std::vector<std::shared_ptr<X509SyncCertificate>>& chain) const {
    // Tested left to right, so a missing key or list refuses before the chain is examined.
    return key_ && key_->GetFolderACL() && key_->GetFolderACL()->CheckCertificatesChain(chain);
}
