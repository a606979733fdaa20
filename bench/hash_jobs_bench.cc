// Hashing files into their piece metadata through the real jobs (a read job
// on the drive's disk workers, hash jobs on the worker pool, completions
// drained as the core message thread drains them). Every iteration also
// hashes the same files with `openssl dgst -sha1` and with OpenSSL's SHA-1
// called here over the files read into one buffer, so the three are timed
// side by side on the same machine; the iteration's time is the jobs', the
// counters give the others and the ratios (above 1: the jobs are faster).
// The jobs also compute each piece's rolling checksum, which the references
// do not. The files stay in the page cache: every benchmark reads them once
// before it is timed.
//
//   one large file:  1 GiB, read in 2 MiB chunks, pieces hashed on the pool
//   many files:      1,000 files of 1 MiB on one drive's pool of disk workers
//
// The test files live in a temporary folder that is removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_reference.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/jobs/file_metadata_job.h"
#include "sync/fs/jobs/torrent_hash_controller.h"
#include "sync/fs/jobs/torrent_read_job.h"
#include "sync/keys/folder_key.h"
#include "sync/util/base64.h"
#include "tests/fs/jobs/hash_services.h"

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

    const std::string& Large() const { return large_; }
    const std::vector<std::string>& Small() const { return small_; }
    const std::string& Dir() const { return dir_.Path(); }

private:
    Files() {
        large_ = Dir() + "/large";
        WriteRandomFile(large_, kLargeSize, 1);
        const std::string small_dir = Dir() + "/small";
        std::filesystem::create_directory(small_dir);
        for (int i = 0; i < kSmallCount; ++i) {
            small_.push_back(std::string(small_dir).append("/f").append(std::to_string(i)));
            WriteRandomFile(small_.back(), kSmallSize, 100 + i);
        }
    }

    bench::TempDir dir_;
    std::string large_;
    std::vector<std::string> small_;
};

// OpenSSL's SHA-1 over each whole file, read in 2 MiB blocks into one buffer:
// what `openssl dgst` does, without starting a process.
class InProcessSha1 {
public:
    InProcessSha1()
        : buffer_(2 * kMiB), md_(EVP_MD_fetch(nullptr, "SHA1", nullptr)), ctx_(EVP_MD_CTX_new()) {}
    ~InProcessSha1() {
        EVP_MD_CTX_free(ctx_);
        EVP_MD_free(md_);
    }
    InProcessSha1(const InProcessSha1&) = delete;
    InProcessSha1& operator=(const InProcessSha1&) = delete;

    void HashFiles(const std::vector<std::string>& paths) {
        for (const std::string& path : paths) {
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) std::abort();
            EVP_DigestInit_ex(ctx_, md_, nullptr);
            for (;;) {
                const ssize_t n = read(fd, buffer_.data(), buffer_.size());
                if (n < 0) std::abort();
                if (n == 0) break;
                EVP_DigestUpdate(ctx_, buffer_.data(), static_cast<size_t>(n));
            }
            uint8_t digest[20];
            EVP_DigestFinal_ex(ctx_, digest, nullptr);
            benchmark::DoNotOptimize(digest);
            close(fd);
        }
    }

private:
    std::vector<uint8_t> buffer_;
    EVP_MD* md_;
    EVP_MD_CTX* ctx_;
};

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

// Times the jobs, then `openssl dgst -sha1`, then the in-process SHA-1 over
// the same files, once per iteration.
void HashBesideOpenSsl(benchmark::State& state, Services& services, int64_t drive,
                       const std::vector<std::string>& paths, uint64_t size) {
    const int count = static_cast<int>(paths.size());
    InProcessSha1 in_process;
    // Warm: the files in the page cache, the pools started.
    services.HashFiles(paths, size, drive);
    bench::RunOpensslSha1(paths);
    double jobs = 0, tool = 0, here = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (services.HashFiles(paths, size, drive) != count) state.SkipWithError("no metadata");
        const double mine = bench::SecondsSince(start);
        jobs += mine;
        state.SetIterationTime(mine);

        start = std::chrono::steady_clock::now();
        bench::RunOpensslSha1(paths);
        tool += bench::SecondsSince(start);

        start = std::chrono::steady_clock::now();
        in_process.HashFiles(paths);
        here += bench::SecondsSince(start);
    }
    const double bytes =
        static_cast<double>(size) * count * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["openssl_dgst_MB/s"] = bytes / tool / 1e6;
    state.counters["openssl_inproc_MB/s"] = bytes / here / 1e6;
    state.counters["vs_dgst"] = tool / jobs;
    state.counters["vs_inproc"] = here / jobs;
    // The jobs hash on a pool of one worker per hardware thread; the
    // in-process reference and `openssl dgst` on one thread.
    state.counters["hash_workers"] =
        static_cast<double>(WorkerPool::WorkerCountFor(0, std::thread::hardware_concurrency()));
}

void BM_LargeFile_HashJobs(benchmark::State& state) {
    const Files& files = Files::Get();
    Services services;
    const int64_t drive = services.AddDrive(files.Dir(), 1);
    HashBesideOpenSsl(state, services, drive, {files.Large()}, kLargeSize);
}

void BM_ManyFiles_HashJobs(benchmark::State& state) {
    const Files& files = Files::Get();
    Services services;
    const int64_t drive = services.AddDrive(files.Dir(), static_cast<uint64_t>(state.range(0)));
    HashBesideOpenSsl(state, services, drive, files.Small(), kSmallSize);
}

// Run with --benchmark_repetitions to see the spread on a shared machine.
BENCHMARK(BM_LargeFile_HashJobs)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_ManyFiles_HashJobs)
    ->Arg(1)
    ->Arg(kDriveWorkers)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

}  // namespace
