/*
 * Counts the memory of file chunks that wait to be hashed, recycles their buffers and wraps each
 * chunk in a worker pool job. A buffer comes from AcquireBuffer, is filled by the reader and goes
 * to QueueHashJob; the job's constructor adds its size to the count, Run hashes it, and Complete
 * takes the size off again. Once the last reference to the buffer goes, its deleter brings it back
 * to the free list if the controller still lives. The controller must be owned by a shared_ptr,
 * because jobs and deletors are tied to it through shared_from_this and weak_from_this.
 */
#include "sync/fs/jobs/torrent_hash_controller.h"

#include <algorithm>

#include "sync/core/run_context.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/disk_io_buffer.h"
#include "sync/fs/jobs/torrent_hasher.h"
#include "sync/settings/global_settings.h"
#include "sync/util/strfmt.h"

std::string FormatJobDescription(const std::string& text, const int64_t* offset) {
    if (!offset) return text;
    return Strfmt_String("%s offset: %Ld", text.c_str(), *offset);
}

// ---------------------------------------------------------------------------
// TorrentHashController

TorrentHashController::TorrentHashController(std::shared_ptr<RunContext> services)
    : services_(std::move(services)),
      limit_(static_cast<uint64_t>(std::max<int32_t>(
                 GeneralSettingsOf(services_.get()).hashing_memory_limit.load(), 0)) *
             kMiB) {}

TorrentHashController::TorrentHashController(std::shared_ptr<RunContext> services,
                                             uint64_t limit_bytes)
    : services_(std::move(services)), limit_(limit_bytes) {}

void TorrentHashController::AddInUse(uint64_t bytes) {
    // fetch_add gives the value before the addition, so adding bytes again yields the total this
    // very call produced, even when other threads add at the same time.
    const uint64_t in_use = in_use_.fetch_add(bytes) + bytes;
    if (in_use >= limit_) over_limit_.store(true);
}

void TorrentHashController::ReleaseInUse(uint64_t bytes) {
    // Must mirror an earlier AddInUse of the same size: the counter is unsigned and would wrap
    // below zero. With a limit of 64 MiB the flag goes on at 64 and stays on at 32, and the
    // release that leaves 30 clears it.
    const uint64_t in_use = in_use_.fetch_sub(bytes) - bytes;
    // Nothing in flight is never over the limit: with a limit of less than
    // one chunk (0 is a value the setting takes) readers would otherwise
    // wait forever for a release that cannot come.
    if (over_limit_.load()) over_limit_.store(in_use != 0 && in_use >= limit_ / 2);
    if (in_use != 0) return;
    // Idle: what a large file needed in flight is not held on to. The
    // oldest go; they are freed once the lock is let go.
    std::vector<std::unique_ptr<DiskBuffer>> surplus;
    // Declared after surplus, so it is destroyed first; swapping the two would free megabytes
    // while other threads wait for the mutex.
    std::lock_guard<std::mutex> lock(buffers_mutex_);
    if (free_buffers_.size() <= kMaxFreeBuffers) return;
    const auto end = free_buffers_.end() - static_cast<std::ptrdiff_t>(kMaxFreeBuffers);
    for (auto it = free_buffers_.begin(); it != end; ++it) {
        free_bytes_ -= (*it)->GetSize();
        surplus.push_back(std::move(*it));
    }
    // The moved-from entries are null and must go before the lock does, since AcquireBuffer
    // dereferences each entry it passes.
    free_buffers_.erase(free_buffers_.begin(), end);
}

void TorrentHashController::WakeDrive(int64_t drive_id) const {
    // -1 is the drive a hasher reports until SetDriveId is called: there is nobody to wake.
    if (drive_id == -1 || !services_) return;
    if (std::shared_ptr<DiskIO> pools = services_->disk_io.lock()) pools->WakeDrive(drive_id);
}

std::shared_ptr<DiskBuffer> TorrentHashController::AcquireBuffer(uint64_t size) {
    std::unique_ptr<DiskBuffer> buffer;
    {
        std::lock_guard<std::mutex> lock(buffers_mutex_);
        // The buffer returned last first: its memory is the likeliest still
        // in the processor's caches.
        for (auto it = free_buffers_.rbegin(); it != free_buffers_.rend(); ++it) {
            // Only an exact match is reused, because the size is also what a job charges to the
            // budget.
            if ((*it)->GetSize() == size) {
                buffer = std::move(*it);
                // A reverse iterator's base() is one past its element: for the last of three
                // buffers base() is index 3 and std::next(it).base() is index 2, the one meant.
                // The erase invalidates the iterator, hence the break.
                free_buffers_.erase(std::next(it).base());
                free_bytes_ -= size;
                break;
            }
        }
    }
    // Allocated outside the lock, so that a slow allocation does not hold up other threads.
    if (!buffer) buffer = std::make_unique<DiskBuffer>(size);
    std::weak_ptr<TorrentHashController> owner = weak_from_this();
    // The deleter holds the controller weakly: a buffer may outlive it and is then simply deleted.
    return std::shared_ptr<DiskBuffer>(buffer.release(), [owner](DiskBuffer* released) {
        if (std::shared_ptr<TorrentHashController> controller = owner.lock()) {
            controller->ReturnBuffer(released);
        } else {
            delete released;
        }
    });
}

void TorrentHashController::ReturnBuffer(DiskBuffer* buffer) {
    std::unique_ptr<DiskBuffer> owned(buffer);
    // A buffer without memory is not kept, or a later reader would be handed the same failure.
    if (!owned->IsAllocated()) return;
    const uint64_t size = owned->GetSize();
    std::lock_guard<std::mutex> lock(buffers_mutex_);
    // Read under the mutex on purpose: a return that still sees bytes in use has stored its buffer
    // before ReleaseInUse can lock and trim, so the trim catches it.
    const uint64_t in_use = in_use_.load();
    // With a limit of 64 MiB, 20 in use and 16 free buffers of 2 MiB, one more gives 20 + 32 + 2 =
    // 54 and is kept.
    const bool keep = free_buffers_.size() < kMaxFreeBuffers ||
                      (in_use != 0 && in_use + free_bytes_ + size <= limit_);
    if (!keep) return;
    free_bytes_ += size;
    free_buffers_.push_back(std::move(owned));
}

size_t TorrentHashController::GetFreeBufferCount() const {
    std::lock_guard<std::mutex> lock(buffers_mutex_);
    return free_buffers_.size();
}

void TorrentHashController::QueueHashJob(const std::shared_ptr<TorrentHasher>& hasher,
                                         std::shared_ptr<DiskBuffer> buffer, uint64_t offset,
                                         uint64_t count,
                                         const std::shared_ptr<JobActivityMonitor>& monitor,
                                         const std::string& path) {
    auto job = std::make_unique<TorrentHashJob>(hasher, std::move(buffer), offset, count,
                                                shared_from_this(), path);
    job->SetActivity(kJobActivityHashing, monitor);
    std::shared_ptr<WorkerPool> pool = services_ ? services_->worker_pool.lock() : nullptr;
    // A pool without its completion queue could never hand the job back.
    if (!pool || pool->GetDefaultCompletionQueue() < 0) return;
    pool->QueueJob(std::move(job));
}

// ---------------------------------------------------------------------------
// TorrentHashJob

TorrentHashJob::TorrentHashJob(std::weak_ptr<TorrentHasher> hasher,
                               std::shared_ptr<DiskBuffer> buffer, uint64_t offset, uint64_t count,
                               std::shared_ptr<TorrentHashController> controller, std::string path)
    : hasher_(std::move(hasher)),
      buffer_(std::move(buffer)),
      offset_(offset),
      count_(count),
      size_(buffer_ ? buffer_->GetSize() : 0),
      controller_(std::move(controller)),
      path_(std::move(path)) {
    // The whole buffer is charged, not just count_, since a short last chunk occupies the same
    // memory.
    if (controller_) controller_->AddInUse(size_);
}

TorrentHashJob::~TorrentHashJob() {
    Release();
}

void TorrentHashJob::Release() {
    // Both Complete and the destructor come here; the flag keeps the bytes from being subtracted
    // twice.
    if (released_ || !controller_) return;
    released_ = true;
    controller_->ReleaseInUse(size_);
}

bool TorrentHashJob::Run() {
    // The job does not keep the hasher alive: if the file was given up meanwhile, the chunk is
    // skipped.
    if (std::shared_ptr<TorrentHasher> hasher = hasher_.lock()) {
        uint8_t* memory = buffer_ ? buffer_->GetMemory() : nullptr;
        result_ = hasher->HashBuffer(memory, count_, offset_);
    }
    return true;
}

void TorrentHashJob::Complete() {
    // The bytes and the buffer go before the wake-up, so that a woken reader finds the lower
    // count.
    Release();
    buffer_.reset();
    std::shared_ptr<TorrentHasher> hasher = hasher_.lock();
    if (hasher && controller_) controller_->WakeDrive(hasher->GetDriveId());
}

std::string TorrentHashJob::GetDescription() const {
    const int64_t offset = static_cast<int64_t>(offset_);
    return FormatJobDescription(path_, &offset);
}
