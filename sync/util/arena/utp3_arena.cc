/*
 * Makes reference-counted memory blocks and implements the owners that hand them out. A block's
 * use count is the one state shared with other threads: ArenaBlockVector reads a count of 0 as
 * free for reuse and keeps its list sorted by size, so a search starts at the smallest fit.
 * ArenaBlockPool puts two such vectors and a budget of extra blocks behind one call, and SpanAlloc
 * feeds a vector from a size function. Finding a block does not reserve it: the caller must take a
 * reference before the next lookup or compaction, which could otherwise return or free the same
 * block.
 */
#include "sync/util/arena/utp3_arena.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <thread>

#include "sync/logging/pnlog.h"
#include "sync/util/posix/thrsync_posix.h"

namespace Utp3 {

void ArenaMemAlloc::Free(void* memory, size_t /*size*/) const {
    std::free(memory);
}

void* ArenaMemAlloc::Alloc(size_t size) const {
    return std::malloc(size);
}

void MmapAlloc::Free(void* memory, size_t size) const {
    ::MmapAlloc().Free(memory, size);
}

void* MmapAlloc::Alloc(size_t size) const {
    // The leading :: selects the global class of the same name; without it the call would
    // construct this class and recurse without end.
    return ::MmapAlloc().Alloc(size);
}

namespace Arena {

namespace {

constexpr uintptr_t kAlignment = 16;

// `before` is the count as it was before the subtraction. An abandoned block with two references
// goes from kAbandoned+2 to kAbandoned+1 on the first drop, which does not match; the second drop
// sees kAbandoned|1 and frees it. An unmarked count never matches, so a listed block merely
// becomes idle.
bool IsLastOf(uint64_t before, uint64_t count) {
    return before == (kAbandoned | count);
}

}  // namespace

// With 8-byte pointers the header takes 48 bytes. Memory that is only 8-byte aligned needs 8 more
// to reach a 16-byte boundary, 56 in all; a new header field would break this.
static_assert(sizeof(Block) + kAlignment - 8 <= kBlockOverhead,
              "the header and its alignment slack fit the block overhead");

// Blocks keep a pointer to their allocator, so it must be a shared object that outlives them, not
// a temporary.
const ArenaMemAlloc& HeapAllocator() {
    static const ArenaMemAlloc heap;
    return heap;
}

const ArenaMemAlloc& PageAllocator() {
    static const MmapAlloc pages;
    return pages;
}

Block* AllocBlock(const char* /*tag*/, uint64_t size, const ArenaMemAlloc& allocator) {
    const uint64_t total = size + kBlockOverhead;
    void* raw = allocator.Alloc(total);
    HARD_ASSERT(raw != nullptr);
    Block* block = new (raw) Block;
    block->raw = raw;
    uintptr_t payload = reinterpret_cast<uintptr_t>(raw) + sizeof(Block);
    payload = (payload + kAlignment - 1) & ~(kAlignment - 1);
    block->data = reinterpret_cast<uint8_t*>(payload);
    block->size = size;
    block->owned = 1;
    block->allocator = &allocator;
    return block;
}

void ReleaseBlock(Block* block) {
    if (block == nullptr || block->owned == 0) return;
    // The header lies inside the memory being freed, so everything Free needs is copied out before
    // the destructor runs. The total must equal the size AllocBlock requested.
    void* raw = block->raw;
    const uint64_t total = block->size + kBlockOverhead;
    const ArenaMemAlloc* allocator = block->allocator;
    block->~Block();
    allocator->Free(raw, total);
}

void Unref(Block* block, uint64_t count) {
    if (block->useCount.fetch_sub(count, std::memory_order_acq_rel) == count) ReleaseBlock(block);
}

void Drop(Block* block, uint64_t count) {
    if (IsLastOf(block->useCount.fetch_sub(count, std::memory_order_acq_rel), count)) {
        ReleaseBlock(block);
    }
}

void Abandon(Block* block) {
    // One atomic step decides who frees: the vector when nothing referenced
    // the block at that moment, otherwise whoever drops the last reference.
    if (block->useCount.fetch_or(kAbandoned, std::memory_order_acq_rel) == 0) ReleaseBlock(block);
}

Ptr::Ptr(Block* block, uint8_t* data) : data_(data), block_(block) {
    if (block_ != nullptr) block_->useCount.fetch_add(1, std::memory_order_acq_rel);
}

Ptr& Ptr::operator=(Ptr&& other) noexcept {
    // Without this check a self-move would drop the reference and leave the pointer null.
    if (this != &other) {
        Reset();
        data_ = other.data_;
        block_ = other.block_;
        other.data_ = nullptr;
        other.block_ = nullptr;
    }
    return *this;
}

void Ptr::Reset() {
    // Unref frees at 0 whether or not a vector lists the block, so a Ptr to a listed block would
    // leave a dangling entry there.
    if (block_ != nullptr) Unref(block_);
    block_ = nullptr;
    data_ = nullptr;
}

}  // namespace Arena
}  // namespace Utp3

using Utp3::Arena::Block;

namespace {

// The acquire load pairs with the release in Drop, so the last holder's accesses are over before
// the block is reused or freed.
bool IsIdle(const Block* block) {
    return block->useCount.load(std::memory_order_acquire) == 0;
}

}  // namespace

ArenaBlockVector::ArenaBlockVector(std::string name, size_t count, uint64_t size,
                                   const Utp3::ArenaMemAlloc& allocator)
    : name_(std::move(name)), allocator_(&allocator) {
    blocks_.reserve(16);
    for (size_t i = 0; i < count; ++i) Create(size);
}

ArenaBlockVector::~ArenaBlockVector() {
    Clear();
}

ArenaBlockVector::ArenaBlockVector(ArenaBlockVector&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      name_(std::move(other.name_)),
      allocator_(other.allocator_) {
    other.blocks_.clear();
}

ArenaBlockVector& ArenaBlockVector::operator=(ArenaBlockVector&& other) noexcept {
    if (this != &other) {
        Clear();
        blocks_ = std::move(other.blocks_);
        name_ = std::move(other.name_);
        allocator_ = other.allocator_;
        other.blocks_.clear();
    }
    return *this;
}

Block* ArenaBlockVector::FindIdleBlock(uint64_t size) const {
    auto it = std::lower_bound(blocks_.begin(), blocks_.end(), size,
                               [](const Block* block, uint64_t s) { return block->size < s; });
    for (; it != blocks_.end(); ++it) {
        if (IsIdle(*it)) return *it;
    }
    return nullptr;
}

Block* ArenaBlockVector::FindAnyIdleBlock() const {
    return FindIdleBlock(0);
}

Block* ArenaBlockVector::Create(uint64_t size) {
    Block* block = Utp3::Arena::AllocBlock(name_.c_str(), size, *allocator_);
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
    // The predicate frees as it tests. That works because remove_if calls it exactly once per
    // element and the freed pointers are then erased unread.
    auto idle = [](Block* block) {
        if (!IsIdle(block)) return false;
        Utp3::Arena::ReleaseBlock(block);
        return true;
    };
    blocks_.erase(std::remove_if(blocks_.begin(), blocks_.end(), idle), blocks_.end());
}

void ArenaBlockVector::Clear() {
    // A span still held would point into freed memory: such a block is left
    // to its last reference instead.
    for (Block* block : blocks_) Utp3::Arena::Abandon(block);
    blocks_.clear();
}

void ArenaBlockVector::WaitIdleAndClear(int rounds, std::chrono::milliseconds pause) {
    // Blocks the calling thread for up to rounds * pause, 30 seconds with the defaults. The
    // Compact after the loop catches blocks released during the last sleep.
    for (int round = 0; round < rounds; ++round) {
        Compact();
        if (blocks_.empty()) return;
        std::this_thread::sleep_for(pause);
    }
    Compact();
    if (blocks_.empty()) return;
    // Freeing these would leave their holders in released memory.
    LogMessage(LOG_NET, "arena %s: %d blocks still in use after the wait, left to their holders",
               name_.c_str(), static_cast<int>(blocks_.size()));
    for (Block* block : blocks_) Utp3::Arena::Abandon(block);
    blocks_.clear();
}

ArenaBlockVector::Usage ArenaBlockVector::Stats() const {
    uint64_t total = 0;
    uint64_t in_use = 0;
    for (const Block* block : blocks_) {
        total += block->size;
        if (!IsIdle(block)) in_use += block->size;
    }
    Usage usage;
    // Keeps the division below defined for an empty vector. Blocks of 100 and 300 bytes with the
    // larger in use give a share of 0.75.
    usage.total = total == 0 ? 1 : total;
    usage.share = static_cast<double>(in_use) / static_cast<double>(usage.total);
    return usage;
}

// ---------------------------------------------------------------------------
// ArenaBlockPool

ArenaBlockPool::ArenaBlockPool(std::string name, size_t count, uint64_t size,
                               const Reserve* reserve, size_t reserve_count, bool fixed_only)
    : fixed_(name, count, size), reserve_(reserve, reserve + reserve_count) {
    if (!fixed_only) overflow_.emplace(std::move(name));
    reserve_initial_ = reserve_;
}

Block* ArenaBlockPool::GetBlock(uint64_t size) {
    // Idle overflow blocks are freed on each call rather than kept, so the overflow shrinks again
    // once a burst is over.
    if (overflow_) overflow_->Compact();
    if (Block* idle = fixed_.FindIdleBlock(size)) return idle;
    for (auto entry = reserve_.begin(); entry != reserve_.end(); ++entry) {
        // The first entry large enough wins, in the order given: with entries of 200 and then 100
        // bytes, a request for 80 uses up a 200.
        if (entry->size < size) continue;
        bool created = false;
        Block* block = fixed_.GetBlock(entry->size, &created);
        // Another thread may release a fitting block after the search above; GetBlock then reuses
        // it, and the reserve is not charged. Erasing invalidates the iterator, which is harmless
        // only because the function returns next.
        if (created && --entry->count == 0) reserve_.erase(entry);
        return block;
    }
    if (!overflow_) return nullptr;
    return overflow_->GetBlock(std::max(size, kOverflowBlock));
}

void ArenaBlockPool::Rewind() {
    if (overflow_) overflow_->Compact();
    fixed_.Compact();
    reserve_ = reserve_initial_;
}

void ArenaBlockPool::WaitIdleAndClear(int rounds, std::chrono::milliseconds pause) {
    fixed_.WaitIdleAndClear(rounds, pause);
    if (overflow_) overflow_->WaitIdleAndClear(rounds, pause);
}

// ---------------------------------------------------------------------------
// SpanAlloc

namespace Utp3 {

SpanAlloc::SpanAlloc(std::string name, uint64_t span_size, SizeFunction size_function,
                     const ArenaMemAlloc& allocator)
    : spanSize(span_size),
      blocks_(std::move(name), 0, 0, allocator),
      size_function_initial_(size_function),
      size_function_(std::move(size_function)) {}

SpanAlloc::SpanAlloc(std::string name, uint64_t block_size)
    : SpanAlloc(std::move(name), 1, MakeSizeFunc(block_size)) {}

SpanAlloc::~SpanAlloc() {
    Clear();
}

SpanAlloc::SizeFunction SpanAlloc::ExpSizeFunc(size_t start, size_t maximum, size_t factor) {
    // The lambda carries its progress, so a copy continues from where the source stood. The start
    // value itself is not returned: start 1000, maximum 5000 and factor 2 give 2000, 4000, 5000,
    // then 5000 again.
    return [current = start, maximum, factor]() mutable {
        if (current != maximum) current = std::min(current * factor, maximum);
        return current;
    };
}

Arena::Block* SpanAlloc::NextBlock() {
    Arena::Block* block = blocks_.FindAnyIdleBlock();
    // The size function advances only when a block is really created; reuse leaves the growth
    // where it was.
    return block != nullptr ? block : blocks_.Create(size_function_());
}

// Many uses cost one atomic addition this way. Until it runs, the block's count is short by
// pendingCount, so it must come before anything that judges whether the block is idle.
void SpanAlloc::FlushPending() {
    if (pendingBlock != nullptr && pendingCount != 0) {
        pendingBlock->useCount.fetch_add(pendingCount, std::memory_order_acq_rel);
    }
    pendingBlock = nullptr;
    pendingCount = 0;
}

void SpanAlloc::Rewind() {
    FlushPending();
    // The initial copy is never called itself, so it still holds the starting state.
    size_function_ = size_function_initial_;
    blocks_.Compact();
}

void SpanAlloc::DropCurrent() {
    // Flushing must come before the drop. With a count of 1 and 3 pending uses, the count goes to
    // 4 and then 3; dropping first would pass through 0 and make the block look idle.
    FlushPending();
    if (currentBlock != nullptr) Arena::Drop(currentBlock);
    currentBlock = nullptr;
    used = 0;
    capacity = 0;
    currentData = nullptr;
}

void SpanAlloc::Clear() {
    DropCurrent();
    blocks_.Compact();
    blocks_.Clear();
}

void SpanAlloc::WaitIdleAndClear(int rounds, std::chrono::milliseconds pause) {
    DropCurrent();
    blocks_.WaitIdleAndClear(rounds, pause);
}

SpanAlloc::SizeFunction MakeSizeFunc(size_t size) {
    return [size] { return size; };
}

SpanAlloc::SizeFunction Make1MBAllocFunc() {
    return MakeSizeFunc(0x100000);
}

}  // namespace Utp3
