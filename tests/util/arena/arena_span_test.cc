/*
 * Checks who owns the bytes of a span and when their memory may be used again, from the allocator
 * that carves spans out of counted blocks up to the queues and the pool built on it. Spans are
 * numbered or filled with known text, sent through a ring, a pipe buffer or a pool, and compared
 * on the way out, so a lost, reordered or overwritten span shows. Memory is followed through use
 * counts, block counts and addresses. Where a test reads an allocator's use count exactly, it
 * first calls FlushPending. Several checks rely on a sanitizer build to notice memory that was
 * freed too early.
 */
#include "sync/util/arena/arena_span.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sync/net/arena_pipe_buffer.h"

namespace {

// The span outlives the local number, so it has to hold a copy of the four bytes.
ArenaSpan Numbered(uint32_t number) {
    return ArenaSpan::CopyOf(&number, sizeof number);
}

// Copying the bytes out avoids any demand on the alignment of the span's data. The span must hold
// at least four bytes.
uint32_t NumberOf(const ArenaSpan& span) {
    uint32_t number = 0;
    std::memcpy(&number, span.data(), sizeof number);
    return number;
}

TEST(CircularBufferTest, GrowsByDoublingThenOverflowsAndKeepsTheOrder) {
    // Doubling from 102 gives 204, 408 and 816; the next step would be 1632 and is cut to the
    // maximum of 1024.
    CircularBuffer buffer(102, 1024);
    uint32_t pushed = 0;
    std::vector<size_t> capacities;
    while (pushed < 1023) {
        buffer.Push(Numbered(pushed++));
        // Only a change of capacity is noted, so the list shows the growth steps and not one entry
        // per push.
        if (capacities.empty() || capacities.back() != buffer.capacity()) {
            capacities.push_back(buffer.capacity());
        }
    }
    EXPECT_EQ(capacities, (std::vector<size_t>{102, 204, 408, 816, 1024}));
    EXPECT_EQ(buffer.slow_hits(), 0);
    // The ring of 1024 slots took 1023 spans without a slow hit, and all five of these are slow,
    // so it is full with one slot free.
    for (int i = 0; i < 5; ++i) buffer.Push(Numbered(pushed++));
    // Taking the count also resets it: the single slow push further down reads as 1, not 6.
    EXPECT_EQ(buffer.TakeSlowHits(), 5);
    EXPECT_EQ(buffer.capacity(), 1024u);

    // Taking a few frees ring slots, but pushes stay behind the overflow.
    ArenaSpan span;
    uint32_t expected = 0;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(buffer.Pop(&span));
        EXPECT_EQ(NumberOf(span), expected++);
    }
    // Ten slots are free by now, but 1023 to 1027 still wait in the overflow. Putting 1028 into
    // the ring would let it overtake them, so it has to queue behind.
    buffer.Push(Numbered(pushed++));
    EXPECT_EQ(buffer.TakeSlowHits(), 1);
    while (buffer.Pop(&span)) EXPECT_EQ(NumberOf(span), expected++);
    // All 1029 spans came out: 1023 from the growth phase, five that overflowed and one pushed
    // behind them.
    EXPECT_EQ(expected, pushed);
    EXPECT_TRUE(buffer.IsEmpty());

    // Drained: the ring takes pushes again.
    buffer.Push(Numbered(pushed++));
    EXPECT_EQ(buffer.TakeSlowHits(), 0);
    ASSERT_TRUE(buffer.Pop(&span));
    EXPECT_EQ(NumberOf(span), expected);
}

TEST(CircularBufferTest, OnePusherAndOneReaderOnTwoThreadsKeepEverySpanInOrder) {
    // A ring this small, with 200000 spans to carry, lets growth and overflow happen while the
    // reader is popping.
    CircularBuffer buffer(4, 64);
    const uint32_t kCount = 200000;
    std::thread pusher([&] {
        for (uint32_t i = 0; i < kCount; ++i) buffer.Push(Numbered(i));
    });
    uint32_t expected = 0;
    ArenaSpan span;
    while (expected < kCount) {
        // A failed Pop means only that nothing is there yet. The loop ends by the number of spans
        // read, not by an empty buffer.
        if (!buffer.Pop(&span)) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(NumberOf(span), expected);
        ++expected;
    }
    pusher.join();
    EXPECT_TRUE(buffer.IsEmpty());
}

TEST(CircularBufferTest, ClearAndDestructionReleaseEverySpan) {
    Utp3::SpanAlloc allocator("test", 4096);
    {
        CircularBuffer buffer(2, 4);
        // Ten spans exceed the maximum of four slots, so some sit in the overflow. Clear has to
        // release both places, and so does the destructor after the second round.
        for (int i = 0; i < 10; ++i) buffer.Push(ArenaSpan::Allocate(allocator, 100));
        buffer.Clear();
        EXPECT_TRUE(buffer.IsEmpty());
        for (int i = 0; i < 10; ++i) buffer.Push(ArenaSpan::Allocate(allocator, 100));
    }
    // Uses the allocator has not yet settled with the block are settled here; before that the
    // block's count need not be the number of live holders.
    allocator.FlushPending();
    // Only the allocator's own hold on its current block is left.
    ASSERT_NE(allocator.currentBlock, nullptr);
    // All 20 spans of 100 bytes fit one block of 4096, so a single unreleased span would raise
    // this count.
    EXPECT_EQ(allocator.currentBlock->useCount.load(), 1u);
}

TEST(ArenaSpanTest, SpansAreCarvedFromOneBlockAndAnOversizedOneGetsItsOwn) {
    Utp3::SpanAlloc allocator("test", 1000);
    // Two spans of 400 fill 800 of the block's 1000 bytes, and a third would need 1200.
    ArenaSpan a = ArenaSpan::Allocate(allocator, 400);
    ArenaSpan b = ArenaSpan::Allocate(allocator, 400);
    EXPECT_EQ(a.block(), b.block());
    EXPECT_EQ(b.data(), a.data() + 400);
    ArenaSpan c = ArenaSpan::Allocate(allocator, 400);  // does not fit: next block
    EXPECT_NE(c.block(), a.block());
    ArenaSpan big = ArenaSpan::Allocate(allocator, 5000);
    ASSERT_NE(big.block(), nullptr);
    // A request above the usual 1000 gets a block of exactly its own size, and the count of 1
    // below shows that the span is its only holder.
    EXPECT_EQ(big.block()->size, 5000u);
    EXPECT_EQ(big.block()->useCount.load(), 1u);
    allocator.FlushPending();
    Utp3::Arena::Block* first = a.block();
    EXPECT_EQ(first->useCount.load(), 2u);  // a and b; the allocator moved on
    a.Reset();
    b.Reset();
    EXPECT_EQ(first->useCount.load(), 0u);
    // An idle block is carved again before a new one is made.
    ArenaSpan d = ArenaSpan::Allocate(allocator, 900);
    // Two spans of 900 cannot share a block of 1000, so e needs another block than d and gets the
    // one that a and b left idle.
    ArenaSpan e = ArenaSpan::Allocate(allocator, 900);
    EXPECT_EQ(e.block(), first);
}

TEST(ArenaSpanTest, MovingAndConvertingLeaveTheSourceEmpty) {
    const std::string text = "some bytes";
    ArenaSpan span = ArenaSpan::CopyOf(text.data(), text.size());
    // Dropping "some " first shows that the move carries the advanced start along: the result is
    // "bytes", not the whole text.
    span.Consume(5);
    ArenaSpan moved = std::move(span);
    EXPECT_TRUE(span.empty());
    EXPECT_EQ(span.data(), nullptr);
    ByteVector bytes = moved.ToByteVector();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "bytes");
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(moved.data(), nullptr);
}

TEST(ArenaTest, BlocksAlignTheirPayloadAndSizeFunctionsGrowToTheirMaximum) {
    Utp3::Arena::Block* block = Utp3::Arena::AllocBlock("test", 100);
    const auto start = reinterpret_cast<uintptr_t>(block->raw);
    const auto payload = reinterpret_cast<uintptr_t>(block->data);
    EXPECT_EQ(payload % 16, 0u);
    // The payload starts at least 40 bytes into the allocation. The overhead exceeds that by
    // enough to round the start up to a multiple of 16 and still fit all 100 bytes.
    EXPECT_GE(payload, start + 40);
    EXPECT_LE(payload + 100, start + 100 + Utp3::Arena::kBlockOverhead);
    Utp3::Arena::ReleaseBlock(block);

    // The first call already multiplies: 1024 * 10 = 10240. After 10240000 the next product would
    // pass 0xA00000, which is 10485760, so the function stays there.
    auto grow = Utp3::SpanAlloc::ExpSizeFunc(1024, 0xA00000, 10);
    std::vector<size_t> sizes;
    for (int i = 0; i < 6; ++i) sizes.push_back(grow());
    EXPECT_EQ(sizes, (std::vector<size_t>{10240, 102400, 1024000, 10240000, 10485760, 10485760}));
    // With start and maximum equal, the first product is cut back at once, which gives a constant
    // size.
    auto flat = Utp3::SpanAlloc::ExpSizeFunc(0xA00000, 0xA00000, 10);
    EXPECT_EQ(flat(), 0xA00000u);

    ArenaBlockVector vector("test");
    for (uint64_t size : {64, 128, 256, 512}) vector.Create(size);
    // The search returns an idle block at least as large as asked. Setting the count by hand makes
    // the block look busy without a span.
    vector.FindIdleBlock(128)->useCount = 1;
    vector.FindIdleBlock(512)->useCount = 1;
    // Compact drops the idle blocks of 64 and 256 and keeps the two marked ones, 128 and 512.
    vector.Compact();
    ASSERT_EQ(vector.size(), 2u);
    // Size 0 would accept any idle block, so null means that both survivors count as busy.
    EXPECT_EQ(vector.FindIdleBlock(0), nullptr);
    bool created = false;
    // The busy 128 would be large enough but may not be handed out, so a new block of exactly 100
    // is made.
    Utp3::Arena::Block* fresh = vector.GetBlock(100, &created);
    EXPECT_TRUE(created);
    EXPECT_EQ(fresh->size, 100u);
    // The uses were pretended: nothing will drop them.
    for (size_t i = 0; i < vector.size(); ++i) vector.at(i)->useCount = 0;
}

TEST(ArenaPipeBufferTest, AdjacentAppendsGrowOneSpanAndAReadStartsANewOne) {
    ArenaPipeBuffer buffer("EHstorage");
    buffer.Append("abc", 3);
    buffer.Append("def", 3);
    EXPECT_EQ(buffer.span_count(), 1u);
    // Front hands out a pointer to the span, so from here on its extent must not change under the
    // reader. That is why the next append may not grow it, adjacent or not.
    ArenaSpan* front = buffer.Front();
    ASSERT_NE(front, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(front->data()), front->size()), "abcdef");
    buffer.Append("ghi", 3);  // after a read: a span of its own
    EXPECT_EQ(buffer.span_count(), 2u);
    // The argument counts spans, not bytes: one call removes all of "abcdef".
    buffer.RemoveFront(1);
    front = buffer.Front();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(front->data()), front->size()), "ghi");
    EXPECT_EQ(front->block()->useCount.load(), 2u);  // the span and the allocator
}

TEST(ArenaPipeBufferTest, PastTheRingSpansOverflowInOrderAndCountAsSlow) {
    ArenaPipeBuffer buffer("UDPStreamSocket/incoming");
    // This ring holds a full kRingSpans before it overflows, so exactly the last five appends
    // count as slow.
    const uint32_t count = ArenaPipeBuffer::kRingSpans + 5;
    for (uint32_t i = 0; i < count; ++i) buffer.Append(Numbered(i));
    EXPECT_EQ(buffer.TakeSlowCount(), 5u);
    for (uint32_t i = 0; i < count; ++i) {
        ASSERT_NE(buffer.Front(), nullptr);
        EXPECT_EQ(NumberOf(*buffer.Front()), i);
        buffer.RemoveFront(1);
    }
    EXPECT_TRUE(buffer.IsEmpty());
}

// A connection that waits holds a buffer for each direction: empty, it
// holds no ring and no block, and a span its reader still holds outlives
// the trim.
TEST(ArenaPipeBufferTest, AnEmptyBufferHoldsNothingOnceTrimmedAndAHeldSpanOutlivesTheTrim) {
    ArenaPipeBuffer buffer("EHstorage");
    // Ring and block are made by the first append, not by the constructor.
    EXPECT_EQ(buffer.ring_capacity(), 0u);
    EXPECT_EQ(buffer.block_count(), 0u);
    // The temporary string dies at the end of this statement, so the buffer must have copied the
    // bytes.
    buffer.Append(std::string(3000, 'a').data(), 3000);
    EXPECT_GT(buffer.ring_capacity(), 0u);
    EXPECT_EQ(buffer.block_count(), 1u);
    // Moving takes the bytes and their use of the block out of the slot, but the emptied slot
    // stays in the queue until RemoveFront.
    ArenaSpan held = std::move(*buffer.Front());
    buffer.RemoveFront(1);
    ASSERT_TRUE(buffer.IsEmpty());
    // Trim gives up the buffer's ring and its own hold on the block. The held span's use is then
    // what keeps the memory alive.
    buffer.Trim();
    EXPECT_EQ(buffer.ring_capacity(), 0u);
    EXPECT_EQ(buffer.block_count(), 0u);
    // The held bytes are still there (the sanitizers see a freed block).
    EXPECT_EQ(std::string(reinterpret_cast<char*>(held.data()), held.size()),
              std::string(3000, 'a'));
    held.Reset();
    // A trimmed buffer is still usable and makes a ring and a block again on demand.
    buffer.Append("again", 5);
    ASSERT_NE(buffer.Front(), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.Front()->data()), 5), "again");
}

TEST(ArenaPipeBufferTest, ATrimLeavesWhatWaitsInPlace) {
    ArenaPipeBuffer buffer("EHstorage");
    buffer.Append("abc", 3);
    // With a span waiting, Trim must keep the block that the span's bytes lie in.
    buffer.Trim();
    EXPECT_EQ(buffer.block_count(), 1u);
    ASSERT_NE(buffer.Front(), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.Front()->data()), 3), "abc");
}

// The ring grows while its spans wrap around its end: the order survives.
TEST(ArenaPipeBufferTest, TheRingGrowsFromSmallAndKeepsTheOrderAcrossItsWrap) {
    ArenaPipeBuffer buffer("UDPStreamSocket/incoming");
    uint32_t appended = 0;
    uint32_t expected = 0;
    // Five in and three out leaves two spans away from the ring's start, so later appends wrap
    // around before the ring has to grow.
    for (int i = 0; i < 5; ++i) buffer.Append(Numbered(appended++));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(NumberOf(*buffer.Front()), expected++);
        buffer.RemoveFront(1);
    }
    EXPECT_LT(buffer.ring_capacity(), ArenaPipeBuffer::kRingSpans);
    while (appended < 100) buffer.Append(Numbered(appended++));
    EXPECT_EQ(buffer.TakeSlowCount(), 0u);
    // 100 appended less 3 removed leaves 97 waiting, and with no slow append they must all be in
    // the ring.
    EXPECT_GE(buffer.ring_capacity(), 97u);
    while (ArenaSpan* front = buffer.Front()) {
        ASSERT_EQ(NumberOf(*front), expected++);
        buffer.RemoveFront(1);
    }
    EXPECT_EQ(expected, 100u);
}

TEST(ArenaPipeBufferTest, TheCleanupFunctionTakesTheContentsAndFreesThemWhenItRuns) {
    ArenaPipeBuffer buffer("EHstorage");
    for (int i = 0; i < 20; ++i) buffer.Append(std::string(5000, 'z').data(), 5000);
    // The returned function owns the 100000 bytes from here on, so the caller can choose when to
    // pay for freeing them.
    std::function<void()> cleanup = buffer.ToCleanup();
    EXPECT_TRUE(buffer.IsEmpty());
    buffer.Append("new", 3);  // the buffer goes on with blocks of its own
    // Counting one span shows that the new bytes were not joined to the contents that were handed
    // over.
    EXPECT_EQ(buffer.span_count(), 1u);
    cleanup();
}

TEST(SpanPoolTest, SpansShareABufferThatIsReusedOnlyOnceEverySpanIsGone) {
    SpanPool pool;
    // Three spans of 600 KiB come to 1800 and fit one buffer; a fourth would need 2400 and does
    // not.
    const uint64_t size = 600 << 10;
    ArenaSpan first = pool.Take(size);
    ArenaSpan second = pool.Take(size);
    ArenaSpan third = pool.Take(size);
    ASSERT_TRUE(first.pooled());
    EXPECT_EQ(first.size(), size);
    // Carved one after the other from one buffer, each on a cache line of
    // its own.
    EXPECT_GE(second.data(), first.data() + size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(second.data()) % 64, 0u);
    EXPECT_EQ(pool.buffer_count(), 1u);
    uint8_t* const first_buffer = first.data();
    std::memset(second.data(), 'b', size);
    ArenaSpan fourth = pool.Take(size);  // no room left: a second buffer
    EXPECT_EQ(pool.buffer_count(), 2u);
    ArenaSpan fifth = pool.Take(size);
    // This frees the start of the first buffer, yet that room is not handed out while second and
    // third still live in the same buffer.
    first.Reset();
    // The first buffer still has live spans: a third one opens.
    ArenaSpan sixth = pool.Take(1000 << 10);
    EXPECT_EQ(pool.buffer_count(), 3u);
    // The first and last byte of second are unchanged, so none of the later spans was carved over
    // it.
    EXPECT_EQ(second.data()[0], 'b');
    EXPECT_EQ(second.data()[size - 1], 'b');
    second.Reset();
    third.Reset();
    // Now the first is idle and is carved again from its start.
    ArenaSpan seventh = pool.Take(1500 << 10);
    EXPECT_EQ(pool.buffer_count(), 3u);
    EXPECT_EQ(seventh.data(), first_buffer);
}

TEST(SpanPoolTest, SizesOutsideThePooledRangeAndAFullPoolGetMemoryOfTheirOwn) {
    SpanPool pool;
    // Both limits belong to the pooled range; one byte below or above it gets separate memory of
    // the exact size.
    const struct {
        uint64_t size;
        bool pooled;
    } cases[] = {
        {SpanPool::kMinPooledSize - 1, false},
        {SpanPool::kMinPooledSize, true},
        {SpanPool::kBufferSize, true},
        {SpanPool::kBufferSize + 1, false},
    };
    for (const auto& c : cases) {
        ArenaSpan span = pool.Take(c.size);
        EXPECT_EQ(span.pooled(), c.pooled) << c.size;
        ASSERT_EQ(span.size(), c.size);
        // Writing every byte lets a sanitizer catch memory shorter than the size claimed.
        std::memset(span.data(), 1, c.size);
    }
    std::vector<ArenaSpan> held;
    // The spans of the loop above are gone, so their buffers are idle. Each span here fills a
    // whole buffer, which leaves no room at all once the maximum is reached.
    for (size_t i = 0; i < SpanPool::kMaxBuffers; ++i)
        held.push_back(pool.Take(SpanPool::kBufferSize));
    EXPECT_EQ(pool.buffer_count(), SpanPool::kMaxBuffers);
    ArenaSpan beyond = pool.Take(SpanPool::kMinPooledSize);
    EXPECT_FALSE(beyond.pooled());
    EXPECT_EQ(beyond.size(), SpanPool::kMinPooledSize);
    // Take falls back to memory of its own when the pool is full, while TakePooled returns an
    // empty span and leaves the choice to the caller.
    EXPECT_TRUE(pool.TakePooled(SpanPool::kMinPooledSize).empty());
    // Dropping one span makes its buffer idle, and the pool serves from it again.
    held.pop_back();
    EXPECT_TRUE(pool.Take(SpanPool::kMinPooledSize).pooled());
}

TEST(SpanPoolTest, SharesAndSpansOutliveThePoolAndAPurgeKeepsBusyBuffers) {
    // Both spans are declared outside the block so that they outlive the pool.
    ArenaSpan kept;
    ArenaSpan share;
    {
        SpanPool pool;
        kept = pool.Take(64 << 10);
        // Each byte holds its index modulo 256, so a byte read through the share tells which
        // offset it came from.
        for (uint64_t i = 0; i < kept.size(); ++i) kept.data()[i] = static_cast<uint8_t>(i);
        share = kept.Share(100, 200);
        ASSERT_TRUE(share.pooled());
        EXPECT_EQ(share.size(), 200u);
        EXPECT_EQ(share.data(), kept.data() + 100);
        ArenaSpan idle = pool.Take(64 << 10);
        idle.Reset();
        // The span needs a whole buffer, so it cannot join the first one. It is dropped at once,
        // which leaves the second buffer idle for Purge to free, while kept and share hold the
        // first.
        pool.Take(SpanPool::kBufferSize);  // opens and leaves a second buffer
        EXPECT_EQ(pool.buffer_count(), 2u);
        pool.Purge();
        EXPECT_EQ(pool.buffer_count(), 1u);
    }
    kept.Reset();
    // The share alone holds the buffer now (the address sanitizer checks it).
    EXPECT_EQ(share.data()[0], 100);
    // Byte 199 of the share is byte 299 of kept, stored as 299 - 256 = 43.
    EXPECT_EQ(share.data()[199], static_cast<uint8_t>(299));
    share.Reset();
}

TEST(SpanPoolTest, OnlySpansWithAUseCountShareAndOnlyWithinTheirBytes) {
    SpanPool pool;
    ArenaSpan pooled = pool.Take(64 << 10);
    EXPECT_TRUE(pooled.Share(0, pooled.size()).pooled());
    // A range that leaves the span, even by one byte, yields an empty span, and so does a length
    // of zero.
    EXPECT_TRUE(pooled.Share(pooled.size(), 1).empty());
    EXPECT_TRUE(pooled.Share(1, pooled.size()).empty());
    EXPECT_TRUE(pooled.Share(0, 0).empty());
    // Copied and borrowed spans have no use count that a second holder could raise, so Share
    // refuses them even for a valid range.
    ArenaSpan copied = ArenaSpan::CopyOf("abc", 3);
    EXPECT_TRUE(copied.Share(0, 1).empty());
    ArenaSpan borrowed = ArenaSpan::Borrow("abc", 3);
    EXPECT_TRUE(borrowed.Share(0, 1).empty());

    // A span carved from an arena block counts a use of the block.
    Utp3::SpanAlloc allocator("share", 4096);
    ArenaSpan carved = ArenaSpan::Allocate(allocator, 10);
    memcpy(carved.data(), "0123456789", 10);
    // Settling first gives a steady base, so the count can be compared before, during and after
    // the share.
    allocator.FlushPending();
    const uint64_t uses = carved.block()->useCount.load();
    ArenaSpan part = carved.Share(2, 3);
    ASSERT_EQ(part.block(), carved.block());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(part.data()), part.size()), "234");
    EXPECT_EQ(carved.block()->useCount.load(), uses + 1);
    // The bytes in front of the part belong to carved, so the part must not offer them as room to
    // grow into.
    EXPECT_EQ(part.headroom(), 0u);
    part.Reset();
    EXPECT_EQ(carved.block()->useCount.load(), uses);
    // 8 + 3 = 11 passes the ten bytes of the span.
    EXPECT_TRUE(carved.Share(8, 3).empty());
}

TEST(ArenaPipeBufferTest, BytesWrittenInReservedRoomJoinTheBufferAsAppendedOnes) {
    ArenaPipeBuffer buffer("EHstorage");
    buffer.Append("abc", 3);
    // Reserve only lends room at the end; the bytes join the buffer with Commit, and only as many
    // as it is told.
    uint8_t* room = buffer.Reserve(100);
    ASSERT_NE(room, nullptr);
    std::memcpy(room, "defXXX", 6);
    buffer.Commit(3);  // only what was written counts
    buffer.Commit(0);
    EXPECT_EQ(buffer.span_count(), 1u);
    // The next reservation starts right after the committed "def", so "ghi" overwrites the three X
    // left there.
    room = buffer.Reserve(10);
    ASSERT_NE(room, nullptr);
    std::memcpy(room, "ghi", 3);
    buffer.Commit(3);
    ArenaSpan* front = buffer.Front();
    ASSERT_NE(front, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(front->data()), front->size()), "abcdefghi");
    // Room that the block no longer has is found in the next one.
    const std::string big(ArenaPipeBuffer::kBlockSize - 100, 'q');
    // The nine bytes from before and these leave less than 100 in a block, so the 1000 reserved
    // next must come from another one.
    buffer.Append(big.data(), big.size());
    room = buffer.Reserve(1000);
    ASSERT_NE(room, nullptr);
    std::memset(room, 'r', 1000);
    buffer.Commit(1000);
    // No block could hold this many bytes in one piece, so the answer is null and not a larger
    // block.
    EXPECT_EQ(buffer.Reserve(ArenaPipeBuffer::kBlockSize + 1), nullptr);
    std::string all;
    // The text is compared as a whole, so the result does not depend on how many spans it was
    // split into.
    while (ArenaSpan* span = buffer.Front()) {
        all.append(reinterpret_cast<char*>(span->data()), span->size());
        buffer.RemoveFront(1);
    }
    EXPECT_EQ(all, "abcdefghi" + big + std::string(1000, 'r'));
}

}  // namespace
