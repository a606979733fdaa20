/*
 * Checks how the manager keeps its folders and transfer jobs: their order, lookups, removal,
 * totals, expiry, conflicts and the places a folder may be added at. Each test gets a new manager
 * that is not started. Most tests hand it fake folders, which it then owns, while the test keeps
 * raw pointers to steer them and reads a shared log of what they were asked to do. The job tests
 * let the manager make its own transfer jobs instead. The last two tests send requests to
 * AddFolder that must all be refused, using fakes as obstacles for those that get as far as the
 * conflict check.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "sync/app/sync_manager.h"
#include "sync/core/run_context.h"
#include "sync/fs/null_sync_files_controller.h"
#include "sync/jobs/share_files_job.h"
#include "sync/jobs/transfer_job.h"
#include "sync/keys/access_request.h"
#include "sync/keys/access_request_list.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/base_transfer.h"
#include "tests/keys/test_identities.h"
#include "tests/mocks/fake_folder.h"
#include "tests/support/temp_folder.h"

namespace {

// Holds the manager and what the fakes need. Folders still registered at the end are destroyed
// with the manager in TearDown and write to log_ as they go. That works because the fixture's
// members outlive TearDown.
class SyncManagerFoldersTest : public testing::Test {
protected:
    void SetUp() override {
        DebugOptions::Create();
        manager_ = SyncManager::Create();
    }
    void TearDown() override { SyncManager::Destroy(); }

    // A folder at /srv/<name>, or at `path`, with files controller when asked:
    // a folder comes with its place and key.
    FakeFolder* Add(const std::string& name, int32_t priority = 0, const std::string& path = "",
                    bool with_files = false, bool writable = true) {
        // The raw pointer stays usable only while the manager keeps the folder. After a successful
        // removal the fake is gone and must not be touched.
        auto* folder = new FakeFolder(name, priority, &log_);
        if (!path.empty()) folder->path = path;
        // Path and files controller are set before the folder is registered, because the manager
        // works out a folder's place once, when it arrives. Changing the path later would not move
        // the folder in the conflict check.
        if (with_files) folder->SetFilesController(std::make_shared<NullSyncFilesController>());
        folder->writable = writable;
        // Ids count up from 100 within a test, so lookups by id cannot meet two fakes with the
        // same one.
        folder->SetTransferId(next_id_++);
        manager_->AddLoadedFolder(std::unique_ptr<BaseTransfer>(folder));
        return folder;
    }

    // The cast is unchecked, so this may be used only on lists that hold nothing but fakes. A job
    // made by the manager itself would be read as the wrong type.
    std::vector<std::string> Names(const std::vector<BaseTransfer*>& list) {
        std::vector<std::string> names;
        for (BaseTransfer* t : list) names.push_back(static_cast<FakeFolder*>(t)->name);
        return names;
    }

    SyncManager* manager_ = nullptr;
    std::vector<std::string> log_;
    uint64_t next_id_ = 100;
};

// Folders arrive with priorities 1, 5, 3, 5 and are listed as 5, 5, 3, 1. "high" stays ahead of
// "high2" because it came first.
TEST_F(SyncManagerFoldersTest, ListsStayInPriorityOrderAndEqualPrioritiesKeepTheirArrival) {
    Add("low", 1);
    Add("high", 5);
    Add("mid", 3);
    Add("high2", 5);
    auto* job = new FakeFolder("job", 9, &log_);
    job->kind = 1;
    manager_->AddTransferJob(std::unique_ptr<BaseTransfer>(job));
    EXPECT_EQ(Names(manager_->GetFolders()),
              (std::vector<std::string>{"high", "high2", "mid", "low"}));
    EXPECT_EQ(Names(manager_->GetTransferJobs()), (std::vector<std::string>{"job"}));
    // The common list mixes folders and jobs, and the job's priority of 9 puts it ahead of the
    // folders at 5.
    EXPECT_EQ(Names(manager_->GetAllTransfers()),
              (std::vector<std::string>{"job", "high", "high2", "mid", "low"}));
}

TEST_F(SyncManagerFoldersTest, RefusedRemovalKeepsTheFolderInPlace) {
    Add("a", 3);
    FakeFolder* b = Add("b", 2);
    Add("c", 1);
    b->refuse = true;
    EXPECT_FALSE(manager_->RemoveFolder(b, true, false));
    EXPECT_EQ(Names(manager_->GetFolders()), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(manager_->GetAllTransfers().size(), 3u);
    // The folder was asked to go but there is no "destroyed b" entry, so the refusal left it alive
    // as well as listed.
    EXPECT_EQ(log_, (std::vector<std::string>{"remove b keep-files"}));

    b->refuse = false;
    log_.clear();
    // Here the two flags are swapped against the first call, and the log shows each reaching the
    // folder as its own request. The id is read before the call; b dangles once it returns.
    EXPECT_TRUE(manager_->RemoveFolderById(b->GetTransferId(), false, true));
    EXPECT_EQ(log_, (std::vector<std::string>{"remove b keep-copies", "destroyed b"}));
    EXPECT_EQ(Names(manager_->GetFolders()), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(manager_->GetAllTransfers().size(), 2u);

    // Not a folder of this manager, or none at all: nothing happens.
    FakeFolder stranger("stranger", 0, &log_);
    // The stranger lives on the stack, so a manager that took it for its own and deleted it would
    // crash the test. The log is compared before this point and is not affected by the stranger.
    EXPECT_FALSE(manager_->RemoveFolder(&stranger, false, false));
    EXPECT_FALSE(manager_->RemoveFolder(nullptr, false, false));
    EXPECT_FALSE(manager_->RemoveFolderById(9999, false, false));
}

TEST_F(SyncManagerFoldersTest, LookupsFindTheFirstMatchInListOrder) {
    FakeFolder* original = Add("photos", 1);
    FakeFolder* copy = Add("photos-copy", 2);
    // The copy has the original's key and a higher priority, so it stands first in the list. Only
    // its copy mark can make the key lookup pass it over.
    copy->key = original->key;
    copy->copy = true;
    FakeFolder* service = Add("device", 0);
    service->service = true;

    EXPECT_EQ(manager_->FindFolderByKey(original->key), original);
    EXPECT_TRUE(manager_->HasFolderWithKey(original->key));
    EXPECT_FALSE(manager_->HasFolderWithKey("key-none"));
    // Starts at a value no lookup here can give, so the 1 below must have been written by the
    // call. The list is photos-copy, photos, device, which puts the original at index 1.
    size_t index = 99;
    EXPECT_EQ(manager_->FindFolderById(original->GetTransferId(), &index), original);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(manager_->FindTransferById(copy->GetTransferId()), copy);
    EXPECT_EQ(manager_->FindFolderById(12345), nullptr);
    // The path is normalised before it is compared: x/.. cancels out and the trailing ./ falls
    // away, leaving /srv/photos. The next line shows that a mere prefix of a folder's path is no
    // match.
    EXPECT_EQ(manager_->FindFolderByPath("/srv/x/../photos/./"), original);
    EXPECT_EQ(manager_->FindFolderByPath("/srv/photo"), nullptr);
    // Without a files controller a folder holds no paths.
    EXPECT_EQ(manager_->FindFolderContainingPath("/srv/photos/a.jpg"), nullptr);
    // Three folders are listed. The service folder is left out and the local copy counts, which
    // gives 2.
    EXPECT_EQ(manager_->CountUserFolders(), 2u);
}

TEST_F(SyncManagerFoldersTest, RemovingAFolderTakesItsLocalCopiesAndRequestsAlong) {
    FakeFolder* original = Add("docs", 1);
    FakeFolder* copy = Add("docs-copy", 0);
    copy->key = original->key;
    copy->copy = true;
    FakeFolder* other = Add("other", 0);
    AccessRequestList& requests = manager_->GetAccessRequests();
    for (BaseTransfer* folder :
         {static_cast<BaseTransfer*>(original), static_cast<BaseTransfer*>(other),
          static_cast<BaseTransfer*>(copy)})
        requests.Add(std::make_shared<AccessRequest>(
            requests.GetHost(), folder, SharedTestIdentity(0), 2, 2, SockAddr(), "invite"));
    // Removes the original together with the folder marked as a copy under the same key, and
    // returns their paths, the original's first. Both pointers dangle afterwards. Requests were
    // added for all three folders, so the one left has to be the other folder's.
    std::vector<std::string> removed = manager_->RemoveFolderWithCopies(original, false, false);
    EXPECT_EQ(removed, (std::vector<std::string>{"/srv/docs", "/srv/docs-copy"}));
    EXPECT_EQ(Names(manager_->GetFolders()), (std::vector<std::string>{"other"}));
    ASSERT_EQ(manager_->GetAccessRequests().GetRequests().size(), 1u);
    EXPECT_EQ(manager_->GetAccessRequests().GetRequests()[0]->GetFolder(), other);
    // Plain removal drops the folder's access requests too, not only removal with copies.
    EXPECT_TRUE(manager_->RemoveFolder(other, false, false));
    EXPECT_TRUE(manager_->GetAccessRequests().GetRequests().empty());
}

// Each Add gives a size and a file count. The two totals differ on the service folder: its 5000
// bytes stay out of the size, but its 7 files are in the entry count.
TEST_F(SyncManagerFoldersTest, TotalsAddBothSizeRecordsOfEveryTransfer) {
    FakeFolder* a = Add("a");
    a->GetSizeStats().GetTreeSize().Add(1000, 4);
    a->GetSizeStatsAccum().GetTreeSize().Add(24, 1);
    FakeFolder* service = Add("device");
    service->service = true;
    service->GetSizeStats().GetTreeSize().Add(5000, 7);
    auto* job = new FakeFolder("job", 0, &log_);
    job->kind = 1;
    job->GetSizeStats().GetTreeSize().Add(300, 2);
    // Counters other than the tree's do not count.
    job->GetSizeStats().GetPayloadSizeOnDisk().Add(999, 9);
    manager_->AddTransferJob(std::unique_ptr<BaseTransfer>(job));

    // The folder brings 1000 from one record and 24 from the accumulated one, and the job brings
    // 300, making 1324.
    EXPECT_EQ(manager_->GetTotalFolderSizes(), 1000u + 24u + 300u);
    // The state file's entry count takes the service folder's files too.
    EXPECT_EQ(manager_->GetTotalEntries(), 4 + 1 + 7 + 2);
}

// The amounts are added up: 100 + 5 down and 10 + 1 up. The last sync time is the latest of the
// two, and one folder that has ever connected is enough to set the flag for the total.
TEST_F(SyncManagerFoldersTest, TheTickSumsEveryTransferSFiguresAfresh) {
    FakeFolder* a = Add("a");
    a->SetTransferred(100, 10);
    a->SetLastSyncCompleted(1700000000);
    FakeFolder* b = Add("b");
    b->SetTransferred(5, 1);
    b->SetLastSyncCompleted(1600000000);
    b->SetEverConnected(true);
    manager_->SecondsTick();
    TransferStats totals = manager_->GetTransferTotals();
    EXPECT_EQ(totals.down_transferred, 105u);
    EXPECT_EQ(totals.up_transferred, 11u);
    EXPECT_EQ(totals.last_sync_completed, 1700000000);
    EXPECT_TRUE(totals.ever_connected);

    // Emptied before each sum: a second tick counts nothing twice.
    a->SetTransferred(0, 0);
    manager_->SecondsTick();
    totals = manager_->GetTransferTotals();
    EXPECT_EQ(totals.down_transferred, 5u);
    EXPECT_EQ(totals.up_transferred, 1u);
    // Only the amounts of "a" were set to zero. Its sync time still stands and remains the latest.
    EXPECT_EQ(totals.last_sync_completed, 1700000000);
}

TEST_F(SyncManagerFoldersTest, ShareFilesJobSharesDirectoriesUnderTheirNames) {
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    const std::string& dir = folder.path();
    const std::string album = dir + "/album";
    ASSERT_EQ(mkdir(album.c_str(), 0700), 0);
    const std::string file = dir + "/note.txt";
    // The temporary stream closes at the end of this statement, so the file's content is written
    // out before the job is made.
    std::ofstream(file) << "x";

    // The album is given with a trailing slash to check that its name is still taken as "album"
    // and not as an empty last part.
    MasterShareFilesJob* job = manager_->CreateShareFilesJob({album + "/", file});
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->GetJobType(), TransferJob::kMasterShareFilesJob);
    ASSERT_EQ(job->GetPathList().size(), 2u);
    // A directory is shared under its own name, while a single file has an empty tree path.
    EXPECT_EQ(job->GetPathList()[0].tree_path, "album");
    EXPECT_EQ(job->GetPathList()[1].tree_path, "");
    // CreateShareFilesJob has already committed the paths, so a further CommitPaths has to return
    // false.
    EXPECT_TRUE(job->IsCommitted());
    EXPECT_FALSE(job->CommitPaths());
    ASSERT_NE(job->GetShareKey(), nullptr);
    EXPECT_TRUE(job->GetShareKey()->CanWrite());
    EXPECT_EQ(manager_->GetTransferJobs(), (std::vector<BaseTransfer*>{job}));
    EXPECT_TRUE(manager_->GetFolders().empty());
    EXPECT_EQ(manager_->FindTransferById(job->GetTransferId()), job);

    // Every job shares the manager's one script launcher, which only Start
    // makes.
    MasterShareFilesJob* second = manager_->CreateShareFilesJob({file});
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(job->GetScriptLauncher(), manager_->GetScriptLauncher());
    EXPECT_EQ(second->GetScriptLauncher(), job->GetScriptLauncher());
    // Both jobs share note.txt, yet each gets a key and an id of its own.
    EXPECT_NE(second->GetKeyId(), job->GetKeyId());
    EXPECT_NE(second->GetTransferId(), job->GetTransferId());

    EXPECT_TRUE(manager_->RemoveTransfer(job, false, false));
    EXPECT_EQ(manager_->GetTransferJobs(), (std::vector<BaseTransfer*>{second}));
}

TEST_F(SyncManagerFoldersTest, JobsThatCannotBeMadeAreNotRegistered) {
    auto secret = SyncSecret::Create(SyncSecret::GenerateA());
    SYNC_ERROR error = SE_NO_ERROR;
    // Each refusal has one thing wrong. Here the key is good and the type unknown; in the next
    // call the type is good and the key is null.
    EXPECT_EQ(manager_->CreateTransferJob(99, std::make_shared<UnmanagedFolderKey>(secret), nullptr,
                                          &error),
              nullptr);
    EXPECT_EQ(error, SE_SM_INVALID_FOLDER_TYPE);
    EXPECT_EQ(
        manager_->CreateTransferJob(TransferJob::kMasterTransferJob, nullptr, nullptr, &error),
        nullptr);
    EXPECT_EQ(error, SE_SM_INVALID_SECRET);
    EXPECT_TRUE(manager_->GetAllTransfers().empty());

    // A share-files job needs paths before it can commit.
    auto* job = static_cast<MasterShareFilesJob*>(
        manager_->CreateTransferJob(TransferJob::kMasterShareFilesJob,
                                    std::make_shared<UnmanagedFolderKey>(secret), nullptr, &error));
    // The error variable still holds the invalid-secret code from the call before, so the check
    // below also shows that a success resets it.
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(error, SE_NO_ERROR);
    EXPECT_FALSE(job->CommitPaths());
    EXPECT_FALSE(job->IsCommitted());
}

// Four jobs are made and only the first meets every condition for removal: a share-files job, in
// the expired state, past its expiry by more than the kept days. Each of the others misses one of
// them.
TEST_F(SyncManagerFoldersTest, ExpiredShareJobsGoOnceTheirKeptDaysHavePassed) {
    auto secret = SyncSecret::Create(SyncSecret::GenerateA());
    // The manager registers the job as it makes it. State and expiry are set afterwards, which is
    // soon enough because they are read only when RemoveExpiredJobs runs.
    auto make = [&](int32_t type, int32_t state, int64_t expiry) {
        SYNC_ERROR error = SE_NO_ERROR;
        TransferJob* job = manager_->CreateTransferJob(
            type, std::make_shared<UnmanagedFolderKey>(secret), nullptr, &error);
        job->SetState(state);
        job->SetExpiryTime(expiry);
        return job;
    };
    const int64_t day = 86400;
    // This is the time that expiry is measured against. The first argument of RemoveExpiredJobs is
    // a separate clock that only spaces the passes, which is why the test can move it while this
    // one stands still.
    const int64_t now_unix = 1000 * day;
    make(TransferJob::kMasterShareFilesJob, TransferJob::kExpired, now_unix - 3 * day);
    TransferJob* recent =
        make(TransferJob::kMasterShareFilesJob, TransferJob::kExpired, now_unix - day / 2);
    TransferJob* working =
        make(TransferJob::kMasterShareFilesJob, TransferJob::kWaitingCommit, now_unix - 3 * day);
    // An expiry of 0 lies far in the past, so only the job's type keeps it from being removed.
    TransferJob* other = make(TransferJob::kMasterTransferJob, TransferJob::kExpired, 0);

    // Kept forever while no days are set.
    manager_->RemoveExpiredJobs(10 * day, now_unix);
    EXPECT_EQ(manager_->GetTransferJobs().size(), 4u);

    // With one day kept, the job that expired three days ago goes and the one that expired half a
    // day ago stays.
    ASSERT_TRUE(
        manager_->GetRunContext()->settings->SetFromText(TS_keep_expired_transfer_days, "1"));
    // The clock reads the same as in the call above, so a call made while no days are set does not
    // start the day's wait.
    manager_->RemoveExpiredJobs(10 * day, now_unix);
    EXPECT_EQ(manager_->GetTransferJobs().size(), 3u);
    for (BaseTransfer* job : manager_->GetTransferJobs())
        EXPECT_TRUE(job == recent || job == working || job == other);

    // The next pass comes a day later, whatever expires meanwhile.
    recent->SetExpiryTime(now_unix - 2 * day);
    // One second short of a day since the last pass, so nothing is looked at, though "recent" is
    // now two days past its expiry. At exactly 11 days the next pass runs and removes it.
    manager_->RemoveExpiredJobs(10 * day + day - 1, now_unix);
    EXPECT_EQ(manager_->GetTransferJobs().size(), 3u);
    manager_->RemoveExpiredJobs(11 * day, now_unix);
    EXPECT_EQ(manager_->GetTransferJobs().size(), 2u);
}

TEST_F(SyncManagerFoldersTest, ConflictCheckSkipsTheNamedFolder) {
    FakeFolder* a = Add("a");
    FolderConflictRequest request;
    request.path = "/srv/a";
    // A folder without a files controller is passed over for paths, but the
    // key still decides when asked to.
    EXPECT_EQ(manager_->CheckFolderConflicts(nullptr, request), SE_NO_ERROR);
    request.key_id = a->key;
    request.key_decides = true;
    EXPECT_EQ(manager_->CheckFolderConflicts(nullptr, request), SE_SM_DUPLICATE_FOLDER);
    // The folder named in the first argument is left out of the check, so it cannot conflict with
    // its own key or place.
    EXPECT_EQ(manager_->CheckFolderConflicts(a, request), SE_NO_ERROR);
}

TEST_F(SyncManagerFoldersTest, AConflictCheckLooksOnlyAtTheFoldersOnItsPlacesLine) {
    std::vector<FakeFolder*> folders;
    for (int i = 0; i < 300; ++i) folders.push_back(Add("f" + std::to_string(i), 0, "", true));
    // Adding a folder reads its path, so the counters are cleared once all 300 are in and count
    // only what the checks do.
    for (FakeFolder* folder : folders) folder->path_reads = 0;
    FolderConflictRequest request;
    for (int i = 0; i < 300; ++i) {
        request.path = "/elsewhere/" + std::to_string(i);
        ASSERT_EQ(manager_->CheckFolderConflicts(nullptr, request), SE_NO_ERROR);
    }
    // Each folder's place was worked out once, when it came.
    int reads = 0;
    // Comparing paths folder by folder would cost 300 times 300 reads, or 90000. None at all shows
    // that the check uses the places it already knows.
    for (FakeFolder* folder : folders) reads += folder->path_reads;
    EXPECT_EQ(reads, 0);

    request.path = "/srv/f7";
    EXPECT_EQ(manager_->CheckFolderConflicts(nullptr, request), SE_SM_DUPLICATE_FOLDER);
    // A place inside a writable folder is allowed for an ordinary request. The same place is
    // refused as soon as the request asks for selective sync.
    request.path = "/srv/f7/inner";
    EXPECT_EQ(manager_->CheckFolderConflicts(nullptr, request), SE_NO_ERROR);
    request.selective_sync = true;
    EXPECT_EQ(manager_->CheckFolderConflicts(nullptr, request), SE_SM_PARENT_NESTED_FOLDER);
    // Naming folder f7 itself lifts the refusal, since it is the only folder on this path's line.
    EXPECT_EQ(manager_->CheckFolderConflicts(folders[7], request), SE_NO_ERROR);
}

// All three folders conflict with the requested place, each with its own error. Taking them away
// from the highest priority down shows which one decides: deeper at 9, then same at 5, then outer
// at 1. They are added in the opposite order, so arrival cannot be what decides.
TEST_F(SyncManagerFoldersTest, TheFirstConflictingFolderInListOrderDecides) {
    // Around the requested place a read-only folder (refuses a folder inside
    // it), at the place a writable one, inside it another read-only one.
    Add("outer", 1, "/srv/outer", true, false);
    FakeFolder* same = Add("same", 5, "/srv/outer/inner", true);
    FakeFolder* deeper = Add("deeper", 9, "/srv/outer/inner/deeper", true, false);
    FolderConflictRequest request;
    request.path = "/srv/outer/inner";
    EXPECT_EQ(manager_->CheckFolderConflicts(nullptr, request), SE_SM_SYNC_FOLDER_INSIDE_FOLDER);

    // A refused removal puts the folder back where it was.
    deeper->refuse = true;
    // The check after this refusal has to give the same answer as before it, which would fail if
    // the folder's place were dropped and not restored.
    ASSERT_FALSE(manager_->RemoveFolder(deeper, false, false));
    EXPECT_EQ(manager_->CheckFolderConflicts(nullptr, request), SE_SM_SYNC_FOLDER_INSIDE_FOLDER);
    deeper->refuse = false;
    ASSERT_TRUE(manager_->RemoveFolder(deeper, false, false));
    EXPECT_EQ(manager_->CheckFolderConflicts(nullptr, request), SE_SM_DUPLICATE_FOLDER);
    ASSERT_TRUE(manager_->RemoveFolder(same, false, false));
    EXPECT_EQ(manager_->CheckFolderConflicts(nullptr, request), SE_SM_FOLDER_INSIDE_SYNC_FOLDER);
}

// With no directory root set, the default place is "/" and /etc passes. Once the root is /tmp with
// the below-root policy, a folder has to lie strictly inside it.
TEST_F(SyncManagerFoldersTest, DirectoryRootLimitsFolderPlaces) {
    EXPECT_EQ(manager_->GetDefaultFolderPath(false), "/");
    EXPECT_TRUE(manager_->IsPathAllowed("/etc", DirectoryRoot::kFolder, nullptr));
    // A directory that does not exist is refused as a root.
    EXPECT_FALSE(manager_->SetDirectoryRoot("/definitely/not/here"));
    ASSERT_TRUE(manager_->SetDirectoryRoot("/tmp"));
    manager_->SetDirectoryRootPolicy(DirectoryRoot::kBelowRoot);
    EXPECT_EQ(manager_->GetDefaultFolderPath(false), "/tmp");
    EXPECT_FALSE(manager_->IsPathAllowed("/etc", DirectoryRoot::kFolder, nullptr));
    // Under the below-root policy even the root itself is no place for a folder.
    EXPECT_FALSE(manager_->IsPathAllowed("/tmp", DirectoryRoot::kFolder, nullptr));
    std::string canonical;
    // A relative path is taken from the root, and the full path is handed back through the last
    // argument.
    EXPECT_TRUE(manager_->IsPathAllowed("new-folder", DirectoryRoot::kFolder, &canonical));
    EXPECT_EQ(canonical, "/tmp/new-folder");
}

}  // namespace

namespace {

// One refused request. The name only labels a failure, and the expected code is compared with what
// AddFolder writes to its error argument.
struct AddCase {
    const char* name;
    AddFolderParams params;
    SYNC_ERROR expected;
};

// Fills in only what the tables vary and leaves the other fields at their defaults. A case that
// needs a secret, a link or a relative path sets it on the result.
AddFolderParams Params(const std::string& path, int32_t type = 0, int32_t kind = 0) {
    AddFolderParams params;
    params.path = path;
    params.folder_type = type;
    params.kind = kind;
    return params;
}

TEST_F(SyncManagerFoldersTest, AddFolderRefusesBadRequestsBeforeMakingAnything) {
    // The root turns places outside it into errors of their own. "../etc/x" is taken from /tmp and
    // climbs to /etc/x.
    ASSERT_TRUE(manager_->SetDirectoryRoot("/tmp"));
    manager_->SetDirectoryRootPolicy(DirectoryRoot::kBelowRoot);
    AddFolderParams bad_secret = Params("/tmp/x");
    bad_secret.secret = "not a secret";
    AddFolderParams linked = Params("/tmp/x");
    linked.link = "https://link.example/#f=x";
    // Each request is sound up to the point it tests. The unknown type, for one, comes with an
    // allowed path, so the path cannot be what refuses it. The last path-less request fails on its
    // type and not for want of a folder, unlike the first two.
    const AddCase cases[] = {
        {"neither path nor link", Params(""), SE_FS_NO_FOLDER},
        {"neither, kind 1", Params("", 0, 1), SE_FS_NO_FOLDER},
        {"unparsable secret", bad_secret, SE_SM_INVALID_SECRET},
        {"outside the root", Params("/etc/x"), SE_FS_RESTRICTED_AREA},
        {"the root itself below-root", Params("/tmp"), SE_FS_RESTRICTED_AREA},
        {"relative path climbing out", Params("../etc/x"), SE_FS_RESTRICTED_AREA},
        {"unknown folder type", Params("/tmp/x", 99), SE_SM_INVALID_FOLDER_TYPE},
        {"path-less request of kind 2", Params("", 99, 2), SE_SM_INVALID_FOLDER_TYPE},
        {"share link without the user's identity", linked, SE_SM_NO_IDENTITY},
    };
    for (const AddCase& c : cases) {
        SCOPED_TRACE(c.name);
        SYNC_ERROR error = SE_NO_ERROR;
        EXPECT_EQ(manager_->AddFolder(c.params, &error), nullptr);
        EXPECT_EQ(error, c.expected);
    }
    // A refusal must leave nothing behind in either list, not even a folder that was begun.
    EXPECT_TRUE(manager_->GetFolders().empty());
    EXPECT_TRUE(manager_->GetAllTransfers().empty());
}

// Places of the system's own, the kernel's file systems and a relative path
// with no directory root to take it from are refused before anything is
// made, each with its reason; a place passing them goes on to the conflict
// check, which a folder of the table's stands at to stop the add there.
TEST_F(SyncManagerFoldersTest, SystemPlacesAndRelativePathsAreRefusedWithTheirReason) {
    TempFolder temp("places");
    ASSERT_TRUE(temp.ok());
    // A link inside the temporary folder that leads to /etc. Comparing the path as it is written
    // would miss it, so the link has to be followed.
    ASSERT_EQ(symlink("/etc", temp.Path("etc-link").c_str()), 0);
    ASSERT_EQ(mkdir(temp.Path("fine").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(temp.Path("read-only").c_str(), 0700), 0);
    // Given a null buffer, getcwd allocates one of the needed size. It has to be released with
    // free, and only after the text is copied into the string.
    char* cwd = getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    const std::string working = cwd;
    free(cwd);
    Add("fine", 0, temp.Path("fine"), true);
    Add("read-only", 0, temp.Path("read-only"), true, false);
    // This fake stands at relative-f in the working folder. A request for the relative path can be
    // called a duplicate only if it was resolved against that folder.
    Add("from-working-folder", 0, working + "/relative-f", true);

    const std::string shared = "it is a folder the whole system shares";
    AddFolderParams from_file = Params("relative-f");
    // The same relative path is refused in the table without this flag, so the flag alone makes
    // the difference.
    from_file.relative_path_allowed = true;
    struct PlaceCase {
        const char* name;
        AddFolderParams params;
        SYNC_ERROR expected;
        std::string why;
    };
    // An empty reason marks a place that passes the place checks and is stopped by a fake in the
    // conflict check. The temporary folder itself lies around both "fine" and "read-only"; "fine"
    // is writable and does not object, so the read-only one decides.
    const PlaceCase cases[] = {
        {"the root", Params("/"), SE_FS_RESTRICTED_AREA, "it is the root of the file system"},
        {"/etc", Params("/etc"), SE_FS_RESTRICTED_AREA, shared},
        {"/etc with a slash", Params("/etc/"), SE_FS_RESTRICTED_AREA, shared},
        {"a link to /etc", Params(temp.Path("etc-link")), SE_FS_RESTRICTED_AREA, shared},
        {"/usr/share", Params("/usr/share"), SE_FS_RESTRICTED_AREA, shared},
        {"/var/lib", Params("/var/lib"), SE_FS_RESTRICTED_AREA, shared},
        {"root's home", Params("/root"), SE_FS_RESTRICTED_AREA, shared},
        {"/proc", Params("/proc"), SE_FS_RESTRICTED_AREA,
         "it lies on the kernel's proc file system"},
        {"below /proc", Params("/proc/self/new"), SE_FS_RESTRICTED_AREA,
         "it lies on the kernel's proc file system"},
        {"relative", Params("relative-f"), SE_FS_RESTRICTED_AREA,
         "the path is relative; give the folder's full path"},
        {"relative, dot", Params("./relative-f"), SE_FS_RESTRICTED_AREA,
         "the path is relative; give the folder's full path"},
        // The configuration file's relative "dir": the working folder's.
        {"relative from the configuration file", from_file, SE_SM_DUPLICATE_FOLDER, ""},
        {"a fine folder", Params(temp.Path("fine")), SE_SM_DUPLICATE_FOLDER, ""},
        {"inside a read-only folder", Params(temp.Path("read-only/in")),
         SE_SM_FOLDER_INSIDE_SYNC_FOLDER, ""},
        {"around a read-only folder", Params(temp.path()), SE_SM_SYNC_FOLDER_INSIDE_FOLDER, ""},
    };
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker that AddFolder must replace when it refuses a place with a reason and must
        // leave alone when the conflict check is what refuses.
        std::string why = "untouched";
        // The table is constant, so each round works on a copy whose refusal pointer leads to this
        // round's own string.
        AddFolderParams params = c.params;
        params.refusal = &why;
        SYNC_ERROR error = SE_NO_ERROR;
        EXPECT_EQ(manager_->AddFolder(params, &error), nullptr);
        EXPECT_EQ(error, c.expected);
        EXPECT_EQ(why, c.why.empty() ? "untouched" : c.why);
    }
    // Only the three fakes are left, so none of the refused requests added a folder.
    EXPECT_EQ(manager_->GetFolders().size(), 3u);
    // Also checks the disk: no .sync folder may have been made in the refused system places. lstat
    // looks at the entry itself, so even a dangling link there would be noticed.
    struct stat status;
    for (const char* place : {"/.sync", "/etc/.sync", "/usr/share/.sync", "/var/lib/.sync"})
        EXPECT_NE(lstat(place, &status), 0) << place;

    // Under a directory root a relative path is the root's.
    ASSERT_TRUE(manager_->SetDirectoryRoot(temp.path()));
    SYNC_ERROR error = SE_NO_ERROR;
    // The bare name now resolves to the "fine" folder below the new root and meets the fake there.
    // Without a root, a relative path was refused as a restricted place.
    EXPECT_EQ(manager_->AddFolder(Params("fine"), &error), nullptr);
    EXPECT_EQ(error, SE_SM_DUPLICATE_FOLDER);
}

}  // namespace
