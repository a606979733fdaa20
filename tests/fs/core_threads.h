// The core in small for the tests and benchmarks that run a real files
// controller: a core message thread that drains the completion queues of a
// worker pool and of the disk pools, as the core does, and a run context that
// hands them out.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <utility>

#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/disk_io.h"

class CoreThreads {
public:
    // `workers` is the pool to drain; without one, a pool of two workers.
    explicit CoreThreads(ZuveZoruzedOruruv::Hooks hooks = {},
                         std::shared_ptr<WorkerPool> workers = nullptr) {
        context = std::make_shared<RunContext>();
        thread = std::make_shared<ZuveZoruzedOruruv>(std::move(hooks));
        context->message_thread = thread;
        pool = workers ? std::move(workers) : std::make_shared<WorkerPool>(2);
        disk = std::make_shared<DiskIO>(std::weak_ptr<RunContext>{});
        context->worker_pool = pool;
        context->disk_io = disk;
        ZuveZoruzedOruruv* raw = thread.get();
        auto wake = [raw] { raw->WakeForCompletions(); };
        pool_queue_ = pool->RegisterCompletionQueue(wake);
        pool->SetDefaultCompletionQueue(static_cast<int32_t>(pool_queue_));
        disk_queue_ = disk->RegisterCompletionQueue(wake);
        disk->SetCoreCompletionQueue(static_cast<int32_t>(disk_queue_));
        std::shared_ptr<WorkerPool> pools = pool;
        std::shared_ptr<DiskIO> disks = disk;
        const uint32_t pool_queue = pool_queue_, disk_queue = disk_queue_;
        thread->AddCompleter(
            {"pool", [pools, pool_queue] { pools->ProcessCompleted(pool_queue); }, nullptr});
        thread->AddCompleter(
            {"disk", [disks, disk_queue] { disks->ProcessCompleted(disk_queue); }, nullptr});
        thread->Start(&handle_);
    }
    ~CoreThreads() {
        thread->Stop(&handle_);
        disk->Stop();
        pool->Stop();
        pool->UnregisterCompletionQueue(pool_queue_);
        disk->UnregisterCompletionQueue(disk_queue_);
    }
    CoreThreads(const CoreThreads&) = delete;
    CoreThreads& operator=(const CoreThreads&) = delete;

    // Runs the call on the core message thread and waits for it; false when
    // the thread took no message (the call did not run).
    bool Run(const std::function<void()>& call) {
        std::promise<void> done;
        if (!thread->Post([&] {
                call();
                done.set_value();
            })) {
            return false;
        }
        done.get_future().wait();
        return true;
    }

    std::shared_ptr<RunContext> context;
    std::shared_ptr<ZuveZoruzedOruruv> thread;
    std::shared_ptr<WorkerPool> pool;
    std::shared_ptr<DiskIO> disk;

private:
    ThreadHandle handle_{};
    uint32_t pool_queue_ = 0, disk_queue_ = 0;
};
