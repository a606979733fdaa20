// Memory for folder trees: nodes, entries and names come from large chunks
// instead of one heap call each, freed blocks are recycled through per-size
// free lists, and the whole tree is released at once by dropping the chunks.
//
// MemAllocator<Size, Align> serves blocks in size classes of Align bytes up to
// Size bytes. Every block carries an 8-byte header (a marker and its size)
// before the caller's bytes. Memory only grows while the allocator lives:
// freed blocks are reused for requests of the same class, and freed blocks
// larger than Size are cut into Size-byte pieces (and a tail of its own class).
//
// Trees hold an allocator through BaseAllocator; a tree without one uses the
// general heap.
//
// The first chunk comes from the heap. A tree that outgrows it is a large
// one: its later chunks are cut from slabs of 32 MiB mapped on their own,
// aligned for and advised to huge pages, so that the kernel may back them
// with one fault per 2 MiB instead of one per page (on a virtual machine a
// fault costs microseconds, and a million-entry tree takes 150,000 pages).
//
// Threads: none of its own; an allocator belongs to one tree and is used under
// that tree's discipline (the core lock). Reserve's stretches are the one
// exception: another thread may fault their pages in (never write to them)
// while the owner hands them out, until ReleaseReserve.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "sync/logging/pnlog.h"

class BaseAllocator {
public:
    virtual ~BaseAllocator() = default;
    // A block of at least `size` usable bytes.
    virtual void* Alloc(size_t size) = 0;
    // A new block with the old contents; size 0 frees the block and answers null.
    virtual void* Realloc(void* pointer, size_t size) = 0;
    // Null is ignored.
    virtual void Free(void* pointer) = 0;
    // Room the tree is about to fill, such as a load of many entries: slabs
    // of at least `bytes` in all, mapped now as the ones its next chunks come
    // from, and answered as (start, length) stretches so that a helper thread
    // can fault their pages in ahead of the owner (madvise with
    // MADV_POPULATE_WRITE; never writes). Empty when nothing was mapped.
    virtual std::vector<std::pair<void*, size_t>> Reserve(size_t bytes) = 0;
    // Unmaps the reserved slabs no chunk came from; the helper must be done.
    virtual void ReleaseReserve() = 0;
    // Bytes per chunk; changed only before the first allocation.
    virtual void SetChunkSize(size_t bytes) = 0;
    virtual size_t GetChunkSize() const = 0;
    virtual size_t GetChunkCount() const = 0;

protected:
    template <typename>
    friend class SyncTree;
    // Set by the owning tree just before it destroys its nodes: the chunks are
    // about to go anyway, so Free does nothing.
    virtual void SetDiscarding(bool on) = 0;
};

template <uint32_t Size, uint32_t Align>
class MemAllocator final : public BaseAllocator {
    static_assert(Size % Align == 0 && Align >= 8 && Align % 8 == 0, "bad size classes");

public:
    static constexpr uint32_t kMarker = 0xEFBEADDEu;
    static constexpr uint32_t kHeaderSize = 8;
    static constexpr uint32_t kClassCount = Size / Align;
    static constexpr size_t kDefaultChunkSize = 0x100000;

    MemAllocator() = default;
    ~MemAllocator() override {
        for (void* chunk : chunks_)
            if (!InSlab(chunk)) std::free(chunk);
        for (const Slab& slab : slabs_) munmap(slab.mapping, slab.length);
    }
    MemAllocator(const MemAllocator&) = delete;
    MemAllocator& operator=(const MemAllocator&) = delete;

    // The bytes a request of `size` takes, header included.
    static constexpr size_t RoundedSize(size_t size) {
        return (size + kHeaderSize + Align - 1) / Align * Align;
    }
    // The free-list class of a block of that many bytes (header included).
    static constexpr size_t ClassOf(size_t rounded) { return rounded / Align - 1; }

    void* Alloc(size_t size) override {
        const size_t rounded = RoundedSize(size);
        HARD_ASSERT(rounded <= chunkSize_);
        const size_t cls = ClassOf(rounded);
        uint8_t* block = nullptr;
        if (cls < kClassCount && !free_[cls].empty()) {
            block = static_cast<uint8_t*>(free_[cls].back());
            free_[cls].pop_back();
        } else {
            if (chunks_.empty() || bump_ + rounded >= chunkSize_) {
                void* chunk = chunks_.empty() ? nullptr : SlabChunk();
                if (!chunk) chunk = std::malloc(chunkSize_);
                HARD_ASSERT(chunk != nullptr);
                chunks_.push_back(chunk);
                bump_ = 0;
                mapped_ = 0;
            }
            block = static_cast<uint8_t*>(chunks_.back()) + bump_;
            bump_ += rounded;
            // A tree that outgrew its first chunk is a large one, filled from
            // end to end: faulting its pages in one by one on first touch
            // costs far more than mapping a stretch ahead in one call.
            if (bump_ > mapped_ && chunks_.size() > 1) MapAhead();
            // The next blocks come from right behind this one: fetch their
            // lines now, so that the caller's first stores into them do not
            // each wait for memory.
            const uint8_t* ahead = static_cast<const uint8_t*>(chunks_.back()) + bump_;
            for (size_t line = 0; line < kFetchAhead && bump_ + line < chunkSize_; line += 64)
                __builtin_prefetch(ahead + line, 1);
        }
        const uint32_t header[2] = {kMarker, static_cast<uint32_t>(rounded)};
        std::memcpy(block, header, sizeof(header));
        return block + kHeaderSize;
    }

    void Free(void* pointer) override {
        if (!pointer || discarding_) return;
        uint8_t* block = static_cast<uint8_t*>(pointer) - kHeaderSize;
        uint32_t header[2];
        std::memcpy(header, block, sizeof(header));
        HARD_ASSERT(header[0] == kMarker);
        const size_t rounded = header[1];
        if (rounded < Size) {
            free_[ClassOf(rounded)].push_back(block);
            return;
        }
        size_t offset = 0;
        for (; offset + Size <= rounded; offset += Size)
            free_[kClassCount - 1].push_back(block + offset);
        if (rounded > offset) free_[ClassOf(rounded - offset)].push_back(block + offset);
    }

    void* Realloc(void* pointer, size_t size) override {
        if (size == 0) {
            Free(pointer);
            return nullptr;
        }
        void* fresh = Alloc(size);
        if (pointer) {
            uint32_t header[2];
            std::memcpy(header, static_cast<uint8_t*>(pointer) - kHeaderSize, sizeof(header));
            const size_t usable = header[1] - kHeaderSize;
            std::memcpy(fresh, pointer, usable < size ? usable : size);
            Free(pointer);
        }
        return fresh;
    }

    std::vector<std::pair<void*, size_t>> Reserve(size_t bytes) override {
        std::vector<std::pair<void*, size_t>> stretches;
        for (size_t mapped = 0; mapped < bytes;) {
            if (!MapSlab(true)) break;
            stretches.emplace_back(slabs_.back().begin, slabs_.back().end - slabs_.back().begin);
            mapped += stretches.back().second;
        }
        return stretches;
    }
    void ReleaseReserve() override {
        for (size_t i = slabsUsed_; i < slabs_.size(); ++i)
            munmap(slabs_[i].mapping, slabs_[i].length);
        slabs_.resize(slabsUsed_);
    }

    // Only before the first allocation.
    void SetChunkSize(size_t bytes) override {
        if (chunks_.empty() && bytes >= Size) chunkSize_ = bytes;
    }
    size_t GetChunkSize() const override { return chunkSize_; }
    size_t GetChunkCount() const override { return chunks_.size(); }
    // Slabs mapped, reserved ones included.
    size_t GetSlabCount() const { return slabs_.size(); }
    // Blocks waiting on the free list of a class.
    size_t GetFreeCount(size_t cls) const { return cls < kClassCount ? free_[cls].size() : 0; }
    bool IsDiscarding() const { return discarding_; }

protected:
    void SetDiscarding(bool on) override { discarding_ = on; }

private:
    friend struct MemAllocatorTestPeer;

    static constexpr size_t kMapStep = 256 * 1024;
    static constexpr size_t kFetchAhead = 256;
    // Best effort: older kernels refuse the advice, and pages then come in
    // on first touch as usual.
    void MapAhead() {
        const size_t until = std::min(chunkSize_, (bump_ / kMapStep + 1) * kMapStep);
        const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        const uintptr_t base = reinterpret_cast<uintptr_t>(chunks_.back());
        const uintptr_t begin = (base + mapped_ + page - 1) & ~(page - 1);
        const uintptr_t end = (base + until) & ~(page - 1);
        if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
        mapped_ = until;
    }

    struct Slab {
        void* mapping;
        size_t length;
        uint8_t* begin;
        uint8_t* end;
    };
    static constexpr size_t kHugePage = 2 * 1024 * 1024;
    static constexpr size_t kSlabBytes = 32 * 1024 * 1024;

    bool InSlab(const void* chunk) const {
        for (const Slab& slab : slabs_)
            if (chunk >= slab.begin && chunk < slab.end) return true;
        return false;
    }
    // A slab of whole chunks after the others; false when the system has no
    // memory to map (the heap is asked then). Huge pages only for a reserve,
    // which is taken for a tree known to be large and faulted in ahead by
    // helper threads: a tree that grows entry by entry would otherwise pay
    // for zeroing (and, with the kernel's defrag setting, compacting) 2 MiB
    // on the thread that places its next entry, and hold the whole 2 MiB
    // however few entries it has.
    bool MapSlab(bool huge) {
        const size_t usable = std::max<size_t>(1, kSlabBytes / chunkSize_) * chunkSize_;
        const size_t length = usable + kHugePage;
        void* at =
            mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) return false;
        uint8_t* begin = reinterpret_cast<uint8_t*>(
            (reinterpret_cast<uintptr_t>(at) + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1));
        // Best effort: without transparent huge pages the slab is backed page
        // by page, as heap chunks are.
        if (huge) madvise(begin, usable, MADV_HUGEPAGE);
        slabs_.push_back({at, length, begin, begin + usable});
        return true;
    }
    // The next chunk from the slab in use, then from the next one (reserved
    // or mapped now); null when none could be mapped.
    void* SlabChunk() {
        if (slabsUsed_ == 0 || slabNext_ + chunkSize_ > slabs_[slabsUsed_ - 1].end) {
            if (slabsUsed_ == slabs_.size() && !MapSlab(false)) return nullptr;
            slabNext_ = slabs_[slabsUsed_++].begin;
        }
        void* chunk = slabNext_;
        slabNext_ += chunkSize_;
        return chunk;
    }

    // Mapped slabs in the order their chunks are handed out; the first
    // `slabsUsed_` gave chunks, the others are reserved.
    std::vector<Slab> slabs_;
    size_t slabsUsed_ = 0;
    uint8_t* slabNext_ = nullptr;

    std::vector<void*> chunks_;
    std::vector<void*> free_[kClassCount];
    size_t bump_ = 0;
    // How far the current chunk was mapped ahead.
    size_t mapped_ = 0;
    size_t chunkSize_ = kDefaultChunkSize;
    bool discarding_ = false;
};

// The allocator of folder trees and of the trash tree.
using TreeAllocator = MemAllocator<512u, 32u>;
using TrashTreeAllocator = MemAllocator<128u, 32u>;
