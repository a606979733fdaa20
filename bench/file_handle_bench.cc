// Sequential reads and writes of a 1 GiB file through the file handles, once
// with synchronous transfers and once with asynchronous ones (several 1 MiB
// requests in flight), against `dd` on the same file in the same run.
//
// Every iteration runs `dd` and the handle one after the other (taking turns
// at going first), so that both meet the same state of a shared, noisy
// machine. Writes start from no file and end with an fsync (`dd conv=fsync`
// likewise); before every read the file's pages are dropped from the page
// cache. A row's time and bytes_per_second are the handle's;
// `dd_bytes_per_second` is dd's, and `ratio` the handle's throughput over
// dd's. The file lives in $VUDI_BENCH_DIR, else in the current folder (use a
// disk, not a tmpfs), and is removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sync/fs/handles/async_file_handle.h"
#include "sync/fs/handles/file_handle.h"
#include "sync/util/files/file_io.h"
#include "sync/util/files/path_queries.h"

extern char** environ;

namespace {

constexpr uint32_t kBlock = 1 << 20;
constexpr uint64_t kBlocks = 1024;
constexpr uint64_t kFileSize = kBlock * kBlocks;
// Requests in flight. Each completion arrives on a thread of its own that
// glibc starts for it, so more requests add thread starts faster than they add
// overlap: on this platform 8 did best.
constexpr int kInFlight = 8;

const std::string g_path = [] {
    const char* dir = getenv("VUDI_BENCH_DIR");
    return std::string(dir && *dir ? dir : ".").append("/vudi_file_handle_bench.dat");
}();

const std::string& FilePath() {
    return g_path;
}

// Removes the file when the program ends (defined after the path, so it goes
// first).
struct FileRemover {
    ~FileRemover() { unlink(g_path.c_str()); }
} g_remover;

// Runs dd with the arguments; false when it did not run to success.
bool RunDd(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    static char dd[] = "dd";
    argv.push_back(dd);
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "dd", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Writes the file once when it is missing, so a read benchmark run alone has
// something to read.
void EnsureFile() {
    if (GetFileSizeOfPath(FilePath()) == static_cast<int64_t>(kFileSize)) return;
    RunDd({"if=/dev/zero", "of=" + FilePath(), "bs=1M", "count=1024", "conv=fsync", "status=none"});
}

// Drops the file's pages from the page cache, so that the next read goes to
// the disk.
void DropCache() {
    int fd = open(FilePath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

// Every write starts from no file.
void RemoveFile() {
    unlink(FilePath().c_str());
    sync();
}

std::vector<char>& Block() {
    static std::vector<char> block(kBlock, 'v');
    return block;
}

bool DdWrite() {
    return RunDd(
        {"if=/dev/zero", "of=" + FilePath(), "bs=1M", "count=1024", "conv=fsync", "status=none"});
}

bool DdRead() {
    return RunDd({"if=" + FilePath(), "of=/dev/null", "bs=1M", "status=none"});
}

bool HandleWrite() {
    std::vector<char>& block = Block();
    FileHandle handle(FilePath());
    if (!handle.Open(kOpenNew, false)) return false;
    for (uint64_t i = 0; i < kBlocks; ++i) {
        if (handle.Write(block.data(), kBlock) != kBlock) return false;
    }
    return handle.Flush(nullptr);
}

bool HandleRead() {
    std::vector<char>& block = Block();
    FileHandle handle(FilePath());
    if (!handle.Open(kOpenRead, false)) return false;
    uint64_t total = 0;
    while (uint32_t n = handle.Read(block.data(), kBlock)) total += n;
    return total == kFileSize;
}

// Keeps up to kInFlight requests going and waits for their completions.
class Window : public AsyncIO {
public:
    void OnRequestStarted(AsyncRequest*) override {}
    void OnRequestCompleted(AsyncRequest* request) override {
        std::lock_guard<std::mutex> lock(mutex_);
        --in_flight_;
        if (request->status->error != 0 || request->status->count == 0) failed_ = true;
        done_.notify_all();
    }
    // Waits for room for one more request and counts it.
    void Reserve() {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return in_flight_ < kInFlight; });
        ++in_flight_;
    }
    // A refused submission has completed by the time it returns, so the count
    // only ever waits for queued requests.
    void WaitAll() {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return in_flight_ == 0; });
    }
    bool Failed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failed_;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    int in_flight_ = 0;
    bool failed_ = false;
};

// Runs the whole file through kInFlight rotating 1 MiB buffers.
bool AsyncPass(bool writing) {
    Window window;
    std::vector<std::vector<char>> buffers(kInFlight, std::vector<char>(kBlock, 'a'));
    std::vector<IoStatus> statuses(kInFlight);
    AsyncFileHandle handle(FilePath(), &window);
    if (!handle.Open(writing ? kOpenNew : kOpenRead, false)) return false;
    for (uint64_t i = 0; i < kBlocks; ++i) {
        const size_t slot = i % kInFlight;
        window.Reserve();
        if (writing) {
            handle.WriteAt(buffers[slot].data(), kBlock, i * kBlock, &statuses[slot]);
        } else {
            handle.ReadAt(buffers[slot].data(), kBlock, i * kBlock, &statuses[slot]);
        }
    }
    window.WaitAll();
    return !window.Failed() && (!writing || handle.Flush(nullptr));
}

// Runs `prepare` (untimed), then `pass` timed: its seconds, negative when it
// failed.
double Timed(const std::function<void()>& prepare, const std::function<bool()>& pass) {
    prepare();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = pass();
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    return ok ? seconds.count() : -1.0;
}

void Compare(benchmark::State& state, const std::function<void()>& prepare,
             const std::function<bool()>& dd, const std::function<bool()>& handle) {
    double dd_total = 0, handle_total = 0;
    bool dd_first = true;
    for (auto _ : state) {
        double dd_time, handle_time;
        if (dd_first) {
            dd_time = Timed(prepare, dd);
            handle_time = Timed(prepare, handle);
        } else {
            handle_time = Timed(prepare, handle);
            dd_time = Timed(prepare, dd);
        }
        dd_first = !dd_first;
        if (dd_time < 0 || handle_time < 0) {
            state.SkipWithError(dd_time < 0 ? "dd failed" : "the handle failed");
            return;
        }
        state.SetIterationTime(handle_time);
        dd_total += dd_time;
        handle_total += handle_time;
    }
    const double bytes = static_cast<double>(kFileSize) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["dd_bytes_per_second"] = benchmark::Counter(bytes / dd_total);
    state.counters["ratio"] = benchmark::Counter(dd_total / handle_total);
}

void BM_Write(benchmark::State& state) {
    Compare(state, RemoveFile, DdWrite, HandleWrite);
}

void BM_AsyncWrite(benchmark::State& state) {
    Compare(state, RemoveFile, DdWrite, [] { return AsyncPass(true); });
}

void BM_Read(benchmark::State& state) {
    EnsureFile();
    Compare(state, DropCache, DdRead, HandleRead);
}

void BM_AsyncRead(benchmark::State& state) {
    EnsureFile();
    Compare(state, DropCache, DdRead, [] { return AsyncPass(false); });
}

}  // namespace

BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);
BENCHMARK(BM_AsyncWrite)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);
BENCHMARK(BM_AsyncRead)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);
