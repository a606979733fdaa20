// Reference-counted memory blocks that packet and stream data is carved from,
// the vectors and pools that own them, and the span allocator of one data
// stream.
//
// A block is one allocation: a header, then the payload. Spans cut from a
// block count uses in the block's atomic use count; a block whose count is 0
// is idle. Standalone blocks (AllocBlock) are freed by the holder whose
// release brings the count to 0; blocks in an ArenaBlockVector stay listed
// until the vector compacts or clears them, and a block that a vector lets
// go of while still referenced (a clear, or WaitIdleAndClear past its last
// round) is freed by its last reference instead.
//
// Every block remembers the allocator that made it and is freed through it:
// the heap by default, anonymous page mappings for owners that ask for them.
//
// Threads: a vector, a pool and a SpanAlloc belong to one owner and are used
// on one thread at a time; only use counts change on other threads
// (atomically).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Utp3 {

// Where block memory comes from. The plain class is the heap; Free gets the
// size that Alloc was asked for. Implementations hold no state that changes.
class ArenaMemAlloc {
public:
    virtual ~ArenaMemAlloc() = default;
    virtual void Free(void* memory, size_t size) const;
    // Null when the system has no memory to give.
    virtual void* Alloc(size_t size) const;
};

// Anonymous private page mappings, given back to the system when freed.
class MmapAlloc : public ArenaMemAlloc {
public:
    void Free(void* memory, size_t size) const override;
    void* Alloc(size_t size) const override;
};

namespace Arena {

struct Block {
    // What the allocator returned: what is freed.
    void* raw = nullptr;
    // The payload, 16-byte aligned.
    uint8_t* data = nullptr;
    uint64_t size = 0;
    // 0 for memory the arena must never free.
    uint8_t owned = 1;
    // Live references; the top bit marks a block its vector gave up on.
    std::atomic<uint64_t> useCount{0};
    const ArenaMemAlloc* allocator = nullptr;
};

// The header and its alignment slack: payload size plus this is one block.
inline constexpr size_t kBlockOverhead = 56;
// Set in `useCount` of a block that no vector lists any more while it is
// still referenced: its last reference frees it.
inline constexpr uint64_t kAbandoned = uint64_t{1} << 63;

const ArenaMemAlloc& HeapAllocator();
const ArenaMemAlloc& PageAllocator();

// A block of `size` payload bytes, idle. The tag names the caller. Running
// out of memory ends the process: the callers have no failure path.
Block* AllocBlock(const char* tag, uint64_t size, const ArenaMemAlloc& allocator = HeapAllocator());
// Frees an owned block through its allocator; callers call it once no
// reference remains.
void ReleaseBlock(Block* block);
// Drops references to a standalone block; the last one frees it.
void Unref(Block* block, uint64_t count = 1);
// Drops references to a listed block: it becomes idle for its vector, or,
// when the vector gave up on it, the last reference frees it.
void Drop(Block* block, uint64_t count = 1);
// A vector lets go of a block that may still be referenced: freed now when
// idle, otherwise by its last reference.
void Abandon(Block* block);

// One reference to memory inside a standalone block.
class Ptr {
public:
    Ptr() = default;
    // Takes one more reference to `block`.
    Ptr(Block* block, uint8_t* data);
    ~Ptr() { Reset(); }
    Ptr(Ptr&& other) noexcept : data_(other.data_), block_(other.block_) {
        other.data_ = nullptr;
        other.block_ = nullptr;
    }
    Ptr& operator=(Ptr&& other) noexcept;
    Ptr(const Ptr&) = delete;
    Ptr& operator=(const Ptr&) = delete;

    void Reset();
    uint8_t* data() const { return data_; }
    Block* block() const { return block_; }

private:
    uint8_t* data_ = nullptr;
    Block* block_ = nullptr;
};

}  // namespace Arena
}  // namespace Utp3

// Blocks owned together, sorted by size (equal sizes in creation order).
class ArenaBlockVector {
public:
    // The sum of all block sizes (1 when there are none) and the share of it
    // in blocks that are in use.
    struct Usage {
        uint64_t total = 1;
        double share = 0.0;
    };
    static constexpr int kWaitRounds = 300;
    static constexpr std::chrono::milliseconds kWaitPause{100};

    ArenaBlockVector(std::string name, size_t count, uint64_t size,
                     const Utp3::ArenaMemAlloc& allocator = Utp3::Arena::HeapAllocator());
    explicit ArenaBlockVector(std::string name) : ArenaBlockVector(std::move(name), 0, 0) {}
    ~ArenaBlockVector();
    ArenaBlockVector(ArenaBlockVector&& other) noexcept;
    // Clears this vector's own blocks first.
    ArenaBlockVector& operator=(ArenaBlockVector&& other) noexcept;
    ArenaBlockVector(const ArenaBlockVector&) = delete;
    ArenaBlockVector& operator=(const ArenaBlockVector&) = delete;

    // The first idle block of at least `size` bytes, or null.
    Utp3::Arena::Block* FindIdleBlock(uint64_t size) const;
    // An idle block of at least `size`, else a new one of exactly `size`.
    Utp3::Arena::Block* GetBlock(uint64_t size, bool* created = nullptr);
    // The first idle block of any size, or null.
    Utp3::Arena::Block* FindAnyIdleBlock() const;
    Utp3::Arena::Block* Create(uint64_t size);
    // Frees the idle blocks; the others keep their order.
    void Compact();
    // Lets go of every block: freed now, or by its last reference when a
    // span still holds it.
    void Clear();
    // Compacts until the vector is empty, pausing between rounds; after the
    // last round the blocks still referenced are let go without being freed:
    // their last reference frees them.
    void WaitIdleAndClear(int rounds = kWaitRounds, std::chrono::milliseconds pause = kWaitPause);
    Usage Stats() const;

    size_t size() const { return blocks_.size(); }
    Utp3::Arena::Block* at(size_t index) const { return blocks_[index]; }
    const std::string& name() const { return name_; }

private:
    std::vector<Utp3::Arena::Block*> blocks_;
    std::string name_;
    const Utp3::ArenaMemAlloc* allocator_;
};

// A pool of blocks: a fixed vector, a list of blocks that may still be made
// on demand, and an overflow of blocks of at least 1 MiB unless the pool is
// fixed-only.
class ArenaBlockPool {
public:
    struct Reserve {
        uint64_t count = 0;
        uint64_t size = 0;
    };
    static constexpr uint64_t kOverflowBlock = 0x100000;

    ArenaBlockPool(std::string name, size_t count, uint64_t size, const Reserve* reserve,
                   size_t reserve_count, bool fixed_only);

    // An idle block of at least `size` bytes; null when a fixed-only pool has
    // none and no reserve entry fits.
    Utp3::Arena::Block* GetBlock(uint64_t size);
    // Frees the idle blocks and restores the reserve as constructed.
    void Rewind();
    void WaitIdleAndClear(int rounds = ArenaBlockVector::kWaitRounds,
                          std::chrono::milliseconds pause = ArenaBlockVector::kWaitPause);

    const ArenaBlockVector& fixed() const { return fixed_; }
    const ArenaBlockVector* overflow() const { return overflow_ ? &*overflow_ : nullptr; }
    const std::vector<Reserve>& reserve() const { return reserve_; }

private:
    ArenaBlockVector fixed_;
    std::optional<ArenaBlockVector> overflow_;
    std::vector<Reserve> reserve_;
    std::vector<Reserve> reserve_initial_;
};

namespace Utp3 {

class SpanAlloc {
public:
    using SizeFunction = std::function<size_t()>;

    SpanAlloc(std::string name, uint64_t span_size, SizeFunction size_function,
              const ArenaMemAlloc& allocator = Arena::HeapAllocator());
    // Blocks of `block_size` bytes.
    SpanAlloc(std::string name, uint64_t block_size);
    ~SpanAlloc();
    SpanAlloc(const SpanAlloc&) = delete;
    SpanAlloc& operator=(const SpanAlloc&) = delete;

    // Grows: each call multiplies the value by `factor` until `maximum`.
    static SizeFunction ExpSizeFunc(size_t start, size_t maximum, size_t factor);

    // The next block to carve from: an idle listed one of any size, else a
    // new one sized by the size function. It may be smaller than needed.
    Arena::Block* NextBlock();
    Arena::Block* GetBlock(uint64_t size) { return blocks_.GetBlock(size); }
    // Adds the locally counted uses of the pending block to its use count.
    void FlushPending();
    // Restarts the size function and frees the idle blocks.
    void Rewind();
    // Lets go of the current block and frees every listed block; no span of
    // them may remain.
    void Clear();
    // Lets go of the current block, then waits for the spans to go as
    // ArenaBlockVector::WaitIdleAndClear does.
    void WaitIdleAndClear(int rounds = ArenaBlockVector::kWaitRounds,
                          std::chrono::milliseconds pause = ArenaBlockVector::kWaitPause);

    // The carving state, kept for ArenaSpan::Allocate.
    Arena::Block* pendingBlock = nullptr;
    uint64_t pendingCount = 0;
    Arena::Block* currentBlock = nullptr;
    uint64_t used = 0;
    uint64_t capacity = 0;
    uint8_t* currentData = nullptr;
    uint64_t spanSize = 1;

    ArenaBlockVector& blocks() { return blocks_; }

private:
    // Flushes and lets go of the current block.
    void DropCurrent();

    ArenaBlockVector blocks_;
    SizeFunction size_function_initial_;
    SizeFunction size_function_;
};

SpanAlloc::SizeFunction MakeSizeFunc(size_t size);
SpanAlloc::SizeFunction Make1MBAllocFunc();

}  // namespace Utp3
