#include "sync/util/locks/spin_rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/gates.h"

namespace {

TEST(SpinRWLock, ReadersShareAndAnUpgradeLeavesTheOwnReadHoldCounted) {
    SpinRWLock lock;
    {
        SpinReadLock first(lock);
        SpinReadLock second(&lock);
        EXPECT_EQ(lock.readers.load(), 2);
    }
    EXPECT_EQ(lock.readers.load(), 0);
    {
        SpinReadLock read(lock);
        {
            SpinWriteLock write(&lock);
            EXPECT_TRUE(write.holds());
            EXPECT_EQ(lock.writer.load(), 1);
            EXPECT_EQ(lock.readers.load(), 1);
        }
        EXPECT_EQ(lock.writer.load(), 0);
        EXPECT_EQ(lock.readers.load(), 1);
    }
    EXPECT_EQ(lock.readers.load(), 0);
}

TEST(SpinRWLock, GuardsOnANullPointerTakeNothing) {
    SpinReadLock read(static_cast<SpinRWLock*>(nullptr));
    SpinWriteLock write(static_cast<SpinRWLock*>(nullptr));
    EXPECT_FALSE(write.holds());
    SpinWriteLock moved(std::move(write));
    EXPECT_FALSE(moved.holds());
}

TEST(SpinRWLock, MovingAGuardPassesTheHoldAndAssigningReleasesTheOldOne) {
    SpinRWLock first;
    SpinRWLock second;
    SpinReadLock read_first(first);
    SpinReadLock read_second(second);
    SpinWriteLock a(first);
    SpinWriteLock b(std::move(a));
    EXPECT_FALSE(a.holds());
    EXPECT_TRUE(b.holds());
    EXPECT_EQ(first.writer.load(), 1);

    SpinWriteLock c(second);
    b = std::move(c);  // b gave up `first` before it took `second`
    EXPECT_EQ(first.writer.load(), 0);
    EXPECT_EQ(second.writer.load(), 1);
    EXPECT_FALSE(c.holds());
    EXPECT_EQ(first.readers.load(), 1);
}

// The upgrade waits for a reader that was inside, and a reader arriving while
// the writer is claimed waits until the writer lets go.
TEST(SpinRWLock, UpgradeWaitsForTheReaderInsideAndBlocksNewReaders) {
    SpinRWLock lock;
    gates::Gate inside;
    gates::Gate leave;
    std::atomic<bool> upgraded{false};
    std::atomic<bool> late_reader_in{false};

    std::thread reader([&] {
        SpinReadLock hold(lock);
        inside.Open();
        leave.Wait();
    });
    ASSERT_TRUE(inside.Wait());

    std::atomic<bool> late_in_during_write{true};
    std::thread writer([&] {
        SpinReadLock read(lock);
        SpinWriteLock write(lock);
        upgraded.store(true);
        // The late reader started before the upgrade completed; it must stay
        // out while the writer holds the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        late_in_during_write.store(late_reader_in.load());
    });
    EXPECT_TRUE(gates::WaitUntil([&] { return lock.writer.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(upgraded.load()) << "the upgrade must wait for the reader inside";

    gates::Gate late_started;
    std::thread late([&] {
        late_started.Open();
        SpinReadLock hold(lock);
        late_reader_in.store(true);
    });
    EXPECT_TRUE(late_started.Wait());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(late_reader_in.load());
    leave.Open();
    reader.join();
    writer.join();
    late.join();
    EXPECT_TRUE(upgraded.load());
    EXPECT_FALSE(late_in_during_write.load());
    EXPECT_TRUE(late_reader_in.load());
    EXPECT_EQ(lock.readers.load(), 0);
    EXPECT_EQ(lock.writer.load(), 0);
}

// Writers keep two words equal; a reader must never see them differ.
TEST(SpinRWLock, ReadersNeverSeeHalfWrites) {
    SpinRWLock lock;
    int64_t a = 0;
    int64_t b = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                SpinReadLock hold(lock);
                if (a != b) ++torn;
            }
        });
    }
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            SpinWriteHold hold(lock);
            ++a;
            ++b;
        }
    });
    writer.join();
    stop.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(a, 20000);
}

}  // namespace
