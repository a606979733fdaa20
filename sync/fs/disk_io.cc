#include "sync/fs/disk_io.h"

#include <algorithm>

#include "sync/core/run_context.h"
#include "sync/core/transfer_setting_id.h"
#include "sync/core/transfer_settings.h"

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
        auto worker = std::make_shared<DiskIOWorker>(this, std::string(), driveId, 0,
                                                     GetInFlightLimit());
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
    std::vector<std::shared_ptr<DiskIOWorker>> workers;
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

uint64_t DiskIO::GetInFlightLimit() const {
    std::shared_ptr<RunContext> context = context_.lock();
    if (!context || !context->settings) return DiskIOWorker::kDefaultInFlightLimit;
    const int limit = context->settings->Get<int>(TS_async_io_max_requests);
    return limit > 0 ? static_cast<uint64_t>(limit) : DiskIOWorker::kDefaultInFlightLimit;
}

void DiskIO::OnRequestStarted(AsyncRequest* request) {
    DiskIOWorker::CurrentJob current = DiskIOWorker::GetCurrentJob();
    if (current.job == nullptr) return;
    std::lock_guard<std::mutex> hold(requests_mutex_);
    if (!requests_.try_emplace(request, Request{current.worker, current.job}).second) return;
    // A job that starts a further request is not done before that one ends.
    ++job_requests_[current.job];
    current.job->SetAsyncDone(false);
}

void DiskIO::OnRequestCompleted(AsyncRequest* request) {
    std::shared_ptr<Worker::ThreadState> wake;
    {
        std::lock_guard<std::mutex> hold(requests_mutex_);
        auto it = requests_.find(request);
        if (it == requests_.end()) return;
        Worker::Job* job = it->second.job;
        std::weak_ptr<Worker::ThreadState> worker = it->second.worker;
        requests_.erase(it);
        auto count = job_requests_.find(job);
        if (count != job_requests_.end() && --count->second > 0) return;
        if (count != job_requests_.end()) job_requests_.erase(count);
        // The worker keeps the job in flight until this flag is set.
        job->SetAsyncDone(true);
        wake = worker.lock();
    }
    if (wake) wake->SetWake();
}
