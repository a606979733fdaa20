// A block of memory for disk reads and writes that starts on a 4096-byte
// boundary and whose capacity is a whole number of pages. It either owns
// memory it allocated (Allocate) or wraps page-aligned memory the caller owns
// (Attach), which it never frees.
//
// Threads: external synchronisation.
#pragma once

#include <cstdint>

class PageAlignedBuffer {
public:
    static constexpr uint64_t kPageSize = 4096;

    // The size rounded up to whole pages; 0 stays 0. Sizes within a page of
    // 2^64 wrap to 0 as well.
    static constexpr uint64_t RoundUpToPage(uint64_t size) {
        return ((size - 1) & ~(kPageSize - 1)) + kPageSize;
    }

    // Owned memory of the size's capacity; null data when the allocation
    // fails (or the capacity cannot hold the size).
    static PageAlignedBuffer Allocate(uint64_t size) { return PageAlignedBuffer(size); }
    // The caller's memory, which must start on a page boundary (a hard
    // assertion otherwise) and outlive the buffer.
    static PageAlignedBuffer Attach(void* data, uint64_t size) {
        return PageAlignedBuffer(data, size);
    }

    ~PageAlignedBuffer();
    PageAlignedBuffer(const PageAlignedBuffer&) = delete;
    PageAlignedBuffer& operator=(const PageAlignedBuffer&) = delete;

    uint8_t* GetData() const { return data_; }
    // The size asked for, not rounded.
    uint64_t GetSize() const { return size_; }
    uint64_t GetCapacity() const { return RoundUpToPage(size_); }
    bool IsOwned() const { return owned_; }

private:
    explicit PageAlignedBuffer(uint64_t size);
    PageAlignedBuffer(void* data, uint64_t size);

    uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
    bool owned_ = false;
};
