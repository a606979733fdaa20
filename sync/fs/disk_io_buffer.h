// Page-aligned memory for disk I/O: file pieces in the read cache and chunks
// of a file being hashed. The memory is rounded up to whole 4096-byte pages
// and aligned on a page, so it can serve as the target of unbuffered and
// asynchronous reads and writes.
//
// An allocation that fails leaves the memory null and throws nothing; every
// user tests GetMemory() before it reads or writes through it.
//
// A buffer of a piece's size or more is a mapping of its own, given back to
// the system when the buffer goes: the heap would keep the pages of many such
// buffers long after a transfer freed them. A buffer made with a MappingPool
// hands its mapping to the pool instead, for the next buffer of its size.
//
// Threads: a buffer is a plain value; the pinned flag is atomic because the
// cache's owner and a reader may look at it from different threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// Mappings of freed buffers, kept for the next buffer of the same size. A
// fresh mapping costs a page fault for every page it is first written to
// and a TLB shootdown across the process's threads when it goes: on a large
// transfer, where every piece passes through such a buffer, that cost more
// than copying the bytes. What the pool keeps is bounded by its limit and
// goes back to the system at Release (the disk cache's idle release).
//
// Threads: every call takes the pool's lock; buffers are freed on the disk
// and hashing threads as well as the core's.
class MappingPool {
public:
    explicit MappingPool(uint64_t limit) : limit_(limit) {}
    ~MappingPool();
    MappingPool(const MappingPool&) = delete;
    MappingPool& operator=(const MappingPool&) = delete;

    // A mapping of `capacity` bytes (whole pages): a kept one when the pool
    // has one of that size, else a new one; null when none can be made.
    uint8_t* Take(uint64_t capacity);
    // Keeps the mapping, unmapping the oldest kept ones as far as the limit
    // needs; a mapping larger than the limit is unmapped.
    void Give(uint8_t* memory, uint64_t capacity);
    // Unmaps every kept mapping; the bytes given back.
    uint64_t Release();
    uint64_t GetKeptBytes() const;
    uint64_t GetLimit() const { return limit_; }

private:
    mutable std::mutex mutex_;
    const uint64_t limit_;
    uint64_t kept_ = 0;
    // Most recently given last: its pages are the likeliest still warm.
    std::vector<std::pair<uint8_t*, uint64_t>> free_;
};

class AlignedBuf {
public:
    static constexpr uint64_t kPageSize = 4096;
    // From this size on, the memory is mapped on its own.
    static constexpr uint64_t kMappedSize = 256 * 1024;

    explicit AlignedBuf(uint64_t size, bool pinned = false,
                        std::shared_ptr<MappingPool> pool = nullptr);
    ~AlignedBuf();
    AlignedBuf(const AlignedBuf&) = delete;
    AlignedBuf& operator=(const AlignedBuf&) = delete;

    // The size rounded up to whole pages (one page for 0); 0 for a size that
    // no allocation can hold.
    static uint64_t RoundToPages(uint64_t size);

    uint8_t* GetMemory() const { return memory_; }
    // The rounded size, or 0 when the allocation failed.
    uint64_t GetCapacity() const { return memory_ ? capacity_ : 0; }
    bool IsPinned() const { return pinned_.load(); }
    void SetPinned(bool pinned) { pinned_.store(pinned); }

    // Makes every later allocation fail until reset, so that the callers'
    // handling of a failed allocation can be shown. Process-wide.
    static void FailAllocationsForTesting(bool fail);

private:
    uint8_t* memory_ = nullptr;
    uint64_t capacity_ = 0;
    bool mapped_ = false;
    std::atomic<bool> pinned_;
    std::shared_ptr<MappingPool> pool_;
};

// A chunk of file data for a disk job: an unpinned aligned buffer of its
// own whose requested size is remembered beside its page-rounded capacity,
// or a view of memory another owner keeps (a piece held by the disk cache),
// which the view keeps alive through `keep`.
class DiskBuffer {
public:
    explicit DiskBuffer(uint64_t size, std::shared_ptr<MappingPool> pool = nullptr) : size_(size) {
        own_.emplace(size, false, std::move(pool));
        memory_ = own_->GetMemory();
        capacity_ = own_->GetCapacity();
    }
    // `capacity` (at least `size`) is what an unbuffered write may move.
    DiskBuffer(uint8_t* memory, uint64_t size, uint64_t capacity, std::shared_ptr<const void> keep)
        : size_(size),
          memory_(memory),
          capacity_(memory ? std::max(size, capacity) : 0),
          keep_(std::move(keep)) {}
    DiskBuffer(const DiskBuffer&) = delete;
    DiskBuffer& operator=(const DiskBuffer&) = delete;

    uint8_t* GetMemory() const { return memory_; }
    uint64_t GetSize() const { return size_; }
    uint64_t GetCapacity() const { return capacity_; }
    bool IsAllocated() const { return memory_ != nullptr; }
    // The memory belongs to another owner (the disk cache).
    bool IsView() const { return !own_.has_value(); }

private:
    const uint64_t size_;
    std::optional<AlignedBuf> own_;
    uint8_t* memory_ = nullptr;
    uint64_t capacity_ = 0;
    std::shared_ptr<const void> keep_;
};
