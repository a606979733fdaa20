// Files of a managed folder written by users who no longer hold a write
// entry leave the folder for its trash; a file that cannot be moved keeps its
// entry, and the job says it failed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/crypto/x509_certificate.h"
#include "sync/fs/jobs/root_acl_jobs.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/hash_provider.h"
#include "sync/keys/user_identity.h"
#include "tests/fs/jobs/job_role_fakes.h"
#include "tests/fs/jobs/watched_job.h"
#include "tests/keys/acl_test_support.h"
#include "tests/keys/test_identities.h"
#include "tests/support/gates.h"
#include "tests/support/temp_folder.h"

namespace {

using jobtest::Outcome;

// The job, recording what it answered as the queue lets it go.
class WatchedRecheck : public RecheckFilesForUsersJob {
public:
    WatchedRecheck(Outcome& outcome, UserKeySet users)
        : RecheckFilesForUsersJob(std::move(users)), outcome_(outcome) {}
    ~WatchedRecheck() override {
        outcome_.succeeded = IsSucceeded();
        outcome_.gone = true;
    }

private:
    Outcome& outcome_;
};

// The folder's files as the list asks for them when a write entry is revoked:
// none kept.
class NoKeptFiles : public ACLFileSource {
public:
    PeerID GetFolderPeerId() const override { return PeerID(); }
    std::vector<ByteVector> CollectUserSignatures(const ByteVector&, int64_t) const override {
        return {};
    }
};

class RecheckFilesForUsersTest : public testing::Test {
protected:
    static void SetUpTestSuite() { managed_ = new acltest::Folder(); }
    static void TearDownTestSuite() {
        delete managed_;
        managed_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        ASSERT_TRUE(trash_.ok());
        acl_ = std::shared_ptr<FolderACL>(managed_->NewList());
        ASSERT_NE(acl_, nullptr);
        acl_->AddEntry(
            AccessACLEntry::Create(SharedTestIdentity(1), *managed_->Root(), PeerID(), 0));
        write_ = static_cast<WriteACLEntry*>(acl_->AddEntry(
            WriteACLEntry::Create(*SharedTestIdentity(1), *managed_->Root(), PeerID())));
        ASSERT_NE(write_, nullptr);
        acl_->SetOwner(files_);
        writer_ = managed_->Key(1, acl_);
        ASSERT_TRUE(writer_->IsValid());

        controller_->OpenFolder(&hashes_, folder_.path());
        ASSERT_NE(controller_->root, nullptr);
        controller_->key = writer_;
        controller_->root_path = folder_.path();
        disk_.trash_path = trash_.path();
    }
    void TearDown() override {
        core_.RunOnThread([&] { controller_->tree.reset(); });
    }

    // A file identity 1 wrote, on disk and in the tree; its user key.
    ByteVector AddWritten(const std::string& name, const std::string& content) {
        jobtest::WriteText(At(name), content);
        SyncFileEntry entry(*writer_, PathVector(name, '/'), folder_.path(), ByteVector(20, 0x61),
                            1, static_cast<int64_t>(content.size()), kEntryFile);
        EXPECT_TRUE(writer_->SignFile(entry, false));
        ByteVector user;
        core_.RunOnThread([&] {
            SyncFileEntry* added = controller_->tree->Insert(entry);
            ASSERT_NE(added, nullptr);
            user = added->GetUserKey();
        });
        return user;
    }
    bool InTree(const std::string& name) {
        bool found = false;
        core_.RunOnThread(
            [&] { found = controller_->FindEntryByPathVector(PathVector(name, '/')) != nullptr; });
        return found;
    }
    void Revoke() {
        AuthorityACLEntry* root = acl_->FindAuthorityEntry(SharedTestIdentity(0)->GetId());
        ASSERT_NE(root, nullptr);
        ASSERT_TRUE(acl_->RevokeWrite(*root, *write_, 0));
    }
    bool Recheck(const ByteVector& user) {
        outcome_.gone = false;
        core_.RunOnThread([&] {
            controller_->GetJobQueue().QueueEntryJob(
                std::make_unique<WatchedRecheck>(outcome_, UserKeySet{user}));
        });
        EXPECT_TRUE(gates::WaitUntil([&] { return outcome_.gone.load(); }));
        EXPECT_TRUE(controller_->WaitIdle());
        return outcome_.succeeded.load();
    }
    std::string At(const std::string& name) const { return folder_.path() + "/" + name; }
    static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

    static acltest::Folder* managed_;
    std::shared_ptr<FolderACL> acl_;
    WriteACLEntry* write_ = nullptr;
    std::shared_ptr<ManagedFolderKey> writer_;
    std::shared_ptr<NoKeptFiles> files_ = std::make_shared<NoKeptFiles>();
    TempFolder folder_;
    TempFolder trash_;
    JobTestCore core_{2};
    std::shared_ptr<FakeEntryJobController> controller_ =
        std::make_shared<FakeEntryJobController>(core_);
    FakeFolderPolicy& policy_ = controller_->Make<FakeFolderPolicy>();
    FakeStoreTraits& store_ = controller_->Make<FakeStoreTraits>();
    FakeFolderDisk& disk_ = controller_->Make<FakeFolderDisk>();
    FakeTreeChanges& changes_ = controller_->Make<FakeTreeChanges>();
    FakeJobReports& reports_ = controller_->Make<FakeJobReports>();
    HashProvider hashes_;
    Outcome outcome_;
};
acltest::Folder* RecheckFilesForUsersTest::managed_ = nullptr;

TEST_F(RecheckFilesForUsersTest, AWriterWhoStillMayWriteKeepsTheFiles) {
    const ByteVector user = AddWritten("kept.txt", "still allowed");
    EXPECT_TRUE(Recheck(user));
    EXPECT_TRUE(InTree("kept.txt"));
    EXPECT_EQ(jobtest::ReadText(At("kept.txt")), "still allowed");
    EXPECT_TRUE(changes_.removed_nodes.empty());
}

TEST_F(RecheckFilesForUsersTest, ARevokedWritersFilesGoToTheTrashAndLeaveTheTree) {
    const ByteVector user = AddWritten("theirs.txt", "written before the revocation");
    Revoke();
    EXPECT_TRUE(Recheck(user));
    EXPECT_FALSE(Exists(At("theirs.txt")));
    EXPECT_EQ(jobtest::ReadText(trash_.path() + "/theirs.txt"), "written before the revocation");
    EXPECT_FALSE(InTree("theirs.txt"));
    // Only the user asked about is looked at.
    const ByteVector other(user.size(), 0x01);
    AddWritten("again.txt", "x");
    EXPECT_TRUE(Recheck(other));
    EXPECT_TRUE(InTree("again.txt"));
}

// A file that cannot be moved stays on disk and keeps its entry, and the job
// reports the failure instead of done.
TEST_F(RecheckFilesForUsersTest, AFileThatCannotBeMovedKeepsItsEntryAndTheJobFails) {
    const ByteVector user = AddWritten("stuck.txt", "cannot move");
    Revoke();
    // The trash's folder is gone: the move fails with ENOENT on the target.
    disk_.trash_path = trash_.path() + "/missing/deeper";
    EXPECT_FALSE(Recheck(user));
    EXPECT_EQ(jobtest::ReadText(At("stuck.txt")), "cannot move");
    EXPECT_TRUE(InTree("stuck.txt"));
}

}  // namespace
