// The access list's checks of file entries: a managed folder's entries are
// signed with their user's own file key and count only while a write entry
// of that user admits them. Kept apart from the list because it reads the
// entries' peer form, which lives with the file layer above the list.
#include "sync/crypto/ed25519_public_key.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/keys/acl_text.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"

namespace {

using acl_text::Obj;

ByteVector UserOf(const SyncFileEntry& entry) {
    return ByteVector(entry.GetUser(), SyncFileEntry::kUserSize);
}

ByteVector SignatureOf(const SyncFileEntry& entry) {
    return ByteVector(entry.GetSig(), SyncFileEntry::kSigSize);
}

}  // namespace

bool WriteACLEntry::Accepts(const SyncFileEntry& entry) const {
    if (AcceptsSignature(entry.GetTime(), SignatureOf(entry))) return true;
    const std::string path = entry.GetPath();
    if (state_ == kRevoked) {
        DebugLog(LOG_ACL, "ACL[%s]: WriteEntry was revoked - %s fetime: %t, time: %t",
                 logName_.c_str(), path.c_str(), entry.GetTime(), time_);
    } else {
        DebugLog(LOG_ACL,
                 "ACL[%s]: Failed to VerifyFileSignature - %s state: %d, fetime: %t, time: %t",
                 logName_.c_str(), path.c_str(), state_, entry.GetTime(), time_);
    }
    return false;
}

bool FolderACL::VerifyFileSignature(const SyncFileEntry& entry) const {
    const ByteVector user = UserOf(entry);
    const AccessACLEntry* access = FindAccessEntry(user);
    if (access == nullptr || !access->GetIdentity()) {
        LogMessage(LOG_ACL, "ACL[%s]: VerifyFileSignature: failed to find access entry for user %O",
                   logName_.c_str(), Obj(user));
        return false;
    }
    const std::shared_ptr<ED25519PublicKey>& key = access->GetIdentity()->GetFilePublicKey();
    BencodedDict main;
    entry.SerializeMain(main, false, nullptr);
    const ByteVector bytes = BencEntity::SerializeToByteVector(main);
    if (!entry.IsSigned() || !key || !key->Verify(bytes.data(), bytes.size(), entry.GetSig())) {
        LogMessage(LOG_ACL,
                   "ACL[%s]: VerifyFileSignature: failed to verify ed25519 signature, user: %O",
                   logName_.c_str(), Obj(user));
        return false;
    }
    // Once the user's access is withdrawn, only what the user wrote before
    // and what the revocation kept valid still counts, whatever write entry
    // may remain valid.
    const bool revokedUser = access->GetState() != BaseACLEntry::kValid;
    for (const auto& [id, candidate] : set_.entries()) {
        if (candidate->GetType() != BaseACLEntry::kWrite || candidate->GetUserId() != user)
            continue;
        const auto& write = static_cast<const WriteACLEntry&>(*candidate);
        if (revokedUser && write.GetState() != BaseACLEntry::kRevoked) continue;
        if (write.Accepts(entry)) return true;
    }
    LogMessage(LOG_ACL,
               "ACL[%s]: VerifyFileSignature: failed to find valid WriteACLEntry, user: %O",
               logName_.c_str(), Obj(user));
    return false;
}

bool FolderACL::HasWriteEntryForUser(const SyncFileEntry& entry) const {
    const ByteVector user = UserOf(entry);
    for (const auto& [id, candidate] : set_.entries()) {
        if (candidate->GetType() == BaseACLEntry::kWrite && candidate->GetUserId() == user &&
            static_cast<const WriteACLEntry&>(*candidate).Accepts(entry))
            return true;
    }
    return false;
}
