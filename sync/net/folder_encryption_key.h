// The key object of a peer connection's encryption: it names the folder's key
// in log lines, gives the key bytes and the folder id that the handshakes
// exchange, and carries the access type agreed for the connection. The
// encryption handlers hold it through a shared pointer to EncryptionKey;
// FolderEncryptionKey, over a folder's FolderKey, is its one concrete form.
//
// Key types (the connection's access):
//   0  not decided yet (as the handler factory or a handler makes the key)
//   1  regular access: read-write or read-only (any access type but 4)
//   4  encrypted access: a storage-only peer holding the "F" form of a secret
//
// A managed folder's connections are made with certificates, not with these
// keys: such a key has no key bytes, and an incoming share id of a managed
// folder makes no key, so the handshake fails as for an unknown share.
//
// Threads: no lock; a key belongs to the handler that holds it. Making a key
// for a share id reads the discovery registry under that registry's mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "sync/util/byte_vector.h"

class FolderKey;
class SyncDiscovery;

class EncryptionKey {
public:
    virtual ~EncryptionKey() = default;
    EncryptionKey(const EncryptionKey&) = delete;
    EncryptionKey& operator=(const EncryptionKey&) = delete;

    virtual std::shared_ptr<FolderKey> GetFolderKey() const { return nullptr; }
    virtual void SetFolderKey(std::shared_ptr<FolderKey> key) { (void)key; }
    virtual int32_t GetKeyType() const { return 0; }

protected:
    EncryptionKey() = default;
};

class FolderEncryptionKey : public EncryptionKey {
public:
    static constexpr int32_t kTypeUndecided = 0;
    static constexpr int32_t kTypeRegular = 1;
    static constexpr int32_t kTypeEncrypted = 4;

    // No folder key, type 0.
    FolderEncryptionKey() = default;
    FolderEncryptionKey(std::shared_ptr<FolderKey> key, int32_t type)
        : folderKey_(std::move(key)), keyType_(type) {}

    // The key of the folder with that share id registered with the core's
    // discovery, its type decided by the requested type and the folder's
    // secret; empty for an unknown share id and for a managed folder.
    static std::shared_ptr<EncryptionKey> CreateForShareId(const SyncDiscovery& discovery,
                                                           const ByteVector& share_id,
                                                           int32_t requested_type);

    std::shared_ptr<FolderKey> GetFolderKey() const override { return folderKey_; }
    void SetFolderKey(std::shared_ptr<FolderKey> key) override { folderKey_ = std::move(key); }
    int32_t GetKeyType() const override { return keyType_; }

    // "undefined" without a folder key; else the last two bytes of the folder
    // id as four upper-case hexadecimal digits.
    virtual std::string GetName() const;
    // The pre-shared bytes: those of the encrypted-access form for type 4,
    // else those of full access. Empty without a folder key or for a managed
    // folder.
    virtual ByteVector GetKeyBytes() const;
    // The folder id, which the handshakes send as the share id.
    virtual ByteVector GetFolderId() const;
    ByteVector CopyFolderId() const { return FolderEncryptionKey::GetFolderId(); }

    // The folder's secret grants only encrypted access; false for a managed
    // folder. The key type is not looked at.
    bool IsEncryptedAccess() const;
    // Decides the type from what the other side asked for or announced: 4
    // when it is 4 or the secret grants only encrypted access, else 1.
    void SetEffectiveAccessType(int32_t type);

private:
    std::shared_ptr<FolderKey> folderKey_;
    int32_t keyType_ = kTypeUndecided;
};
