// Reference-counted memory blocks that stream data is carved from, and the
// span allocator of one data stream.
//
// A block is one allocation: a header, then the payload. Spans cut from a
// block count uses in the block's atomic use count; a block whose count is 0
// is idle. Standalone blocks (AllocBlock) are freed by the holder whose
// release brings the count to 0; blocks in an ArenaBlockVector stay listed
// until the vector compacts or clears them.
//
// Threads: a vector and a SpanAlloc belong to one owner and are used on one
// thread at a time; only use counts change on other threads (atomically).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Utp3 {
namespace Arena {

struct Block {
    void* raw = nullptr;
    uint8_t* data = nullptr;
    uint64_t size = 0;
    uint8_t owned = 1;
    std::atomic<uint64_t> useCount{0};
};

// The header and its alignment slack: payload size plus this is one block.
inline constexpr size_t kBlockOverhead = 56;

// A block of `size` payload bytes, idle. The tag names the caller.
Block* AllocBlock(const char* tag, uint64_t size);
// Frees an owned block; callers call it once no reference remains.
void ReleaseBlock(Block* block);
// Drops one reference; the last one frees the block.
void Unref(Block* block, uint64_t count = 1);

}  // namespace Arena
}  // namespace Utp3

// Blocks owned together, sorted by size (equal sizes in creation order).
class ArenaBlockVector {
public:
    ArenaBlockVector(std::string name, size_t count, uint64_t size);
    explicit ArenaBlockVector(std::string name) : ArenaBlockVector(std::move(name), 0, 0) {}
    ~ArenaBlockVector();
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
    // Frees every block; no reference to them may remain.
    void Clear();

    size_t size() const { return blocks_.size(); }
    const std::string& name() const { return name_; }

private:
    std::vector<Utp3::Arena::Block*> blocks_;
    std::string name_;
};

namespace Utp3 {

class SpanAlloc {
public:
    using SizeFunction = std::function<size_t()>;

    SpanAlloc(std::string name, uint64_t span_size, SizeFunction size_function);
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
    void Rewind();
    // Lets go of the current block and frees every listed block; no span of
    // them may remain.
    void Clear();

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
    ArenaBlockVector blocks_;
    SizeFunction size_function_initial_;
    SizeFunction size_function_;
};

SpanAlloc::SizeFunction MakeSizeFunc(size_t size);
SpanAlloc::SizeFunction Make1MBAllocFunc();

}  // namespace Utp3
