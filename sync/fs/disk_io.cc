#include "sync/fs/disk_io.h"

#include <algorithm>

DiskIO::DiskIO(std::weak_ptr<RunContext> context) : context_(std::move(context)) {}

DiskIO::~DiskIO() {
    // Workers post to this completer: they must be gone before it is.
    Stop();
}

DiskIO::Pool& DiskIO::PoolFor(int64_t driveId) {
    // Every drive gets its own pool on first use; the known drives of the
    // disk layer will replace this with the drive map.
    auto [it, added] = pools_.try_emplace(driveId);
    if (added) {
        auto worker = std::make_shared<Worker>(this);
        worker->Start();
        it->second.workers.push_back(std::move(worker));
    }
    return it->second;
}

void DiskIO::QueueJob(std::unique_ptr<Worker::Job> job, int64_t driveId, bool wake) {
    if (!job) return;
    std::shared_ptr<Worker> worker;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (stopped_) return;  // the job is destroyed on return
        Pool& pool = PoolFor(driveId);
        int32_t index = job->GetWorkerIndex();
        if (index >= 0) {
            worker =
                pool.workers[std::min<size_t>(static_cast<size_t>(index), pool.workers.size() - 1)];
        } else {
            worker = pool.workers[pool.next++ % pool.workers.size()];
        }
    }
    worker->QueueJob(std::move(job), wake);
}

uint64_t DiskIO::GetQueueLength(int64_t driveId) const {
    std::vector<std::shared_ptr<Worker>> workers;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = pools_.find(driveId);
        if (it == pools_.end()) return 0;
        workers = it->second.workers;
    }
    uint64_t length = 0;
    for (const auto& worker : workers) length += static_cast<uint64_t>(worker->GetLoad());
    return length;
}

void DiskIO::Stop() {
    std::map<int64_t, Pool> pools;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopped_ = true;
        pools.swap(pools_);
    }
    for (auto& [drive, pool] : pools) {
        for (auto& worker : pool.workers) worker->Stop();
    }
}
