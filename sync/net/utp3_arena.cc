/*
 * Allocates blocks as one piece of memory holding header and payload, keeps them in size-sorted
 * lists for reuse, and feeds a span allocator from such a list. A use count of 0 marks a block as
 * idle: the list hands idle blocks out again and Compact frees them. SpanAlloc gathers new uses in
 * a plain counter first, so FlushPending has to run before idleness is judged.
 */
#include "sync/net/utp3_arena.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "sync/logging/pnlog.h"

namespace Utp3 {
namespace Arena {

namespace {
constexpr uintptr_t kAlignment = 16;
}  // namespace

Block* AllocBlock(const char* /*tag*/, uint64_t size) {
    const uint64_t total = size + kBlockOverhead;
    void* raw = std::malloc(total);
    // The callers have no failure path: running out of memory ends here.
    HARD_ASSERT(raw != nullptr);
    Block* block = new (raw) Block;
    block->raw = raw;
    // Steps over the 40-byte header, then rounds up to 16. If raw is a multiple of 16, the payload
    // starts at raw + 48; the worst case is 40 + 15 = 55, within the 56 bytes of overhead.
    uintptr_t payload = reinterpret_cast<uintptr_t>(raw) + 40;
    payload = (payload + kAlignment - 1) & ~(kAlignment - 1);
    block->data = reinterpret_cast<uint8_t*>(payload);
    block->size = size;
    block->owned = 1;
    return block;
}

void ReleaseBlock(Block* block) {
    if (block == nullptr || block->owned == 0) return;
    // The header lies inside the allocation, so the pointer is fetched before the header is
    // destroyed.
    void* raw = block->raw;
    block->~Block();
    std::free(raw);
}

// Meant for blocks outside a vector: freeing a listed one here would leave a dangling pointer in
// the list. The old count decides, so dropping 2 of 3 uses keeps the block.
void Unref(Block* block, uint64_t count) {
    if (block->useCount.fetch_sub(count, std::memory_order_acq_rel) == count) ReleaseBlock(block);
}

}  // namespace Arena
}  // namespace Utp3

using Utp3::Arena::Block;

// AllocBlock relies on this size through its literal 40.
static_assert(sizeof(Block) == 40, "the block header is five words");

ArenaBlockVector::ArenaBlockVector(std::string name, size_t count, uint64_t size)
    : name_(std::move(name)) {
    blocks_.reserve(16);
    for (size_t i = 0; i < count; ++i) Create(size);
}

ArenaBlockVector::~ArenaBlockVector() {
    Clear();
}

// The order by size makes the first idle hit the smallest that fits. The block is not claimed: its
// count stays 0, and a second call returns the same one until the caller adds a use.
Block* ArenaBlockVector::FindIdleBlock(uint64_t size) const {
    auto it = std::lower_bound(blocks_.begin(), blocks_.end(), size,
                               [](const Block* block, uint64_t s) { return block->size < s; });
    for (; it != blocks_.end(); ++it) {
        if ((*it)->useCount.load(std::memory_order_acquire) == 0) return *it;
    }
    return nullptr;
}

Block* ArenaBlockVector::FindAnyIdleBlock() const {
    return FindIdleBlock(0);
}

Block* ArenaBlockVector::Create(uint64_t size) {
    Block* block = Utp3::Arena::AllocBlock(name_.c_str(), size);
    auto at = std::lower_bound(blocks_.begin(), blocks_.end(), size,
                               [](const Block* b, uint64_t s) { return b->size < s; });
    // Equal sizes keep creation order: insert after the last of the same size.
    while (at != blocks_.end() && (*at)->size == size) ++at;
    blocks_.insert(at, block);
    return block;
}

Block* ArenaBlockVector::GetBlock(uint64_t size, bool* created) {
    Block* block = FindIdleBlock(size);
    if (created != nullptr) *created = block == nullptr;
    return block != nullptr ? block : Create(size);
}

void ArenaBlockVector::Compact() {
    auto idle = [](Block* block) {
        // Frees inside the predicate, which works because remove_if asks once per element and the
        // leftover tail is erased without being dereferenced.
        if (block->useCount.load(std::memory_order_acquire) != 0) return false;
        Utp3::Arena::ReleaseBlock(block);
        return true;
    };
    blocks_.erase(std::remove_if(blocks_.begin(), blocks_.end(), idle), blocks_.end());
}

// Frees without looking at the use counts.
void ArenaBlockVector::Clear() {
    for (Block* block : blocks_) Utp3::Arena::ReleaseBlock(block);
    blocks_.clear();
}

namespace Utp3 {

SpanAlloc::SpanAlloc(std::string name, uint64_t span_size, SizeFunction size_function)
    : spanSize(span_size),
      blocks_(std::move(name)),
      size_function_initial_(size_function),
      size_function_(std::move(size_function)) {}

SpanAlloc::SpanAlloc(std::string name, uint64_t block_size)
    : SpanAlloc(std::move(name), 1, MakeSizeFunc(block_size)) {}

SpanAlloc::~SpanAlloc() {
    Clear();
}

// The first call already multiplies: start 4096, factor 2 and maximum 16384 give 8192, 16384,
// 16384. The current value lives in the closure, so copies of the function advance separately,
// which lets Rewind return to an untouched one.
SpanAlloc::SizeFunction SpanAlloc::ExpSizeFunc(size_t start, size_t maximum, size_t factor) {
    return [current = start, maximum, factor]() mutable {
        if (current != maximum) current = std::min(current * factor, maximum);
        return current;
    };
}

Arena::Block* SpanAlloc::NextBlock() {
    Arena::Block* block = blocks_.FindAnyIdleBlock();
    // The size function runs only when a block is made, so reuse does not advance the growth.
    return block != nullptr ? block : blocks_.Create(size_function_());
}

void SpanAlloc::FlushPending() {
    if (pendingBlock != nullptr && pendingCount != 0) {
        pendingBlock->useCount.fetch_add(pendingCount, std::memory_order_acq_rel);
    }
    pendingBlock = nullptr;
    pendingCount = 0;
}

// Does not drop the use that Clear gives back for currentBlock, so a current block holding it
// survives the Compact.
void SpanAlloc::Rewind() {
    FlushPending();
    size_function_ = size_function_initial_;
    blocks_.Compact();
}

void SpanAlloc::Clear() {
    FlushPending();
    if (currentBlock != nullptr) currentBlock->useCount.fetch_sub(1, std::memory_order_acq_rel);
    currentBlock = nullptr;
    used = 0;
    capacity = 0;
    currentData = nullptr;
    blocks_.Compact();
    blocks_.Clear();
}

SpanAlloc::SizeFunction MakeSizeFunc(size_t size) {
    return [size] { return size; };
}

SpanAlloc::SizeFunction Make1MBAllocFunc() {
    return MakeSizeFunc(0x100000);
}

}  // namespace Utp3
