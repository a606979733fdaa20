/*
 * Memory comes from the heap below 256 KiB, and from that size on from a mapping, made directly or
 * taken from a MappingPool. The constructor records which way was used, and the destructor returns
 * the memory the same way. In the pool, the list of kept mappings and their byte total change
 * together under the lock, while mapping and unmapping run outside it.
 */
#include "sync/fs/disk_io_buffer.h"

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <iterator>

namespace {

std::atomic<bool> g_fail_allocations{false};

// Far beyond any piece or chunk; keeps the rounding from wrapping.
constexpr uint64_t kMaxAllocation = uint64_t{1} << 48;

}  // namespace

uint64_t AlignedBuf::RoundToPages(uint64_t size) {
    if (size == 0) return kPageSize;
    if (size > kMaxAllocation) return 0;
    // Subtracting one first leaves an exact multiple as it is: 4096 gives 0 + 4096, while 4097
    // gives 4096 + 4096 = 8192.
    return ((size - 1) & ~(kPageSize - 1)) + kPageSize;
}

MappingPool::~MappingPool() {
    Release();
}

uint8_t* MappingPool::Take(uint64_t capacity) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = free_.rbegin(); it != free_.rend(); ++it) {
            // Only an exact size matches. A kept mapping still holds its former bytes, unlike a
            // fresh one, which reads as zeros.
            if (it->second != capacity) continue;
            uint8_t* memory = it->first;
            // The base of a reverse iterator lies one element further on, so next(it).base()
            // points at the very element `it` names.
            free_.erase(std::next(it).base());
            kept_ -= capacity;
            return memory;
        }
    }
    void* memory = mmap(nullptr, static_cast<size_t>(capacity), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : static_cast<uint8_t*>(memory);
}

void MappingPool::Give(uint8_t* memory, uint64_t capacity) {
    if (!memory) return;
    std::vector<std::pair<uint8_t*, uint64_t>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Within this bound the loop can make room, at worst by emptying the list. With a limit of
        // 16 MiB and four mappings of 4 MiB kept, a fifth drops just the oldest.
        if (capacity <= limit_) {
            // The oldest make room: the sizes a transfer uses now are the
            // ones worth keeping.
            size_t oldest = 0;
            while (kept_ + capacity > limit_ && oldest < free_.size()) {
                kept_ -= free_[oldest].second;
                dropped.push_back(free_[oldest++]);
            }
            free_.erase(free_.begin(), free_.begin() + static_cast<std::ptrdiff_t>(oldest));
            free_.emplace_back(memory, capacity);
            kept_ += capacity;
        } else {
            dropped.emplace_back(memory, capacity);
        }
    }
    for (const auto& [unmapped, size] : dropped) munmap(unmapped, static_cast<size_t>(size));
}

uint64_t MappingPool::Release() {
    std::vector<std::pair<uint8_t*, uint64_t>> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        taken.swap(free_);
        kept_ = 0;
    }
    uint64_t released = 0;
    for (const auto& [memory, capacity] : taken) {
        munmap(memory, static_cast<size_t>(capacity));
        released += capacity;
    }
    return released;
}

uint64_t MappingPool::GetKeptBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_;
}

AlignedBuf::AlignedBuf(uint64_t size, bool pinned, std::shared_ptr<MappingPool> pool)
    : pinned_(pinned) {
    capacity_ = RoundToPages(size);
    if (capacity_ == 0 || g_fail_allocations.load()) return;
    if (capacity_ >= kMappedSize) {
        if (pool) {
            memory_ = pool->Take(capacity_);
            // This reference keeps the pool alive until the mapping is handed back to it.
            if (memory_) pool_ = std::move(pool);
        } else {
            void* memory = mmap(nullptr, static_cast<size_t>(capacity_), PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (memory != MAP_FAILED) memory_ = static_cast<uint8_t*>(memory);
        }
        // After a failed mapping this stays false, so the destructor passes null to free, which
        // does nothing.
        mapped_ = memory_ != nullptr;
        return;
    }
    void* memory = nullptr;
    if (posix_memalign(&memory, kPageSize, static_cast<size_t>(capacity_)) == 0) {
        memory_ = static_cast<uint8_t*>(memory);
    }
}

AlignedBuf::~AlignedBuf() {
    if (mapped_ && pool_) {
        pool_->Give(memory_, capacity_);
    } else if (mapped_) {
        munmap(memory_, static_cast<size_t>(capacity_));
    } else {
        std::free(memory_);
    }
}

void AlignedBuf::FailAllocationsForTesting(bool fail) {
    g_fail_allocations.store(fail);
}
