/*
 * Gives page-aligned memory one type for both ways of getting it: each constructor sets the owned
 * flag, and the destructor frees by that flag alone.
 */
#include "sync/core/page_aligned_buffer.h"

#include <cstddef>

#include "sync/logging/pnlog.h"
#include "sync/util/posix/util_posix.h"

PageAlignedBuffer::PageAlignedBuffer(uint64_t size) : size_(size), owned_(true) {
    // For example, 5000 gives 8192 and 4096 stays 4096.
    const uint64_t capacity = RoundUpToPage(size);
    // A size within a page of 2^64 rounds to 0: no allocation can hold it.
    if (capacity < size || capacity > SIZE_MAX) return;
    data_ = static_cast<uint8_t*>(AlignedAlloc(static_cast<size_t>(capacity), kPageSize));
}

PageAlignedBuffer::PageAlignedBuffer(void* data, uint64_t size)
    : data_(static_cast<uint8_t*>(data)), size_(size), owned_(false) {
    HARD_ASSERT(reinterpret_cast<uintptr_t>(data) % kPageSize == 0);
}

PageAlignedBuffer::~PageAlignedBuffer() {
    if (owned_) AlignedFree(data_);
}
