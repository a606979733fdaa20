#include "sync/fs/disk_io.h"

#include <algorithm>

#include "sync/core/run_context.h"
#include "sync/core/transfer_setting_id.h"
#include "sync/core/transfer_settings.h"
#include "sync/util/util_helpers.h"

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

std::map<int64_t, double> DiskIO::GetDriveLoads() const {
    std::lock_guard<std::mutex> hold(mutex_);
    std::map<int64_t, double> loads;
    for (const auto& entry : pools_) loads.emplace(entry.first, 0.0);
    return loads;
}

std::pair<uint64_t, uint64_t> DiskIO::GetDriveSpeeds(int64_t /*driveId*/) const { return {0, 0}; }

uint32_t DiskIO::GetDriveActivity(int64_t /*driveId*/) const { return 0; }

int32_t DiskIO::GetDriveType(int64_t /*driveId*/) const { return 0; }

int64_t DiskIO::AddVirtualDrive(uint32_t workers) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (stopped_) return -1;
    int64_t id;
    do {
        uint64_t draw = Mt19937Next();
        // Positive ids only: the negative ones name the default and
        // database pools.
        id = static_cast<int64_t>(draw >> 1);
    } while (id == 0 || pools_.count(id));
    Pool& pool = pools_[id];
    for (uint32_t i = 0; i < std::max<uint32_t>(workers, 1); ++i) {
        auto worker = std::make_shared<DiskIOWorker>(this, std::string(), id, 0,
                                                     GetInFlightLimit());
        worker->Start();
        pool.workers.push_back(std::move(worker));
    }
    return id;
}

void DiskIO::RemoveVirtualDrive(int64_t driveId) {
    Pool pool;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = pools_.find(driveId);
        if (it == pools_.end()) return;
        pool = std::move(it->second);
        pools_.erase(it);
    }
    for (auto& worker : pool.workers) worker->Stop();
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
