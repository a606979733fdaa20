// A temporary folder with the core a files controller runs on, its message
// thread's clock set by the test, and the controller's log lines kept. The
// test thread asks the controller thread its questions through RunOnThread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/core/scheduled_task.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/folder_databases.h"
#include "sync/fs/folder_upkeep.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"
#include "tests/fs/controller_core.h"
#include "tests/fs/jobs/entry_job_fixture.h"
#include "tests/fs/log_lines.h"
#include "tests/support/temp_folder.h"

class ControllerThreadTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        StartTestLog();
        saved_mask_ = DebugOptions::Get()->GetLogMask();
        DebugOptions::Get()->SetLogMask(saved_mask_ | LOG_FS | LOG_DETAIL3);
        ZuveZoruzedOruruv::Hooks hooks;
        hooks.clock = [this] { return now_.load(); };
        core_ = std::make_unique<ControllerCore>(std::move(hooks));
        // The core keeps a general settings record of its own, so what a test
        // sets there never reaches the process's or the next test.
        core_->context->general_settings = std::make_shared<GeneralSettings>();
        context_ = core_->context;
        thread_ = core_->thread;
        disk_ = core_->disk;
    }
    void TearDown() override {
        context_.reset();
        thread_.reset();
        disk_.reset();
        core_.reset();
        DebugOptions::Get()->SetLogMask(saved_mask_);
        TempFolderTest::TearDown();
    }

    // Stops the controller on its thread, waits until its jobs let go, and
    // then until it is destroyed: a message or job may lock its weak
    // reference just after the count was read, and the controller then goes
    // on that thread, writing its databases and availability file while the
    // test goes on to remove the folders.
    template <class Controller>
    void StopController(std::shared_ptr<Controller>& controller) {
        if (!controller) return;
        RunOnThread([&] { controller->Stop(); });
        WaitUntil([&] { return controller.use_count() == 1; });
        const int64_t live = SyncFilesController::GetLiveCount();
        controller.reset();
        EXPECT_TRUE(WaitUntil([&] { return SyncFilesController::GetLiveCount() < live; }));
    }
    // A folder's own layer of settings on which its drive is a private pool
    // of its own, as with one disk worker per job, so that a test does not
    // depend on how the machine's disks can be told apart.
    std::shared_ptr<TransferSettings> PrivateDriveSettings() {
        auto settings = std::make_shared<TransferSettings>(context_->settings);
        EXPECT_TRUE(settings->Set<bool>(TS_disk_worker_per_job, true));
        return settings;
    }
    void RunOnThread(const std::function<void()>& call) { core_->RunOnThread(call); }
    // Asks on the controller thread until the answer is true (10 s at most).
    bool WaitUntil(const std::function<bool()>& question) { return core_->WaitUntil(question); }
    // Init on the temporary folder, then the first run of the four tasks
    // (armed at once) is let finish, so that their jobs are out of the way
    // of the test's own.
    bool InitController(SyncFilesController& controller, std::shared_ptr<FolderKey> key,
                        std::function<void()> callback = nullptr) {
        if (!controller.Init(dir_, std::move(key), {}, false, nullptr, disk_, std::move(callback),
                             monitor_)) {
            return false;
        }
        return WaitUntil([&controller] {
            for (const char* name :
                 {"CheckMutex", "RecheckLockedFiles", "FixFSErrors", "CleanupLocalFiles"}) {
                if (controller.GetUpkeep().FindTask(name)->IsRequested()) return false;
            }
            return controller.GetJobQueue().IsIdle();
        });
    }

    // Starts the controller on `root`: new, or from its saved state ("fc")
    // when one is given; false when the set-up was refused.
    bool StartOn(SyncFilesController& controller, const std::string& root,
                 std::shared_ptr<FolderKey> key, const BencodedDict* state,
                 FilesControllerListener* listener) {
        bool started = false;
        RunOnThread([&] {
            started = state ? controller.InitFromState(root, std::move(key), {}, *state, false,
                                                       listener, disk_, nullptr, monitor_, false)
                            : controller.Init(root, std::move(key), {}, false, listener, disk_,
                                              nullptr, monitor_);
        });
        return started;
    }
    // The controller's saved state ("fc") once its changed entries are
    // written, as a restart reads it.
    BencodedDict SaveControllerState(SyncFilesController& controller) {
        BencodedDict state;
        RunOnThread([&] {
            controller.Databases().SaveFiles(true, false);
            SyncSerializer out;
            out.AppendToken(SyncSerializer::DictBegin);
            controller.SaveState(&out);
            out.AppendToken(SyncSerializer::DictEnd);
            ByteVector bytes;
            out.CopyTo(&bytes);
            const BencodedDict all(bytes);
            if (const BencodedDict* own = all.GetDict("fc")) state.CopyFrom(*own);
        });
        return state;
    }

    uint32_t saved_mask_ = 0;
    // Indexed entries are stamped with event numbers.
    ScopedEventIds event_ids_;
    std::atomic<int64_t> now_{1000};
    std::unique_ptr<ControllerCore> core_;
    std::shared_ptr<RunContext> context_;
    std::shared_ptr<ZuveZoruzedOruruv> thread_;
    std::shared_ptr<DiskIO> disk_;
    std::shared_ptr<JobActivityMonitor> monitor_ = std::make_shared<JobActivityMonitor>();
};
