/*
 * Checks how memory blocks are made, counted, found again and given back, from single blocks
 * through lists of them to the pool and the span allocator. A counting allocator records the sizes
 * asked for and freed, which shows when a block really goes back to its maker. Many tests set a
 * block's use count by hand to make it look busy. Such a count has no holder behind it, so it is
 * put back to zero before the owner of the block is destroyed.
 */
#include "sync/util/arena/utp3_arena.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "sync/util/arena/arena_span.h"

namespace {

using Utp3::Arena::Block;

// The heap, counting what it is asked for.
class CountingAlloc : public Utp3::ArenaMemAlloc {
public:
    // The base class declares both calls const, which is why the two lists are mutable.
    void* Alloc(size_t size) const override {
        asked.push_back(size);
        return ArenaMemAlloc::Alloc(size);
    }
    void Free(void* memory, size_t size) const override {
        freed.push_back(size);
        ArenaMemAlloc::Free(memory, size);
    }
    mutable std::vector<size_t> asked;
    mutable std::vector<size_t> freed;
};

TEST(ArenaBlockTest, ABlockIsOneAllocationOfPayloadPlus56FreedThroughItsMaker) {
    CountingAlloc counting;
    Block* block = Utp3::Arena::AllocBlock("test", 100, counting);
    // One request of 100 + 56 = 156 bytes covers payload, header and alignment. The same size must
    // come back on release.
    ASSERT_EQ(counting.asked, (std::vector<size_t>{156}));
    const auto start = reinterpret_cast<uintptr_t>(block->raw);
    const auto payload = reinterpret_cast<uintptr_t>(block->data);
    EXPECT_EQ(payload % 16, 0u);
    EXPECT_GE(payload, start + 40);
    EXPECT_LE(payload + 100, start + 156);
    Utp3::Arena::ReleaseBlock(block);
    EXPECT_EQ(counting.freed, (std::vector<size_t>{156}));

    // Page mappings: writable to the last payload byte and given back whole.
    Block* mapped = Utp3::Arena::AllocBlock("test", 5000, Utp3::Arena::PageAllocator());
    // Writing all 5000 bytes would fault if the mapping were shorter than the payload.
    std::memset(mapped->data, 0xAB, 5000);
    EXPECT_EQ(mapped->data[4999], 0xAB);
    Utp3::Arena::ReleaseBlock(mapped);
}

TEST(ArenaBlockTest, APointerHoldsAStandaloneBlockUntilItsLastReferenceGoes) {
    CountingAlloc counting;
    Block* block = Utp3::Arena::AllocBlock("circularBuffer", 64, counting);
    Utp3::Arena::Ptr first(block, block->data);
    // A pointer may aim inside the payload; it still counts as one use of the whole block.
    Utp3::Arena::Ptr second(block, block->data + 8);
    EXPECT_EQ(block->useCount.load(), 2u);
    Utp3::Arena::Ptr moved(std::move(first));
    EXPECT_EQ(first.block(), nullptr);
    // The move passed its use on without adding one, so this reset leaves the use of second, and
    // nothing is freed yet.
    moved.Reset();
    EXPECT_TRUE(counting.freed.empty());
    // Assigning an empty pointer drops the last use. No list owns this block, so that frees it.
    second = Utp3::Arena::Ptr();
    EXPECT_EQ(counting.freed.size(), 1u);
}

TEST(ArenaBlockVectorTest, StatsCountTheShareOfBlocksInUse) {
    ArenaBlockVector empty("test");
    // An empty list reports a total of 1, which keeps a division by the total defined.
    EXPECT_EQ(empty.Stats().total, 1u);
    EXPECT_EQ(empty.Stats().share, 0.0);

    ArenaBlockVector vector("test");
    vector.Create(300);
    vector.Create(100)->useCount = 1;
    EXPECT_EQ(vector.Stats().total, 400u);
    // The share goes by bytes and not by blocks: 100 of 400 is 0.25, although one block of two is
    // busy.
    EXPECT_DOUBLE_EQ(vector.Stats().share, 0.25);
    vector.at(0)->useCount = 0;
}

TEST(ArenaBlockVectorTest, MovingTakesTheBlocksAndAssignmentFreesTheTargetsOwn) {
    CountingAlloc counting;
    ArenaBlockVector source("source", 2, 64, counting);
    ArenaBlockVector moved(std::move(source));
    EXPECT_EQ(source.size(), 0u);
    EXPECT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved.name(), "source");

    ArenaBlockVector target("target", 1, 32, counting);
    target = std::move(moved);
    // Only the target's old block of 32 was freed; the two blocks of 64 changed owner without
    // being copied or released.
    EXPECT_EQ(counting.freed, (std::vector<size_t>{32 + 56}));
    EXPECT_EQ(target.size(), 2u);
    EXPECT_EQ(target.name(), "source");
}

TEST(ArenaBlockVectorTest, WaitIdleAndClearReturnsAtOnceWhenEveryBlockIsIdle) {
    ArenaBlockVector vector("test", 3, 128);
    const auto start = std::chrono::steady_clock::now();
    vector.WaitIdleAndClear(300, std::chrono::seconds(5));
    // Finishing in less than a single wait shows that idleness is tested before the first sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(vector.size(), 0u);
}

// A span still held when the wait gives up keeps its memory; the span's
// release frees the block (the sanitizer build sees a use after free or a
// leak otherwise).
TEST(ArenaBlockVectorTest, BlocksStillReferencedAfterTheLastWaitAreFreedByTheirLastReference) {
    CountingAlloc counting;
    ArenaSpan held;
    {
        Utp3::SpanAlloc allocator("stalled", 1, Utp3::MakeSizeFunc(4096), counting);
        // Both spans lie in the same block, so releasing one of them does not make it idle.
        held = ArenaSpan::Allocate(allocator, 100);
        ArenaSpan released = ArenaSpan::Allocate(allocator, 100);
        std::memset(held.data(), 'x', held.size());
        allocator.Rewind();  // settles the counted uses
        // After two waits of a millisecond the list lets go of the busy block without freeing it,
        // and from then on the last span is responsible.
        allocator.WaitIdleAndClear(2, std::chrono::milliseconds(1));
        EXPECT_EQ(allocator.blocks().size(), 0u);
        EXPECT_TRUE(counting.freed.empty());
    }
    EXPECT_TRUE(counting.freed.empty());
    EXPECT_EQ(held.data()[99], 'x');
    held.Reset();
    EXPECT_EQ(counting.freed, (std::vector<size_t>{4096 + 56}));
}

TEST(ArenaBlockVectorTest, AnAbandonedBlockThatWentIdleMeanwhileIsFreedAtOnce) {
    CountingAlloc counting;
    Block* block = Utp3::Arena::AllocBlock("test", 10, counting);
    // Nobody uses the block, so no later release would come to free it; Abandon has to do so
    // itself.
    Utp3::Arena::Abandon(block);
    EXPECT_EQ(counting.freed.size(), 1u);
}

TEST(ArenaBlockPoolTest, ReserveEntriesThenOverflowBlocksOfAtLeastOneMebibyte) {
    // One entry stands for one block of 4096 bytes. Serving a request from it uses the entry up.
    const ArenaBlockPool::Reserve reserve[] = {{1, 4096}};
    ArenaBlockPool pool("pool", 0, 0, reserve, 1, false);
    Block* first = pool.GetBlock(1000);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->size, 4096u);
    EXPECT_TRUE(pool.reserve().empty());
    first->useCount = 1;

    Block* second = pool.GetBlock(1000);
    ASSERT_NE(second, nullptr);
    // The request for 1000 is raised to the overflow minimum, while the one for 3 MiB below
    // exceeds it and gets its own size.
    EXPECT_EQ(second->size, ArenaBlockPool::kOverflowBlock);
    ASSERT_NE(pool.overflow(), nullptr);
    EXPECT_EQ(pool.overflow()->size(), 1u);
    EXPECT_EQ(pool.GetBlock(3 << 20)->size, uint64_t{3} << 20);

    // Rewind frees what is idle and offers the reserve again.
    pool.Rewind();
    EXPECT_EQ(pool.reserve().size(), 1u);
    EXPECT_EQ(pool.overflow()->size(), 0u);
    // The block made from the reserve is still marked busy, so Rewind keeps it here even though
    // the reserve entry is on offer again.
    EXPECT_EQ(pool.fixed().size(), 1u);
    first->useCount = 0;
}

TEST(ArenaBlockPoolTest, AFixedOnlyPoolWithAnExhaustedReserveHasNoBlock) {
    const ArenaBlockPool::Reserve reserve[] = {{1, 4096}, {2, 512}};
    ArenaBlockPool pool("pool", 1, 256, reserve, 2, true);
    EXPECT_EQ(pool.overflow(), nullptr);
    Block* fixed = pool.GetBlock(200);
    EXPECT_EQ(fixed->size, 256u);  // the fixed block comes first
    fixed->useCount = 1;
    // The fixed block of 256 is too small as well as busy, and the entry of 512 is too small, so
    // the single 4096 is used.
    Block* reserved = pool.GetBlock(1000);
    ASSERT_NE(reserved, nullptr);
    EXPECT_EQ(reserved->size, 4096u);  // the first entry large enough, in order
    reserved->useCount = 1;
    // What remains is the entry for two blocks of 512, too small for 1000. Being fixed-only, the
    // pool has no overflow to turn to and returns null.
    EXPECT_EQ(pool.GetBlock(1000), nullptr);
    EXPECT_EQ(pool.reserve().size(), 1u);
    fixed->useCount = 0;
    reserved->useCount = 0;
}

TEST(SpanAllocTest, RewindRestartsTheSizeFunction) {
    Utp3::SpanAlloc allocator("TunnelConnection", 1,
                              Utp3::SpanAlloc::ExpSizeFunc(1024, 0xA00000, 10));
    EXPECT_EQ(allocator.NextBlock()->size, 10240u);
    // Marking the block busy stops it from being offered again, so the next call has to make one
    // of the next size, 10240 * 10.
    allocator.blocks().at(0)->useCount = 1;
    EXPECT_EQ(allocator.NextBlock()->size, 102400u);
    allocator.blocks().at(0)->useCount = 0;
    allocator.Rewind();
    EXPECT_EQ(allocator.blocks().size(), 0u);
    // Without the restart the size would go on to 1024000.
    EXPECT_EQ(allocator.NextBlock()->size, 10240u);
}

}  // namespace
