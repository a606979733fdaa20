// Room a tree is about to fill from a folder database, mapped and faulted in
// ahead by several threads before the rows are read: faulting it in while
// the rows are placed puts every fault on the placing thread's path, and on a
// virtual machine zeroing fresh memory costs more than filling it. A tree
// takes about a quarter more memory than its records in the database.
//
// Below `kTreeReserveFromBytes` of database nothing is done: the help would
// cost more than the faults. What was reserved and not used is unmapped when
// the reservation finishes or goes.
//
// Threads: the tree's (the reservation is made and finished on the thread
// that fills the tree, once no thread allocates from the tree any more).
#pragma once

#include <cstdint>

#include "sync/fs/tree/mem_allocator.h"
#include "sync/util/memory_populator.h"

inline constexpr uint64_t kTreeReserveFromBytes = 64u << 20;

class TreeMemoryReserve {
public:
    // Returns once the room is faulted in.
    TreeMemoryReserve(BaseAllocator* allocator, uint64_t database_bytes, unsigned most_threads)
        : allocator_(database_bytes >= kTreeReserveFromBytes ? allocator : nullptr) {
        if (!allocator_) return;
        MemoryPopulator(allocator_->Reserve(database_bytes / 4 * 5),
                        MemoryPopulator::ThreadsFor(most_threads))
            .Wait();
    }
    ~TreeMemoryReserve() { Finish(); }
    TreeMemoryReserve(const TreeMemoryReserve&) = delete;
    TreeMemoryReserve& operator=(const TreeMemoryReserve&) = delete;

    // The tree is filled: the room no chunk came from is unmapped.
    void Finish() {
        if (allocator_) allocator_->ReleaseReserve();
        allocator_ = nullptr;
    }

private:
    BaseAllocator* allocator_;
};
