// What keeping a large folder's index current costs: 100,000 files in 100
// folders, all indexed into the tree by a first pass of a running files
// controller with its real queue, jobs, disk pool, hashing budget and message
// thread. Two figures:
//   - BM_UnchangedFolderPass: a periodic pass over the unchanged folder, from
//     the start message to the pass's record in the history (warm cache);
//   - BM_ChangedFilesToEntries: 1,000 files rewritten at once, from the last
//     close to every entry holding the new content (below).
//
// Alongside the pass, in the same run: `find <dir> -printf '%s %T@\n'`, the
// standard tool reading the status of every item. A row's time is the
// pass's; `find_seconds` is find's and `ratio` the pass's time over find's.
// Folders live in $VUDI_BENCH_DIR, else in the current folder;
// $VUDI_BENCH_FOLDERS makes the changed-files case smaller (folders of it).
//
// Status reads per item: one. Each listed name is read once through the
// held root (an O_PATH open beneath the root, one fstat, the closes); to
// count them, run the benchmark under `strace -c -f -e trace=%stat,openat2`
// and compare the fstat/statx count with the 100,100 items.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_reference.h"
#include "bench/own_drive_pool.h"
#include "sync/core/core_lock.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_scans.h"
#include "sync/fs/jobs/torrent_hash_controller.h"
#include "sync/fs/scan_history.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/setting_access.h"
#include "sync/util/util_helpers.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;

std::string BenchFolder() {
    const char* dir = getenv("VUDI_BENCH_DIR");
    // The controller takes only a clean absolute root.
    std::string pattern =
        (std::filesystem::absolute(dir && *dir ? dir : ".") / "vudi_folder_rescan_bench.XXXXXX")
            .lexically_normal();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

// A core message thread with a worker pool and a disk pool whose completions
// it drains, and the hashing budget, as the core runs them.
class Core {
public:
    Core() {
        // The settings as a fresh start has them (the hashing budget among
        // them), before anything reads one.
        setting_access::ForEachSetting([](uint32_t id, SettingEntry&) { ApplySettingDefault(id); });
        context_ = std::make_shared<RunContext>();
        context_->general_settings = std::make_shared<GeneralSettings>();
        thread_ = std::make_shared<ZuveZoruzedOruruv>(ZuveZoruzedOruruv::Hooks{});
        context_->message_thread = thread_;
        pool_ = std::make_shared<WorkerPool>(2);
        disk_ = std::make_shared<DiskIO>(std::weak_ptr<RunContext>{});
        context_->worker_pool = pool_;
        context_->disk_io = disk_;
        // The hashing budget the core hands its folders' indexing.
        hash_ = std::make_shared<TorrentHashController>(context_);
        context_->hash_controller = hash_;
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
        // Entries take their change ids from the core, as under the manager.
        SyncFileEntry::SetEventIdSource([]() -> int64_t {
            static std::atomic<int64_t> next{0};
            return ++next;
        });
    }
    ~Core() {
        SyncFileEntry::SetEventIdSource(nullptr);
        thread_->Stop(&handle_);
        disk_->Stop();
        pool_->Stop();
        pool_->UnregisterCompletionQueue(pool_queue_);
        disk_->UnregisterCompletionQueue(disk_queue_);
    }
    void Run(const std::function<void()>& call) {
        std::promise<void> done;
        if (!thread_->Post([&] {
                call();
                done.set_value();
            })) {
            std::abort();
        }
        done.get_future().wait();
    }
    // Polls on the thread until the answer is true; a figure that never
    // comes ends the run with a message rather than hanging it.
    void WaitFor(const std::function<bool()>& question) {
        const Clock::time_point start = Clock::now();
        for (;;) {
            if (bench::SecondsSince(start) > 900) {
                fprintf(stderr, "no answer after 900 s\n");
                std::abort();
            }
            bool answer = false;
            Run([&] { answer = question(); });
            if (answer) return;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    std::shared_ptr<RunContext> context_;
    std::shared_ptr<ZuveZoruzedOruruv> thread_;
    ThreadHandle handle_{};
    std::shared_ptr<WorkerPool> pool_;
    std::shared_ptr<DiskIO> disk_;
    std::shared_ptr<TorrentHashController> hash_;
    uint32_t pool_queue_ = 0, disk_queue_ = 0;
};

// `folders` folders of kFilesPerFolder small files each.
void Plant(const std::string& folder, int folders) {
    const std::string bytes(64, 'v');
    for (int d = 0; d < folders; ++d) {
        const std::string group = folder + "/d" + std::to_string(d);
        std::filesystem::create_directories(group);
        for (int f = 0; f < kFilesPerFolder; ++f) {
            bench::WriteWholeFile(group + "/f" + std::to_string(f), bytes.data(), bytes.size());
        }
    }
}

// A running controller over a planted folder whose tree was made by the
// controller itself: one pass indexed every file, so that each entry holds
// the disk record (size, times, file id, hash) a real folder's entries hold.
class IndexedFolder {
public:
    explicit IndexedFolder(int folders) : folders_(folders) {
        base_ = BenchFolder();
        folder_ = base_ + "/folder";
        std::filesystem::create_directories(folder_);
        Plant(folder_, folders_);
        core_ = std::make_unique<Core>();
        core_->context_->general_settings->folder_rescan_interval = 600;
        auto settings = std::make_shared<TransferSettings>(core_->context_->settings);
        key_ = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
        if (!key_) {
            fprintf(stderr, "no key\n");
            std::abort();
        }
        bench::UseOwnDrivePool(*settings);
        controller_ = std::make_shared<SyncFilesController>(settings, core_->context_);
        auto monitor = std::make_shared<JobActivityMonitor>();
        if (!controller_->Init(folder_, key_, {}, false, nullptr, core_->disk_, nullptr, monitor)) {
            fprintf(stderr, "init refused %s\n", folder_.c_str());
            std::abort();
        }
        core_->WaitFor([&] { return controller_->IsInitialized(); });
        Pass();
        // Every item is in the tree and describes its file.
        size_t nodes = 0;
        core_->Run([&] { nodes = controller_->GetTree()->GetNodeCount() - 1; });
        if (nodes != static_cast<size_t>(folders_) * (kFilesPerFolder + 1)) {
            fprintf(stderr, "tree holds %zu items\n", nodes);
            std::abort();
        }
    }
    ~IndexedFolder() {
        core_->Run([&] { controller_->Stop(); });
        core_->WaitFor([&] { return controller_.use_count() == 1; });
        controller_.reset();
        core_.reset();
        std::filesystem::remove_all(base_);
    }

    // One periodic pass, from its start message to its record in the history
    // with the queue idle.
    void Pass() {
        size_t before = 0;
        core_->Run([&] {
            before = controller_->GetScans().GetHistory().size();
            controller_->StartPeriodicScan(true);
        });
        core_->WaitFor([&] {
            return !controller_->IsScanInProgress() &&
                   controller_->GetScans().GetHistory().size() > before &&
                   controller_->GetJobQueue().IsIdle();
        });
    }

    const std::string& Path() const { return folder_; }
    Core& GetCore() { return *core_; }
    SyncFilesController& Controller() { return *controller_; }

private:
    int folders_;
    std::string base_, folder_;
    std::unique_ptr<Core> core_;
    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<SyncFilesController> controller_;
};

void BM_UnchangedFolderPass(benchmark::State& state) {
    IndexedFolder folder(kFolders);
    const std::vector<std::string> find = {"find", folder.Path(), "-printf", "%s %T@\\n"};
    // Warm the caches for both.
    folder.Pass();
    bench::RunTool(find);

    double find_seconds = 0;
    double pass_seconds = 0;
    int64_t files = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        folder.Pass();
        pass_seconds += bench::SecondsSince(start);
        state.PauseTiming();
        folder.GetCore().Run(
            [&] { files = folder.Controller().GetScans().GetHistory().front().files; });
        const Clock::time_point find_start = Clock::now();
        bench::RunTool(find);
        find_seconds += bench::SecondsSince(find_start);
        state.ResumeTiming();
    }
    if (files < int64_t{kFolders} * kFilesPerFolder) std::abort();
    state.counters["files"] = static_cast<double>(files);
    state.counters["find_seconds"] =
        benchmark::Counter(find_seconds, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = find_seconds > 0 ? pass_seconds / find_seconds : 0;
}

// 1,000 files of the indexed folder rewritten at once (ten in each folder),
// each reported the way the watcher reports a close; timed from the last
// close to the moment every one of their entries holds the new content.
// Alongside: `openssl dgst -sha1` over the same 1,000 files, the standard
// tool doing the hashing part of that work; `ratio` is the time to the
// entries over openssl's.
void BM_ChangedFilesToEntries(benchmark::State& state) {
    const char* scale = getenv("VUDI_BENCH_FOLDERS");
    const int folders = scale && *scale ? std::atoi(scale) : kFolders;
    constexpr int kChangedPerFolder = 10;
    IndexedFolder folder(folders);
    std::vector<std::string> changed;
    for (int d = 0; d < folders; ++d) {
        for (int f = 0; f < kChangedPerFolder; ++f) {
            std::string path = "d";
            path.append(std::to_string(d)).append("/f").append(std::to_string(f * 97));
            changed.push_back(path);
        }
    }
    std::vector<std::string> absolute;
    for (const std::string& path : changed) {
        std::string whole = folder.Path();
        whole.append("/").append(path);
        absolute.push_back(whole);
    }

    double sha1_seconds = 0;
    double entries_seconds = 0;
    int64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each round gives every file a size it has not had, so that an entry
        // can only match by holding this round's content.
        ++round;
        const std::string bytes(static_cast<size_t>(64 + round), 'w');
        state.ResumeTiming();
        for (const std::string& path : absolute) {
            bench::WriteWholeFile(path, bytes.data(), bytes.size());
        }
        const Clock::time_point closed = Clock::now();
        folder.GetCore().Run([&] {
            for (const std::string& path : absolute) folder.Controller().ScanPathNow(path, true);
        });
        folder.GetCore().WaitFor([&] {
            for (const std::string& path : changed) {
                const SyncFileEntry* entry = folder.Controller().Trees().FindEntry(path);
                if (entry == nullptr || entry->GetSize() != static_cast<int64_t>(bytes.size()) ||
                    entry->GetFileHash().IsEmpty()) {
                    return false;
                }
            }
            return true;
        });
        const double seconds = bench::SecondsSince(closed);
        entries_seconds += seconds;
        state.PauseTiming();
        state.SetIterationTime(seconds);
        const Clock::time_point sha1_start = Clock::now();
        bench::RunOpensslSha1(absolute);
        sha1_seconds += bench::SecondsSince(sha1_start);
        // The queue settles before the next round rewrites the files.
        folder.GetCore().WaitFor([&] { return folder.Controller().GetJobQueue().IsIdle(); });
        state.ResumeTiming();
    }
    state.counters["files"] = static_cast<double>(changed.size());
    state.counters["sha1_seconds"] =
        benchmark::Counter(sha1_seconds, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = sha1_seconds > 0 ? entries_seconds / sha1_seconds : 0;
}

}  // namespace

BENCHMARK(BM_UnchangedFolderPass)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ChangedFilesToEntries)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
