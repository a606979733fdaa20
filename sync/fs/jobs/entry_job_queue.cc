/*
 * Holds a folder's entry jobs back until their paths are free, then runs their Setup and sends
 * them to a disk pool or the worker pool. SetupEntryJob files a job by priority, Dispatch takes
 * the heads that may start, Start runs Setup, and HandOver passes on the jobs that need a pool. A
 * started job keeps its node in the path tree and its share of the running count until
 * UnregisterJob gives both back and asks for another dispatch. The mutex is released before a
 * job's phases run, because a phase may call back into the queue.
 */
#include "sync/fs/jobs/entry_job_queue.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "sync/core/work/job_activity_monitor.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/disk_io.h"
#include "sync/logging/pnlog.h"

namespace {

// Counts a call for as long as it runs.
class NestingScope {
public:
    // The value includes the call itself, so an outermost call sees 1. The counter belongs to the
    // queue and not to a thread, so calls running on other threads raise it too.
    explicit NestingScope(std::atomic<int32_t>& depth) : depth_(depth), value_(++depth_) {}
    ~NestingScope() { --depth_; }
    NestingScope(const NestingScope&) = delete;
    NestingScope& operator=(const NestingScope&) = delete;
    int32_t Value() const { return value_; }

private:
    std::atomic<int32_t>& depth_;
    int32_t value_;
};

// A priority outside the range lands in the nearest queue, so the result can be used as an index
// into queues_ unchecked.
FCPriority QueueOf(const FilesControllerJob& job) {
    return std::clamp<FCPriority>(job.GetPriority(), 0, kMaxFCPriority);
}

}  // namespace

EntryJobQueue::EntryJobQueue(EntryJobController& controller) : controller_(controller) {}

EntryJobQueue::~EntryJobQueue() {
    // Queued jobs were never attached: they go without touching the queue.
    for (auto& queue : queues_) queue.clear();
}

void EntryJobQueue::QueueEntryJob(std::unique_ptr<FilesControllerJob> job,
                                  EntryJobOptions options) {
    SetupEntryJob(kJobActivityDetectStuck, std::move(job), options);
}

void EntryJobQueue::Post(std::unique_ptr<FilesControllerJob> job, EntryJobOptions options) {
    // Without this the posted call would find the flag still set and post itself again without
    // end.
    options.post = false;
    std::weak_ptr<EntryJobController> weak = controller_.weak_from_this();
    // A message must be copyable; the job rides in a shared holder and is
    // destroyed with it when the message is dropped.
    auto holder = std::make_shared<std::unique_ptr<FilesControllerJob>>(std::move(job));
    // The message holds the controller weakly: if the controller is gone when it runs, the job is
    // destroyed with the holder and is never set up.
    controller_.PostToControllerThread([weak, holder, options] {
        if (std::shared_ptr<EntryJobController> controller = weak.lock()) {
            controller->GetJobQueue().SetupEntryJob(kJobActivityDetectStuck, std::move(*holder),
                                                    options);
        }
    });
}

void EntryJobQueue::SetupEntryJob(int32_t activity, std::unique_ptr<FilesControllerJob> job,
                                  EntryJobOptions options) {
    NestingScope nesting(nesting_);
    // A posted call starts again from the message loop with the stack unwound. With kMaxNesting at
    // 10, the tenth call inside the others is the first to be posted for its depth.
    if (options.post || nesting.Value() >= kMaxNesting || !controller_.IsControllerThread()) {
        Post(std::move(job), options);
        return;
    }
    if (controller_.IsShuttingDown()) {
        DebugLog(LOG_FS, "FC[%O]: Won't process entry jobs anymore, I'm about to shutdown",
                 &controller_.GetLogKey());
        return;
    }
    if (job) {
        if (!job->IsValid()) return;
        if (options.immediate) {
            {
                // Counted before Start, so that IsIdle is false while Setup runs. The mark on the
                // job tells UnregisterJob to lower this count and leave the path tree alone.
                std::lock_guard<std::mutex> lock(mutex_);
                job->immediate_ = true;
                ++immediate_;
            }
            Start(std::move(job), activity, options.drive_id);
            return;
        }
        // The lock ends with the enclosing block, before Dispatch below, which takes the same
        // non-recursive mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        std::deque<Queued>& queue = queues_[QueueOf(*job)];
        Queued item{std::move(job), activity, options.drive_id};
        if (options.at_front) {
            queue.push_front(std::move(item));
        } else {
            queue.push_back(std::move(item));
        }
    }
    Dispatch();
}

void EntryJobQueue::ScheduleDispatch() {
    // exchange returns the old value, so of several callers at once just one posts and the others
    // rely on its message.
    if (dispatch_posted_.exchange(true)) return;
    std::weak_ptr<EntryJobController> weak = controller_.weak_from_this();
    const bool posted = controller_.PostToControllerThread([weak] {
        std::shared_ptr<EntryJobController> controller = weak.lock();
        if (!controller) return;
        EntryJobQueue& queue = controller->GetJobQueue();
        // Cleared first: a change after this point asks for a dispatch again.
        queue.dispatch_posted_.store(false);
        queue.Dispatch();
    });
    // The flag must not stay set without a message on its way, or later calls would return early
    // and nothing would dispatch again.
    if (!posted) dispatch_posted_.store(false);
}

// Walks down the nodes that exist and adds the missing ones. With a job running at a/b, the path
// a/b/c is refused at the held node b, the path a is refused because its node already exists, and
// a/d gets a new node under a. The checks end before the first node is made, so a refusal leaves
// the tree as it was. An empty path is always refused here; TakeStartable handles it apart.
EntryJobQueue::Node* EntryJobQueue::Reserve(const PathVector& lock_path) {
    if (root_.held) return nullptr;
    Node* node = &root_;
    size_t i = 0;
    for (; i < lock_path.size(); ++i) {
        auto found = node->children.find(lock_path[i]);
        if (found == node->children.end()) break;
        node = found->second.get();
        if (node->held) return nullptr;
    }
    // The whole path exists: a job runs there or below it.
    if (i == lock_path.size()) return nullptr;
    for (; i < lock_path.size(); ++i) {
        auto child = std::make_unique<Node>();
        child->parent = node;
        child->name = lock_path[i];
        Node* made = child.get();
        node->children.emplace(lock_path[i], std::move(child));
        node = made;
    }
    return node;
}

void EntryJobQueue::Prune(Node* node) {
    // Climbs until a node is held or still has children, since another job is registered there or
    // below. The root is a member of the queue and is never erased.
    while (node != &root_ && !node->held && node->children.empty()) {
        Node* parent = node->parent;
        parent->children.erase(node->name);
        node = parent;
    }
}

void EntryJobQueue::Dispatch() {
    // Up to the running limit per call: a round trip through the controller
    // thread for every job would make the thread's wake-ups, not the work,
    // the measure of how fast a folder's small files are indexed. Jobs that
    // end in Setup free their place at once, so the count bounds the call.
    const int32_t limit = kJobsPerDiskWorker * std::max(controller_.GetDiskWorkerPoolSize(), 1);
    Round round;
    // Stays true when the loop ends on the count, and turns false once no head may start. With a
    // pool size of 2 the limit is 20: of 50 jobs that end in Setup, 20 go in this call and the
    // rest in later rounds.
    bool more = true;
    for (int32_t started = 0; started < limit && more; ++started) {
        Queued item;
        {
            // Held just for the take: a job that ends inside Start is destroyed there, and
            // UnregisterJob locks this mutex.
            std::lock_guard<std::mutex> lock(mutex_);
            more = TakeStartable(limit, &item);
        }
        if (more) Start(std::move(item.job), item.activity, item.drive_id, &round);
    }
    HandOver(round);
    // More may start: the rest goes on in a later round.
    if (more) ScheduleDispatch();
}

bool EntryJobQueue::TakeStartable(int32_t limit, Queued* item) {
    if (running_ >= limit) return false;
    std::deque<Queued>* queue = nullptr;
    for (int p = kMaxFCPriority; p >= 0 && !queue; --p) {
        if (!queues_[p].empty()) queue = &queues_[p];
    }
    if (!queue) return false;
    // Refers to the job itself and not to its slot in the queue, so moving the slot out below does
    // not disturb it.
    FilesControllerJob& head = *queue->front().job;
    const PathVector lock_path = head.GetLockPath();
    Node* node;
    if (lock_path.empty()) {
        // A running job holds a node, so a count of zero means the tree has nothing but the root.
        // Once the root is held, Reserve refuses every other path.
        if (running_ != 0) return false;
        node = &root_;
    } else {
        node = Reserve(lock_path);
        if (!node) return false;
    }
    // The held node, the job's pointer to it and the running count change together under the
    // mutex; UnregisterJob undoes the three together.
    node->held = true;
    head.queue_node_ = node;
    ++running_;
    *item = std::move(queue->front());
    queue->pop_front();
    return true;
}

void EntryJobQueue::UnregisterJob(FilesControllerJob* job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Clearing the mark or the node pointer keeps a second call for the same job from lowering
        // a count twice. A job with neither changes no count.
        if (job->immediate_) {
            job->immediate_ = false;
            --immediate_;
        } else if (Node* node = static_cast<Node*>(job->queue_node_)) {
            job->queue_node_ = nullptr;
            // Released before Prune, which stops at a held node.
            node->held = false;
            --running_;
            Prune(node);
        }
    }
    ScheduleDispatch();
}

void EntryJobQueue::Start(std::unique_ptr<FilesControllerJob> job, int32_t activity,
                          int64_t drive_id, Round* round) {
    if (!job->Attach(controller_.shared_from_this())) {
        // A first sync outdates about one job a file.
        DebugLog(LOG_FS | LOG_DETAIL3, "FC[%O]: Entry job \"%s\" for path \"%s\" is outdated, skip",
                 &controller_.GetLogKey(), job->GetName().c_str(), job->GetPathText().c_str());
        return;
    }
    int32_t phase;
    try {
        phase = job->Setup(controller_);
    } catch (const std::exception& e) {
        // A throwing Setup is treated as a finished job with an error, so its Complete still runs.
        job->SetError(std::string("Setup threw: ").append(e.what()));
        phase = kJobComplete;
    } catch (...) {
        job->SetError("Setup threw an unknown exception");
        phase = kJobComplete;
    }
    if (!job->GetError().empty()) {
        LogMessage(LOG_FS, "FC[%O]: Entry job \"%s\" for path \"%s\": %s", &controller_.GetLogKey(),
                   job->GetName().c_str(), job->GetPathText().c_str(), job->GetError().c_str());
    }
    if (job->GetPriority() >= 2 && job->ShouldLogSetup() && IsDebugLogEnabled(LOG_FS)) {
        LogSetup(*job, phase);
    }
    if (phase < kJobSkip || phase > kJobComplete) {
        // A job's own fault: it is dropped, the folder goes on.
        SOFT_ASSERT(phase >= kJobSkip && phase <= kJobComplete);
        LogMessage(LOG_FS, "FC[%O]: Entry job \"%s\" for path \"%s\" answered phase %d, dropped",
                   &controller_.GetLogKey(), job->GetName().c_str(), job->GetPathText().c_str(),
                   static_cast<int>(phase));
        return;
    }
    switch (phase) {
        case kJobSkip:
            // The job is destroyed on return, without Complete.
            return;
        case kJobComplete:
            CompleteNow(std::move(job));
            return;
        default:
            break;
    }
    std::shared_ptr<EntryJobServices> services = controller_.GetServices();
    job->SetCompletionQueue(services ? services->disk_completion_queue : -1);
    job->SetActivity(activity, controller_.GetActivityMonitor());
    // Without a round the job goes into this local one and is handed over at once. With a round,
    // this one stays empty and the HandOver below does nothing.
    Round alone;
    Round& target = round ? *round : alone;
    if (phase == kJobPerform) {
        target.pool.push_back(std::move(job));
    } else {
        // A drive id of -1 stands for the folder's own drive.
        const int64_t drive = drive_id == -1 ? controller_.GetFolderDriveId() : drive_id;
        target.disk.push_back(DiskBound{std::move(job), drive});
    }
    HandOver(alone);
    ScheduleDispatch();
}

void EntryJobQueue::HandOver(Round& round) {
    QueueOnDisk(round.disk);
    QueueOnPool(round.pool);
}

void EntryJobQueue::QueueOnPool(std::vector<std::unique_ptr<FilesControllerJob>>& jobs) {
    if (jobs.empty()) return;
    std::vector<std::unique_ptr<FilesControllerJob>> taken;
    // Leaves the caller's list empty, so handing over the same round again does nothing.
    taken.swap(jobs);
    std::shared_ptr<EntryJobServices> services = controller_.GetServices();
    std::shared_ptr<WorkerPool> pool = services ? services->worker_pool.lock() : nullptr;
    if (!pool) {
        for (std::unique_ptr<FilesControllerJob>& job : taken) {
            job->SetError("the worker pool is gone");
            CompleteNow(std::move(job));
        }
        return;
    }
    std::vector<std::unique_ptr<Worker::Job>> run;
    run.reserve(taken.size());
    for (std::unique_ptr<FilesControllerJob>& job : taken) run.push_back(std::move(job));
    // What a stopped pool does not take is dropped, as a single job is.
    pool->QueueJobs(run);
}

void EntryJobQueue::QueueOnDisk(std::vector<DiskBound>& jobs) {
    if (jobs.empty()) return;
    std::vector<DiskBound> taken;
    taken.swap(jobs);
    std::shared_ptr<EntryJobServices> services = controller_.GetServices();
    std::shared_ptr<DiskIO> disk = services ? services->disk_io.lock() : nullptr;
    if (!disk) {
        for (DiskBound& bound : taken) {
            bound.job->SetError("the disk pools are gone");
            CompleteNow(std::move(bound.job));
        }
        return;
    }
    // One hand-over per run of jobs for the same drive, in the order started.
    std::vector<std::unique_ptr<Worker::Job>> run;
    for (size_t i = 0; i < taken.size(); ++i) {
        run.push_back(std::move(taken[i].job));
        // Only neighbours are grouped: drives 1, 1, 2, 1 give three hand-overs, of two, one and
        // one job.
        if (i + 1 == taken.size() || taken[i + 1].drive_id != taken[i].drive_id) {
            disk->QueueJobs(run, taken[i].drive_id);
            run.clear();
        }
    }
}

// Owns the job, so it is destroyed after Complete even when that throws, which frees its place.
// Jobs refused by a lost pool already had an activity set in Start; those that complete straight
// from Setup did not.
void EntryJobQueue::CompleteNow(std::unique_ptr<FilesControllerJob> job) {
    job->ClearActivity();
    try {
        job->Complete(controller_);
    } catch (const std::exception& e) {
        LogMessage(LOG_FS, "FC[%O]: Entry job \"%s\" for path \"%s\": Complete threw: %s",
                   &controller_.GetLogKey(), job->GetName().c_str(), job->GetPathText().c_str(),
                   e.what());
    } catch (...) {
        LogMessage(LOG_FS, "FC[%O]: Entry job \"%s\" for path \"%s\": Complete threw",
                   &controller_.GetLogKey(), job->GetName().c_str(), job->GetPathText().c_str());
    }
}

void EntryJobQueue::LogSetup(const FilesControllerJob& job, int32_t phase) {
    std::string sizes;
    int32_t running;
    size_t immediate;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Sizes are listed from the highest priority down. In the line below, the number after the
        // slash is the count of immediate jobs, not the running limit.
        for (int p = kMaxFCPriority; p >= 0; --p) {
            sizes.append(std::to_string(queues_[p].size())).append(" ");
        }
        running = running_;
        immediate = immediate_;
    }
    DebugLog(LOG_FS | LOG_DETAIL3,
             "FC[%O]: Setup entry job \"%s\" for path \"%s\", next state is \"%s\", running "
             "%d/%d, queue size %s",
             &controller_.GetLogKey(), job.GetName().c_str(), job.GetPathText().c_str(),
             JobPhaseToString(phase), running, static_cast<int>(immediate), sizes.c_str());
}

void EntryJobQueue::DropWaiting() {
    std::deque<Queued> dropped[kMaxFCPriority + 1];
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int p = 0; p <= kMaxFCPriority; ++p) dropped[p].swap(queues_[p]);
    }
    // Destroyed outside the mutex: never started, they hold no place.
}

bool EntryJobQueue::IsIdle() const {
    // A job moves from waiting to running under one hold of this mutex, so it cannot be missed in
    // between. A job still riding in a posted message is not counted.
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ != 0 || immediate_ != 0) return false;
    for (const auto& queue : queues_) {
        if (!queue.empty()) return false;
    }
    return true;
}

int32_t EntryJobQueue::GetRunningCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

size_t EntryJobQueue::GetImmediateCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return immediate_;
}

size_t EntryJobQueue::GetQueuedCount(FCPriority priority) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clamped as in QueueOf, so an out-of-range priority reports the queue where such a job waits.
    return queues_[std::clamp<FCPriority>(priority, 0, kMaxFCPriority)].size();
}
