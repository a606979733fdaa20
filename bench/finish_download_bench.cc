// Finishing downloads: 1,000 files of 1 MiB whose data a transfer has written
// into their temporary files are put in their places by the finishing jobs,
// through a files controller's job queue (set up on the controller thread,
// performed on a disk thread, completed back on the controller thread). What
// is timed is what a folder pays from queueing the first job until the last
// one is destroyed; the transfer's own writing of the data is not.
//
//   new:      nothing at the paths yet
//   replace:  an older version at each path, kept in the trash
//
// Counters: downloads per second (items_per_second); `cp` of the same files
// in the same run (cp_files_per_s) and the ratio (vs_cp); the floor, one
// fsync and one rename per file made directly on other copies of the data
// (floor_files_per_s, vs_floor); and the files whose data was copied instead
// of renamed (copied_files: the final file is not the temporary file's
// inode), which must be 0.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_reference.h"
#include "sync/fs/finished_transfer.h"
#include "sync/fs/handles/entry_location.h"
#include "sync/fs/jobs/post_download_job.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/keys/hash_provider.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/folder_root.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/jobs/job_role_fakes.h"
#include "tests/fs/temp_file_transfer.h"

namespace {

constexpr int kFiles = 1000;
constexpr size_t kFileSize = size_t{1} << 20;
constexpr int64_t kOldTime = 1600000000;

struct Finish {
    std::atomic<int64_t> left{0};
    std::atomic<int64_t> failed{0};
    std::promise<void> done;

    void One(bool succeeded) {
        if (!succeeded) ++failed;
        if (left.fetch_sub(1) == 1) done.set_value();
    }
};

using BenchTransfer = TempFileTransfer;

class CountedJob final : public FixSuffixOnFileJob {
public:
    CountedJob(const SyncFileEntry& entry, Finish& finish)
        : FixSuffixOnFileJob(entry), finish_(finish) {}
    ~CountedJob() override { finish_.One(IsSucceeded()); }

private:
    Finish& finish_;
};

ino_t InodeOf(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

void BM_FinishDownloads(benchmark::State& state) {
    const bool replace = state.range(0) != 0;
    std::vector<uint8_t> data(kFileSize, 0x5A);
    double cp_seconds = 0, floor_seconds = 0, job_seconds = 0;
    int64_t copied = 0, failed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bench::TempDir dir;
        const std::string root = dir.Path() + "/folder";
        const std::string prefs = root + "/.sync";
        std::filesystem::create_directories(prefs);
        for (int d = 0; d < kFiles / 100; ++d) {
            std::filesystem::create_directories(root + "/d" + std::to_string(d));
        }
        auto registration = RegisterFolderRoot(root);
        HashProvider hashes;
        JobTestCore core(1);
        auto controller = std::make_shared<FakeEntryJobController>(core);
        controller->key = entrytest::KeyOf(SyncSecret::GenerateA());
        controller->MakeTree(&hashes, root);
        controller->root = registration->GetRoot();
        controller->Make<FakeFolderPolicy>();
        controller->Make<FakeStoreTraits>();
        FakeFolderDisk& disk = controller->Make<FakeFolderDisk>();
        controller->Make<FakeJobReports>();
        disk.prefs_path = prefs;
        auto trash = std::make_shared<SyncTrashFolder>(root, true, 1);
        trash->SetPath(prefs, nullptr);
        disk.trash = trash;

        // The entries, the data their transfers wrote, the older versions.
        std::vector<SyncFileEntry*> entries(kFiles);
        std::vector<std::string> temps(kFiles), finals(kFiles);
        std::vector<ino_t> inodes(kFiles);
        core.RunOnThread([&] {
            for (int d = 0; d < kFiles / 100; ++d) {
                std::string folder = std::to_string(d);
                folder.insert(0, 1, 'd');
                controller->tree->Insert(
                    SyncFileEntry(*controller->key, PathVector(folder, '/'), root, kEntryFolder));
            }
            for (int i = 0; i < kFiles; ++i) {
                std::string path = std::to_string(i / 100);
                path.insert(0, 1, 'd').append("/f").append(std::to_string(i));
                SyncFileEntry* entry = controller->tree->Insert(
                    SyncFileEntry(*controller->key, PathVector(path, '/'), root, kEntryFile));
                entry->SetSize(static_cast<int64_t>(kFileSize));
                entry->SetMTime(kOldTime + 1);
                entry->SetPerm(0644);
                if (replace) {
                    entry->SetPVInfo(SyncFileEntry::PVInfo(kEntryFile, 1, kOldTime));
                }
                entries[i] = entry;
                temps[i] = entry->GetTempPath('/', ".sync");
                finals[i] = root + "/" + path;
            }
        });
        std::vector<std::string> cp_sources;
        for (int i = 0; i < kFiles; ++i) {
            bench::WriteWholeFile(temps[i], data.data(), data.size());
            inodes[i] = InodeOf(temps[i]);
            cp_sources.push_back(temps[i]);
            if (replace) {
                bench::WriteWholeFile(finals[i], "o", 1);
                struct timespec times[2] = {{kOldTime, 0}, {kOldTime, 0}};
                utimensat(AT_FDCWD, finals[i].c_str(), times, 0);
            }
        }
        // The floor: one fsync and one rename per file, on copies of the data.
        const std::string floor_dir = dir.Path() + "/floor";
        std::filesystem::create_directories(floor_dir);
        std::vector<std::string> floor_temps(kFiles);
        for (int i = 0; i < kFiles; ++i) {
            floor_temps[i] = floor_dir + "/t" + std::to_string(i);
            bench::WriteWholeFile(floor_temps[i], data.data(), data.size());
        }
        state.ResumeTiming();

        // `cp` of the same files.
        const std::string cp_dir = dir.Path() + "/cp";
        std::filesystem::create_directories(cp_dir);
        auto start = std::chrono::steady_clock::now();
        std::vector<std::string> cp_args = {"cp"};
        cp_args.insert(cp_args.end(), cp_sources.begin(), cp_sources.end());
        cp_args.push_back(cp_dir);
        bench::RunTool(cp_args);
        cp_seconds += bench::SecondsSince(start);

        start = std::chrono::steady_clock::now();
        for (int i = 0; i < kFiles; ++i) {
            const int fd = open(floor_temps[i].c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || fsync(fd) != 0) std::abort();
            close(fd);
            if (rename(floor_temps[i].c_str(), (floor_temps[i] + ".final").c_str()) != 0) {
                std::abort();
            }
        }
        floor_seconds += bench::SecondsSince(start);

        // The finishing jobs.
        Finish finish;
        finish.left = kFiles;
        start = std::chrono::steady_clock::now();
        core.RunOnThread([&] {
            for (int i = 0; i < kFiles; ++i) {
                auto job = std::make_unique<CountedJob>(*entries[i], finish);
                job->SetTorrent(std::make_shared<BenchTransfer>(temps[i]));
                controller->GetJobQueue().QueueEntryJob(std::move(job));
            }
        });
        finish.done.get_future().wait();
        job_seconds += bench::SecondsSince(start);
        failed += finish.failed.load();
        for (int i = 0; i < kFiles; ++i) {
            if (InodeOf(finals[i]) != inodes[i]) ++copied;
        }

        state.PauseTiming();
        core.RunOnThread([&] { controller->tree.reset(); });
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    const double downloads_per_s = kFiles * runs / job_seconds;
    const double cp_per_s = kFiles * runs / cp_seconds;
    const double floor_per_s = kFiles * runs / floor_seconds;
    state.counters["downloads_per_s"] = downloads_per_s;
    state.counters["cp_files_per_s"] = cp_per_s;
    state.counters["vs_cp"] = downloads_per_s / cp_per_s;
    state.counters["floor_files_per_s"] = floor_per_s;
    state.counters["vs_floor"] = downloads_per_s / floor_per_s;
    state.counters["copied_files"] = static_cast<double>(copied);
    state.counters["failed_jobs"] = static_cast<double>(failed);
}

BENCHMARK(BM_FinishDownloads)
    ->ArgName("replace")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
