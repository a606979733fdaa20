// Page-aligned memory for disk I/O: file pieces in the read cache and chunks
// of a file being hashed. The memory is rounded up to whole 4096-byte pages
// and aligned on a page, so it can serve as the target of unbuffered and
// asynchronous reads and writes.
//
// An allocation that fails leaves the memory null and throws nothing; every
// user tests GetMemory() before it reads or writes through it.
//
// Threads: a buffer is a plain value; the pinned flag is atomic because the
// cache's owner and a reader may look at it from different threads.
#pragma once

#include <atomic>
#include <cstdint>

class AlignedBuf {
public:
    static constexpr uint64_t kPageSize = 4096;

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
    std::atomic<bool> pinned_;
};

// A chunk of file data read for hashing: an unpinned aligned buffer whose
// requested size is remembered beside its page-rounded capacity.
class DiskBuffer {
public:
    explicit DiskBuffer(uint64_t size) : size_(size), buffer_(size) {}

    uint8_t* GetMemory() const { return buffer_.GetMemory(); }
    uint64_t GetSize() const { return size_; }
    uint64_t GetCapacity() const { return buffer_.GetCapacity(); }
    bool IsAllocated() const { return buffer_.GetMemory() != nullptr; }

private:
    const uint64_t size_;
    AlignedBuf buffer_;
};
