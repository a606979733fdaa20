// A managed folder key reduced to what callers of the FolderKey interface
// see: kind 1, a folder id of the test's choosing and no secret. Real managed
// keys need certificates made for an identity; code that only asks the
// interface is tested against this one.
#pragma once

#include <memory>
#include <utility>

#include "sync/keys/folder_key.h"

class FakeManagedKey final : public FolderKey, public HashProvider {
public:
    explicit FakeManagedKey(ByteVector id) : id_(std::move(id)) {}

    bool IsValid() const override { return true; }
    int GetKeyType() const override { return 1; }
    const ByteVector& GetId() const override { return id_; }
    bool CanWrite() const override { return true; }
    bool CanEncrypt() const override { return false; }
    bool IsEncryptedFolder() const override { return false; }
    std::shared_ptr<SyncSecret> GetSecret() const override { return nullptr; }
    bool IsInvitation() const override { return false; }
    const HashProvider& GetHashProvider() const override { return *this; }
    // Signing needs an identity's certificates, which this key stands without.
    ByteVector SignEntryData(const ByteVector&) const override { return {}; }
    bool VerifyEntryData(const ByteVector&, const ByteVector&) const override { return false; }
    std::shared_ptr<FolderKey> Clone() const override {
        return std::make_shared<FakeManagedKey>(id_);
    }

private:
    ByteVector id_;
};
