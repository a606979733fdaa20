// The folder's config watch on its own: the settings that change the folder's
// behaviour reach it only when their value changes (and the file-age window
// only while rescans are on); a changed list is re-applied later on its own
// list, and the management server's same text twice reloads once; the watch
// takes itself off the lists and the settings when it goes.
#include "sync/fs/folder_config_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/fs/files_controller_listener.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/transfer_setting_id.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/log_lines.h"
#include "tests/support/soft_assert.h"
#include "tests/support/temp_folder.h"

namespace {

// What the watch asks of its folder, answered as set and recorded.
struct FolderState {
    std::string root;
    bool rescan_enabled = true;
    // A folder has neither a strategy nor a tree when the watch starts.
    bool has_strategy = false;
    SyncFileEntryTree* tree = nullptr;
    size_t queued_per_priority = 0;
    int rescans = 0;
    int strategy_changes = 0;
    std::vector<bool> overwrite_modes;
    std::vector<const PatternList*> reloads_queued;
    std::vector<std::string> fixes;
    NullFilesControllerListener listener;
};

class FakeHost final : public FolderConfigWatch::Host {
public:
    explicit FakeHost(FolderState& state) : state_(state) {}

    const StringSerializable& GetLogKey() const override { return log_key_; }
    std::string GetRootPath() const override { return state_.root; }
    std::string GetPrefsFolderPath() const override { return state_.root + "/.sync"; }
    bool IsCloud() const override { return false; }
    const FolderKey* GetFolderKey() const override { return nullptr; }
    bool IsPlaceholdersFeedEnabled() const override { return false; }
    SyncFileEntryTree* GetTree() const override { return state_.tree; }
    bool HasStrategy() const override { return state_.has_strategy; }
    FilesControllerListener& GetListener() override { return state_.listener; }
    void QueueReloadPatternList(const PatternList* list) override {
        state_.reloads_queued.push_back(list);
    }
    // The folder's queue, run at once.
    void QueueMessage(std::function<void()> body, int32_t) override { body(); }
    void ScheduleFixFSErrors(const char* reason) override { state_.fixes.emplace_back(reason); }
    void RequestRescan() override { ++state_.rescans; }
    bool IsRescanEnabled() const override { return state_.rescan_enabled; }
    void QueueChangeOverwriteMode(bool on) override { state_.overwrite_modes.push_back(on); }
    size_t GetQueuedCount(int32_t) const override { return state_.queued_per_priority; }
    bool IsReadyForStrategyChange() const override { return true; }
    void MaybeQueueChangeStrategy() override { ++state_.strategy_changes; }

private:
    FolderState& state_;
    FolderKey::LogStub log_key_;
};

class FolderConfigWatchTest : public TempFolderTest {
protected:
    void TearDown() override {
        watch_.reset();
        TempFolderTest::TearDown();
    }
    void SetUp() override {
        TempFolderTest::SetUp();
        StartTestLog();
        ASSERT_EQ(mkdir((dir_ + "/.sync").c_str(), 0755), 0);
        state_.root = dir_;
        key_ = entrytest::KeyOf(SyncSecret::GenerateA());
        tree_ = std::make_unique<SyncFileEntryTree>(&key_->GetHashProvider(), nullptr, '/');
        tree_->CreateRoot(dir_);
        watch_ = std::make_unique<FolderConfigWatch>(std::make_unique<FakeHost>(state_), settings_,
                                                     lists_);
    }

    // The folder's own layer over the defaults.
    std::shared_ptr<TransferSettings> settings_ =
        std::make_shared<TransferSettings>(RunContext().settings);
    FolderPatternLists lists_;
    std::shared_ptr<FolderKey> key_;
    std::unique_ptr<SyncFileEntryTree> tree_;
    FolderState state_;
    std::unique_ptr<FolderConfigWatch> watch_;
};

TEST_F(FolderConfigWatchTest, TheFileAgeWindowAsksForARescanOnlyWhenChangedWithRescansOn) {
    // Registering reports every value without an old one: no change of the
    // window, no rescan.
    settings_->Set<int>(TS_scanner_max_file_age, 7200);
    watch_->StartListening();
    EXPECT_EQ(state_.rescans, 0);
    const int age = settings_->Get<int>(TS_scanner_min_file_age);
    state_.rescan_enabled = false;
    settings_->Set<int>(TS_scanner_min_file_age, age + 1);
    EXPECT_EQ(state_.rescans, 0);
    state_.rescan_enabled = true;
    settings_->Set<int>(TS_scanner_min_file_age, age + 1);
    EXPECT_EQ(state_.rescans, 0);
    settings_->Set<int>(TS_scanner_max_file_age, 3600);
    EXPECT_EQ(state_.rescans, 1);
    settings_->Set<int>(TS_scanner_min_file_age, age + 2);
    EXPECT_EQ(state_.rescans, 2);
    // Heard once, however often the listening starts.
    watch_->StartListening();
    settings_->Set<int>(TS_scanner_min_file_age, age + 3);
    EXPECT_EQ(state_.rescans, 3);
    watch_->StopListening();
    settings_->Set<int>(TS_scanner_min_file_age, age + 4);
    EXPECT_EQ(state_.rescans, 3);
}

TEST_F(FolderConfigWatchTest, TheOverwriteModeAndReadOnlyStorageNeedAStrategy) {
    watch_->StartListening();
    ASSERT_TRUE(state_.overwrite_modes.empty());
    ASSERT_EQ(state_.strategy_changes, 0);

    // Without a strategy (or a tree, for the overwrite mode) nothing is asked.
    watch_->SetOverwriteChanges(true);
    settings_->Set<bool>(TS_fs_read_only, true);
    settings_->Set<bool>(TS_fs_read_only, false);
    state_.has_strategy = true;
    state_.tree = nullptr;
    watch_->SetOverwriteChanges(false);
    EXPECT_TRUE(state_.overwrite_modes.empty());
    EXPECT_EQ(state_.strategy_changes, 0);

    state_.tree = tree_.get();
    watch_->SetOverwriteChanges(true);
    EXPECT_TRUE(settings_->HasLocalValue(TS_overwrite_changes));
    // The same value again is no change.
    watch_->SetOverwriteChanges(true);
    watch_->SetOverwriteChanges(false);
    EXPECT_EQ(state_.overwrite_modes, (std::vector<bool>{true, false}));

    NewLogLines();
    state_.queued_per_priority = 1;
    settings_->Set<bool>(TS_fs_read_only, true);
    EXPECT_EQ(state_.strategy_changes, 1);
    EXPECT_EQ(CountLines(NewLogLines(),
                         "]: will try to change strategy due to fs_read_only flag, queued = 1"),
              1);
    {
        ExpectSoftAssert expected("folder_config_watch.cc");
        settings_->Set<bool>(TS_fs_read_only, false);
    }
    EXPECT_EQ(state_.strategy_changes, 1);
    EXPECT_EQ(CountLines(NewLogLines(),
                         "]: turning off fs_read_only does not properly work without restart"),
              1);
}

TEST_F(FolderConfigWatchTest, AChangedListIsReappliedLaterOnItsOwnList) {
    watch_->ResetIgnoreList();
    watch_->ResetStreamWhiteList();
    SyncFileEntry* bak = tree_->Insert(
        SyncFileEntry(*key_, PathVector("x.bak", '/'), dir_, static_cast<int32_t>(kEntryFile)));
    SyncFileEntry* old = tree_->Insert(
        SyncFileEntry(*key_, PathVector("y.old", '/'), dir_, static_cast<int32_t>(kEntryFile)));
    ASSERT_TRUE(bak && old);
    state_.tree = tree_.get();
    state_.reloads_queued.clear();

    // The folder's list file changes: the list tells the watch, which only
    // queues the reload.
    Put(dir_ + "/.sync/IgnoreList", "# the folder's own list, longer than before\n*.bak\n");
    lists_.Ignore().Rebuild(true);
    EXPECT_EQ(state_.reloads_queued, std::vector<const PatternList*>{&lists_.Ignore()});
    EXPECT_FALSE(bak->HasFlag(SyncFileEntry::kIgnored));
    EXPECT_TRUE(state_.fixes.empty());

    watch_->ReloadPatternList(&lists_.Ignore());
    EXPECT_TRUE(bak->HasFlag(SyncFileEntry::kIgnored));
    watch_->ReloadPatternList(&lists_.Streams());
    EXPECT_EQ(state_.fixes,
              (std::vector<std::string>{"updated ignore list", "updated stream white list"}));
    EXPECT_EQ(state_.rescans, 2);

    // The management server's same text twice reloads once.
    state_.fixes.clear();
    watch_->UpdateIgnoreListMC("*.old");
    watch_->UpdateIgnoreListMC("*.old");
    EXPECT_EQ(state_.fixes, std::vector<std::string>{"updated ignore list"});
    EXPECT_TRUE(old->HasFlag(SyncFileEntry::kIgnored));
    EXPECT_TRUE(bak->HasFlag(SyncFileEntry::kIgnored));
}

TEST_F(FolderConfigWatchTest, TheWatchLeavesTheListsAndTheSettingsWhenItGoes) {
    watch_->StartListening();
    watch_->ResetIgnoreList();
    watch_->ResetStreamWhiteList();
    state_.reloads_queued.clear();
    watch_.reset();
    // Nobody is told any more: a watch still registered would be used after
    // it was freed.
    Put(dir_ + "/.sync/IgnoreList", "# the folder's own list, longer than before\n*.tmp\n");
    Put(dir_ + "/.sync/StreamsList", "# the folder's own list, longer than before\nkeep*\n");
    lists_.Ignore().Rebuild(true);
    lists_.Streams().Rebuild(true);
    settings_->Set<int>(TS_scanner_max_file_age, 60);
    settings_->Set<bool>(TS_fs_read_only, true);
    EXPECT_TRUE(state_.reloads_queued.empty());
    EXPECT_EQ(state_.rescans, 0);
    EXPECT_EQ(state_.strategy_changes, 0);
}

}  // namespace
