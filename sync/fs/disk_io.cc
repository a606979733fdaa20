/*
 * Runs disk jobs on pools of worker threads, one pool per drive id, with a one-worker pool for the
 * databases and pools for virtual drives whose ids start at kFirstVirtualDrive. Jobs are given to
 * a worker under the pools mutex, while signalling, sampling and stopping workers happen outside
 * it on shared pointers taken from the map. A second mutex guards the count of asynchronous
 * requests per job, which tells a worker when a job that returned early is really done. Stopping
 * is final: no pool is made and no job is taken afterwards.
 */
#include "sync/fs/disk_io.h"

#include <algorithm>

#include "sync/core/run_context.h"
#include "sync/core/work/function_job.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/files/drive_info.h"
#include "sync/util/util_helpers.h"

// GetStuckThreshold reads context_ while monitor_ is being initialised, so context_ has to stay
// declared before monitor_.
DiskIO::DiskIO(std::weak_ptr<RunContext> context, JobActivityMonitor::Clock clock)
    : context_(std::move(context)),
      monitor_(std::make_shared<JobActivityMonitor>(GetStuckThreshold(), std::move(clock))) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // With a single worker, PickWorker can only choose that one, so database jobs all go to
        // the same thread.
        Pool& database = MakePool(kDatabaseDrive, std::string(), 0, 1);
        // Queued saves of the folder databases and the file index must not be
        // lost at shutdown.
        for (auto& worker : database.workers) worker->SetDrainOnStop(true);
    }
    DebugLog(LOG_FS, "DISKIO[%p]: created", static_cast<void*>(this));
}

DiskIO::~DiskIO() {
    // Workers post to this completer: they must be gone before it is.
    Stop();
    DebugLog(LOG_FS, "DISKIO[%p]: deleted", static_cast<void*>(this));
}

// The caller must hold the pools mutex. A pool is only ever grown: asking for fewer workers than
// it has changes nothing. The size is held between 1 and 256, so 0 gives one worker and 1000 gives
// 256.
DiskIO::Pool& DiskIO::MakePool(int64_t drive_id, const std::string& path, int32_t type,
                               uint64_t size) {
    Pool& pool = pools_[drive_id];
    const size_t wanted = static_cast<size_t>(std::max<uint64_t>(std::min<uint64_t>(size, 256), 1));
    if (pool.workers.size() >= wanted) return pool;
    if (pool.workers.empty()) {
        DebugLog(
            LOG_FS,
            "DISKIO[%p]: Create diskio pool for drive with id %Lu, path: %s, type: %d, size: %Lu",
            static_cast<void*>(this), static_cast<uint64_t>(drive_id), path.c_str(), type,
            static_cast<uint64_t>(wanted));
    } else {
        DebugLog(LOG_FS,
                 "DISKIO[%p]: Resize diskio pool for drive with id %Lu, path: %s, old size: %Lu, "
                 "new size: %Lu",
                 static_cast<void*>(this), static_cast<uint64_t>(drive_id), path.c_str(),
                 static_cast<uint64_t>(pool.workers.size()), static_cast<uint64_t>(wanted));
        // Added workers take the type of those already there, not the one passed in, so the whole
        // pool reports one type.
        type = pool.workers.front()->GetDriveType();
    }
    const bool drain = !pool.workers.empty() && pool.workers.front()->GetDrainOnStop();
    while (pool.workers.size() < wanted) {
        // The in-flight limit and priority are read as each worker is made, so workers added to a
        // pool later may start with other values than the older ones.
        auto worker = std::make_shared<DiskIOWorker>(this, path, drive_id, type, GetInFlightLimit(),
                                                     IsLowPriority());
        worker->SetDrainOnStop(drain);
        worker->Start();
        pool.workers.push_back(std::move(worker));
    }
    return pool;
}

int64_t DiskIO::AddDrive(const std::string& path, uint64_t size) {
    // Measured before the mutex: statfs may block on a slow mount.
    const DriveInfo info = GetDriveInfo(path);
    if (info.disk_id == DriveInfo::kNoDrive) return -1;
    // With kFirstVirtualDrive a power of two, the mask keeps real ids below the virtual ones.
    // Disks whose ids differ only in the bits cut off share a pool.
    const int64_t id = static_cast<int64_t>(info.disk_id & (uint64_t(kFirstVirtualDrive) - 1));
    std::lock_guard<std::mutex> hold(mutex_);
    // Stop may have run while the drive was being measured, so this is tested only once the mutex
    // is held.
    if (stopped_) return -1;
    MakePool(id, path, info.kind, size);
    return id;
}

// The caller holds the pools mutex, since the turn counter changes here. A job that names a worker
// gets it, or the last one if the index is too high: index 5 in a pool of 3 gives worker 2. Other
// jobs go round in turn: a counter at 4 becomes 5 and also gives worker 2.
size_t DiskIO::PickWorker(Pool& pool, const Worker::Job& job) {
    const int32_t index = job.GetWorkerIndex();
    if (index >= 0) return std::min<size_t>(static_cast<size_t>(index), pool.workers.size() - 1);
    return static_cast<size_t>(++pool.next % pool.workers.size());
}

// On false the job has been destroyed without being run, so the caller must not wait for its
// completion. Passing false for wake queues without a signal, which WakeDrive can give later.
bool DiskIO::QueueJob(std::unique_ptr<Worker::Job> job, int64_t drive_id, bool wake) {
    if (!job) return false;
    std::lock_guard<std::mutex> hold(mutex_);
    if (stopped_) return false;  // the job is destroyed on return
    auto it = pools_.find(drive_id);
    if (it == pools_.end()) {
        // Every id must come from AddDrive or AddVirtualDrive, or be the
        // database pool's; a stale or made-up one must not make threads.
        LogMessage(LOG_FS, "DISKIO[%p]: job %s refused: no pool for drive %Ld",
                   static_cast<void*>(this), job->GetName().c_str(), drive_id);
        return false;
    }
    Pool& pool = it->second;
    // Under the pools mutex, so that RemoveDrive cannot stop the worker
    // between the choice and the queueing.
    pool.workers[PickWorker(pool, *job)]->QueueJob(std::move(job), wake);
    return true;
}

// The caller's vector is emptied whatever the outcome, and null jobs are skipped without being
// counted. Each worker chosen is signalled once after the whole batch: ten jobs spread over three
// workers cause three signals, not ten.
size_t DiskIO::QueueJobs(std::vector<std::unique_ptr<Worker::Job>>& jobs, int64_t drive_id) {
    std::vector<std::unique_ptr<Worker::Job>> taken;
    taken.swap(jobs);
    std::vector<std::shared_ptr<DiskIOWorker>> woken;
    size_t queued = 0;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (stopped_) return 0;  // the jobs are destroyed on return
        auto it = pools_.find(drive_id);
        if (it == pools_.end()) {
            for (const auto& job : taken) {
                if (!job) continue;
                LogMessage(LOG_FS, "DISKIO[%p]: job %s refused: no pool for drive %Ld",
                           static_cast<void*>(this), job->GetName().c_str(), drive_id);
            }
            return 0;
        }
        Pool& pool = it->second;
        std::vector<bool> touched(pool.workers.size(), false);
        for (auto& job : taken) {
            if (!job) continue;
            const size_t chosen = PickWorker(pool, *job);
            pool.workers[chosen]->QueueJob(std::move(job), false);
            touched[chosen] = true;
            ++queued;
        }
        for (size_t i = 0; i < touched.size(); ++i) {
            // The shared pointer keeps the worker alive for the signal even if RemoveDrive takes
            // its pool away in between.
            if (touched[i]) woken.push_back(pool.workers[i]);
        }
    }
    // Outside the pools mutex: a stopped worker ignores the signal.
    for (const auto& worker : woken) worker->Signal();
    return queued;
}

bool DiskIO::RunAsync(int64_t drive_id, std::function<void()> work,
                      std::function<void()> completion) {
    if (!work || !completion) {
        // Called on a disk thread or at completion, an empty function would
        // throw far from the caller.
        LogMessage(LOG_FS, "DISKIO[%p]: asynchronous call for drive %Ld refused: no %s function",
                   static_cast<void*>(this), drive_id, !work ? "work" : "completion");
        return false;
    }
    auto job = std::make_unique<FunctionJob>(std::move(work), std::move(completion));
    job->SetCompletionQueue(0);
    return QueueJob(std::move(job), drive_id, true);
}

void DiskIO::QueueDbJob(std::unique_ptr<Worker::Job> job) {
    if (!job) return;
    // A negative value means that no completion queue has been set. The job is then dropped
    // without running, and the log line is the only trace of it.
    const int32_t queue = core_queue_.load();
    if (queue < 0) {
        LogMessage(LOG_FS, "DISKIO[%p]: no completion queue for database job %s",
                   static_cast<void*>(this), job->GetName().c_str());
        return;
    }
    job->SetCompletionQueue(queue);
    QueueJob(std::move(job), kDatabaseDrive, true);
}

std::vector<std::shared_ptr<DiskIOWorker>> DiskIO::GetWorkers(int64_t drive_id) const {
    return WorkersOf(drive_id);
}

// The copy lets callers use the workers without holding the mutex, and keeps them alive if the
// pool is removed meanwhile. An unknown drive gives an empty list, which the sums built on it turn
// into zero.
std::vector<std::shared_ptr<DiskIOWorker>> DiskIO::WorkersOf(int64_t drive_id) const {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = pools_.find(drive_id);
    if (it == pools_.end()) return {};
    return it->second.workers;
}

// True says that the drive has a pool, not that any job was waiting there.
bool DiskIO::WakeDrive(int64_t drive_id) {
    std::vector<std::shared_ptr<DiskIOWorker>> workers = WorkersOf(drive_id);
    for (const auto& worker : workers) worker->Signal();
    return !workers.empty();
}

size_t DiskIO::GetWorkerCount(int64_t drive_id) const {
    return WorkersOf(drive_id).size();
}

uint64_t DiskIO::GetQueueLength(int64_t drive_id) const {
    uint64_t length = 0;
    for (const auto& worker : WorkersOf(drive_id)) {
        // The qualified name calls the base class's GetLoad without virtual dispatch, unlike the
        // plain call in GetDriveLoads.
        length += static_cast<uint64_t>(worker->Worker::GetLoad());
    }
    return length;
}

std::map<int64_t, double> DiskIO::GetDriveLoads() const {
    std::map<int64_t, std::vector<std::shared_ptr<DiskIOWorker>>> pools;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (const auto& [id, pool] : pools_) {
            // Virtual drives are left out here, and so from GetMaxDriveLoad too. GetDriveLoad
            // still answers for them.
            if (id < kFirstVirtualDrive) pools.emplace(id, pool.workers);
        }
    }
    std::map<int64_t, double> loads;
    for (const auto& [id, workers] : pools) {
        // Loads are added, not averaged: four workers at 0.5 make a drive load of 2.
        double load = 0;
        for (const auto& worker : workers) load += worker->GetLoad();
        loads.emplace(id, load);
    }
    return loads;
}

double DiskIO::GetMaxDriveLoad() const {
    double most = 0;
    for (const auto& [id, load] : GetDriveLoads()) most = std::max(most, load);
    // Idle workers still show a trace of load.
    return most > 0.01 ? most : 0;
}

double DiskIO::GetDriveLoad(int64_t drive_id) const {
    double load = 0;
    for (const auto& worker : WorkersOf(drive_id)) load += worker->GetLoad();
    return load;
}

std::pair<uint64_t, uint64_t> DiskIO::GetDriveSpeeds(int64_t drive_id) const {
    uint64_t read = 0, written = 0;
    for (const auto& worker : WorkersOf(drive_id)) {
        if (std::shared_ptr<ThreadDiskStats> stats = worker->GetStats()) {
            // The counter's first count is bytes written, its second bytes read.
            written += stats->speed.GetDownSpeed();
            read += stats->speed.GetUpSpeed();
        }
    }
    return {read, written};
}

uint32_t DiskIO::GetDriveOperations(int64_t drive_id) const {
    uint32_t operations = 0;
    for (const auto& worker : WorkersOf(drive_id)) {
        if (std::shared_ptr<ThreadDiskStats> stats = worker->GetStats()) {
            // The workers' bits are merged, so values of 1 and 4 give 5, and a bit set by several
            // workers counts once.
            operations |= stats->last_operations.load();
        }
    }
    return operations;
}

int32_t DiskIO::GetDriveType(int64_t drive_id) const {
    std::vector<std::shared_ptr<DiskIOWorker>> workers = WorkersOf(drive_id);
    // The first worker can answer for the pool because MakePool gives them all the same type. Zero
    // also stands for a drive without a pool.
    return workers.empty() ? 0 : workers.front()->GetDriveType();
}

void DiskIO::OnSecondsTick() {
    std::vector<std::shared_ptr<DiskIOWorker>> workers;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (const auto& [id, pool] : pools_) {
            workers.insert(workers.end(), pool.workers.begin(), pool.workers.end());
        }
    }
    for (const auto& worker : workers) worker->SampleStats();
    // Only its log line is wanted here.
    monitor_->DetectStuckJobs();
}

int64_t DiskIO::AddVirtualDrive(uint32_t workers) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (stopped_) return -1;
    int64_t id;
    do {
        // Drawn again until the id is free. The mutex is held from the draw until the pool exists,
        // so two callers cannot end up with the same id.
        id = kFirstVirtualDrive + static_cast<int64_t>(Mt19937Next() >> 34);
    } while (pools_.count(id));
    MakePool(id, std::string(), 0, workers);
    return id;
}

void DiskIO::RemoveDrive(int64_t drive_id) {
    Pool pool;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = pools_.find(drive_id);
        // The database pool cannot be removed this way; only Stop ends it.
        if (it == pools_.end() || drive_id == kDatabaseDrive) return;
        pool = std::move(it->second);
        pools_.erase(it);
    }
    // The pool has left the map by now, so no new job can reach these workers. They are stopped
    // without the mutex because a job still running may need it, for instance to queue another
    // job.
    for (auto& worker : pool.workers) worker->Stop();
}

// Null on a thread that is not a disk worker, and also on a worker whose pool RemoveDrive or Stop
// has already taken out of the map, even while its last job is still running.
DiskIOWorker* DiskIO::GetCurrentWorker() const {
    DiskIOWorker* current = DiskIOWorker::GetCurrentWorker();
    if (!current) return nullptr;
    // The thread's worker is ours only while one of our pools holds it.
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& [id, pool] : pools_) {
        for (const auto& worker : pool.workers) {
            if (worker.get() == current) return current;
        }
    }
    return nullptr;
}

void DiskIO::Stop() {
    std::map<int64_t, Pool> pools;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Only the first call does the work. A second one made at the same time returns at once
        // and does not wait for the threads to end.
        if (stopped_) return;
        stopped_ = true;
        // Emptying the map under the same lock that sets stopped_ leaves no moment in which a new
        // pool could be added and then missed.
        pools.swap(pools_);
    }
    DebugLog(LOG_FS, "DISKIO[%p]: stopping service threads", static_cast<void*>(this));
    // The database pool first: its worker runs what is queued before it ends.
    auto database = pools.find(kDatabaseDrive);
    if (database != pools.end()) {
        for (auto& worker : database->second.workers) worker->Stop();
    }
    DebugLog(LOG_FS, "DISKIO[%p]: service threads stopped", static_cast<void*>(this));
    // This loop goes over the database pool again, so stopping a worker must stand being repeated.
    for (auto& [drive, pool] : pools) {
        for (auto& worker : pool.workers) worker->Stop();
    }
}

// Used when the monitor is made, so a later change of the setting does not reach it from here.
// Zero is kept as a value, and only a negative setting falls back to the default.
uint32_t DiskIO::GetStuckThreshold() const {
    std::shared_ptr<RunContext> context = context_.lock();
    if (!context || !context->settings) return JobActivityMonitor::kDefaultStuckThreshold;
    const int seconds = context->settings->Get<int>(TS_detect_stuck_jobs_timeout);
    return seconds >= 0 ? static_cast<uint32_t>(seconds)
                        : JobActivityMonitor::kDefaultStuckThreshold;
}

bool DiskIO::IsLowPriority() const {
    std::shared_ptr<RunContext> context = context_.lock();
    return GeneralSettingsOf(context.get()).disk_low_priority.load();
}

uint64_t DiskIO::GetInFlightLimit() const {
    std::shared_ptr<RunContext> context = context_.lock();
    if (!context || !context->settings) return DiskIOWorker::kDefaultInFlightLimit;
    const int limit = context->settings->Get<int>(TS_async_io_max_requests);
    // Unlike the stuck threshold, zero also falls back to the default here: 0 and -1 give the
    // default, 8 gives 8.
    return limit > 0 ? static_cast<uint64_t>(limit) : DiskIOWorker::kDefaultInFlightLimit;
}

// Must be called on the disk thread while the job runs, since the job is found through the
// thread's current one. A request started elsewhere is not tracked, and its completion is ignored
// below.
void DiskIO::OnRequestStarted(AsyncRequest* request) {
    DiskIOWorker::CurrentJob current = DiskIOWorker::GetCurrentJob();
    if (current.job == nullptr) return;
    std::lock_guard<std::mutex> hold(requests_mutex_);
    // A request already known is not counted again; otherwise its single completion would leave
    // the job's count above zero and the job would never be done.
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
        // Both values are copied out because the erase below destroys the record they come from.
        std::weak_ptr<Worker::ThreadState> worker = it->second.worker;
        requests_.erase(it);
        auto count = job_requests_.find(job);
        // With three requests under way the count goes 2, 1, 0, and only the last completion gets
        // past this line.
        if (count != job_requests_.end() && --count->second > 0) return;
        // The count is keyed by the job's address, so it has to go before the flag lets the worker
        // release the job and the address can be used again.
        if (count != job_requests_.end()) job_requests_.erase(count);
        // The worker keeps the job in flight until this flag is set.
        job->SetAsyncDone(true);
        // The job may be gone once its flag is set, so from here on only the thread state is used.
        // It is held weakly, and if the worker has ended there is nobody to wake.
        wake = worker.lock();
    }
    if (wake) wake->SetWake();
}
