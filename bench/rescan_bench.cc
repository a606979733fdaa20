// The full rescan of a piece transfer whose older local file is the new
// version of 1 GiB shifted by 100 bytes: the transfer checks its local
// files, reads the older file block by block on the drive's disk worker,
// finds every piece through the rolling search on the worker pool and
// copies each into the suffix file. What is timed is what a user pays from
// the start of the check until the transfer knows what it holds. Every
// iteration also runs `openssl dgst -sha1` over the same older file; the
// counters give both times and their ratio (rescan_vs_openssl: the rescan's
// time over openssl's, lower is better) and the pieces found, which must be
// every piece.
//
// The file stays in the page cache: it is written just before the runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_reference.h"
#include "sync/core/core_lock.h"
#include "sync/core/folder_key.h"
#include "sync/core/run_context.h"
#include "sync/core/transfer_settings.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/jobs/entry_job_controller.h"
#include "sync/fs/jobs/torrent_hasher.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/torrent/torrent_file.h"
#include "sync/util/base64.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/util_helpers.h"

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kSize = 1024 * kMiB;
constexpr uint64_t kShift = 100;
constexpr uint64_t kChunk = 64 * kMiB;

// A files controller on a folder of the benchmark, with the benchmark's
// disk pool and worker pool.
class BenchController : public SyncFilesController {
public:
    using SyncFilesController::SyncFilesController;

    bool SetUpAt(const std::string& root, std::shared_ptr<FolderKey> key) {
        CoreLock lock;
        folder_key_ = std::move(key);
        if (!SetRootFolder(root)) return false;
        CreateTrees();
        return true;
    }
    std::shared_ptr<EntryJobServices> GetServices() const override {
        auto services = std::make_shared<EntryJobServices>();
        services->disk_io = disk;
        services->worker_pool = pool;
        services->disk_completion_queue = completion_queue;
        return services;
    }
    int64_t GetFolderDriveId() const override { return drive; }

    std::shared_ptr<DiskIO> disk;
    std::shared_ptr<WorkerPool> pool;
    int32_t completion_queue = -1;
    int64_t drive = -1;
};

// The completions of both pools, drained on this thread as the core
// message thread drains them.
class Drain {
public:
    std::function<void()> Wake() {
        return [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            woken_ = true;
            wake_.notify_one();
        };
    }
    void Until(BenchController& controller, uint32_t pool_queue,
               const std::function<bool()>& done) {
        while (true) {
            controller.disk->ProcessCompleted(static_cast<uint32_t>(controller.completion_queue));
            controller.pool->ProcessCompleted(pool_queue);
            if (done()) return;
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(5), [this] { return woken_; });
            woken_ = false;
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool woken_ = false;
};

// Writes the older file (kShift other bytes, then the new version) and
// builds the new version's metadata as the folder's builder does.
void WriteShiftedFile(const std::string& path, const std::shared_ptr<FolderKey>& key,
                      ByteVector* metadata, ByteVector* hash, uint64_t* pieces) {
    TorrentHasher hasher(nullptr, key, kSize, 0);
    std::mt19937_64 generator(80);
    std::vector<uint64_t> words(kChunk / 8);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    const std::string head(kShift, 'x');
    if (write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size())) std::abort();
    for (uint64_t offset = 0; offset < kSize; offset += kChunk) {
        for (uint64_t& word : words) word = generator();
        auto* bytes = reinterpret_cast<uint8_t*>(words.data());
        if (write(fd, bytes, kChunk) != static_cast<ssize_t>(kChunk)) std::abort();
        // Hashing may encrypt the bytes in place: they are written first.
        if (!hasher.HashBuffer(bytes, kChunk, offset)) std::abort();
    }
    close(fd);
    if (!hasher.BuildMetadata(metadata, hash)) std::abort();
    *pieces = hasher.GetPieceCount();
}

void BM_RescanShiftedFile(benchmark::State& state) {
    bench::TempDir dir;
    const std::string root = dir.Path() + "/folder";
    std::filesystem::create_directories(root);
    RefreshCachedClocks();
    auto context = std::make_shared<RunContext>();
    auto settings = std::make_shared<TransferSettings>(context->settings);
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(
        std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x09').data(), 20))));
    auto controller = std::make_shared<BenchController>(settings, context);
    if (!key || !controller->SetUpAt(root, key)) std::abort();
    Drain drain;
    controller->disk = std::make_shared<DiskIO>(std::weak_ptr<RunContext>{});
    controller->completion_queue =
        static_cast<int32_t>(controller->disk->RegisterCompletionQueue(drain.Wake()));
    controller->disk->SetCoreCompletionQueue(controller->completion_queue);
    controller->drive = controller->disk->AddDrive(root, 1);
    controller->pool = std::make_shared<WorkerPool>(2);
    const uint32_t pool_queue = controller->pool->RegisterCompletionQueue(drain.Wake());
    controller->pool->SetDefaultCompletionQueue(static_cast<int32_t>(pool_queue));

    const std::string original = root + "/big.bin";
    ByteVector metadata, hash;
    uint64_t pieces = 0;
    WriteShiftedFile(original, key, &metadata, &hash, &pieces);
    SyncFileEntry entry(*key, PathVector("big.bin"), root, hash, static_cast<uint32_t>(pieces),
                        static_cast<int64_t>(kSize), kEntryFile);
    entry.SetState(SyncFileEntry::kStateCreated);
    entry.SetSelectedForDownload(true);
    entry.SetPVInfo(
        SyncFileEntry::PVInfo(SyncFileInfo(original, 0), controller->GetPosixAclMode()));

    double rescan_seconds = 0, openssl_seconds = 0;
    uint64_t found = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto file = std::make_shared<TorrentFile>(settings);
        file->Init(entry, controller, nullptr, {}, nullptr);
        // An empty partial download: the rescan reads it, then the older
        // file.
        const std::string suffix = file->GetFileStorage()->GetPath(kFileStorageSuffix);
        std::filesystem::create_directories(std::filesystem::path(suffix).parent_path());
        bench::WriteWholeFile(suffix, "", 0);
        file->SetMetadata(metadata);
        if (!file->ApplyMetadata()) std::abort();
        state.ResumeTiming();

        auto start = std::chrono::steady_clock::now();
        file->OnMetadataLoaded();
        drain.Until(*controller, pool_queue, [&] {
            return file->GetFsRefs() == 0 && file->GetStateValue() >= BaseTorrentFile::DOWNLOAD;
        });
        rescan_seconds += bench::SecondsSince(start);
        found += file->GetHaveCount();

        start = std::chrono::steady_clock::now();
        bench::RunOpensslSha1({original});
        openssl_seconds += bench::SecondsSince(start);

        state.PauseTiming();
        file->Remove("benchmark over");
        drain.Until(*controller, pool_queue, [&] { return file->GetFsRefs() == 0; });
        file.reset();
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["rescan_s"] = rescan_seconds / runs;
    state.counters["openssl_sha1_s"] = openssl_seconds / runs;
    state.counters["rescan_vs_openssl"] = rescan_seconds / openssl_seconds;
    state.counters["pieces_found"] = static_cast<double>(found) / runs;
    state.counters["pieces"] = static_cast<double>(pieces);
    controller->disk->Stop();
    controller->pool->Stop();
}

}  // namespace

BENCHMARK(BM_RescanShiftedFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
