#include "sync/net/folder_encryption_key.h"

#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/net/sync_discovery.h"

namespace {

// The secret of an unmanaged key; null for a managed key or none.
std::shared_ptr<SyncSecret> SecretOf(const std::shared_ptr<FolderKey>& key) {
    if (key == nullptr || key->GetKeyType() != 0) return nullptr;
    return key->GetSecret();
}

bool GrantsOnlyEncryptedAccess(const std::shared_ptr<FolderKey>& key) {
    std::shared_ptr<SyncSecret> secret = SecretOf(key);
    return secret && secret->GetAccessType() == ACCESS_ENCRYPTED;
}

int32_t DecideType(const std::shared_ptr<FolderKey>& key, int32_t asked) {
    if (asked == FolderEncryptionKey::kTypeEncrypted || GrantsOnlyEncryptedAccess(key))
        return FolderEncryptionKey::kTypeEncrypted;
    return FolderEncryptionKey::kTypeRegular;
}

}  // namespace

std::shared_ptr<EncryptionKey> FolderEncryptionKey::CreateForShareId(const SyncDiscovery& discovery,
                                                                     const ByteVector& share_id,
                                                                     int32_t requested_type) {
    std::shared_ptr<FolderKey> key = discovery.FindByShareId(share_id);
    // A managed folder is reached through certificates only.
    if (key == nullptr || key->GetKeyType() != 0) return nullptr;
    return std::make_shared<FolderEncryptionKey>(key, DecideType(key, requested_type));
}

std::string FolderEncryptionKey::GetName() const {
    if (folderKey_ == nullptr) return "undefined";
    // From the folder id rather than the secret, which a managed key lacks;
    // for a secret's key the two ids are the same bytes.
    return FormatShortKeyId(folderKey_->GetId());
}

ByteVector FolderEncryptionKey::GetKeyBytes() const {
    std::shared_ptr<SyncSecret> secret = SecretOf(folderKey_);
    if (secret == nullptr) return ByteVector();
    return keyType_ == kTypeEncrypted ? secret->GetEncryptedConnectionKey()
                                      : secret->GetConnectionKey();
}

ByteVector FolderEncryptionKey::GetFolderId() const {
    if (folderKey_ == nullptr) return ByteVector();
    return folderKey_->GetId();
}

bool FolderEncryptionKey::IsEncryptedAccess() const {
    return GrantsOnlyEncryptedAccess(folderKey_);
}

void FolderEncryptionKey::SetEffectiveAccessType(int32_t type) {
    keyType_ = DecideType(folderKey_, type);
}
