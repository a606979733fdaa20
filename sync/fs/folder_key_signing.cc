// The folder key's signing and checking of file entries. Kept apart from the
// rest of the key because it reads the entries' peer form, which lives with
// the file layer above the key.
#include "sync/fs/sync_file_entry.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/folder_key.h"
#include "sync/util/util_helpers.h"

namespace {

// The bytes an entry's signature covers: its bencoded "main" part in the form
// the key signs (encrypted where an unmanaged key can encrypt).
ByteVector SignedEntryBytes(const FolderKey& key, const SyncFileEntry& entry) {
    BencodedDict main;
    entry.SerializeMainWithKey(main, !key.IsManaged() && key.CanEncrypt(), key);
    return BencEntity::SerializeToByteVector(main);
}

}  // namespace

bool FolderKey::SignFile(SyncFileEntry& entry, bool refresh_o_time) {
    if (refresh_o_time) entry.UpdateOTime();
    const ByteVector signature = SignEntryData(SignedEntryBytes(*this, entry));
    if (signature.size() != SyncFileEntry::kSigSize) return false;
    entry.SetSig(signature);
    signTime.store(GetCachedWallSeconds(), std::memory_order_relaxed);
    return true;
}

bool FolderKey::VerifyFileSignature(const SyncFileEntry& entry) const {
    if (!entry.IsSigned()) return false;
    // A managed folder's entries are signed by their users: the folder's
    // access list knows their keys and whether they may write.
    if (const auto* managed = dynamic_cast<const ManagedFolderKey*>(this)) {
        const auto& acl = managed->GetFolderACL();
        return acl && acl->VerifyFileSignature(entry);
    }
    const ByteVector signature(entry.GetSig(), SyncFileEntry::kSigSize);
    return VerifyEntryData(SignedEntryBytes(*this, entry), signature);
}
