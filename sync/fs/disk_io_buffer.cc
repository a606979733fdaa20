#include "sync/fs/disk_io_buffer.h"

#include <sys/mman.h>

#include <cstdlib>

namespace {

std::atomic<bool> g_fail_allocations{false};

// Far beyond any piece or chunk; keeps the rounding from wrapping.
constexpr uint64_t kMaxAllocation = uint64_t{1} << 48;

}  // namespace

uint64_t AlignedBuf::RoundToPages(uint64_t size) {
    if (size == 0) return kPageSize;
    if (size > kMaxAllocation) return 0;
    return ((size - 1) & ~(kPageSize - 1)) + kPageSize;
}

AlignedBuf::AlignedBuf(uint64_t size, bool pinned) : pinned_(pinned) {
    capacity_ = RoundToPages(size);
    if (capacity_ == 0 || g_fail_allocations.load()) return;
    if (capacity_ >= kMappedSize) {
        void* memory = mmap(nullptr, static_cast<size_t>(capacity_), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory != MAP_FAILED) {
            memory_ = static_cast<uint8_t*>(memory);
            mapped_ = true;
        }
        return;
    }
    void* memory = nullptr;
    if (posix_memalign(&memory, kPageSize, static_cast<size_t>(capacity_)) == 0) {
        memory_ = static_cast<uint8_t*>(memory);
    }
}

AlignedBuf::~AlignedBuf() {
    if (mapped_) {
        munmap(memory_, static_cast<size_t>(capacity_));
    } else {
        std::free(memory_);
    }
}

void AlignedBuf::FailAllocationsForTesting(bool fail) {
    g_fail_allocations.store(fail);
}
