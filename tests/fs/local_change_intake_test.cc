// The intake of local changes on its own, with a fake folder and a recording
// strategy over real files in a temporary folder: a new file becomes a
// new-entry job, a path whose read failed for any reason but its absence is
// never a removal (nor is one while the drive or the removal cannot be seen),
// a vanished file found at a new path is a rename or, changed or ignored
// there, a removal, and a new path holding a known file's identifier sends
// the old path to be checked with it.
#include "sync/fs/local_change_intake.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/entry_torrents.h"
#include "sync/fs/files_controller_listener.h"
#include "sync/fs/fs_path_context.h"
#include "sync/fs/scan_history.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/keys/folder_key.h"
#include "sync/util/base64.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/fake_local_change_folder.h"
#include "tests/fs/strategy/fake_strategy_controller.h"
#include "tests/support/temp_folder.h"

namespace {

// Records what the intake asks of the strategy; answers as set.
class RecordingStrategy final : public FilesControllerStrategy {
public:
    explicit RecordingStrategy(StrategyController* controller)
        : FilesControllerStrategy(controller) {}

    bool process_local = true;
    bool handles_rename = true;
    std::vector<std::string> calls;

    void Init() override {}
    bool ShouldProcessLocalChange(const SyncFileInfo&, SyncFileEntry*) override {
        return process_local;
    }
    SyncFileEntry* ProcessLocalEntry(const LocalChange& change) override {
        calls.push_back("local " + change.path);
        return nullptr;
    }
    void OnLocalFileRemoved(const SyncFileInfo& info, SyncFileEntry*) override {
        calls.push_back("removed " + LastOf(info.GetPath()));
    }
    void OnLocalRename(const SyncFileInfo& old_info, const SyncFileInfo& new_info, SyncFileEntry*,
                       SyncFileEntry*, const FSEventOptions*) override {
        calls.push_back("renamed " + LastOf(old_info.GetPath()) + " " + LastOf(new_info.GetPath()));
    }
    void OnStreamRemoved(SyncFileEntry*) override {}
    std::vector<SyncFileEntry*> GetInvalidatedEntries(std::vector<SyncFileEntry*>,
                                                      uint32_t) override {
        return {};
    }
    uint32_t RecreateInvalidatedEntries(SyncFileEntry*) override { return 0; }
    void RequestRemoval(SyncFileEntry*, bool) override {}
    int32_t IsReadOnly() const override { return 0; }
    bool CanChangeOverwriteMode() const override { return false; }
    bool CanHandleRename(const SyncFileInfo&, const SyncFileInfo&, SyncFileEntry*,
                         const FSEventOptions*) override {
        return handles_rename;
    }
    const char* GetName() const override { return "RecordingStrategy"; }

private:
    static std::string LastOf(const std::string& path) {
        return path.substr(path.find_last_of('/') + 1);
    }
};

using intaketest::FakeFolder;

class LocalChangeIntakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.ok());
        key_ = entrytest::KeyOf(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x0e').data(), 20))));
        ASSERT_TRUE(key_);
        strategy_controller_ =
            std::make_unique<strategytest::FakeStrategyController>(temp_.path(), key_);
        strategy_ = std::make_unique<RecordingStrategy>(strategy_controller_.get());
        stores_ = std::make_unique<intaketest::FolderStores>(temp_.path(), key_);
        auto folder = std::make_unique<FakeFolder>(*stores_);
        folder_ = folder.get();
        folder_->strategy = strategy_.get();
        intake_ =
            std::make_unique<LocalChangeIntake>(stores_->trees, stores_->lists, std::move(folder));
        folder_->intake = intake_.get();
    }

    std::string Abs(const std::string& name) const { return temp_.Path(name); }
    void Write(const std::string& name, const std::string& text) {
        std::ofstream(Abs(name), std::ios::binary) << text;
    }
    // A downloaded file entry of the folder's tree, known by the file
    // identifier.
    SyncFileEntry* Known(const std::string& name, const SyncFileInfo::FileID& id = {}) {
        SyncFileEntry entry(*key_, PathVector(name, '/'), temp_.path(), kEntryFile);
        entry.SetFlag(SyncFileEntry::kSelectedForDl, true);
        entry.SetExistsOnDisk(true);
        SyncFileEntry* raw = stores_->trees.Tree()->Insert(entry);
        stores_->trees.AssignFileID(raw, id);
        return raw;
    }
    // The path's context as a check on disk leaves it: entry and information.
    std::unique_ptr<FSPathContext> Read(const std::string& name) {
        std::unique_ptr<FSPathContext> context = folder_->MakeContext(Abs(name));
        context->info = std::make_shared<SyncFileInfo>(SyncFileInfo::Create(Abs(name)));
        return context;
    }
    FSEventOptions Options(bool check_on_disk) {
        FSEventOptions options;
        options.check_on_disk = check_on_disk;
        return options;
    }

    TempFolder temp_{"vudi_intake"};
    std::shared_ptr<FolderKey> key_;
    std::unique_ptr<strategytest::FakeStrategyController> strategy_controller_;
    std::unique_ptr<RecordingStrategy> strategy_;
    std::unique_ptr<intaketest::FolderStores> stores_;
    FakeFolder* folder_ = nullptr;
    std::unique_ptr<LocalChangeIntake> intake_;
};

TEST_F(LocalChangeIntakeTest, ACreatedFileQueuesItsNewEntryJob) {
    Write("new.txt", "fresh");
    // As the folder scanner posts it: looked at on disk first.
    ASSERT_TRUE(intake_->ScanPathNow(Abs("new.txt"), false));
    ASSERT_EQ(folder_->work, std::vector<std::string>{"check new.txt"});
    EXPECT_TRUE(folder_->checks[0].check_on_disk);
    EXPECT_TRUE(folder_->checks[0].report_back);

    // Once read, the event is decided at once and the file is indexed.
    folder_->work.clear();
    std::unique_ptr<FSPathContext> context = Read("new.txt");
    EXPECT_TRUE(intake_->OnFSEvent(*context, Options(false)));
    EXPECT_EQ(folder_->work,
              (std::vector<std::string>{"decide new.txt",
                                        "new entry new.txt type " + std::to_string(kEntryFile)}));
    EXPECT_TRUE(strategy_->calls.empty());

    // A strategy that keeps the path out queues nothing.
    folder_->work.clear();
    strategy_->process_local = false;
    intake_->ProcessFSEvent(*context, nullptr, true, ScanRequest());
    EXPECT_TRUE(folder_->work.empty());
}

TEST_F(LocalChangeIntakeTest, EventsAreDroppedInErrorAndListFilesOnlyRebuildTheirList) {
    Write("a.txt", "a");
    folder_->in_error = true;
    std::unique_ptr<FSPathContext> context = Read("a.txt");
    EXPECT_FALSE(intake_->OnFSEvent(*context, Options(true)));
    EXPECT_TRUE(folder_->work.empty());

    folder_->in_error = false;
    stores_->SetIgnored({".sync/IgnoreList"});
    FSPathContext list(Abs(".sync/IgnoreList"), PathVector(".sync/IgnoreList", '/'));
    list.info = std::make_shared<SyncFileInfo>(SyncFileInfo::Create(Abs("a.txt")));
    EXPECT_TRUE(intake_->OnFSEvent(list, Options(false)));
    EXPECT_TRUE(folder_->work.empty());
    EXPECT_EQ(stores_->rebuilds, std::vector<std::string>{"ignore list"});
}

// Only an examination that found the path gone is a removal, and only while
// the folder's drive is there and the removal can be seen.
TEST_F(LocalChangeIntakeTest, AFailedReadIsNeverARemoval) {
    struct Case {
        const char* what;
        int error;
        bool mounted;
        bool observable;
        bool removed;
    };
    const Case cases[] = {
        {"permission denied", EACCES, true, true, false},
        {"input/output error", EIO, true, true, false},
        {"operation not permitted", EPERM, true, true, false},
        {"too many open files", EMFILE, true, true, false},
        {"gone", ENOENT, true, true, true},
        {"a parent is no folder", ENOTDIR, true, true, true},
        {"gone, root or marker missing", ENOENT, false, true, false},
        {"gone, not listable", ENOENT, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = std::string("f") + std::to_string(&c - cases) + ".txt";
        Write(name, "kept");
        Known(name);
        folder_->drive_mounted = c.mounted;
        folder_->removal_observable = c.observable;
        strategy_->calls.clear();
        folder_->work.clear();

        std::unique_ptr<FSPathContext> context = Read(name);
        context->info->SetError(c.error);
        intake_->ProcessFSEvent(*context, nullptr, true, ScanRequest());
        if (c.removed) {
            EXPECT_EQ(strategy_->calls, std::vector<std::string>{"removed " + name});
            EXPECT_EQ(folder_->work, std::vector<std::string>{"fix name " + name});
        } else {
            EXPECT_TRUE(strategy_->calls.empty());
            EXPECT_TRUE(folder_->work.empty());
        }
    }
}

// The pair a move leaves (the old path gone, its file at the new one), as
// the verify job hands it back after reading the old path again.
TEST_F(LocalChangeIntakeTest, AVerifiedRenamePairIsARenameOrARemovalAndANewPath) {
    struct Case {
        const char* what;
        bool changed;
        bool handled;
        bool ignored;
        std::vector<std::string> calls;
        std::vector<std::string> work;
    };
    const std::string file_type = std::to_string(kEntryFile);
    const std::vector<Case> cases = {
        {"unchanged and taken by the strategy",
         false,
         true,
         false,
         {"renamed old.txt new.txt"},
         {"decide old.txt", "fix name new.txt"}},
        {"changed since it was indexed",
         true,
         true,
         false,
         {"removed old.txt"},
         {"decide old.txt", "fix name old.txt", "new entry new.txt type " + file_type}},
        {"refused by the strategy",
         false,
         false,
         false,
         {"removed old.txt"},
         {"decide old.txt", "fix name old.txt", "new entry new.txt type " + file_type}},
        {"moved onto an ignored name",
         false,
         true,
         true,
         {"removed old.txt"},
         {"decide old.txt", "fix name old.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stores_->Reset();
        Write("new.txt", "moved");
        Known("old.txt");
        // The strategy's rename puts the entry at the new path.
        if (!c.changed && c.handled && !c.ignored) Known("new.txt");
        folder_->changed_on_disk = c.changed;
        strategy_->handles_rename = c.handled;
        stores_->SetIgnored(c.ignored ? std::vector<std::string>{"new.txt"}
                                      : std::vector<std::string>{});
        strategy_->calls.clear();
        folder_->work.clear();

        intake_->ProcessVerifiedRename(Abs("old.txt"), SyncFileInfo::Create(Abs("new.txt")),
                                       ScanRequest());
        EXPECT_EQ(strategy_->calls, c.calls);
        EXPECT_EQ(folder_->work, c.work);
    }

    // An old path that is back on disk is no rename: nothing moves or goes.
    stores_->Reset();
    Known("old.txt");
    Write("old.txt", "back");
    folder_->changed_on_disk = false;
    strategy_->calls.clear();
    folder_->work.clear();
    intake_->ProcessVerifiedRename(Abs("old.txt"), SyncFileInfo::Create(Abs("new.txt")),
                                   ScanRequest());
    EXPECT_TRUE(strategy_->calls.empty());
    EXPECT_EQ(folder_->work, (std::vector<std::string>{"decide old.txt", "streams old.txt"}));
}

// The watcher posts a move's new path first: the entry that holds the file's
// identifier has its own path checked again, with the new path's information.
TEST_F(LocalChangeIntakeTest, ANewPathWithAKnownFileIdentifierChecksTheOldPath) {
    Write("moved.txt", "data");
    std::unique_ptr<FSPathContext> context = Read("moved.txt");
    const SyncFileInfo::FileID id = context->info->GetFileID();
    ASSERT_TRUE(id.IsValid());
    Known("before.txt", id);

    intake_->ProcessFSEvent(*context, nullptr, true, ScanRequest());
    ASSERT_EQ(folder_->work, std::vector<std::string>{"check before.txt with moved.txt"});
    EXPECT_EQ(folder_->check_seconds[0], context->info);
    EXPECT_TRUE(folder_->checks[0].check_on_disk);
    EXPECT_TRUE(folder_->checks[0].self_repost);
    EXPECT_TRUE(strategy_->calls.empty());

    // Without rename tracking (a verified pair) it is a new path.
    folder_->work.clear();
    intake_->ProcessFSEvent(*context, nullptr, false, ScanRequest());
    EXPECT_EQ(folder_->work,
              std::vector<std::string>{"new entry moved.txt type " + std::to_string(kEntryFile)});
}

}  // namespace
