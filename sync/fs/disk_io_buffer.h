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
// buffers long after a transfer freed them.
//
// Threads: a buffer is a plain value; the pinned flag is atomic because the
// cache's owner and a reader may look at it from different threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

class AlignedBuf {
public:
    static constexpr uint64_t kPageSize = 4096;
    // From this size on, the memory is mapped on its own.
    static constexpr uint64_t kMappedSize = 256 * 1024;

    explicit AlignedBuf(uint64_t size, bool pinned = false);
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
};

// A chunk of file data for a disk job: an unpinned aligned buffer of its
// own whose requested size is remembered beside its page-rounded capacity,
// or a view of memory another owner keeps (a piece held by the disk cache),
// which the view keeps alive through `keep`.
class DiskBuffer {
public:
    explicit DiskBuffer(uint64_t size) : size_(size) {
        own_.emplace(size);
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
