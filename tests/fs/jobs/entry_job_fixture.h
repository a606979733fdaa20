// A files controller in small for the entry-job tests and the queue
// benchmark: a controller thread that runs posted calls and drains the
// completion queues of a worker pool and the disk pools, as the core message
// thread does, and a controller that owns an EntryJobQueue, answers the
// queue's questions from fields the test sets, and hands the jobs the role
// fakes the test made (tests/fs/jobs/job_role_fakes.h).
#pragma once

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/download_requests.h"
#include "sync/fs/file_transfers.h"
#include "sync/fs/files_controller_listener.h"
#include "sync/fs/folder_scan_result.h"
#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/jobs/entry_job_controller.h"
#include "sync/fs/jobs/entry_job_queue.h"
#include "sync/fs/jobs/new_entry_job.h"
#include "sync/fs/scan_history.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/peer_id.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/files/folder_root.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/string_serializable.h"
#include "tests/fs/recording_entry_torrents.h"
#include "tests/fs/scoped_event_ids.h"
#include "tests/mocks/files_controller_listener_stub.h"

namespace jobtest {

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace jobtest

class JobTestCore {
public:
    // `workers` threads in the worker pool.
    explicit JobTestCore(int32_t workers) {
        pool_ = std::make_shared<WorkerPool>(workers);
        disk_ = std::make_shared<DiskIO>(std::weak_ptr<RunContext>{});
        pool_queue_ = pool_->RegisterCompletionQueue([this] { Poke(); });
        pool_->SetDefaultCompletionQueue(static_cast<int32_t>(pool_queue_));
        disk_queue_ = disk_->RegisterCompletionQueue([this] { Poke(); });
        // The folder's drive: the pools refuse a job for a drive they hold no pool for.
        drive_ = disk_->AddVirtualDrive(1);
        thread_ = std::thread([this] { Loop(); });
    }
    ~JobTestCore() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        woke_.notify_all();
        thread_.join();
        disk_->Stop();
        pool_->Stop();
        pool_->UnregisterCompletionQueue(pool_queue_);
        disk_->UnregisterCompletionQueue(disk_queue_);
        posted_.clear();
    }
    JobTestCore(const JobTestCore&) = delete;
    JobTestCore& operator=(const JobTestCore&) = delete;

    bool Post(std::function<void()> call) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return false;
        posted_.push_back(std::move(call));
        // The thread itself looks at its queue again before it waits.
        if (!IsCurrent()) woke_.notify_all();
        return true;
    }
    // Runs the call on the controller thread and waits for it.
    void RunOnThread(const std::function<void()>& call) {
        std::promise<void> done;
        Post([&] {
            call();
            done.set_value();
        });
        done.get_future().wait();
    }
    bool IsCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }
    // CPU time the controller thread used so far.
    std::chrono::nanoseconds GetThreadTime() {
        std::chrono::nanoseconds time{0};
        RunOnThread([&time] {
            timespec now{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            time = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
        });
        return time;
    }

    std::shared_ptr<EntryJobServices> MakeServices() const {
        auto services = std::make_shared<EntryJobServices>();
        services->disk_io = disk_;
        services->worker_pool = pool_;
        services->disk_completion_queue = static_cast<int32_t>(disk_queue_);
        return services;
    }
    // A run context whose pools are these, for the hashing services.
    std::shared_ptr<RunContext> MakeRunContext() const {
        auto context = std::make_shared<RunContext>();
        context->worker_pool = pool_;
        context->disk_io = disk_;
        return context;
    }
    const std::shared_ptr<WorkerPool>& Pool() const { return pool_; }
    const std::shared_ptr<DiskIO>& Disk() const { return disk_; }
    int64_t Drive() const { return drive_; }

private:
    void Poke() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (poked_) return;
        poked_ = true;
        woke_.notify_all();
    }
    void Loop() {
        std::vector<std::function<void()>> calls;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            woke_.wait_for(lock, std::chrono::milliseconds(50),
                           [this] { return poked_ || stop_ || !posted_.empty(); });
            poked_ = false;
            calls.swap(posted_);
            lock.unlock();
            pool_->ProcessCompleted(pool_queue_);
            disk_->ProcessCompleted(disk_queue_);
            for (auto& call : calls) call();
            calls.clear();
            lock.lock();
        }
    }

    std::shared_ptr<WorkerPool> pool_;
    std::shared_ptr<DiskIO> disk_;
    uint32_t pool_queue_ = 0, disk_queue_ = 0;
    int64_t drive_ = -1;
    std::mutex mutex_;
    std::condition_variable woke_;
    std::vector<std::function<void()>> posted_;
    bool poked_ = false, stop_ = false;
    std::thread thread_;
};
// The queue's side of a files controller: the queue, the controller thread,
// the pools, the tree lookups and the key. The roles a job reaches through
// it are the fakes of job_role_fakes.h that the test makes
// with Make<>(); a role the test did not make ends the run with its name,
// since the job under test asked for more of the folder than the test gave.
class FakeEntryJobController : public EntryJobController {
public:
    class LogKey : public StringSerializable {
    public:
        std::string ToTString() const override { return "TESTKEY"; }
    };

    explicit FakeEntryJobController(JobTestCore& core)
        : core_(core), services_(core.MakeServices()), queue_(*this) {
        drive_id = core.Drive();
    }

    // A role fake owned by this controller, which every job holds, so that
    // it lives as long as the last job that may ask it.
    template <class Fake>
    Fake& Make() {
        auto made = std::make_shared<Fake>(*this);
        Fake& fake = *made;
        Use(fake);
        owned_.push_back(std::move(made));
        return fake;
    }

    EntryJobQueue& GetJobQueue() override { return queue_; }
    const StringSerializable& GetLogKey() const override { return log_key_; }
    bool IsControllerThread() const override { return core_.IsCurrent(); }
    bool PostToControllerThread(std::function<void()> call) override {
        return core_.Post(std::move(call));
    }
    bool IsShuttingDown() const override { return shutting_down.load(); }
    std::shared_ptr<EntryJobServices> GetServices() const override { return services_; }
    std::shared_ptr<JobActivityMonitor> GetActivityMonitor() const override { return monitor; }
    int64_t GetFolderDriveId() const override { return drive_id; }
    int32_t GetDiskWorkerPoolSize() const override { return disk_worker_pool_size.load(); }
    void OnFileEntryJobCountChanged(int delta) override { file_entry_jobs += delta; }
    void OnIndexingJobCountChanged(int delta) override { indexing_jobs += delta; }

    SyncFileEntry* FindEntryByPathVector(const PathVector& components) const override {
        if (!tree) return nullptr;
        SyncNode* node = tree->Find(components.ToString());
        return node ? node->GetEntry() : nullptr;
    }
    SyncFileEntry* FindEntryByDiskPath(const PathVector& components) const override {
        return FindEntryByPathVector(components);
    }
    PathVector ParseLocalPath(const std::string& text) const override {
        return PathVector(text, '/');
    }
    const FolderKey* GetFolderKey() const override { return key.get(); }
    std::shared_ptr<FolderKey> GetSharedFolderKey() const override { return key; }
    SyncFileEntryTree* GetTree() const override { return tree.get(); }
    SyncFileEntryTree* GetLocalFilesTree() const override { return local_tree.get(); }
    SyncFileEntry* FindParentEntry(const FSPathContext& context) const override {
        if (context.components.size() <= 1) return nullptr;
        PathVector folder(context.components);
        folder.pop_back();
        return FindEntryByPathVector(folder);
    }

    FolderPolicy& Policy() override { return Need(policy_, "FolderPolicy"); }
    StoreTraits& Store() override { return Need(store_, "StoreTraits"); }
    FolderDisk& Disk() override { return Need(disk_, "FolderDisk"); }
    TreeChanges& Changes() override { return Need(changes_, "TreeChanges"); }
    ScanFeedback& Scans() override { return Need(scans_, "ScanFeedback"); }
    JobReports& Reports() override { return Need(reports_, "JobReports"); }

    JobTestCore& Core() { return core_; }
    // The folder at `path` with a new key, an empty tree and its root held.
    void OpenFolder(const HashProvider* hashes, const std::string& path) {
        key = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
        if (key) key->SetPeerId(PeerID::Generate());
        MakeTree(hashes, path);
        root = FolderRoot::Open(path);
    }
    // Waits until no job of the queue waits or runs (a job queued by another
    // one's Complete keeps it busy); false after the limit.
    bool WaitIdle(std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            bool idle = false;
            core_.RunOnThread([&] { idle = queue_.IsIdle(); });
            if (idle) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // A fresh in-memory tree of the folder at `root`, replacing any earlier one.
    void MakeTree(const HashProvider* hashes, const std::string& root = "/root") {
        tree = std::make_unique<SyncFileEntryTree>(hashes, nullptr, '/',
                                                   SyncFileEntryTree::Memory::kHeap);
        tree->CreateRoot(root);
    }

    // What the test sets.
    std::unique_ptr<SyncFileEntryTree> tree;
    std::unique_ptr<SyncFileEntryTree> local_tree;
    std::shared_ptr<FolderKey> key;
    // The folder's root held open, and its absolute path.
    std::shared_ptr<FolderRoot> root;
    std::string root_path = "/root";
    std::atomic<bool> shutting_down{false};
    std::atomic<int32_t> disk_worker_pool_size{1};
    int64_t drive_id = -1;
    std::shared_ptr<JobActivityMonitor> monitor = std::make_shared<JobActivityMonitor>();
    // What the controller counted.
    std::atomic<int> file_entry_jobs{0};
    std::atomic<int> indexing_jobs{0};

private:
    void Use(FolderPolicy& role) { policy_ = &role; }
    void Use(StoreTraits& role) { store_ = &role; }
    void Use(FolderDisk& role) { disk_ = &role; }
    void Use(TreeChanges& role) { changes_ = &role; }
    void Use(ScanFeedback& role) { scans_ = &role; }
    void Use(JobReports& role) { reports_ = &role; }
    template <class Role>
    static Role& Need(Role* role, const char* name) {
        if (!role) {
            std::fprintf(stderr, "the job asked for a %s the test did not make\n", name);
            std::abort();
        }
        return *role;
    }

    JobTestCore& core_;
    LogKey log_key_;
    std::shared_ptr<EntryJobServices> services_;
    FolderPolicy* policy_ = nullptr;
    StoreTraits* store_ = nullptr;
    FolderDisk* disk_ = nullptr;
    TreeChanges* changes_ = nullptr;
    ScanFeedback* scans_ = nullptr;
    JobReports* reports_ = nullptr;
    // Declared before the queue: the fakes outlive the jobs it still holds.
    std::vector<std::shared_ptr<void>> owned_;
    EntryJobQueue queue_;
};
