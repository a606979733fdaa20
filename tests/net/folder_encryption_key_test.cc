/*
 * Checks how a folder key becomes a connection key: which access type is settled on, which key
 * bytes come out, and which share ids a peer may name. The fixture makes a read-write and an
 * encrypted folder, derives a weaker key from each, adds a managed folder, and registers three of
 * the five keys with a discovery. Incoming connections go through CreateForShareId, which looks
 * the id up there; other tests build the key directly from a folder. The type values seen in the
 * results are 0, 1 and 4.
 */
#include "sync/net/folder_encryption_key.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mocks/fake_managed_key.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/net/sync_discovery.h"

namespace {

// On failure prints only the first character of the secret, which keeps the rest of it out of the
// test log.
std::shared_ptr<FolderKey> KeyOf(const std::string& secret_text) {
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(secret_text);
    EXPECT_NE(key, nullptr) << secret_text.substr(0, 1);
    return key;
}

// Folders registered with discovery for one test, and unregistered after.
class ConnectionKeyTest : public testing::Test {
protected:
    void SetUp() override {
        const std::string readWrite = SyncSecret::GenerateA();
        const std::string encryptedFolder = SyncSecret::GenerateD();
        readWrite_ = KeyOf(readWrite);
        // Derived from the same secret as readWrite_, so both have the same share id; the lookups
        // by readOnly_'s id depend on it.
        readOnly_ = KeyOf(SyncSecret::Create(readWrite)->GetReadOnlySecretText());
        encryptedFolder_ = KeyOf(encryptedFolder);
        storagePeer_ = KeyOf(SyncSecret::Create(encryptedFolder)->GetEncryptedSecretText());
        // A fixed id that ends in 1A 2B, so the short name of the managed folder is known in
        // advance.
        ByteVector id(32, 0x77);
        id[30] = 0x1A;
        id[31] = 0x2B;
        managed_ = std::make_shared<FakeManagedKey>(id);
        for (const auto& key : All()) discovery_.RegisterShare(key);
    }
    void TearDown() override {
        for (const auto& key : All()) discovery_.UnregisterShare(key);
    }
    // TearDown goes through the same list as SetUp, so each share registered is also taken out
    // again. The read-only key is left out because its share id is already taken by the read-write
    // folder.
    std::vector<std::shared_ptr<FolderKey>> All() const {
        // The storage peer's folder is the encrypted folder: one share.
        return {readWrite_, storagePeer_, managed_};
    }

    SyncDiscovery discovery_;
    std::shared_ptr<FolderKey> readWrite_, readOnly_, encryptedFolder_, storagePeer_, managed_;
};

TEST_F(ConnectionKeyTest, AKeyWithoutFolderIsUndefined) {
    FolderEncryptionKey key;
    EXPECT_EQ(key.GetName(), "undefined");
    EXPECT_EQ(key.GetKeyType(), 0);
    EXPECT_EQ(key.GetFolderKey(), nullptr);
    EXPECT_TRUE(key.GetKeyBytes().empty());
    EXPECT_TRUE(key.GetFolderId().empty());
    EXPECT_FALSE(key.IsEncryptedAccess());
}

TEST_F(ConnectionKeyTest, TheNameIsTheLastTwoBytesOfTheFolderId) {
    EXPECT_EQ(FolderEncryptionKey(managed_, 1).GetName(), "1A2B");
    FolderEncryptionKey key(readWrite_, 0);
    EXPECT_EQ(key.GetName(), FormatShortKeyId(*readWrite_->GetSecret()));
    EXPECT_EQ(key.GetName().size(), 4u);
    EXPECT_EQ(key.GetFolderId(), readWrite_->GetId());
    EXPECT_EQ(key.CopyFolderId(), readWrite_->GetId());
    // The name is not fixed at construction: with another folder set, it follows that folder's id.
    key.SetFolderKey(managed_);
    EXPECT_EQ(key.GetName(), "1A2B");
    EXPECT_EQ(key.GetFolderKey(), managed_);
}

// The result is 4 when the peer asks for 4 or when the folder here holds only the encrypted
// secret; otherwise it is 1. So a read-write folder asked for 2 answers 1, and a storage peer
// asked for 1 still answers 4.
TEST_F(ConnectionKeyTest, AnIncomingShareIdDecidesTheType) {
    struct Case {
        const char* label;
        std::shared_ptr<FolderKey> folder;
        int32_t requested;
        int32_t type;
    } cases[] = {
        {"read-write asked 4", readWrite_, 4, 4},     {"read-write asked 0", readWrite_, 0, 1},
        {"read-write asked 2", readWrite_, 2, 1},     {"storage peer asked 0", storagePeer_, 0, 4},
        {"storage peer asked 1", storagePeer_, 1, 4},
    };
    for (const Case& c : cases) {
        std::shared_ptr<EncryptionKey> key =
            FolderEncryptionKey::CreateForShareId(discovery_, c.folder->GetId(), c.requested);
        ASSERT_NE(key, nullptr) << c.label;
        EXPECT_EQ(key->GetKeyType(), c.type) << c.label;
        EXPECT_EQ(key->GetFolderKey(), c.folder) << c.label;
    }
    // A read-only holder of a registered folder's secret names the same share.
    std::shared_ptr<EncryptionKey> viaReadOnly =
        FolderEncryptionKey::CreateForShareId(discovery_, readOnly_->GetId(), 2);
    ASSERT_NE(viaReadOnly, nullptr);
    EXPECT_EQ(viaReadOnly->GetKeyType(), 1);
    // An unknown id and an empty one both give null, not a key without a folder.
    EXPECT_EQ(FolderEncryptionKey::CreateForShareId(discovery_, ByteVector(20, 1), 0), nullptr);
    EXPECT_EQ(FolderEncryptionKey::CreateForShareId(discovery_, ByteVector(), 0), nullptr);
}

// A peer naming a managed folder's share id gets no pre-shared key: the
// handshake fails as for an unknown share, and nothing stops the process.
TEST_F(ConnectionKeyTest, AManagedFolderMakesNoPreSharedKey) {
    // The lookup itself finds the managed folder, so the null results below come from making the
    // key and not from a missing registration.
    EXPECT_EQ(discovery_.FindByShareId(managed_->GetId()), managed_);
    for (int32_t requested : {0, 1, 4})
        EXPECT_EQ(FolderEncryptionKey::CreateForShareId(discovery_, managed_->GetId(), requested),
                  nullptr);
    // Built directly, the key object does exist and still gives the folder id, but its key bytes
    // are empty.
    FolderEncryptionKey key(managed_, 1);
    EXPECT_TRUE(key.GetKeyBytes().empty());
    EXPECT_FALSE(key.IsEncryptedAccess());
    EXPECT_EQ(key.GetFolderId(), managed_->GetId());
    key.SetEffectiveAccessType(4);
    EXPECT_EQ(key.GetKeyType(), 4);
    key.SetEffectiveAccessType(2);
    EXPECT_EQ(key.GetKeyType(), 1);
}

// Runs the same rule through SetEffectiveAccessType on a key that starts at type 0. The old type
// does not survive: even an announced 0 ends as 1 or 4.
TEST_F(ConnectionKeyTest, TheEffectiveTypeFollowsTheAnnouncedTypeAndTheSecret) {
    struct Case {
        const char* label;
        std::shared_ptr<FolderKey> folder;
        int32_t announced;
        int32_t type;
    } cases[] = {
        {"read-write told 4", readWrite_, 4, 4},     {"read-write told 2", readWrite_, 2, 1},
        {"read-write told 0", readWrite_, 0, 1},     {"storage peer told 1", storagePeer_, 1, 4},
        {"storage peer told 0", storagePeer_, 0, 4},
    };
    for (const Case& c : cases) {
        FolderEncryptionKey key(c.folder, 0);
        key.SetEffectiveAccessType(c.announced);
        EXPECT_EQ(key.GetKeyType(), c.type) << c.label;
    }
    // The test looks at the secret, not at the type agreed.
    FolderEncryptionKey readWrite(readWrite_, 4);
    // Type 4 was agreed here, yet the folder's secret is a read-write one, so the answer is false.
    // The storage peer is the reverse: type 0 and true.
    EXPECT_FALSE(readWrite.IsEncryptedAccess());
    EXPECT_TRUE(FolderEncryptionKey(storagePeer_, 0).IsEncryptedAccess());
}

TEST_F(ConnectionKeyTest, KeyBytesDifferByTypeOnlyForEncryptedFolders) {
    const std::shared_ptr<SyncSecret> encrypted = encryptedFolder_->GetSecret();
    EXPECT_EQ(FolderEncryptionKey(encryptedFolder_, 4).GetKeyBytes(),
              encrypted->GetEncryptedConnectionKey());
    EXPECT_EQ(FolderEncryptionKey(encryptedFolder_, 1).GetKeyBytes(),
              encrypted->GetConnectionKey());
    // Type 0 gives the same bytes as type 1; only type 4 picks the encrypted-access key.
    EXPECT_EQ(FolderEncryptionKey(encryptedFolder_, 0).GetKeyBytes(),
              encrypted->GetConnectionKey());
    EXPECT_NE(FolderEncryptionKey(encryptedFolder_, 4).GetKeyBytes(),
              FolderEncryptionKey(encryptedFolder_, 1).GetKeyBytes());
    const ByteVector full = FolderEncryptionKey(readWrite_, 1).GetKeyBytes();
    EXPECT_FALSE(full.empty());
    // For a read-write folder the type makes no difference to the bytes, unlike for the encrypted
    // folder above.
    EXPECT_EQ(FolderEncryptionKey(readWrite_, 4).GetKeyBytes(), full);
    // The storage peer holds only the encrypted-access bytes, which are the
    // folder's own.
    EXPECT_EQ(FolderEncryptionKey(storagePeer_, 4).GetKeyBytes(),
              encrypted->GetEncryptedConnectionKey());
}

// Each core has its own discovery: a peer of one core never reaches a folder
// that only the other shares, and an unregistered share is gone.
TEST_F(ConnectionKeyTest, AShareIsKnownOnlyToTheDiscoveryItWasRegisteredWith) {
    SyncDiscovery other;
    EXPECT_EQ(other.FindByShareId(readWrite_->GetId()), nullptr);
    EXPECT_EQ(FolderEncryptionKey::CreateForShareId(other, readWrite_->GetId(), 1), nullptr);
    // The same share id now stands for a different key object in each discovery, so the next two
    // checks show which one answered.
    other.RegisterShare(readOnly_);
    EXPECT_EQ(other.FindByShareId(readOnly_->GetId()), readOnly_);
    EXPECT_EQ(discovery_.FindByShareId(readWrite_->GetId()), readWrite_);
    other.UnregisterShare(readOnly_);
    EXPECT_EQ(other.FindByShareId(readOnly_->GetId()), nullptr);
    // Looked up by the read-only key's id but answered with the read-write key, which the other
    // discovery's unregistering has not touched.
    EXPECT_EQ(discovery_.FindByShareId(readOnly_->GetId()), readWrite_);
}

}  // namespace
