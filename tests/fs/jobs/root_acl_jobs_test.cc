/*
 * Checks how the owner and mode of a synced folder's root travel as a reserved tree entry. A
 * peer's entry goes through the apply job, which weighs it against the tree and the disk and then
 * writes the root, refuses, or leaves the entry pending; the fix job retries a pending one, and
 * the scan job turns a local change into a new entry. Most cases first record the disk's present
 * state in the tree, so that a later difference can be told from a peer's change. Jobs and tree
 * lookups run on the controller thread, and the tests look at results once the queue is idle.
 */
#include "sync/fs/jobs/root_acl_jobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "sync/fs/acl/fs_acl.h"
#include "sync/fs/scan_history.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/keys/hash_provider.h"
#include "tests/fs/jobs/job_role_fakes.h"
#include "tests/fs/jobs/watched_job.h"
#include "tests/fs/log_lines.h"
#include "tests/support/gates.h"
#include "tests/support/temp_folder.h"

namespace {

class PeerOrigin : public EntryOrigin {
public:
    bool IsEncrypted() const override { return false; }
    PeerID GetPeerId() const override { return PeerID(); }
    SockAddr GetAddress() const override { return SockAddr(); }
};

using jobtest::Outcome;
using jobtest::Watched;

// Used for the store's setting, for ACLs built by hand and for those read from disk, so that all
// three are in the same mode and can be compared.
constexpr int32_t kByName = 2;

// Keeps the set-id and sticky bits along with the nine permission bits, so a refused 04750 could
// not slip by as 0750.
mode_t ModeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

class RootAclJobsTest : public testing::Test {
protected:
    void SetUp() override {
        controller_->OpenFolder(&hashes_, folder_.path());
        ASSERT_NE(controller_->root, nullptr);
        controller_->root_path = folder_.path();
        // Turns ACL sync on for every test; the one that needs it off sets 0 itself.
        store_.acl_mode = kByName;
        // A known starting mode, whatever the temporary folder was created with. The expectations
        // that nothing was written compare with it.
        ASSERT_EQ(chmod(folder_.path().c_str(), 0755), 0);
    }
    void TearDown() override {
        core_.RunOnThread([&] { controller_->tree.reset(); });
    }

    // A root ACL entry asking for the owner names and mode.
    SyncFileEntry AclEntry(uint32_t perm, const std::string& user, const std::string& group,
                           int64_t time) {
        FSAclMap acls;
        acls.emplace(FSAclPosix::kType,
                     std::make_unique<FSAclPosix>(65534, 65534, perm, user, group, kByName));
        return AclEntry(acls, time);
    }
    SyncFileEntry AclEntry(const FSAclMap& acls, int64_t time, int32_t type = kEntrySymlink) {
        SyncFileEntry entry(*controller_->key, PathVector(kRootAclEntryName, '/'), folder_.path(),
                            type);
        entry.SetFlag(SyncFileEntry::kIgnored, true);
        entry.SetAcls(acls);
        entry.SetTime(time);
        entry.SetOTime(time);
        // The counter gives each entry its own signature: the first is filled with ones, the
        // second with twos. A local and a peer entry of one test thus never look like the same
        // signed entry.
        entry.SetSig(ByteVector(SyncFileEntry::kSigSize, static_cast<uint8_t>(++signatures_)));
        return entry;
    }
    // What the disk holds now, as a tree entry that recorded it.
    void AddLocalAsOnDisk() {
        const SyncFileInfo info = SyncFileInfo::Create(folder_.path(), 0x13);
        // Stamped 1000, so the peer entries stamped 2000 and 3000 are newer and time alone would
        // let them win.
        SyncFileEntry entry = AclEntry(FSAcl::ReadFromPath(info, kByName), 1000);
        core_.RunOnThread([&] { ASSERT_NE(controller_->tree->Insert(entry), nullptr); });
    }
    // Takes a factory and not a finished job, so the job and any lookup it needs are made on the
    // controller thread. The flag is reset first because outcome_ is shared by all runs of a test.
    void Run(const std::function<std::unique_ptr<FilesControllerJob>()>& make) {
        outcome_.gone = false;
        core_.RunOnThread([&] { controller_->GetJobQueue().QueueEntryJob(make()); });
        ASSERT_TRUE(gates::WaitUntil([&] { return outcome_.gone.load(); }));
        // The job may have queued others, such as a scan after a conflict. Waiting for its end
        // alone would let the test read the fakes too early.
        ASSERT_TRUE(controller_->WaitIdle());
    }
    void ApplyRemote(const SyncFileEntry& entry) {
        Run([&] {
            return std::make_unique<Watched<ApplyRootACLJob>>(outcome_, *controller_, entry,
                                                              std::make_shared<PeerOrigin>());
        });
    }
    void Retry() {
        Run([&] {
            // Looked up at each retry, since applying a peer's entry may have changed what the
            // tree holds at this path.
            SyncFileEntry* entry =
                controller_->FindEntryByPathVector(PathVector(kRootAclEntryName, '/'));
            EXPECT_NE(entry, nullptr);
            return std::make_unique<Watched<FixRootACLErrorJob>>(outcome_, *controller_, *entry);
        });
    }
    // The job is not watched here, so outcome_ keeps the result of the last watched run; only the
    // queue going idle marks the end.
    void Scan(const ScanRequest& request = ScanRequest()) {
        core_.RunOnThread([&] {
            controller_->GetJobQueue().QueueEntryJob(
                std::make_unique<ScanRootACLJob>(*controller_, request, std::string()));
        });
        ASSERT_TRUE(controller_->WaitIdle());
    }
    struct State {
        bool present = false;
        bool pending = false;
        bool acl_error = false;
        uint32_t perm = 0;
    };
    // Copies the values out on the controller thread, so the test never reads a live entry. With
    // no entry in the tree the defaults remain: not present and mode 0.
    State TreeState() {
        State state;
        core_.RunOnThread([&] {
            SyncFileEntry* entry =
                controller_->FindEntryByPathVector(PathVector(kRootAclEntryName, '/'));
            if (!entry) return;
            state.present = true;
            state.pending = entry->HasFlag(SyncFileEntry::kPendingDiskOperation);
            state.acl_error = entry->HasFSError(4);
            auto found = entry->GetAcls().find(FSAclPosix::kType);
            if (found != entry->GetAcls().end())
                state.perm = static_cast<const FSAclPosix&>(*found->second).GetPerm();
        });
        return state;
    }

    ScopedEventIds event_ids_;
    TempFolder folder_;
    JobTestCore core_{2};
    std::shared_ptr<FakeEntryJobController> controller_ =
        std::make_shared<FakeEntryJobController>(core_);
    // The roles are obtained from the controller and held by reference, so these lines must stay
    // below controller_.
    FakeFolderPolicy& policy_ = controller_->Make<FakeFolderPolicy>();
    FakeStoreTraits& store_ = controller_->Make<FakeStoreTraits>();
    FakeFolderDisk& disk_ = controller_->Make<FakeFolderDisk>();
    FakeTreeChanges& changes_ = controller_->Make<FakeTreeChanges>();
    FakeJobReports& reports_ = controller_->Make<FakeJobReports>();
    HashProvider hashes_;
    Outcome outcome_;
    int signatures_ = 0;
};

TEST_F(RootAclJobsTest, PeerOwnerAndModeAreWrittenToTheRootByName) {
    AddLocalAsOnDisk();
    ApplyRemote(AclEntry(0750, "nobody", "nogroup", 2000));
    EXPECT_TRUE(outcome_.succeeded);
    EXPECT_EQ(ModeOf(folder_.path()), 0750u);
    struct stat status {};
    ASSERT_EQ(stat(folder_.path().c_str(), &status), 0);
    // Giving a folder to another user takes root rights, so the ids are compared only then. The
    // mode and the job's success are expected either way.
    if (geteuid() == 0) {
        EXPECT_EQ(status.st_uid, 65534u);
        EXPECT_EQ(status.st_gid, 65534u);
    }
    const State state = TreeState();
    EXPECT_TRUE(state.present);
    EXPECT_EQ(state.perm, 0750u);
    EXPECT_FALSE(state.pending);
    EXPECT_FALSE(state.acl_error);
}

TEST_F(RootAclJobsTest, SetIdAndWorldWritableModesAreRefused) {
    // 04750 carries set-user-id, 02750 set-group-id, and 0757 ends in 7, which lets everyone
    // write. The rest of each mode is ordinary, so only that part can cause the refusal.
    for (uint32_t perm : {04750u, 02750u, 0757u}) {
        SCOPED_TRACE(perm);
        // A new tree for each mode, so the entry refused in one round has no bearing on the next.
        controller_->MakeTree(&hashes_, folder_.path());
        AddLocalAsOnDisk();
        ApplyRemote(AclEntry(perm, "nobody", "nogroup", 2000));
        EXPECT_FALSE(outcome_.succeeded);
        EXPECT_EQ(ModeOf(folder_.path()), 0755u);
        // A refusal is final: nothing stays pending that a retry could write later.
        EXPECT_FALSE(TreeState().pending);
    }
}

TEST_F(RootAclJobsTest, UnindexedLocalChangeWinsAndIsScanned) {
    AddLocalAsOnDisk();
    // The tree has recorded 0755 and the disk now has 0700. That difference is how the job
    // recognises a local change not yet scanned.
    ASSERT_EQ(chmod(folder_.path().c_str(), 0700), 0);
    // A peer's entry stamped ahead of this device's clock.
    const int64_t ahead = static_cast<int64_t>(time(nullptr)) + 100000;
    SyncFileEntry remote = AclEntry(0750, "nobody", "nogroup", ahead);
    remote.SetOwnerId(PeerID::Generate(), *controller_->key);
    ApplyRemote(remote);
    // Cancelled and not merely failed: the peer's entry gives way, and the job queues a scan in
    // its place.
    EXPECT_TRUE(outcome_.cancelled);
    EXPECT_EQ(ModeOf(folder_.path()), 0700u);
    // The scan the job queued hands a newer local entry with the disk's mode.
    ASSERT_EQ(changes_.new_entries.size(), 1u);
    const SyncFileEntry& scanned = *changes_.new_entries[0];
    EXPECT_TRUE(scanned.IsRootACLEntry());
    auto found = scanned.GetAcls().find(FSAclPosix::kType);
    ASSERT_NE(found, scanned.GetAcls().end());
    EXPECT_EQ(static_cast<const FSAclPosix&>(*found->second).GetPerm() & 07777, 0700u);
    // The peer's entry was not older than the clock: the local one comes after it.
    EXPECT_EQ(scanned.GetTime(), ahead + 1);
}

TEST_F(RootAclJobsTest, AclSyncOffTakesTheEntryButLeavesTheDisk) {
    store_.acl_mode = 0;
    ApplyRemote(AclEntry(0750, "nobody", "nogroup", 2000));
    // The tree held no entry before, so its presence shows that the peer's one was accepted
    // although the disk was left alone.
    EXPECT_TRUE(TreeState().present);
    EXPECT_EQ(ModeOf(folder_.path()), 0755u);
    EXPECT_TRUE(disk_.fs_error_calls.empty());
    EXPECT_TRUE(disk_.FixReasons().empty());
}

// Only a link travels under the reserved name: a peer's file or folder there
// is damaged, and neither replaces the tree's entry nor reaches the disk.
TEST_F(RootAclJobsTest, ADamagedPeerEntryIsLoggedAndIgnored) {
    AddLocalAsOnDisk();
    for (int32_t type : {kEntryFile, kEntryFolder}) {
        SCOPED_TRACE(type);
        FSAclMap acls;
        acls.emplace(FSAclPosix::kType, std::make_unique<FSAclPosix>(65534, 65534, 0700, "nobody",
                                                                     "nogroup", kByName));
        // Reads away the lines logged so far, so the count below covers this round only.
        NewLogLines();
        ApplyRemote(AclEntry(acls, 3000, type));
        EXPECT_FALSE(outcome_.succeeded);
        EXPECT_EQ(ModeOf(folder_.path()), 0755u);
        EXPECT_EQ(CountLines(NewLogLines(), "damaged root acl entry ignored: "), 1);
        core_.RunOnThread([&] {
            SyncFileEntry* entry =
                controller_->FindEntryByPathVector(PathVector(kRootAclEntryName, '/'));
            ASSERT_NE(entry, nullptr);
            EXPECT_TRUE(entry->IsRootACLEntry());
            // Still the local stamp of 1000: the newer 3000 did not help the damaged entry.
            EXPECT_EQ(entry->GetTime(), 1000);
        });
        const State state = TreeState();
        EXPECT_EQ(state.perm & 0777, 0755u);
        EXPECT_FALSE(state.pending);
    }
    EXPECT_TRUE(disk_.fs_error_calls.empty());
    EXPECT_TRUE(disk_.FixReasons().empty());
}

TEST_F(RootAclJobsTest, UnreadableRootStaysPendingAndTheRetryWrites) {
    AddLocalAsOnDisk();
    // Only the path is changed, to a place that does not exist. The real folder stays as it was
    // and can be put back for the last retry.
    controller_->root_path = folder_.path() + "/gone";
    ApplyRemote(AclEntry(0750, "nobody", "nogroup", 2000));
    EXPECT_FALSE(outcome_.succeeded);
    State state = TreeState();
    EXPECT_TRUE(state.pending);
    EXPECT_TRUE(state.acl_error);
    ASSERT_FALSE(disk_.FixReasons().empty());
    EXPECT_EQ(disk_.FixReasons().back(),
              "failed to apply acl to folder \"" + folder_.path() + "/gone\"");

    // Still unreadable: the retry re-arms the task.
    Retry();
    EXPECT_TRUE(TreeState().pending);
    EXPECT_EQ(disk_.FixReasons().back(), "FixFSError failed for root acl");

    controller_->root_path = folder_.path();
    // Taken just before the retry that should work, so an equal count afterwards shows that it
    // armed no further task.
    const size_t reasons = disk_.FixReasons().size();
    Retry();
    EXPECT_TRUE(outcome_.succeeded);
    EXPECT_EQ(ModeOf(folder_.path()), 0750u);
    state = TreeState();
    EXPECT_FALSE(state.pending);
    EXPECT_FALSE(state.acl_error);
    EXPECT_EQ(disk_.FixReasons().size(), reasons);
}

TEST_F(RootAclJobsTest, ScanAddsAMissingEntryWithTheRootsTime) {
    ASSERT_EQ(chmod(folder_.path().c_str(), 0710), 0);
    Scan();
    ASSERT_EQ(changes_.new_entries.size(), 1u);
    const SyncFileEntry& entry = *changes_.new_entries[0];
    EXPECT_TRUE(entry.IsRootACLEntry());
    EXPECT_TRUE(entry.HasFlag(SyncFileEntry::kIgnored));
    // The time is the folder's own modification time, not the clock. chmod does not alter it, so
    // the mode set above leaves it as it was.
    EXPECT_EQ(entry.GetTime(), SyncFileInfo::Create(folder_.path()).GetModificationTime());
    auto found = entry.GetAcls().find(FSAclPosix::kType);
    ASSERT_NE(found, entry.GetAcls().end());
    EXPECT_EQ(static_cast<const FSAclPosix&>(*found->second).GetPerm() & 07777, 0710u);
}

TEST_F(RootAclJobsTest, ScanLeavesAnUnchangedRootAlone) {
    AddLocalAsOnDisk();
    Scan();
    EXPECT_TRUE(changes_.new_entries.empty());
    ASSERT_EQ(chmod(folder_.path().c_str(), 0711), 0);
    Scan();
    // The list was empty after the first scan, so this one entry comes from the change to 0711.
    EXPECT_EQ(changes_.new_entries.size(), 1u);
}

TEST_F(RootAclJobsTest, ScanSkipsReadOnlyFoldersAndCancelledScans) {
    policy_.read_only = true;
    Scan();
    EXPECT_TRUE(changes_.new_entries.empty());

    // Lifted again, so that the interrupted record is the only reason left for the second scan to
    // add nothing.
    policy_.read_only = false;
    ScanRequest cancelled;
    cancelled.record = std::make_shared<ScanHistoryRecord>();
    cancelled.record->status = ScanHistoryRecord::kInterrupted;
    Scan(cancelled);
    EXPECT_TRUE(changes_.new_entries.empty());
}

}  // namespace
