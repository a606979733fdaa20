// The core in small for the tests that run a real files controller: a core
// message thread that drains the completion queues of a worker pool and of
// the disk pools, as the core does, and a run context that hands them out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/disk_io.h"

class ControllerCore {
public:
    explicit ControllerCore(ZuveZoruzedOruruv::Hooks hooks = {}) {
        context = std::make_shared<RunContext>();
        thread = std::make_shared<ZuveZoruzedOruruv>(std::move(hooks));
        context->message_thread = thread;
        pool = std::make_shared<WorkerPool>(2);
        disk = std::make_shared<DiskIO>(std::weak_ptr<RunContext>{});
        context->worker_pool = pool;
        context->disk_io = disk;
        ZuveZoruzedOruruv* raw = thread.get();
        auto wake = [raw] { raw->WakeForCompletions(); };
        pool_queue_ = pool->RegisterCompletionQueue(wake);
        pool->SetDefaultCompletionQueue(static_cast<int32_t>(pool_queue_));
        disk_queue_ = disk->RegisterCompletionQueue(wake);
        disk->SetCoreCompletionQueue(static_cast<int32_t>(disk_queue_));
        std::shared_ptr<WorkerPool> workers = pool;
        std::shared_ptr<DiskIO> disks = disk;
        const uint32_t pool_queue = pool_queue_, disk_queue = disk_queue_;
        thread->AddCompleter(
            {"pool", [workers, pool_queue] { workers->ProcessCompleted(pool_queue); }, nullptr});
        thread->AddCompleter(
            {"disk", [disks, disk_queue] { disks->ProcessCompleted(disk_queue); }, nullptr});
        thread->Start(&handle_);
    }
    ~ControllerCore() {
        thread->Stop(&handle_);
        disk->Stop();
        pool->Stop();
        pool->UnregisterCompletionQueue(pool_queue_);
        disk->UnregisterCompletionQueue(disk_queue_);
    }
    ControllerCore(const ControllerCore&) = delete;
    ControllerCore& operator=(const ControllerCore&) = delete;

    // Runs the call on the core message thread and waits for it.
    void RunOnThread(const std::function<void()>& call) {
        std::promise<void> done;
        ASSERT_TRUE(thread->Post([&] {
            call();
            done.set_value();
        }));
        done.get_future().wait();
    }
    // Asks on the message thread until the answer is true (`tries` times,
    // `pause` apart).
    bool WaitUntil(const std::function<bool()>& question, int tries = 1000,
                   std::chrono::milliseconds pause = std::chrono::milliseconds(10)) {
        for (int i = 0; i < tries; ++i) {
            bool answer = false;
            RunOnThread([&] { answer = question(); });
            if (answer) return true;
            std::this_thread::sleep_for(pause);
        }
        return false;
    }

    std::shared_ptr<RunContext> context;
    std::shared_ptr<ZuveZoruzedOruruv> thread;
    std::shared_ptr<WorkerPool> pool;
    std::shared_ptr<DiskIO> disk;

private:
    ThreadHandle handle_{};
    uint32_t pool_queue_ = 0, disk_queue_ = 0;
};
