// The questions the access list answers: is an entry's signature sound (it
// leads through authority entries to the folder's root), does a TLS peer's
// certificate chain stand, does a user still have access.
#include <algorithm>

#include "sync/crypto/x509_certificate.h"
#include "sync/keys/acl_text.h"
#include "sync/keys/folder_acl.h"
#include "sync/logging/pnlog.h"

namespace {

using acl_text::DerOf;
using acl_text::Obj;

bool SameCertificate(const X509SyncCertificate& a, const X509SyncCertificate& b) {
    const ByteVector der = DerOf(a);
    return !der.empty() && der == DerOf(b);
}

}  // namespace

bool AuthorityACLEntry::VerifyIssued(const BaseACLEntry& entry) const {
    if (!certificate_ || !entry.VerifyWithCertificate(*certificate_)) return false;
    if (state_ == kValid) return true;
    if (state_ != kRevoked) return false;
    // A revoked authority still vouches for what it signed before.
    const ByteVector& signature = entry.GetSignatureValue();
    return std::find(validSignatures_.begin(), validSignatures_.end(), signature) !=
           validSignatures_.end();
}

bool ACLEntrySet::VerifyAuthorityChain(const AuthorityACLEntry& entry) const {
    if (!root_ || !entry.GetCertificate()) return false;
    std::vector<std::shared_ptr<X509SyncCertificate>> chain;
    std::shared_ptr<X509SyncCertificate> cert = entry.GetCertificate();
    // Issuer names come from peers: a set whose authorities name each other
    // in a circle must end the walk, so no walk is longer than the set.
    for (size_t step = 0; step <= entries_.size(); ++step) {
        if (cert->GetIssuer() == root_->GetSubject()) {
            chain.push_back(root_);
            std::reverse(chain.begin(), chain.end());
            if (entry.GetCertificate()->VerifyChain(chain, X509SyncCertificate::kPurposeSmimeSign))
                return true;
            LogMessage(LOG_ACL,
                       "ACL[%s]: VerifyEntrySignature: failed to verify chain for authority entry",
                       logName_.c_str());
            return false;
        }
        AuthorityACLEntry* next = FindAuthorityEntryById(cert->GetIssuer());
        if (next == nullptr || !next->GetCertificate()) break;
        chain.push_back(next->GetCertificate());
        cert = next->GetCertificate();
    }
    LogMessage(LOG_ACL,
               "ACL[%s]: VerifyEntrySignature: failed to find intermediate entry to verify chain "
               "for authority entry",
               logName_.c_str());
    return false;
}

bool ACLEntrySet::VerifyEntrySignature(const BaseACLEntry& entry) const {
    if (!root_) return false;
    if (entry.GetType() == BaseACLEntry::kAuthority &&
        !VerifyAuthorityChain(static_cast<const AuthorityACLEntry&>(entry)))
        return false;
    AuthorityACLEntry* issuer = FindAuthorityEntryById(entry.GetIssuer());
    if (entry.GetIssuer() == root_->GetSubject()) {
        return issuer != nullptr ? issuer->VerifyIssued(entry)
                                 : entry.VerifyWithCertificate(*root_);
    }
    if (issuer == nullptr) {
        LogMessage(LOG_ACL, "ACL[%s]: VerifyEntrySignature: intermediate authority entry not found",
                   logName_.c_str());
        return false;
    }
    return issuer->VerifyIssued(entry);
}

bool ACLEntrySet::Verify(std::vector<std::shared_ptr<BaseACLEntry>>* removed) {
    // Issuers first: each entry goes just before the first arranged entry
    // that names it as issuer.
    std::vector<std::shared_ptr<BaseACLEntry>> arranged;
    for (const auto& item : entries_) {
        const ByteVector& id = item.first;
        auto signedByIt = std::find_if(
            arranged.begin(), arranged.end(),
            [&](const std::shared_ptr<BaseACLEntry>& e) { return e->GetIssuer() == id; });
        arranged.insert(signedByIt, item.second);
    }
    // One pass can leave an entry checked before an issuer that fails later
    // in the same pass; passes repeat until nothing more fails, so that no
    // entry outlives the authority that vouched for it.
    bool failed = false;
    for (bool again = true; again;) {
        again = false;
        for (auto& entry : arranged) {
            if (!entry || VerifyEntrySignature(*entry)) continue;
            const ByteVector id = entry->GetId();
            LogMessage(LOG_ACL, "ACL[%s]: Verify - failed, entry will be removed: %O",
                       logName_.c_str(), Obj(id));
            entry->Dump();
            entries_.erase(id);
            if (removed != nullptr) removed->push_back(entry);
            entry.reset();
            failed = again = true;
        }
    }
    return !failed;
}

bool FolderACL::VerifyAccessCertificate(const X509SyncCertificate& certificate) const {
    // Only a user the list admits: no entry is no access.
    return HasValidAccess(certificate.GetSubjectId());
}

bool FolderACL::CheckCertificatesChain(
    const std::vector<std::shared_ptr<X509SyncCertificate>>& chain) const {
    if (chain.empty() || !root_ || !chain.front() || !chain.back()) return false;
    if (chain.front()->GetIssuer() != root_->GetSubject()) return false;
    const X509SyncCertificate& leaf = *chain.back();
    const ByteVector userId = leaf.GetSubjectId();
    DebugLog(LOG_ACL, "ACL[%s]: Checking the certificates chain from user \"%O\"", logName_.c_str(),
             Obj(userId));
    // Every certificate above the peer's own must be the root or the
    // certificate of a sound, valid authority entry of this list; only those
    // serve as anchors for the peer's own certificate.
    std::vector<std::shared_ptr<X509SyncCertificate>> anchors{root_};
    for (size_t level = 0; level + 1 < chain.size(); ++level) {
        const X509SyncCertificate* cert = chain[level].get();
        if (cert == nullptr) return false;
        DebugLog(LOG_ACL, "ACL[%s]: CheckCertificatesChain - ID: \"%O\", IssuerID: \"%O\"",
                 logName_.c_str(), Obj(cert->GetSubject()), Obj(cert->GetIssuer()));
        if (SameCertificate(*cert, *root_)) continue;
        AuthorityACLEntry* authority = FindAuthorityEntryById(cert->GetSubject());
        if (authority == nullptr || !authority->GetCertificate()) {
            LogMessage(LOG_ACL,
                       "ACL[%s]: The certificate was not found in a folder ACL - level: %d, ID: "
                       "\"%O\", IssuerID: \"%O\"",
                       logName_.c_str(), static_cast<int>(level), Obj(cert->GetSubject()),
                       Obj(cert->GetIssuer()));
            DumpEntries();
            return false;
        }
        if (authority->GetState() != BaseACLEntry::kValid ||
            !SameCertificate(*authority->GetCertificate(), *cert) ||
            !set_.VerifyEntrySignature(*authority)) {
            LogMessage(LOG_ACL,
                       "ACL[%s]: The certificate does not match a valid authority entry - level: "
                       "%d, ID: \"%O\", IssuerID: \"%O\"",
                       logName_.c_str(), static_cast<int>(level), Obj(cert->GetSubject()),
                       Obj(cert->GetIssuer()));
            DumpEntries();
            return false;
        }
        anchors.push_back(authority->GetCertificate());
    }
    const AccessACLEntry* access = FindAccessEntry(userId);
    if (access == nullptr) {
        LogMessage(LOG_ACL,
                   "ACL[%s]: The certificate was not found in a folder ACL - level: %d, ID: "
                   "\"%O\", IssuerID: \"%O\"",
                   logName_.c_str(), static_cast<int>(chain.size() - 1), Obj(leaf.GetSubject()),
                   Obj(leaf.GetIssuer()));
        DumpEntries();
        return false;
    }
    if (access->GetState() != BaseACLEntry::kValid) {
        LogMessage(LOG_ACL, "ACL[%s]: The access certificate was revoked", logName_.c_str());
        return false;
    }
    if (!set_.VerifyEntrySignature(*access)) {
        LogMessage(LOG_ACL,
                   "ACL[%s]: The ACL entry \"%O\" was signed by unknown Authority ACL Entry \"%O\" "
                   "which is not stored in folder ACL and certificates chain",
                   logName_.c_str(), Obj(access->GetId()), Obj(access->GetIssuer()));
        DumpEntries();
        return false;
    }
    if (!leaf.VerifyChain(anchors, X509SyncCertificate::kPurposeSmimeSign)) {
        LogMessage(LOG_ACL,
                   "ACL[%s]: The peer certificate is not issued through the folder's authorities "
                   "- ID: \"%O\", IssuerID: \"%O\"",
                   logName_.c_str(), Obj(leaf.GetSubject()), Obj(leaf.GetIssuer()));
        return false;
    }
    return true;
}
