// Room a tree is about to fill, mapped and faulted in ahead by several
// threads: faulting it in while the entries are placed puts every fault on
// the placing thread's path, and on a virtual machine zeroing fresh memory
// costs more than filling it.
//
// A load from a folder database waits for the room before the rows are read
// (a tree takes about a quarter more memory than its records in the
// database); below `kTreeReserveFromBytes` of database nothing is done, the
// help would cost more than the faults. A large batch of entries from a peer
// does not wait: the room is faulted in while the batch's signatures are
// checked, and is ready, or partly so, when the entries are placed. What was
// reserved and not used is unmapped when the reservation finishes or goes.
//
// Threads: the tree's (the reservation is made and finished on the thread
// that fills the tree, once no thread allocates from the tree any more, and
// always before the tree goes). The helpers are stopped before the room is
// unmapped.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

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
    // Room for `tree_bytes` more of the tree, faulted in by helper threads
    // while the caller goes on; null without an allocator or bytes.
    static std::unique_ptr<TreeMemoryReserve> InBackground(BaseAllocator* allocator,
                                                           uint64_t tree_bytes,
                                                           unsigned most_threads) {
        if (!allocator || tree_bytes == 0) return nullptr;
        return std::unique_ptr<TreeMemoryReserve>(
            new TreeMemoryReserve(allocator, tree_bytes, most_threads, Background{}));
    }
    ~TreeMemoryReserve() { Finish(); }
    TreeMemoryReserve(const TreeMemoryReserve&) = delete;
    TreeMemoryReserve& operator=(const TreeMemoryReserve&) = delete;

    // The tree is filled, or about to go: the helpers stop where they are,
    // and the room no chunk came from is unmapped.
    void Finish() {
        populator_.reset();
        if (allocator_) allocator_->ReleaseReserve();
        allocator_ = nullptr;
    }

private:
    struct Background {};
    TreeMemoryReserve(BaseAllocator* allocator, uint64_t tree_bytes, unsigned most_threads,
                      Background)
        : allocator_(allocator) {
        // Whole slabs are mapped, but only the bytes asked for are faulted
        // in: the rest of the last slab costs no memory unless it is used.
        MemoryPopulator::Stretches stretches = allocator_->Reserve(tree_bytes);
        uint64_t left = tree_bytes;
        for (auto& stretch : stretches) {
            stretch.second = static_cast<size_t>(std::min<uint64_t>(stretch.second, left));
            left -= stretch.second;
        }
        while (!stretches.empty() && stretches.back().second == 0) stretches.pop_back();
        populator_ = std::make_unique<MemoryPopulator>(std::move(stretches),
                                                       MemoryPopulator::ThreadsFor(most_threads));
    }

    BaseAllocator* allocator_;
    // The helpers of a reservation made in the background, until Finish.
    std::unique_ptr<MemoryPopulator> populator_;
};
