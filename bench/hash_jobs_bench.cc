// Hashing files into their piece metadata through the real jobs (a read job
// on the drive's disk workers, hash jobs on the worker pool, completions
// drained as the core message thread drains them), beside sha1sum over the
// same files in the same run. The files stay in the page cache: every
// benchmark reads them once before it is timed.
//
//   one large file:  1 GiB, read in 2 MiB chunks, pieces hashed on the pool
//   many files:      1,000 files of 1 MiB on one drive's pool of disk workers
//
// The test files live in a temporary folder that is removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sync/core/folder_key.h"
#include "sync/fs/jobs/file_metadata_job.h"
#include "sync/fs/jobs/torrent_hash_controller.h"
#include "sync/fs/jobs/torrent_read_job.h"
#include "sync/util/base64.h"
#include "tests/fs/jobs/hash_services.h"

extern char** environ;

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kLargeSize = 1024 * kMiB;
constexpr int kSmallCount = 1000;
constexpr uint64_t kSmallSize = kMiB;
// Disk workers of the drive for the many small files.
constexpr uint64_t kDriveWorkers = 4;

void WriteRandomFile(const std::string& path, uint64_t size, uint32_t seed) {
    std::mt19937_64 generator(seed);
    std::vector<uint64_t> block(kMiB / 8);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    for (uint64_t written = 0; written < size; written += kMiB) {
        for (uint64_t& word : block) word = generator();
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kMiB, size - written));
        if (write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
    }
    close(fd);
}

// The test files, made once and removed when the program ends.
class Files {
public:
    static Files& Get() {
        static Files files;
        return files;
    }
    ~Files() { std::filesystem::remove_all(dir_); }

    const std::string& Large() const { return large_; }
    const std::vector<std::string>& Small() const { return small_; }
    const std::string& Dir() const { return dir_; }

private:
    Files() {
        char pattern[] = "/tmp/vudi_hash_bench.XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        dir_ = pattern;
        large_ = dir_ + "/large";
        WriteRandomFile(large_, kLargeSize, 1);
        const std::string small_dir = dir_ + "/small";
        std::filesystem::create_directory(small_dir);
        for (int i = 0; i < kSmallCount; ++i) {
            small_.push_back(std::string(small_dir).append("/f").append(std::to_string(i)));
            WriteRandomFile(small_.back(), kSmallSize, 100 + i);
        }
    }

    std::string dir_;
    std::string large_;
    std::vector<std::string> small_;
};

// Runs sha1sum over the files and waits for it; its output goes nowhere.
void RunSha1sum(const std::vector<std::string>& paths) {
    std::vector<char*> argv;
    std::string name = "sha1sum";
    argv.push_back(name.data());
    std::vector<std::string> copies(paths);
    for (std::string& path : copies) argv.push_back(path.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "sha1sum", &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

// Hashes files through the real jobs on the services of tests/fs/jobs.
class Services {
public:
    Services() : services_(0) {
        controller_ = std::make_shared<TorrentHashController>(services_.Context(), 128 * kMiB);
        key_ = FolderKey::CreateFromSecret(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x07').data(), 20))));
    }

    // Hashes every file on the drive's pool; the number that gave metadata.
    int HashFiles(const std::vector<std::string>& paths, uint64_t size, int64_t drive) {
        std::atomic<int> done{0}, ok{0};
        std::mutex mutex;
        std::condition_variable all_done;
        const int total = static_cast<int>(paths.size());
        for (const std::string& path : paths) {
            auto read = std::make_unique<TorrentReadJob>(services_.Context()->settings, path, key_,
                                                         size, false, drive, nullptr, controller_);
            auto job = std::make_unique<FileMetadataJob>(
                std::move(read), services_.Disk(), drive,
                [&](bool success, const ByteVector&, const ByteVector&) {
                    if (success) ++ok;
                    if (++done == total) {
                        std::lock_guard<std::mutex> lock(mutex);
                        all_done.notify_all();
                    }
                });
            job->SetCompletionQueue(services_.DiskQueue());
            services_.Disk()->QueueJob(std::move(job), drive, true);
        }
        std::unique_lock<std::mutex> lock(mutex);
        all_done.wait(lock, [&] { return done.load() == total; });
        return ok.load();
    }

    int64_t AddDrive(const std::string& path, uint64_t workers) {
        return services_.Disk()->AddDrive(path, workers);
    }

private:
    HashServices services_;
    std::shared_ptr<TorrentHashController> controller_;
    std::shared_ptr<FolderKey> key_;
};

void BM_LargeFile_Sha1sum(benchmark::State& state) {
    const Files& files = Files::Get();
    RunSha1sum({files.Large()});  // warm
    for (auto _ : state) RunSha1sum({files.Large()});
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeSize));
}

void BM_LargeFile_HashJobs(benchmark::State& state) {
    const Files& files = Files::Get();
    Services services;
    const int64_t drive = services.AddDrive(files.Dir(), 1);
    services.HashFiles({files.Large()}, kLargeSize, drive);  // warm
    for (auto _ : state) {
        if (services.HashFiles({files.Large()}, kLargeSize, drive) != 1) {
            state.SkipWithError("no metadata");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeSize));
}

void BM_ManyFiles_Sha1sum(benchmark::State& state) {
    const Files& files = Files::Get();
    RunSha1sum(files.Small());
    for (auto _ : state) RunSha1sum(files.Small());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmallCount * kSmallSize));
}

void BM_ManyFiles_HashJobs(benchmark::State& state) {
    const Files& files = Files::Get();
    Services services;
    const int64_t drive = services.AddDrive(files.Dir(), static_cast<uint64_t>(state.range(0)));
    services.HashFiles(files.Small(), kSmallSize, drive);
    for (auto _ : state) {
        if (services.HashFiles(files.Small(), kSmallSize, drive) != kSmallCount) {
            state.SkipWithError("no metadata");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmallCount * kSmallSize));
}

// Each pair runs back to back on the same files; run with
// --benchmark_repetitions to see the spread on a shared machine.
BENCHMARK(BM_LargeFile_Sha1sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LargeFile_HashJobs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ManyFiles_Sha1sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ManyFiles_HashJobs)
    ->Arg(1)
    ->Arg(kDriveWorkers)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace
