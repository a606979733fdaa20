// The process-wide budget of memory held by file chunks that wait to be
// hashed, and the job that hashes one chunk on the core's worker pool.
//
// Reading (disk-bound) and hashing (processor-bound) overlap: a reader queues
// each chunk as a TorrentHashJob and reads on. While the chunks waiting for
// their hash reach the limit, the controller is over its limit and readers
// pause; it turns back only once they dropped below half the limit, and every
// finished hash job wakes its file's drive so that a paused reader goes on.
//
// Threads: the counters are atomics; any thread may add, release and test.
// The free buffers are under their mutex, which ReleaseInUse also takes when
// the last bytes in use go.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/core/work/worker.h"
#include "sync/fs/disk_io_buffer.h"

class JobActivityMonitor;
class TorrentHasher;
struct RunContext;

// Activity kinds of the jobs that read and hash files.
enum : int32_t {
    kJobActivityHashing = 6,
    kJobActivityReadFromDisk = 7,
};

// "%s offset: %Ld" with the text and the offset; the text alone without one.
std::string FormatJobDescription(const std::string& text, const int64_t* offset);

class TorrentHashController : public std::enable_shared_from_this<TorrentHashController> {
public:
    static constexpr uint64_t kMiB = 1048576;

    // The limit from hashing_memory_limit (MiB) of the general settings of
    // the services' core (none: the process's).
    explicit TorrentHashController(std::shared_ptr<RunContext> services);
    TorrentHashController(std::shared_ptr<RunContext> services, uint64_t limit_bytes);

    bool IsOverLimit() const { return over_limit_.load(); }
    uint64_t GetBytesInUse() const { return in_use_.load(); }
    uint64_t GetLimit() const { return limit_; }

    // Hashes `count` bytes of the buffer, which hold file data from `offset`,
    // on the worker pool. Without a running pool the job is dropped and its
    // memory released at once.
    void QueueHashJob(const std::shared_ptr<TorrentHasher>& hasher,
                      std::shared_ptr<DiskBuffer> buffer, uint64_t offset, uint64_t count,
                      const std::shared_ptr<JobActivityMonitor>& monitor, const std::string& path);

    // The budget's two steps, with the hysteresis: on when the bytes in use
    // reach the limit, off only below half of it.
    void AddInUse(uint64_t bytes);
    void ReleaseInUse(uint64_t bytes);
    // Wakes the disk workers of the drive, so that a paused reader goes on.
    void WakeDrive(int64_t drive_id) const;

    // A chunk buffer of the size, reused when one is free: a fresh buffer of
    // megabytes per chunk costs the reader page faults, zeroing and unmapping
    // on every read. Whether it holds memory is for the caller to test.
    std::shared_ptr<DiskBuffer> AcquireBuffer(uint64_t size);
    size_t GetFreeBufferCount() const;

    // Buffers always kept for reuse. While chunks wait to be hashed, more
    // are kept as long as those waiting and those kept fit in the limit (a
    // reader of a large file keeps the whole budget in flight); once none
    // waits, the surplus is freed.
    static constexpr size_t kMaxFreeBuffers = 16;

private:
    void ReturnBuffer(DiskBuffer* buffer);

    std::shared_ptr<RunContext> services_;
    const uint64_t limit_;
    std::atomic<uint64_t> in_use_{0};
    std::atomic<bool> over_limit_{false};
    mutable std::mutex buffers_mutex_;
    std::vector<std::unique_ptr<DiskBuffer>> free_buffers_;
    uint64_t free_bytes_ = 0;  // the sizes of free_buffers_
};

class TorrentHashJob : public Worker::Job {
public:
    // Counts the buffer against the controller's budget until the job
    // completes or is dropped.
    TorrentHashJob(std::weak_ptr<TorrentHasher> hasher, std::shared_ptr<DiskBuffer> buffer,
                   uint64_t offset, uint64_t count,
                   std::shared_ptr<TorrentHashController> controller, std::string path);
    // A job dropped without completing still gives its memory back.
    ~TorrentHashJob() override;

    bool Run() override;
    void Complete() override;
    std::string GetDescription() const override;
    uint32_t GetDiskOperation() const override { return 2; }

    bool GetResult() const { return result_; }

private:
    void Release();

    std::weak_ptr<TorrentHasher> hasher_;
    std::shared_ptr<DiskBuffer> buffer_;
    const uint64_t offset_;
    const uint64_t count_;
    const uint64_t size_;
    std::shared_ptr<TorrentHashController> controller_;
    bool result_ = true;
    bool released_ = false;
    const std::string path_;
};
