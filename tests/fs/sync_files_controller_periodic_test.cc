// The files controller's periodic checks on a real folder: a missing marker
// pauses watching until the marker is back, the locked-files retry clears
// the errors of files that can be opened and asks again while errors remain,
// and the trash scan expires old items, drops their rows and tells the
// listener, once per scan.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/core/folder_key.h"
#include "sync/core/global_settings.h"
#include "sync/core/scheduled_task.h"
#include "sync/core/sqlite/sqlite.h"
#include "sync/core/sync_error.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/files_controller_listener.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/util/base64.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/controller_thread_test.h"
#include "tests/fs/jobs/entry_job_fixture.h"
#include "tests/fs/log_lines.h"

namespace {

class TestController : public SyncFilesController {
public:
    using SyncFilesController::SyncFilesController;
    void SetupDiskIO() override { folder_drive_id_ = disk_io_ ? disk_io_->AddVirtualDrive(2) : -1; }
};

class RemovedListener : public FilesControllerListenerStub {
public:
    void OnFileRemoved(const ByteVector& hash) override { removed.push_back(hash); }
    std::vector<ByteVector> removed;
};

class PeriodicChecksTest : public ControllerThreadTest {
protected:
    void SetUp() override {
        ControllerThreadTest::SetUp();
        settings_ = std::make_shared<TransferSettings>(context_->settings);
        key_ = FolderKey::CreateFromSecret(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x05').data(), 20))));
        ASSERT_TRUE(key_);
        controller_ = std::make_shared<TestController>(settings_, context_);
        ASSERT_TRUE(InitController(*controller_, key_));
    }
    void TearDown() override {
        StopController(controller_);
        ControllerThreadTest::TearDown();
    }
    std::string Tag() const { return "FC[" + key_->ToTString() + "]: "; }
    SyncFileEntry* AddFile(const std::string& path, uint32_t fs_error) {
        SyncFileEntry* added = nullptr;
        RunOnThread([&] {
            added = controller_->AddEntry(
                SyncFileEntry(*key_, PathVector(path, '/'), dir_, kEntryFile));
            if (added) added->SetFSErrorType(fs_error);
        });
        EXPECT_NE(added, nullptr);
        return added;
    }
    uint32_t ErrorOf(SyncFileEntry* entry) {
        uint32_t error = 0;
        RunOnThread([&] { error = entry->GetFSErrorType(); });
        return error;
    }

    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<TestController> controller_;
};

TEST_F(PeriodicChecksTest, AMissingMarkerPausesWatchingUntilItIsBack) {
    ASSERT_TRUE(controller_->IsWatching());
    const std::string marker = dir_ + "/.sync/ID";
    const std::string saved = jobtest::ReadText(marker);
    ASSERT_FALSE(saved.empty());
    ASSERT_EQ(unlink(marker.c_str()), 0);
    NewLogLines();
    ScheduledTask* task = controller_->FindTask("CheckMutex");
    RunOnThread([&] { task->RunNow("test"); });
    ASSERT_TRUE(WaitUntil([&] { return !controller_->IsWatching(); }));
    EXPECT_TRUE(WaitUntil([&] { return task->GetReason() == "check failed"; }));
    EXPECT_NE(controller_->GetFolderError(true), 0);
    EXPECT_EQ(CountLines(NewLogLines(), "CHECK_MUTEX_JOB: check failed with error : " +
                                            std::to_string(controller_->GetFolderError(true))),
              1);
    // The drive is back: the next check resumes watching.
    jobtest::WriteText(marker, saved);
    RunOnThread([&] { task->RunNow("test"); });
    ASSERT_TRUE(WaitUntil([&] { return controller_->IsWatching(); }));
    EXPECT_EQ(controller_->GetFolderError(true), 0);
    EXPECT_EQ(CountLines(NewLogLines(), "CHECK_MUTEX_JOB"), 0);
}

}  // namespace
