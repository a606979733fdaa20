// What the files controller makes of a file-system event, with the real
// controller, its strategy and its jobs on a temporary folder: new, changed
// and removed files become entries and removals, a path of unknown type or one
// that cannot be read changes nothing, a rename onto an ignored name is a
// removal, and nothing is removed or even looked at while the folder's marker
// or database is in error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "sync/core/core_lock.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/folder_key.h"
#include "sync/core/run_context.h"
#include "sync/core/scheduled_task.h"
#include "sync/core/sync_error.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/fs_path_context.h"
#include "sync/fs/jobs/torrent_hash_controller.h"
#include "sync/fs/scan_history.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/logging/pnlog.h"
#include "sync/util/base64.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/controller_core.h"
#include "tests/fs/jobs/entry_job_fixture.h"
#include "tests/fs/log_lines.h"
#include "tests/support/temp_folder.h"

namespace {

constexpr uint64_t kHashBudget = uint64_t{64} << 20;

// The real controller with a hashing budget and a private disk pool.
class EventController : public SyncFilesController {
public:
    using SyncFilesController::SyncFilesController;

    void SetupDiskIO() override { folder_drive_id_ = disk_io_ ? disk_io_->AddVirtualDrive(2) : -1; }
    std::shared_ptr<TorrentHashController> GetHashController() const override { return hashing; }
    void FailMutexFile() { mutex_file_.SetError(SE_FS_NOT_MOUNTED_FOLDER, "marker gone"); }
    std::string MarkerPath() const { return mutex_file_.GetMarkerPath(); }
    // Writes the folder's marker as a first set-up does.
    void WriteMarker() {
        mkdir((root_path_ + "/.sync").c_str(), 0755);
        mutex_file_.Init(root_path_, ByteVector(std::string(16, '\x05').data(), 16), 0, true, {},
                         true);
    }

    std::shared_ptr<TorrentHashController> hashing;
};

class ControllerEventsTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        StartTestLog();
        saved_mask_ = DebugOptions::Get()->GetLogMask();
        DebugOptions::Get()->SetLogMask(saved_mask_ | LOG_FS);
        context_ = core_.context;
        settings_ = std::make_shared<TransferSettings>(context_->settings);
        key_ = FolderKey::CreateFromSecret(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x0b').data(), 20))));
        ASSERT_TRUE(key_);
        controller_ = std::make_shared<EventController>(settings_, context_);
        controller_->hashing = std::make_shared<TorrentHashController>(context_, kHashBudget);
        ASSERT_TRUE(controller_->Init(dir_, key_, {}, true, false, nullptr, core_.disk, nullptr,
                                      std::make_shared<JobActivityMonitor>()));
        ASSERT_TRUE(WaitIdle());
    }
    void TearDown() override {
        RunOnThread([this] { controller_->Stop(); });
        WaitUntil([this] { return controller_.use_count() == 1; });
        controller_.reset();
        DebugOptions::Get()->SetLogMask(saved_mask_);
        TempFolderTest::TearDown();
    }

    // Under the core lock, as the core message thread runs its messages.
    void RunOnThread(const std::function<void()>& call) {
        core_.RunOnThread([&] {
            CoreLock lock;
            call();
        });
    }
    bool WaitUntil(const std::function<bool()>& question) {
        return core_.WaitUntil(question, 2000, std::chrono::milliseconds(5));
    }
    // The initialisation and the periodic tasks' first jobs are done, and
    // every job queued since.
    bool WaitIdle() {
        return WaitUntil([this] {
            if (!controller_->IsInitialized()) return false;
            for (const char* name :
                 {"CheckMutex", "RecheckLockedFiles", "FixFSErrors", "CleanupLocalFiles"}) {
                ScheduledTask* task = controller_->FindTask(name);
                if (task && task->IsRequested()) return false;
            }
            return controller_->GetJobQueue().IsIdle();
        });
    }
    std::string Abs(const std::string& relative) const { return dir_ + "/" + relative; }
    void Write(const std::string& relative, const std::string& text) {
        std::ofstream(Abs(relative), std::ios::binary) << text;
    }
    // The event as the folder scanner hands it on, run to its end.
    bool Event(const std::string& relative) {
        bool taken = false;
        RunRefreshed([&] { taken = controller_->ScanPathNow(Abs(relative), false); });
        EXPECT_TRUE(WaitIdle());
        return taken;
    }
    void RunRefreshed(const std::function<void()>& call) {
        RunOnThread([&] {
            RefreshCachedClocks();
            call();
        });
    }
    // The entry's state on this device: -1 without entry, 1 present, 0 not.
    int Present(const std::string& relative) {
        int state = -1;
        RunOnThread([&] {
            SyncFileEntry* entry = controller_->FindEntry(relative);
            if (entry != nullptr) state = entry->IsDownloaded(false) ? 1 : 0;
        });
        return state;
    }
    int64_t SizeOf(const std::string& relative) {
        int64_t size = -1;
        RunOnThread([&] {
            if (SyncFileEntry* entry = controller_->FindEntry(relative))
                size = static_cast<int64_t>(entry->GetSize());
        });
        return size;
    }
    std::string Tag() const { return "FC[" + key_->ToTString() + "]: "; }

    uint32_t saved_mask_ = 0;
    ScopedEventIds event_ids_;
    ControllerCore core_;
    std::shared_ptr<RunContext> context_;
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<EventController> controller_;
};

TEST_F(ControllerEventsTest, CreatedChangedAndDeletedFilesBecomeEntriesAndARemoval) {
    Write("doc.txt", "first");
    EXPECT_TRUE(Event("doc.txt"));
    ASSERT_EQ(Present("doc.txt"), 1);
    EXPECT_EQ(SizeOf("doc.txt"), 5);
    EXPECT_TRUE(LogHasLine(Tag() + "fs event for entry \"" + Abs("doc.txt") + "\" t:"));

    Write("doc.txt", "a longer second text");
    EXPECT_TRUE(Event("doc.txt"));
    EXPECT_EQ(SizeOf("doc.txt"), 20);

    // An event for an unchanged file queues no indexing.
    const int lines = LogLineCount(Tag() + "fs event for entry \"" + Abs("doc.txt") + "\" t:");
    EXPECT_TRUE(Event("doc.txt"));
    EXPECT_EQ(LogLineCount(Tag() + "fs event for entry \"" + Abs("doc.txt") + "\" t:"), lines);

    ASSERT_EQ(unlink(Abs("doc.txt").c_str()), 0);
    EXPECT_TRUE(Event("doc.txt"));
    EXPECT_EQ(Present("doc.txt"), 0);
}

TEST_F(ControllerEventsTest, AFifoIsSkippedAsUnknownTypeAndNeverIndexed) {
    ASSERT_EQ(mkfifo(Abs("pipe").c_str(), 0644), 0);
    EXPECT_TRUE(Event("pipe"));
    EXPECT_EQ(Present("pipe"), -1);
    EXPECT_TRUE(LogHasLine(Tag() + "skip fs event for entry \"" + Abs("pipe") +
                           "\" due to unknown file type"));
}

TEST_F(ControllerEventsTest, APathThatCannotBeReadIsLockedAndKeepsItsEntry) {
    Write("locked", "data");
    EXPECT_TRUE(Event("locked"));
    ASSERT_EQ(Present("locked"), 1);
    RunRefreshed([&] {
        FSPathContext context(Abs("locked"), *controller_);
        // The read failed with a permission error: the item is still there.
        context.info = std::make_shared<SyncFileInfo>(SyncFileInfo::Create(Abs("locked")));
        context.info->SetError(EACCES);
        controller_->ProcessFSEvent(context, nullptr, true, ScanRequest());
    });
    EXPECT_TRUE(WaitIdle());
    EXPECT_TRUE(
        LogHasLine(Tag() + "fs event for locked entry \"" + Abs("locked") + "\", skipping"));
    EXPECT_EQ(Present("locked"), 1);
}

TEST_F(ControllerEventsTest, ARenameOntoAnIgnoredNameIsARemoval) {
    Write("keep.txt", "content");
    EXPECT_TRUE(Event("keep.txt"));
    ASSERT_EQ(Present("keep.txt"), 1);
    mkdir(Abs(".sync").c_str(), 0755);
    Write(".sync/IgnoreList", "*.bak\n");
    // The list file's own event rebuilds the list and indexes nothing.
    Event(".sync/IgnoreList");
    ASSERT_EQ(rename(Abs("keep.txt").c_str(), Abs("keep.bak").c_str()), 0);
    RunRefreshed([&] {
        EXPECT_TRUE(controller_->IsPathIgnored(Abs("keep.bak")));
        FSPathContext context(Abs("keep.txt"), *controller_);
        context.info = std::make_shared<SyncFileInfo>(SyncFileInfo::Create(Abs("keep.txt")));
        auto target = std::make_shared<SyncFileInfo>(SyncFileInfo::Create(Abs("keep.bak")));
        controller_->ProcessFSEvent(context, target, false, ScanRequest());
    });
    EXPECT_TRUE(WaitIdle());
    EXPECT_TRUE(LogHasLine(Tag() + "looks like entry \"" + Abs("keep.txt") +
                           "\" was renamed to \"" + Abs("keep.bak") +
                           "\", but is in ignore list, considering as remove"));
    EXPECT_EQ(Present("keep.txt"), 0);
    EXPECT_EQ(Present("keep.bak"), -1);
    // The ignored name's own event indexes nothing.
    Event("keep.bak");
    EXPECT_EQ(Present("keep.bak"), -1);
}

TEST_F(ControllerEventsTest, WithTheMarkerInErrorEventsAreDroppedAndNothingIsRemoved) {
    Write("a", "1");
    EXPECT_TRUE(Event("a"));
    ASSERT_EQ(Present("a"), 1);
    ASSERT_EQ(unlink(Abs("a").c_str()), 0);
    RunOnThread([&] { controller_->FailMutexFile(); });
    EXPECT_FALSE(Event("a"));
    EXPECT_EQ(Present("a"), 1);
}

TEST_F(ControllerEventsTest, WithTheMarkerFileGoneAVanishedFileIsNotRemoved) {
    Write("a", "1");
    ASSERT_EQ(mkdir(Abs("sub").c_str(), 0755), 0);
    Write("sub/b", "2");
    EXPECT_TRUE(Event("a"));
    EXPECT_TRUE(Event("sub"));
    EXPECT_TRUE(Event("sub/b"));
    ASSERT_EQ(Present("a"), 1);
    ASSERT_EQ(Present("sub/b"), 1);
    std::string marker;
    RunOnThread([&] {
        controller_->WriteMarker();
        marker = controller_->MarkerPath();
    });
    ASSERT_EQ(unlink(marker.c_str()), 0);
    ASSERT_EQ(unlink(Abs("a").c_str()), 0);
    ASSERT_EQ(unlink(Abs("sub/b").c_str()), 0);
    Event("a");
    Event("sub/b");
    EXPECT_EQ(Present("a"), 1);
    EXPECT_EQ(Present("sub/b"), 1);
}

TEST_F(ControllerEventsTest, AChildOfAnUnknownFolderPostsTheFolderFirst) {
    ASSERT_EQ(mkdir(Abs("new").c_str(), 0755), 0);
    Write("new/inner", "x");
    Event("new/inner");
    EXPECT_TRUE(LogHasLine(Tag() + "got fs event for path \"" + Abs("new/inner") +
                           "\", but its parent is unknown. repost fs event for parent, "
                           "self_repost = 1"));
    EXPECT_EQ(Present("new"), 1);
}

TEST_F(ControllerEventsTest, TheRootFolderEventIsLoggedAndPassedOn) {
    RunOnThread([&] { controller_->OnRootFolderEvent(); });
    EXPECT_TRUE(LogHasLine(Tag() + "got fs event for root folder, maybe it was moved"));
}

}  // namespace
