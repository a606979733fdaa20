// Selective folders with the real controller, its strategy and its jobs on a
// temporary folder: a downloaded file deleted on disk becomes a placeholder
// that stays on disk and no longer counts as downloaded; a placeholder
// deleted on disk deletes the entry, and its apply job settles instead of
// being retried; a web-selective folder only deselects a deleted file and
// removes its partial download.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "sync/core/core_lock.h"
#include "sync/core/scheduled_task.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_strategy_keeper.h"
#include "sync/fs/folder_upkeep.h"
#include "sync/fs/jobs/torrent_hash_controller.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/global_settings.h"
#include "sync/util/base64.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/controller_thread_test.h"
#include "tests/fs/log_lines.h"

namespace {

// What the test reads of an entry on the controller thread.
struct EntryState {
    bool found = false;
    bool created = false;
    bool selected = false;
    bool placeholder = false;
    bool downloaded = false;
    bool pending = false;
    std::string placeholder_path;
    std::string temp_path;
};

class SelectiveFolderRunTest : public ControllerThreadTest {
protected:
    void SetUp() override {
        ControllerThreadTest::SetUp();
        now_ = GetCachedSteadySeconds();
        settings_ = PrivateDriveSettings();
        key_ = FolderKey::CreateFromSecret(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x2c').data(), 20))));
        ASSERT_TRUE(key_);
        controller_ = std::make_shared<SyncFilesController>(settings_, context_);
        hashing_ = std::make_shared<TorrentHashController>(context_, uint64_t{1} << 26);
        context_->hash_controller = hashing_;
    }
    void TearDown() override {
        StopController(controller_);
        // The hashing budget goes with the controller, before the core.
        hashing_.reset();
        ControllerThreadTest::TearDown();
    }

    // A selective folder; with placeholders or without (web-selective).
    bool Start(bool placeholders) {
        context_->general_settings->enable_placeholders.store(placeholders);
        if (!controller_->Init(dir_, key_, {}, true, nullptr, disk_, nullptr, monitor_))
            return false;
        return WaitIdle();
    }
    const char* StrategyName() {
        const char* name = "";
        RunOnThread([&] { name = controller_->GetStrategyKeeper().Get()->GetName(); });
        return name;
    }
    bool WaitIdle() {
        return WaitUntil([this] {
            if (!controller_->IsInitialized()) return false;
            for (const char* name :
                 {"CheckMutex", "RecheckLockedFiles", "FixFSErrors", "CleanupLocalFiles"}) {
                ScheduledTask* task = controller_->GetUpkeep().FindTask(name);
                if (task && task->IsRequested()) return false;
            }
            return controller_->GetJobQueue().IsIdle();
        });
    }
    void RunOnThread(const std::function<void()>& call) {
        ControllerThreadTest::RunOnThread([&] {
            CoreLock lock;
            RefreshCachedClocks();
            call();
        });
    }
    std::string Abs(const std::string& relative) const { return dir_ + "/" + relative; }
    void Write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static bool Exists(const std::string& path) {
        struct stat status {};
        return lstat(path.c_str(), &status) == 0;
    }
    // The scanner's event for the path, run to its end.
    void Event(const std::string& path) {
        RunOnThread([&] { controller_->ScanPathNow(path, false); });
        ASSERT_TRUE(WaitIdle());
    }
    EntryState State(const std::string& relative) {
        EntryState state;
        RunOnThread([&] {
            SyncFileEntry* entry = controller_->Trees().FindEntry(relative);
            if (!entry) return;
            state.found = true;
            state.created = entry->IsCreated(true);
            state.selected = entry->IsSelectedForDownload();
            state.placeholder = entry->IsPlaceholder(false);
            state.downloaded = entry->IsDownloaded(true);
            state.pending = entry->HasFlag(SyncFileEntry::kPendingDiskOperation);
            state.placeholder_path = entry->GetPlaceholderPath();
            // Side files are named below the root.
            const std::string prefs = controller_->Disk().GetPrefsFolderPath();
            state.temp_path = entry->GetTempPath('/', prefs.substr(dir_.size() + 1));
        });
        return state;
    }
    // A failed apply job asks the repair task to run with this reason.
    bool RepairAskedFor(const std::string& relative) {
        return LogHasLine("file operation failed for entry \"" + Abs(relative) + "\"");
    }

    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<SyncFilesController> controller_;
    // The hashing budget of the folder's indexing, which the run context
    // only holds weakly.
    std::shared_ptr<TorrentHashController> hashing_;
};

TEST_F(SelectiveFolderRunTest, ADeletedDownloadBecomesAPlaceholderThatStays) {
    ASSERT_TRUE(Start(true));
    ASSERT_STREQ(StrategyName(), "SelectiveReadWriteStrategy");
    Write(Abs("report.txt"), "the report");
    Event(Abs("report.txt"));
    ASSERT_TRUE(State("report.txt").downloaded);

    ASSERT_EQ(unlink(Abs("report.txt").c_str()), 0);
    Event(Abs("report.txt"));

    const EntryState removed = State("report.txt");
    ASSERT_TRUE(removed.found);
    EXPECT_TRUE(removed.created);
    EXPECT_TRUE(removed.placeholder);
    EXPECT_FALSE(removed.selected);
    // Its content went with the file.
    EXPECT_FALSE(removed.downloaded);
    EXPECT_FALSE(removed.pending);
    EXPECT_TRUE(Exists(removed.placeholder_path));
    EXPECT_FALSE(Exists(Abs("report.txt")));
    EXPECT_FALSE(RepairAskedFor("report.txt"));

    // The repair task finds nothing to redo, and the placeholder stays.
    RunOnThread([&] { controller_->GetUpkeep().FindTask("FixFSErrors")->RunNow("test"); });
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(Exists(removed.placeholder_path));
    EXPECT_TRUE(State("report.txt").created);
}

TEST_F(SelectiveFolderRunTest, ADeletedPlaceholderDeletesTheEntryAndSettles) {
    ASSERT_TRUE(Start(true));
    Write(Abs("old.txt"), "old content");
    Event(Abs("old.txt"));
    ASSERT_EQ(unlink(Abs("old.txt").c_str()), 0);
    Event(Abs("old.txt"));
    const std::string placeholder = State("old.txt").placeholder_path;
    ASSERT_TRUE(Exists(placeholder));

    ASSERT_EQ(unlink(placeholder.c_str()), 0);
    Event(placeholder);

    const EntryState deleted = State("old.txt");
    ASSERT_TRUE(deleted.found);
    EXPECT_FALSE(deleted.created);
    // Nothing is left to do on disk: the job is done, not failed.
    EXPECT_FALSE(deleted.pending);
    EXPECT_FALSE(RepairAskedFor("old.txt"));
    EXPECT_FALSE(Exists(placeholder));
}

TEST_F(SelectiveFolderRunTest, AWebSelectiveRemovalDeselectsAndDropsThePartialDownload) {
    ASSERT_TRUE(Start(false));
    ASSERT_STREQ(StrategyName(), "WebSelectiveRWStrategy");
    ASSERT_EQ(mkdir(Abs("docs").c_str(), 0755), 0);
    Write(Abs("docs/a.txt"), "first file");
    Event(Abs("docs"));
    ASSERT_TRUE(State("docs/a.txt").downloaded);
    // A partial download of a newer version, as a transfer leaves it.
    const std::string partial = State("docs/a.txt").temp_path;
    mkdir(GetPathDirectory(partial).c_str(), 0755);
    Write(partial, "part");
    ASSERT_TRUE(Exists(partial));

    ASSERT_EQ(unlink(Abs("docs/a.txt").c_str()), 0);
    Event(Abs("docs/a.txt"));

    const EntryState removed = State("docs/a.txt");
    ASSERT_TRUE(removed.found);
    // Deselected here only: the entry stays for the other devices.
    EXPECT_TRUE(removed.created);
    EXPECT_FALSE(removed.selected);
    EXPECT_FALSE(removed.downloaded);
    EXPECT_FALSE(removed.pending);
    EXPECT_FALSE(RepairAskedFor("docs/a.txt"));
    EXPECT_FALSE(Exists(partial));
    // Unselected entries are not brought back to disk.
    EXPECT_FALSE(Exists(Abs("docs/a.txt")));
    EXPECT_FALSE(Exists(removed.placeholder_path));
    EXPECT_TRUE(State("docs").selected);
}

}  // namespace
