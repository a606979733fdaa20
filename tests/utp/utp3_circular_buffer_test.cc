/*
 * Exercises a ring buffer with one producer and one consumer, in which the producer works through
 * a view and the ring changes only at the commit. ReserveUpTo makes room, growing into new storage
 * when the ring allows it, Put fills places, and Commit publishes the result. Until then the
 * consumer goes on reading, marking and removing items in the old storage, so a commit after
 * growth has to merge both sides. The later tests play the consumer between the reservation and
 * the commit to check that merge.
 */
#include "sync/utp/utp3_circular_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Ring = Utp3::CircularBuffer<uint64_t>;

// Appends `values` through one view.
void Append(Ring& ring, const std::vector<uint64_t>& values) {
    Ring::WriterView view = ring.MakeWriterView();
    for (uint64_t value : values) {
        // Indexes count from the head, so Count is the next free place, including those this view
        // has already reserved.
        const uint64_t index = view.Count();
        ASSERT_TRUE(view.ReserveUpTo(index));
        view.Put(index, value);
    }
    view.Commit();
}

std::vector<uint64_t> Items(Ring& ring) {
    std::vector<uint64_t> items;
    for (uint64_t i = 0; i < ring.Size(); ++i) items.push_back(ring.At(ring.head() + i));
    return items;
}

// One place stays empty, so eight places take indexes 0 to 6.
TEST(Utp3CircularBuffer, CapacityEightHoldsSeven) {
    Ring ring(8);
    Ring::WriterView view = ring.MakeWriterView();
    EXPECT_TRUE(view.ReserveUpTo(6));
    EXPECT_FALSE(view.ReserveUpTo(7));
    view.Commit();
    EXPECT_EQ(ring.Size(), 7u);
    EXPECT_EQ(ring.Free(), 0u);

    // Head 5, tail 3: six items, one more place free.
    ring.AdvanceHead(5);
    Ring::WriterView more = ring.MakeWriterView();
    // Two items are left at places 5 and 6; reserving index 5 makes six, and the tail wraps to (5
    // + 6) mod 8 = 3. Reserving alone extends the ring, without a Put.
    EXPECT_TRUE(more.ReserveUpTo(5));
    more.Commit();
    EXPECT_EQ(ring.head(), 5u);
    EXPECT_EQ(ring.tail(), 3u);
    EXPECT_EQ(ring.Size(), 6u);
    EXPECT_EQ(ring.Free(), 1u);
    Ring::WriterView last = ring.MakeWriterView();
    EXPECT_TRUE(last.ReserveUpTo(6));
    EXPECT_FALSE(last.ReserveUpTo(7));
}

TEST(Utp3CircularBuffer, ItemsAppearOnlyAfterTheCommit) {
    Ring ring(8);
    Ring::WriterView view = ring.MakeWriterView();
    ASSERT_TRUE(view.ReserveUpTo(0));
    view.Put(0, 42);
    EXPECT_EQ(ring.Size(), 0u);
    view.Commit();
    EXPECT_EQ(Items(ring), std::vector<uint64_t>{42});
}

TEST(Utp3CircularBuffer, GrowthKeepsTheItemsFromTheHead) {
    Ring ring(4, 16);
    Append(ring, {1, 2, 3});
    ring.AdvanceHead(3);
    Append(ring, {30, 40, 50});  // at 3, 0, 1
    ASSERT_EQ(ring.head(), 3u);
    ASSERT_EQ(ring.At(0), 40u);

    Ring::WriterView view = ring.MakeWriterView();
    // A fourth item does not fit four places, so the view moves to eight. The head stays at 3 and
    // the wrapped items are laid out behind it: 40 goes from place 0 to place 4.
    ASSERT_TRUE(view.ReserveUpTo(3));
    EXPECT_TRUE(view.grown());
    EXPECT_EQ(view.capacity(), 8u);
    view.Put(3, 60);
    view.Commit();
    EXPECT_EQ(ring.capacity(), 8u);
    EXPECT_EQ(ring.head(), 3u);
    EXPECT_EQ(ring.At(3), 30u);
    EXPECT_EQ(ring.At(4), 40u);
    EXPECT_EQ(ring.At(5), 50u);
    EXPECT_EQ(Items(ring), (std::vector<uint64_t>{30, 40, 50, 60}));
}

TEST(Utp3CircularBuffer, GrowthDoublesUntilThePlaceFitsAndStopsAtTheMaximum) {
    Ring ring(4, 20);
    Ring::WriterView view = ring.MakeWriterView();
    // Index 10 means eleven items and thus twelve places: 4 doubles to 8, then 16. Index 18 needs
    // exactly 20 places, where the maximum cuts the next doubling short; index 19 would need 21.
    ASSERT_TRUE(view.ReserveUpTo(10));
    EXPECT_EQ(view.capacity(), 16u);
    ASSERT_TRUE(view.ReserveUpTo(18));
    EXPECT_EQ(view.capacity(), 20u);
    EXPECT_FALSE(view.ReserveUpTo(19));
    view.Commit();
    EXPECT_EQ(ring.capacity(), 20u);
    EXPECT_EQ(ring.Size(), 19u);
}

TEST(Utp3CircularBuffer, RingAtItsMaximumOrWithoutStorageRefuses) {
    Ring full(8);
    Append(full, {1, 2, 3, 4, 5, 6, 7});
    Ring::WriterView view = full.MakeWriterView();
    EXPECT_FALSE(view.ReserveUpTo(7));
    // A ring that starts with no places refuses even the first item, although its maximum is 100.
    Ring empty(0, 100);
    Ring::WriterView none = empty.MakeWriterView();
    EXPECT_FALSE(none.ReserveUpTo(0));
}

TEST(Utp3CircularBuffer, ConsumerMarkSurvivesACommitAfterGrowth) {
    Ring ring(4, 64);
    Append(ring, {1, 2, 3});
    Ring::WriterView view = ring.MakeWriterView();
    ASSERT_TRUE(view.ReserveUpTo(5));
    view.Put(5, 6);
    ASSERT_TRUE(view.grown());
    {
        // The consumer still sees the old storage and marks its oldest item.
        SpinReadLock read(ring.lock());
        ring.At(ring.head()) = 100;
    }
    view.Commit();
    // The mark reached the new storage through the commit. Indexes 3 and 4 were reserved but never
    // filled and read as zero.
    EXPECT_EQ(Items(ring), (std::vector<uint64_t>{100, 2, 3, 0, 0, 6}));
}

TEST(Utp3CircularBuffer, ConsumerProgressDuringGrowthIsKept) {
    Ring ring(4, 64);
    Append(ring, {1, 2, 3});
    ring.AdvanceHead(2);
    Append(ring, {4, 5});  // 3 at 2, then 4, 5 wrap to 3, 0
    Ring::WriterView view = ring.MakeWriterView();
    ASSERT_TRUE(view.ReserveUpTo(4));
    view.Put(3, 6);
    view.Put(4, 7);
    {
        SpinReadLock read(ring.lock());
        ring.AdvanceHead(2);  // the consumer takes 3 and 4 meanwhile
    }
    // The commit has to keep the head the consumer moved; going back to the one the view started
    // from would hand out 3 and 4 again.
    view.Commit();
    EXPECT_EQ(Items(ring), (std::vector<uint64_t>{5, 6, 7}));
}

TEST(Utp3CircularBuffer, SecondCopyStopsAtWhatTheViewWrote) {
    Ring ring(4, 64);
    Append(ring, {1, 2, 3});
    Ring::WriterView view = ring.MakeWriterView();
    ASSERT_TRUE(view.ReserveUpTo(5));
    view.Put(1, 20);  // the producer fills a place inside the ring
    {
        SpinReadLock read(ring.lock());
        ring.At(ring.head() + 1) = 99;  // not the consumer's: overwritten
        ring.At(ring.head()) = 11;      // the consumer's: kept
    }
    // The lowest index written through the view is 1, so only index 0 is taken again from the old
    // storage: 11 arrives, while 99 loses to 20.
    view.Commit();
    EXPECT_EQ(Items(ring), (std::vector<uint64_t>{11, 20, 3, 0, 0, 0}));
}

TEST(Utp3CircularBuffer, LargeRingWithNothingWrittenCopiesEverything) {
    // A ring beyond a hundred thousand places: a commit after growth with
    // nothing written still takes every item the consumer may have changed.
    Ring ring(131072, 262144);
    // Filling indexes 0 to 131000 makes 131001 items, just under the 131071 that fit. Reserving
    // index 131100 then forces growth to 262144.
    Ring::WriterView fill = ring.MakeWriterView();
    ASSERT_TRUE(fill.ReserveUpTo(131000));
    for (uint64_t i = 0; i <= 131000; ++i) fill.Put(i, i);
    fill.Commit();
    Ring::WriterView view = ring.MakeWriterView();
    ASSERT_TRUE(view.ReserveUpTo(131100));
    ASSERT_TRUE(view.grown());
    {
        SpinReadLock read(ring.lock());
        // No Put gives the second copy a place to stop, so a fixed limit of, say, 100000 would
        // lose this change.
        ring.At(ring.head() + 120000) = 7;
    }
    view.Commit();
    EXPECT_EQ(ring.At(ring.head() + 120000), 7u);
    EXPECT_EQ(ring.At(ring.head() + 130999), 130999u);
}

}  // namespace
