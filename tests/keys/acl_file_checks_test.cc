// File entries of a managed folder are signed by their users and count only
// while the list admits them.
#include <gtest/gtest.h>

#include "sync/crypto/x509_certificate.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/user_identity.h"
#include "sync/util/files/sync_file_info.h"
#include "tests/keys/acl_test_support.h"
#include "tests/keys/test_identities.h"

namespace {

using acltest::Folder;

class RecordedFiles : public ACLFileSource {
public:
    PeerID GetFolderPeerId() const override { return PeerID(); }
    std::vector<ByteVector> CollectUserSignatures(const ByteVector& user,
                                                  int64_t from) const override {
        std::vector<ByteVector> out;
        for (const SyncFileEntry* entry : entries) {
            if (ByteVector(entry->GetUser(), SyncFileEntry::kUserSize) == user &&
                entry->GetTime() >= from)
                out.emplace_back(entry->GetSig(), SyncFileEntry::kSigSize);
        }
        return out;
    }
    std::vector<const SyncFileEntry*> entries;
};

class ACLFileChecksTest : public testing::Test {
protected:
    static void SetUpTestSuite() { folder_ = new Folder(); }
    static void TearDownTestSuite() { delete folder_; }

    void SetUp() override {
        acl_ = std::shared_ptr<FolderACL>(folder_->NewList());
        ASSERT_NE(acl_, nullptr);
        // Identity 1 may write.
        access1_ = static_cast<AccessACLEntry*>(acl_->AddEntry(
            AccessACLEntry::Create(SharedTestIdentity(1), *folder_->Root(), PeerID(), 0)));
        write1_ = static_cast<WriteACLEntry*>(acl_->AddEntry(
            WriteACLEntry::Create(*SharedTestIdentity(1), *folder_->Root(), PeerID())));
        writer_ = folder_->Key(1, acl_);
        ASSERT_TRUE(writer_->IsValid());
        files_ = std::make_shared<RecordedFiles>();
        acl_->SetOwner(files_);
    }

    std::unique_ptr<SyncFileEntry> Written(const std::string& name, int64_t time) {
        auto entry = std::make_unique<SyncFileEntry>(
            *writer_, PathVector(std::vector<std::string>{"dir", name}, '/'), "/folder",
            ByteVector(20, 0x61), 1, 100, kEntryFile);
        entry->SetTime(time);
        EXPECT_TRUE(writer_->SignFile(*entry, false));
        return entry;
    }

    AuthorityACLEntry& Root() { return *acl_->FindAuthorityEntry(SharedTestIdentity(0)->GetId()); }

    static Folder* folder_;
    std::shared_ptr<FolderACL> acl_;
    AccessACLEntry* access1_ = nullptr;
    WriteACLEntry* write1_ = nullptr;
    std::shared_ptr<ManagedFolderKey> writer_;
    std::shared_ptr<RecordedFiles> files_;
};
Folder* ACLFileChecksTest::folder_ = nullptr;

TEST_F(ACLFileChecksTest, AUsersSignedEntryIsAcceptedWhileItsWriteEntryAdmitsIt) {
    std::unique_ptr<SyncFileEntry> entry = Written("a", 1700000000);
    EXPECT_TRUE(writer_->CanWrite());
    EXPECT_TRUE(acl_->VerifyFileSignature(*entry));
    EXPECT_TRUE(writer_->VerifyFileSignature(*entry));
    EXPECT_TRUE(acl_->HasWriteEntryForUser(*entry));
    // Changed after signing.
    entry->SetSize(101);
    EXPECT_FALSE(acl_->VerifyFileSignature(*entry));
    // A write entry admits entries from its own time on.
    EXPECT_TRUE(write1_->AcceptsSignature(write1_->GetTime(), ByteVector(64, 0)));
    EXPECT_FALSE(write1_->AcceptsSignature(write1_->GetTime() - 1, ByteVector(64, 0)));
}

TEST_F(ACLFileChecksTest, ARevokedWriteEntryKeepsEarlierSignaturesAndRefusesNewOnes) {
    std::unique_ptr<SyncFileEntry> before = Written("before", 1700000000);
    files_->entries = {before.get()};
    ASSERT_TRUE(acl_->RevokeWrite(Root(), *write1_, 0));
    EXPECT_FALSE(writer_->CanWrite());
    EXPECT_TRUE(acl_->VerifyFileSignature(*before));
    // Signed after the revocation, even with an old time.
    std::unique_ptr<SyncFileEntry> after = Written("after", 1600000000);
    EXPECT_FALSE(acl_->VerifyFileSignature(*after));
    EXPECT_FALSE(acl_->HasWriteEntryForUser(*after));
}

TEST_F(ACLFileChecksTest, OnceAccessIsWithdrawnOnlyKeptSignaturesCount) {
    std::unique_ptr<SyncFileEntry> kept = Written("kept", 1700000000);
    std::unique_ptr<SyncFileEntry> other = Written("other", 1700000000);
    // Access withdrawn while a write entry of the user stays valid (as a
    // merge can leave it): nothing of the user counts.
    ASSERT_TRUE(access1_->SetState(BaseACLEntry::kRevoked, *folder_->Root(), PeerID(), 0));
    EXPECT_FALSE(acl_->VerifyFileSignature(*kept));
    // After the write entry's revocation, exactly what it kept.
    files_->entries = {kept.get()};
    ASSERT_TRUE(acl_->RevokeWrite(Root(), *write1_, 0));
    EXPECT_TRUE(acl_->VerifyFileSignature(*kept));
    EXPECT_FALSE(acl_->VerifyFileSignature(*other));
}

TEST_F(ACLFileChecksTest, EntriesOfUnknownUsersOrForeignKeysAreRefused) {
    std::unique_ptr<SyncFileEntry> entry = Written("a", 1700000000);
    FolderACL without(folder_->Root());
    EXPECT_FALSE(without.VerifyFileSignature(*entry));
    // Identity 2's key under identity 1's name: the signature does not verify.
    auto stranger = folder_->Key(2, acl_);
    auto forged = std::make_unique<SyncFileEntry>(*entry);
    ASSERT_TRUE(stranger->SignFile(*forged, false));
    EXPECT_FALSE(acl_->VerifyFileSignature(*forged));
    // A managed key without a list refuses everything.
    auto unlisted = folder_->Key(1, nullptr);
    EXPECT_FALSE(unlisted->VerifyFileSignature(*entry));
}

}  // namespace
