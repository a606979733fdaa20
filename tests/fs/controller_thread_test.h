// A temporary folder with what a files controller runs on: a core message
// thread whose clock the test sets, a worker pool and a disk pool whose
// completions that thread drains, and a run context that holds them. The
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
#include "sync/core/folder_key.h"
#include "sync/core/run_context.h"
#include "sync/core/scheduled_task.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/logging/pnlog.h"
#include "tests/fs/jobs/entry_job_fixture.h"
#include "tests/fs/log_lines.h"
#include "tests/support/temp_folder.h"

class ControllerThreadTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        StartTestLog();
        saved_mask_ = DebugOptions::Get()->GetLogMask();
        DebugOptions::Get()->SetLogMask(saved_mask_ | LOG_FS);
        context_ = std::make_shared<RunContext>();
        ZuveZoruzedOruruv::Hooks hooks;
        hooks.clock = [this] { return now_.load(); };
        thread_ = std::make_shared<ZuveZoruzedOruruv>(std::move(hooks));
        context_->message_thread = thread_;
        pool_ = std::make_shared<WorkerPool>(2);
        disk_ = std::make_shared<DiskIO>(std::weak_ptr<RunContext>{});
        context_->worker_pool = pool_;
        context_->disk_io = disk_;
        ZuveZoruzedOruruv* thread = thread_.get();
        auto wake = [thread] { thread->WakeForCompletions(); };
        pool_queue_ = pool_->RegisterCompletionQueue(wake);
        pool_->SetDefaultCompletionQueue(static_cast<int32_t>(pool_queue_));
        disk_queue_ = disk_->RegisterCompletionQueue(wake);
        disk_->SetCoreCompletionQueue(static_cast<int32_t>(disk_queue_));
        std::shared_ptr<WorkerPool> pool = pool_;
        std::shared_ptr<DiskIO> disk = disk_;
        const uint32_t pool_queue = pool_queue_, disk_queue = disk_queue_;
        thread_->AddCompleter(
            {"pool", [pool, pool_queue] { pool->ProcessCompleted(pool_queue); }, nullptr});
        thread_->AddCompleter(
            {"disk", [disk, disk_queue] { disk->ProcessCompleted(disk_queue); }, nullptr});
        thread_->Start(&handle_);
    }
    void TearDown() override {
        thread_->Stop(&handle_);
        disk_->Stop();
        pool_->Stop();
        pool_->UnregisterCompletionQueue(pool_queue_);
        disk_->UnregisterCompletionQueue(disk_queue_);
        DebugOptions::Get()->SetLogMask(saved_mask_);
        TempFolderTest::TearDown();
    }

    // Stops the controller on its thread and waits until its jobs let go.
    template <class Controller>
    void StopController(std::shared_ptr<Controller>& controller) {
        if (!controller) return;
        RunOnThread([&] { controller->Stop(); });
        WaitUntil([&] { return controller.use_count() == 1; });
        controller.reset();
    }
    void RunOnThread(const std::function<void()>& call) {
        std::promise<void> done;
        ASSERT_TRUE(thread_->Post([&] {
            call();
            done.set_value();
        }));
        done.get_future().wait();
    }
    // Asks on the controller thread until the answer is true (10 s at most).
    bool WaitUntil(const std::function<bool()>& question) {
        for (int i = 0; i < 1000; ++i) {
            bool answer = false;
            RunOnThread([&] { answer = question(); });
            if (answer) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Init on the temporary folder, then the first run of the four tasks
    // (armed at once) is let finish, so that their jobs are out of the way
    // of the test's own.
    bool InitController(SyncFilesController& controller, std::shared_ptr<FolderKey> key,
                        std::function<void()> callback = nullptr) {
        if (!controller.Init(dir_, std::move(key), {}, true, false, nullptr, disk_,
                             std::move(callback), monitor_)) {
            return false;
        }
        return WaitUntil([&controller] {
            for (const char* name :
                 {"CheckMutex", "RecheckLockedFiles", "FixFSErrors", "CleanupLocalFiles"}) {
                if (controller.FindTask(name)->IsRequested()) return false;
            }
            return controller.GetJobQueue().IsIdle();
        });
    }

    uint32_t saved_mask_ = 0;
    // Indexed entries are stamped with event numbers.
    ScopedEventIds event_ids_;
    std::atomic<int64_t> now_{1000};
    std::shared_ptr<RunContext> context_;
    std::shared_ptr<ZuveZoruzedOruruv> thread_;
    ThreadHandle handle_{};
    std::shared_ptr<WorkerPool> pool_;
    std::shared_ptr<DiskIO> disk_;
    uint32_t pool_queue_ = 0, disk_queue_ = 0;
    std::shared_ptr<JobActivityMonitor> monitor_ = std::make_shared<JobActivityMonitor>();
};
