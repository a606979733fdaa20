// What the benchmarks of piece transfers share: a files controller on a
// folder of the benchmark with the benchmark's pools, the draining of those
// pools' completions on the benchmark's thread (standing in for the core
// message thread), and a large file of random bytes with its metadata.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/jobs/entry_job_controller.h"
#include "sync/fs/jobs/torrent_hasher.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "tests/fs/handed_job_pools.h"

namespace benchtorrent {

// Counts the entry jobs a controller is handed (a finished file's move into
// place); with `drop` they are dropped.
class BenchEntryJobs : public EntryJobWatch {
public:
    bool OnJobSetUp(int32_t, std::unique_ptr<FilesControllerJob>&,
                    const EntryJobOptions&) override {
        ++handed_over;
        return drop;
    }
    int handed_over = 0;
    bool drop = false;
};

// A files controller on a folder of the benchmark whose jobs run on the
// benchmark's disk pool and (optionally) worker pool, set in `pools`; its
// entry jobs are counted in `entry_jobs`.
struct BenchFolder {
    BenchFolder(std::shared_ptr<TransferSettings> settings, std::shared_ptr<RunContext> context)
        : controller(
              std::make_shared<SyncFilesController>(std::move(settings), std::move(context))),
          pools(HandedJobPools::On(*controller)) {
        auto watch = std::make_unique<BenchEntryJobs>();
        entry_jobs = watch.get();
        controller->SetJobWatch(std::move(watch));
    }

    bool SetUpAt(const std::string& root, std::shared_ptr<FolderKey> key) {
        CoreLock lock;
        return controller->SetUpBare(root, std::move(key));
    }
    // The worker pool the jobs are handed, owned here.
    void UsePool(std::shared_ptr<WorkerPool> worker_pool) {
        pool = std::move(worker_pool);
        pools.worker_pool = pool;
    }

    std::shared_ptr<SyncFilesController> controller;
    HandedJobPools& pools;
    std::shared_ptr<WorkerPool> pool;
    BenchEntryJobs* entry_jobs = nullptr;
};

// The completions of the pools, drained on this thread as the core message
// thread drains them.
class Drain {
public:
    std::function<void()> Wake() {
        return [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            woken_ = true;
            wake_.notify_one();
        };
    }
    // `pool_queue` < 0: the folder has no worker pool.
    void Until(BenchFolder& folder, int64_t pool_queue, const std::function<bool()>& done) {
        while (true) {
            {
                CoreLock lock;
                folder.pools.disk->ProcessCompleted(
                    static_cast<uint32_t>(folder.pools.completion_queue));
                if (folder.pool && pool_queue >= 0)
                    folder.pool->ProcessCompleted(static_cast<uint32_t>(pool_queue));
            }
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

// Writes `shift` bytes of another content, then `size` random bytes of the
// seed, and builds the metadata of those `size` bytes as the folder's
// builder does.
inline void WriteRandomFile(const std::string& path, const std::shared_ptr<FolderKey>& key,
                            uint64_t size, uint64_t shift, uint64_t seed, ByteVector* metadata,
                            ByteVector* hash, uint64_t* pieces) {
    constexpr uint64_t kChunk = uint64_t{64} << 20;
    TorrentHasher hasher(nullptr, key, size, 0);
    std::mt19937_64 generator(seed);
    std::vector<uint64_t> words(kChunk / 8);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    const std::string head(shift, 'x');
    if (write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size())) std::abort();
    for (uint64_t offset = 0; offset < size; offset += kChunk) {
        const uint64_t length = std::min(kChunk, size - offset);
        for (uint64_t& word : words) word = generator();
        auto* bytes = reinterpret_cast<uint8_t*>(words.data());
        if (write(fd, bytes, length) != static_cast<ssize_t>(length)) std::abort();
        // Hashing may encrypt the bytes in place: they are written first.
        if (!hasher.HashBuffer(bytes, length, offset)) std::abort();
    }
    close(fd);
    if (!hasher.BuildMetadata(metadata, hash)) std::abort();
    *pieces = hasher.GetPieceCount();
}

}  // namespace benchtorrent
