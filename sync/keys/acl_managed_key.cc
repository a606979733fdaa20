// A managed folder key's view of its access list: this identity's own
// entries, the certificate chain it presents to peers and the entries that
// vouch for one entry.
#include <algorithm>

#include "sync/crypto/x509_certificate.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/user_identity.h"
#include "sync/util/util_helpers.h"

std::shared_ptr<ManagedFolderKey> ManagedFolderKey::CreateForNewFolder(
    const std::shared_ptr<UserIdentity>& identity) {
    if (!identity || !identity->IsValid() || !identity->HasPrivateKeys()) return nullptr;
    // Each certificate's serial is a fresh value of the event counter, so
    // that no two certificates this device issues share one.
    std::shared_ptr<X509SyncCertificate> root = X509SyncCertificate::CreateSelfSigned(
        identity->GetAuthorityPrivateKey(), identity->GetAuthorityPublicKey(), identity->GetId(),
        BaseACLEntry::GenerateEventId());
    if (!root) return nullptr;
    std::shared_ptr<X509SyncCertificate> access =
        X509SyncCertificate::CreateIssued(root, identity->GetAccessPublicKey(), identity->GetId(),
                                          false, BaseACLEntry::GenerateEventId());
    if (!access) return nullptr;
    // The access certificate serves in the folder's TLS connections.
    access->SetPrivateKey(identity->GetAccessPrivateKey());
    std::shared_ptr<FolderACL> acl = FolderACL::CreateForNewFolder(root, identity);
    if (!acl) return nullptr;
    auto key = std::make_shared<ManagedFolderKey>(identity, root, access);
    if (!key->IsValid()) return nullptr;
    acl->SetLogName(key->ToTString());
    key->SetFolderACL(std::move(acl));
    return key;
}

AccessACLEntry* ManagedFolderKey::GetOwnAccessEntry() const {
    return acl_ && identity_ ? acl_->FindAccessEntry(identity_->GetId()) : nullptr;
}

WriteACLEntry* ManagedFolderKey::GetOwnWriteEntry() const {
    return acl_ && identity_ ? acl_->FindValidWriteEntry(identity_->GetId()) : nullptr;
}

AuthorityACLEntry* ManagedFolderKey::GetOwnAuthorityEntry() const {
    return acl_ && identity_ ? acl_->FindAuthorityEntry(identity_->GetId()) : nullptr;
}

std::shared_ptr<X509SyncCertificate> ManagedFolderKey::GetOwnAuthorityCertificate() const {
    AuthorityACLEntry* authority = GetOwnAuthorityEntry();
    if (authority == nullptr || authority->GetState() != BaseACLEntry::kValid ||
        !authority->GetCertificate())
        return nullptr;
    authority->GetCertificate()->SetPrivateKey(identity_->GetAuthorityPrivateKey());
    return authority->GetCertificate();
}

bool ManagedFolderKey::IsAuthorityActive() const {
    AuthorityACLEntry* authority = GetOwnAuthorityEntry();
    return authority != nullptr && GetCachedWallSeconds() >= authority->GetTime();
}

void ManagedFolderKey::CollectEntryChain(const BaseACLEntry* entry,
                                         std::vector<const BaseACLEntry*>& chain) const {
    // Iterative, and each entry once: issuer names come from peers and may
    // form a circle.
    std::vector<const BaseACLEntry*> pending{entry};
    while (!pending.empty()) {
        const BaseACLEntry* next = pending.back();
        pending.pop_back();
        if (next == nullptr || std::find(chain.begin(), chain.end(), next) != chain.end()) continue;
        chain.push_back(next);
        if (!acl_) continue;
        const BaseACLEntry* certificateIssuer = nullptr;
        if (next->GetType() == BaseACLEntry::kAuthority) {
            const auto& authority = static_cast<const AuthorityACLEntry&>(*next);
            if (authority.GetCertificate())
                certificateIssuer = acl_->FindEntry(authority.GetCertificate()->GetIssuer());
        }
        // Depth first, the signer before the certificate's issuer.
        pending.push_back(certificateIssuer);
        pending.push_back(acl_->FindEntry(next->GetIssuer()));
    }
}

std::vector<std::shared_ptr<X509SyncCertificate>> ManagedFolderKey::GetCertificateChain() const {
    std::vector<std::shared_ptr<X509SyncCertificate>> chain{rootCert_};
    if (!acl_ || !rootCert_ || !accessCert_) return chain;
    std::shared_ptr<X509SyncCertificate> current = accessCert_;
    std::vector<std::shared_ptr<X509SyncCertificate>> between;
    // Never longer than the list: a circle of issuers ends the walk.
    for (size_t step = 0; step < acl_->GetCount(); ++step) {
        AuthorityACLEntry* issuer = acl_->FindAuthorityEntryById(current->GetIssuer());
        if (issuer == nullptr || !issuer->GetCertificate() ||
            current->GetSubject() == rootCert_->GetSubject())
            break;
        current = issuer->GetCertificate();
        if (current->GetSubject() == rootCert_->GetSubject()) break;
        between.push_back(current);
    }
    chain.insert(chain.end(), between.rbegin(), between.rend());
    return chain;
}
