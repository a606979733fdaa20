// The strategy's keeper on its own, with a fake folder: the strategy the
// folder's key and kind call for, made with its trash (fresh, or as the saved
// state says), a replacement that lets a read-only strategy restore what it
// kept back and keeps the old one when no new one can be made, the strategy
// told of the folder's removal, and the folder's paths and jobs the keeper
// refuses outside the root or without a drive.
#include "sync/fs/folder_strategy_keeper.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/download_requests.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_paths.h"
#include "sync/fs/folder_pattern_lists.h"
#include "sync/fs/folder_upkeep.h"
#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/strategy/read_write_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_entity.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/fixed_root_paths.h"
#include "tests/fs/recording_entry_torrents.h"
#include "tests/mocks/files_controller_listener_stub.h"
#include "tests/support/soft_assert.h"
#include "tests/support/temp_folder.h"

namespace {

struct FolderStrategyKeeperLogKey : StringSerializable {
    std::string ToTString() const override { return "keeper"; }
};

// InitDefinitions takes the shared pointer, so the object has to exist before its definitions are
// filled in. Every call gives a separate object, and a setting changed in one fake folder cannot
// leak into the next.
std::shared_ptr<TransferSettings> MakeSettings() {
    auto made = std::make_shared<TransferSettings>();
    TransferSettings::InitDefinitions(made);
    return made;
}

// What the listener heard of selective sync.
struct ModeListener : FilesControllerListenerStub {
    // Mode and flag are folded into one string, so a single comparison of the vector checks
    // values, number of calls and their order. Mode 1 with the flag set becomes "1 flag".
    void OnSelectiveSyncModeChanged(int32_t mode, bool flag) override {
        heard.push_back(std::to_string(mode) + (flag ? " flag" : " no flag"));
    }
    std::vector<std::string> heard;
};

// The folder as the keeper meets it: settable answers, and a record of the
// jobs and messages it was handed.
struct FolderStrategyKeeperFakeFolder : FolderStrategyKeeper::Host {
    FolderStrategyKeeperLogKey log_key;
    std::string root;
    std::shared_ptr<FolderKey> key;
    std::shared_ptr<TransferSettings> settings = MakeSettings();
    std::shared_ptr<RecordingEntryTorrents> torrents = std::make_shared<RecordingEntryTorrents>();
    bool archive = false;
    // Null until SetTrashFolder is called. GetTrashFolder answers with the last trash handed over,
    // so the keeper and the tests see the same object.
    std::shared_ptr<SyncTrashFolder> trash;
    // Every trash handed over, null ones included.
    std::vector<std::shared_ptr<SyncTrashFolder>> trashes;
    ModeListener listener;
    NullDownloadRequests downloads;
    // QueueJob, QueueMessage and SetupJob all append here, so the size counts the three kinds
    // together. Nothing in the fake runs a job: a test sees that work was queued, not its effect.
    std::vector<std::unique_ptr<FilesControllerJob>> jobs;
    bool selective = false;
    int rescans = 0;
    // What a change of strategy waits for.
    bool ready = true;
    int32_t running = 0;
    bool stopping = false;
    bool controller_thread = true;

    const StringSerializable& GetLogKey() const override { return log_key; }
    std::shared_ptr<FolderKey> GetKey() const override { return key; }
    std::shared_ptr<TransferSettings> GetSettings() const override { return settings; }
    std::shared_ptr<EntryTorrents> GetEntryTorrents() const override { return torrents; }
    bool IsSelective() const override { return selective; }
    bool IsArchive() const override { return archive; }
    bool IsVirtual() const override { return false; }
    bool IsMobileBackup() const override { return false; }
    bool IsContinuousTransfer() const override { return true; }
    std::string GetRootPath() const override { return root; }
    std::string GetPrefsFolderPath() const override { return root + "/.sync"; }
    int32_t GetMTimeResolution() const override { return 1; }
    int32_t GetPosixAclMode() const override { return 0; }
    uint32_t GetPathFixFlags(int32_t flags) const override { return static_cast<uint32_t>(flags); }
    // With no root object to work through, MoveFileInFolder is expected to fail with ENOENT, even
    // for two paths that lie inside the root.
    std::shared_ptr<FolderRoot> GetFolderRoot() const override { return nullptr; }
    std::shared_ptr<SyncTrashFolder> GetTrashFolder() const override { return trash; }
    // The copy into trashes has to come before the move. The other way round, made would be empty
    // by then and the record would show a null trash that was never handed over.
    void SetTrashFolder(std::shared_ptr<SyncTrashFolder> made) override {
        trashes.push_back(made);
        trash = std::move(made);
    }
    FilesControllerListener& GetListener() override { return listener; }
    DownloadRequests& GetDownloadRequests() override { return downloads; }
    void SetOverwriteChanges(bool) override {}
    void RequestRescan() override { ++rescans; }
    void EraseFileID(SyncFileEntry*) override {}
    void AssignFileID(SyncFileEntry*, const SyncFileInfo::FileID&) override {}
    SyncFileEntry* AddEntry(const SyncFileEntry&) override { return nullptr; }
    void MarkChanged() override {}
    bool CompareWithDisk(SyncFileEntry*, const SyncFileInfo&) override { return false; }
    SyncFileEntry* ProcessRename(const std::string&, const std::string&,
                                 const FSEventOptions*) override {
        return nullptr;
    }
    void SetFSError(SyncFileEntry*, uint32_t, bool) override {}
    void NotifyEntryChanged(SyncFileEntry*) override {}
    void QueueFixFSError(SyncFileEntry*) override {}
    bool QueueRemovePathJob(SyncFileEntry*, bool) override { return false; }
    void QueueJob(std::unique_ptr<FilesControllerJob> job) override {
        jobs.push_back(std::move(job));
    }
    void QueueMessage(std::unique_ptr<BaseEntryMessage> message) override {
        jobs.push_back(std::move(message));
    }
    void SetupJob(std::unique_ptr<FilesControllerJob> job) override {
        jobs.push_back(std::move(job));
    }
    std::unique_ptr<FilesControllerJob> MakeLocalOnlyScanJob(SyncFileEntry&,
                                                             SyncFileEntryTree&) override {
        return nullptr;
    }
    // Together with the drive id of -1 below, this is the folder without a drive: RunOnFolderDrive
    // has to return false and leave the work it was given uncalled.
    std::shared_ptr<DiskIO> GetDiskIO() const override { return nullptr; }
    int64_t GetFolderDriveId() const override { return -1; }
    bool IsReadyForStrategyChange() const override { return ready; }
    int32_t GetRunningJobCount() const override { return running; }
    bool IsStopping() const override { return stopping; }
    bool IsControllerThread() const override { return controller_thread; }
    // Without a message thread the keeper has nowhere to post a later attempt, so a change either
    // happens inside the call a test makes or does not happen at all.
    std::shared_ptr<ZuveZoruzedOruruv> GetMessageThread() const override { return nullptr; }
    // The call comes back unwrapped, with no check that the folder still exists. A test that kept
    // such a call beyond the keeper's life would get no protection from this fake.
    std::function<void()> WhileFolderLives(std::function<void()> call) override { return call; }
    // Stored at once and read back by IsSelective, so after a switch the keeper and the test both
    // see the new mode without a job having run.
    void SetSelective(bool on) override { selective = on; }
};

// The upkeep is handed over for the fix jobs alone, which these tests do not
// ask for.
struct IdleUpkeepMarker : FolderMarker {
    bool IsMarkerSetUp() const override { return false; }
    int32_t GetMarkerError() const override { return 0; }
    bool CheckMarker(bool) override { return true; }
};

// Enough of a folder to construct a FolderUpkeep. It reports an idle queue, no trees, no database
// and no drive, and a job handed to it is destroyed when the call returns, because the parameter
// is dropped.
struct IdleUpkeepFolder : FolderUpkeep::Host {
    FolderStrategyKeeperLogKey log_key;
    FilesControllerListenerStub listener;
    // GetMarker hands out a reference, so the marker is a member and lives as long as the host
    // does.
    IdleUpkeepMarker marker;
    const StringSerializable& GetLogKey() const override { return log_key; }
    void SetupJob(std::unique_ptr<FilesControllerJob>) override {}
    void QueueJob(std::unique_ptr<FilesControllerJob>) override {}
    std::unique_ptr<FilesControllerJob> MakeFixJob(SyncFileEntry&) override { return nullptr; }
    std::unique_ptr<FilesControllerJob> MakeCleanTempFilesJob() override { return nullptr; }
    bool IsQueueIdle() const override { return true; }
    SyncFileEntryTree* GetTree() const override { return nullptr; }
    SyncFileEntryTree* GetLocalFilesTree() const override { return nullptr; }
    bool AreFixesHeldBack() const override { return false; }
    void UnloadOutdatedPieces() override {}
    int32_t GetMarkerError() const override { return 0; }
    FolderMarker& GetMarker() override { return marker; }
    bool IsInitialized() const override { return true; }
    bool IsStopping() const override { return false; }
    void ResumeWatching() override {}
    void PauseWatching() override {}
    void RequestRescan() override {}
    std::shared_ptr<SyncTrashFolder> GetTrash() const override { return nullptr; }
    std::shared_ptr<SyncDb> GetDb() const override { return nullptr; }
    std::string GetPrefsFolderPath() const override { return ""; }
    std::string GetRootPath() const override { return ""; }
    std::shared_ptr<DiskIO> GetDiskIO() const override { return nullptr; }
    int64_t GetFolderDriveId() const override { return -1; }
    std::function<void()> WhileFolderLives(std::function<void()> call) override { return call; }
    FilesControllerListener& GetListener() override { return listener; }
};

struct TreesFolder : FolderEntryTrees::Host {
    FolderStrategyKeeperLogKey log_key;
    const StringSerializable& GetLogKey() const override { return log_key; }
    bool UsesFileIDs() const override { return false; }
};

// A read-write strategy that records what the keeper tells it.
class RecordingStrategy : public ReadWriteStrategy {
public:
    // The vector is not owned. In the tests it is a local variable, while the keeper in the
    // fixture may still hold the strategy after the test body has ended, so the overrides must not
    // be called that late and the destructor must not write to it.
    RecordingStrategy(StrategyController* controller, std::vector<std::string>* told)
        : ReadWriteStrategy(controller), told_(told) {}
    // The base method is not called, so a change of overwrite mode leaves its line in the record
    // and none of the read-write strategy's own work is done.
    void ChangeOverwriteMode(bool on) override {
        told_->push_back(on ? "overwrite on" : "overwrite off");
    }
    void OnFolderRemoved() override { told_->push_back("folder removed"); }
    // Differs from the name of the base class, so a test can tell this recorder from a real
    // ReadWriteStrategy the keeper has put in its place.
    const char* GetName() const override { return "RecordingStrategy"; }

private:
    std::vector<std::string>* told_;
};

class FolderStrategyKeeperTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Made again by the tests of several cases: the keeper goes first.
        keeper_.reset();
        auto host = std::make_unique<FolderStrategyKeeperFakeFolder>();
        // Taken before the host is moved into the keeper. The pointer is good for as long as that
        // keeper lives, and a second SetUp replaces both, so tests must read folder_ again after
        // calling it.
        folder_ = host.get();
        folder_->root = temp_.path();
        trees_ = std::make_unique<FolderEntryTrees>(std::make_unique<TreesFolder>());
        upkeep_ = std::make_unique<FolderUpkeep>(std::make_unique<IdleUpkeepFolder>());
        auto paths_host = std::make_unique<FixedRootPaths>();
        // Both answers name the same temporary folder, so the root FolderPaths works with agrees
        // with the one the fake folder reports.
        paths_host->reported = temp_.path();
        paths_host->set_up = temp_.path();
        paths_ = std::make_unique<FolderPaths>(std::move(paths_host));
        keeper_ = std::make_unique<FolderStrategyKeeper>(std::move(host), *trees_, *paths_, lists_,
                                                         *upkeep_, general_);
    }
    // The folder gets its key and, with it, its tree.
    void GiveKey(std::shared_ptr<FolderKey> key) {
        // The key has to be stored first: the parameter is moved from here, and the next line
        // reads the key back through the folder to build the tree.
        folder_->key = std::move(key);
        trees_->Create(*folder_->key, folder_->settings, '/', folder_->root);
    }
    static std::shared_ptr<FolderKey> WritableKey() {
        return entrytest::KeyOf(SyncSecret::GenerateA());
    }
    // A writable secret is generated and its read-only text taken from it, so the resulting key is
    // a valid one that lacks write access, not a malformed one.
    static std::shared_ptr<FolderKey> ReadOnlyKey() {
        return entrytest::KeyOf(
            SyncSecret::Create(SyncSecret::GenerateA())->GetReadOnlySecretText());
    }

    TempFolder temp_;
    FolderStrategyKeeperFakeFolder* folder_ = nullptr;
    std::unique_ptr<FolderEntryTrees> trees_;
    std::unique_ptr<FolderPaths> paths_;
    FolderPatternLists lists_;
    std::unique_ptr<FolderUpkeep> upkeep_;
    // The general settings of the folder's core.
    std::shared_ptr<GeneralSettings> general_ = std::make_shared<GeneralSettings>();
    // Declared last, so it is destroyed first. The keeper was given the trees, paths, lists and
    // upkeep by reference and must not outlive them.
    std::unique_ptr<FolderStrategyKeeper> keeper_;
};

TEST_F(FolderStrategyKeeperTest, AFolderWithoutAKeyGetsNoStrategyAndNoTrash) {
    keeper_->Install(nullptr);
    EXPECT_EQ(keeper_->Get(), nullptr);
    EXPECT_FALSE(keeper_->UsesPlaceholders());
    // The record is checked instead of the trash pointer, because a null trash handed over would
    // leave the pointer null as well. An empty record proves that SetTrashFolder was not called.
    EXPECT_TRUE(folder_->trashes.empty());
    EXPECT_FALSE(keeper_->Replace());
    EXPECT_FALSE(keeper_->ReplaceForSelectiveMode());
    // Nothing to tell.
    keeper_->NotifyFolderRemoved();
}

TEST_F(FolderStrategyKeeperTest, TheStrategyFollowsTheKeyAndTheFolderKind) {
    struct Case {
        const char* label;
        bool writable;
        bool archive;
        const char* expected;
        uint32_t naming_mode;
    };
    // The archive row has a writable key like the first row, so the different strategy can come
    // from the folder's kind alone. The last column is the naming mode expected with that
    // strategy.
    const Case cases[] = {
        {"writable", true, false, "ReadWriteStrategy", 0},
        {"read-only", false, false, "ReadOnlyStrategy", 1},
        {"archive", true, true, "ArchiveStrategy", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Called by hand on top of the call gtest makes, so each row starts with a new folder and
        // keeper. The kind and the key must be set after it, since it replaces the fake folder.
        SetUp();
        folder_->archive = c.archive;
        GiveKey(c.writable ? WritableKey() : ReadOnlyKey());
        keeper_->Install(nullptr);
        ASSERT_NE(keeper_->Get(), nullptr);
        EXPECT_STREQ(keeper_->Get()->GetName(), c.expected);
        EXPECT_EQ(keeper_->GetNamingMode(), c.naming_mode);
        EXPECT_EQ(keeper_->UsesPlaceholders(), keeper_->Get()->UsesPlaceholders());
        // The strategy comes with its trash folder.
        EXPECT_NE(folder_->trash, nullptr);
    }
}

TEST_F(FolderStrategyKeeperTest, ARestoredFolderTakesItsTrashFromTheSavedState) {
    // Switched on before the first Install, which has no saved state to read and therefore makes
    // an enabled trash from the general setting.
    general_->use_synctrash_folder.store(true);
    GiveKey(WritableKey());
    keeper_->Install(nullptr);
    ASSERT_NE(folder_->trash, nullptr);
    EXPECT_TRUE(folder_->trash->IsEnabled());

    // A bencoded dictionary with one key of 15 characters and the integer 0. The general setting
    // is still on, so a disabled trash after this Install shows that the saved value wins over it.
    const BencodedDict state = entrytest::Dict("d15:delete_to_trashi0ee");
    keeper_->Install(&state);
    ASSERT_NE(folder_->trash, nullptr);
    EXPECT_FALSE(folder_->trash->IsEnabled());
}

TEST_F(FolderStrategyKeeperTest, AReplacementLetsTheOldStrategyRestoreOnlyWhenTheKeyWrites) {
    for (const bool writable : {true, false}) {
        SCOPED_TRACE(writable ? "writable" : "read-only");
        SetUp();
        GiveKey(writable ? WritableKey() : ReadOnlyKey());
        std::vector<std::string> told;
        // This local reference keeps the old strategy alive past Replace. Were it freed, the new
        // one could be given the same address and the comparison of pointers below would mean
        // nothing.
        auto old = std::make_shared<RecordingStrategy>(keeper_.get(), &told);
        keeper_->Adopt(old);
        ASSERT_TRUE(keeper_->Replace());
        EXPECT_NE(keeper_->Get(), old);
        // The whole record is compared. With the writable key there is exactly one call, which
        // turns overwriting on; with the read-only key the recorder hears nothing, although it is
        // replaced just the same.
        EXPECT_EQ(told,
                  writable ? std::vector<std::string>{"overwrite on"} : std::vector<std::string>{});
    }
}

TEST_F(FolderStrategyKeeperTest, WithoutANewStrategyTheOldOneStaysAndHearsOfTheRemoval) {
    GiveKey(WritableKey());
    std::vector<std::string> told;
    auto old = std::make_shared<RecordingStrategy>(keeper_.get(), &told);
    keeper_->Adopt(old);
    // The key is gone: nothing can be made, the old strategy stays.
    folder_->key.reset();
    EXPECT_FALSE(keeper_->Replace());
    EXPECT_FALSE(keeper_->ReplaceForSelectiveMode());
    EXPECT_EQ(keeper_->Get(), old);
    keeper_->NotifyFolderRemoved();
    // One entry and no more: the two failed replacements must not have touched the overwrite mode
    // of the strategy that stays in place.
    EXPECT_EQ(told, std::vector<std::string>{"folder removed"});
}

TEST_F(FolderStrategyKeeperTest, PathsOutsideTheRootAndWorkWithoutADriveAreRefused) {
    GiveKey(WritableKey());
    keeper_->QueueMovePlaceholderToTrash("/elsewhere/a.txt");
    EXPECT_FALSE(keeper_->QueueRemoveUnknownPath("/elsewhere/a.txt", kEntryFile));
    // The root itself is refused too: a path has to lie below it to be removed as an unknown path.
    EXPECT_FALSE(keeper_->QueueRemoveUnknownPath(temp_.path(), kEntryFile));
    // QueueMovePlaceholderToTrash returns nothing, so the empty job list is the only sign that its
    // path was refused.
    EXPECT_TRUE(folder_->jobs.empty());
    keeper_->QueueMovePlaceholderToTrash(temp_.path() + "/a.txt");
    EXPECT_TRUE(keeper_->QueueRemoveUnknownPath(temp_.path() + "/b.txt", kEntryFile));
    // One job from each of the two accepted calls. Neither file was created on disk, so queueing
    // does not depend on the file being there.
    EXPECT_EQ(folder_->jobs.size(), 2u);

    // Without a held root nothing moves.
    errno = 0;
    EXPECT_FALSE(keeper_->MoveFileInFolder(temp_.path() + "/a", temp_.path() + "/b"));
    // errno was cleared just before the move, so this value was set by the refused call and is not
    // left over from earlier work.
    EXPECT_EQ(errno, ENOENT);
    bool ran = false;
    EXPECT_FALSE(keeper_->RunOnFolderDrive([&] { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_FALSE(keeper_->QueueLocalOnlyFolderScan(nullptr));
}

}  // namespace

// This test and those below stand after the end of the unnamed namespace. They can still use its
// fixture and fakes, because such names stay visible in the same source file.
TEST_F(FolderStrategyKeeperTest, AChangeOfStrategyWaitsForRunningJobsAndForTheControllerThread) {
    GiveKey(WritableKey());
    std::vector<std::string> told;
    auto old = std::make_shared<RecordingStrategy>(keeper_.get(), &told);
    keeper_->Adopt(old);
    folder_->running = 1;
    {
        // The braces end the expected assertion right after Change, so the calls to
        // MaybeQueueChange further down run outside it.
        ExpectSoftAssert refused("folder_strategy_keeper.cc");
        EXPECT_FALSE(keeper_->Change());
    }
    EXPECT_EQ(keeper_->Get(), old);
    // Off the controller thread, busy, or stopping: nothing changes now (and
    // without a message thread nothing is checked again).
    folder_->running = 0;
    struct Row {
        const char* label;
        bool controller_thread;
        bool ready;
        bool stopping;
    };
    // A change needs the controller thread, readiness and no stopping. Each row breaks one of
    // these and leaves the other two good, so no refusal can hide behind another. The same old
    // strategy has to survive all three rows.
    for (const Row& row : {Row{"other thread", false, true, false}, Row{"busy", true, false, false},
                           Row{"stopping", true, true, true}}) {
        SCOPED_TRACE(row.label);
        folder_->controller_thread = row.controller_thread;
        folder_->ready = row.ready;
        folder_->stopping = row.stopping;
        keeper_->MaybeQueueChange();
        EXPECT_EQ(keeper_->Get(), old);
    }
    folder_->controller_thread = true;
    folder_->ready = true;
    folder_->stopping = false;
    // With the three conditions restored the replacement happens inside this call, so the new
    // strategy can be read straight afterwards.
    keeper_->MaybeQueueChange();
    EXPECT_NE(keeper_->Get(), old);
    EXPECT_STREQ(keeper_->Get()->GetName(), "ReadWriteStrategy");
}

TEST_F(FolderStrategyKeeperTest, ASelectiveSwitchReplacesTheStrategyOnlyWhenTheModeChanges) {
    GiveKey(WritableKey());
    keeper_->Install(nullptr);
    // Keeps the first strategy alive, so the later check that the pointer differs cannot be fooled
    // by a reused address.
    const auto first = keeper_->Get();
    int completions = 0;
    const std::function<void()> done = [&completions] { ++completions; };
    // The folder has the mode already: nothing happens, not even the
    // completion.
    keeper_->SwitchSelectiveMode(0, true, done);
    EXPECT_EQ(keeper_->Get(), first);
    EXPECT_EQ(completions, 0);
    EXPECT_EQ(folder_->rescans, 0);

    // The folder is not selective yet, so mode 1 is a real change. It has to reach the folder, the
    // strategy, the listener and the rescan count, and call the completion once.
    keeper_->SwitchSelectiveMode(1, true, done);
    EXPECT_TRUE(folder_->selective);
    ASSERT_NE(keeper_->Get(), nullptr);
    EXPECT_NE(keeper_->Get(), first);
    EXPECT_EQ(folder_->listener.heard, std::vector<std::string>{"1 flag"});
    EXPECT_EQ(folder_->rescans, 1);
    EXPECT_EQ(completions, 1);
}

TEST_F(FolderStrategyKeeperTest,
       ModeChangesAreQueuedAndTheOverwriteModeReachesAStrategyThatTakesIt) {
    GiveKey(WritableKey());
    keeper_->ChangeSelectiveMode(1, false, nullptr);
    keeper_->QueueOverwriteMode(true);
    EXPECT_EQ(folder_->jobs.size(), 2u);
    // The fake does not run queued jobs, so an unchanged mode shows that ChangeSelectiveMode
    // leaves the switch to its job and does not carry it out in the call itself.
    EXPECT_FALSE(folder_->selective);

    // Without a strategy the mode is dropped.
    keeper_->ApplyOverwriteMode(true);
    std::vector<std::string> told;
    keeper_->Adopt(std::make_shared<RecordingStrategy>(keeper_.get(), &told));
    keeper_->ApplyOverwriteMode(false);
    // The earlier call with true came before a strategy was adopted. Its absence here shows that
    // the dropped mode is not remembered and replayed later.
    EXPECT_EQ(told, std::vector<std::string>{"overwrite off"});
}
