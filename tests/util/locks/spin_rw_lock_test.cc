#include "sync/util/locks/spin_rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(SpinRWLock, ReadersShareWritersExclude) {
    SpinRWLock lock;
    {
        SpinReadHold first(lock);
        SpinReadHold second(lock);
        EXPECT_EQ(lock.words().readers.load(), 2);
    }
    EXPECT_EQ(lock.words().readers.load(), 0);
    {
        SpinWriteHold writer(lock);
        EXPECT_EQ(lock.words().writer.load(), 1);
        EXPECT_EQ(lock.words().readers.load(), 1);  // the writer's own read hold
    }
    EXPECT_EQ(lock.words().writer.load(), 0);
    EXPECT_EQ(lock.words().readers.load(), 0);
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
                SpinReadHold hold(lock);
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
