/*
 * Exercises a re-entrant lock from one thread and from several. Scopes nest, and a static depth
 * counts the levels that the calling thread holds; a scope may also give its level back early or
 * start without one. The final tests pin the order against the network lock: the core lock comes
 * first, and a thread already holding it may enter again under the network lock.
 */
#include "sync/core/core_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sync/util/net/network_lock.h"

namespace {

// Starts as true, so the probe must really run on the other thread to yield false. The join
// finishes the write before the value is read.
bool HeldOnOtherThread() {
    bool held = true;
    std::thread([&] { held = IsCoreLockHeld(); }).join();
    return held;
}

TEST(CoreLockTest, NestedScopesCountDepthAndKeepOwner) {
    EXPECT_FALSE(IsCoreLockHeld());
    {
        CoreLock outer;
        {
            CoreLock inner;
            EXPECT_EQ(CoreLock::Depth(), 2);
            EXPECT_FALSE(HeldOnOtherThread());
        }
        EXPECT_EQ(CoreLock::Depth(), 1);
        EXPECT_TRUE(IsCoreLockHeld());
    }
    EXPECT_FALSE(IsCoreLockHeld());
    EXPECT_EQ(CoreLock::Depth(), 0);
}

TEST(CoreLockTest, EarlyReleaseReleasesOnceAndRetakes) {
    {
        CoreLock lock;
        lock.Unlock();
        EXPECT_FALSE(IsCoreLockHeld());
        lock.Unlock();  // out of turn: nothing
        lock.Lock();
        lock.Lock();  // out of turn: no second level
        EXPECT_EQ(CoreLock::Depth(), 1);
    }
    EXPECT_EQ(CoreLock::Depth(), 0);
    // Another thread can take it: nothing was left locked.
    std::atomic<bool> took{false};
    std::thread([&] {
        CoreLock lock;
        took = IsCoreLockHeld();
    }).join();
    EXPECT_TRUE(took);
}

TEST(CoreLockTest, InnerEarlyReleaseKeepsTheLockFromOtherThreads) {
    CoreLock outer;
    CoreLock inner;
    // Gives back one level of two, so the depth falls from 2 to 1 while the outer scope still
    // shuts other threads out.
    inner.Unlock();
    EXPECT_TRUE(IsCoreLockHeld());
    EXPECT_EQ(CoreLock::Depth(), 1);
    EXPECT_FALSE(HeldOnOtherThread());
}

TEST(CoreLockTest, DeferredScopeHoldsNothingUntilLocked) {
    CoreLock lock(false);
    EXPECT_FALSE(lock.IsHeld());
    EXPECT_FALSE(IsCoreLockHeld());
    lock.Lock();
    EXPECT_TRUE(IsCoreLockHeld());
}

TEST(CoreLockTest, SerialisesThreads) {
    int64_t counter = 0;  // plain: only the lock protects it
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                CoreLock lock;
                CoreLock nested;
                ++counter;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, 8000);
}

TEST(CoreLockTest, NetworkLockInsideCoreLockIsAllowed) {
    CoreLock lock;
    NetworkLockHolder network;
    CoreLock again;  // re-entry of a held core lock cannot deadlock
    EXPECT_EQ(CoreLock::Depth(), 2);
}

#ifndef NDEBUG
TEST(CoreLockDeathTest, CoreLockUnderNetworkLockStops) {
    // The threadsafe style runs the test binary again for the dying statement, which suits a
    // process that has already started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            NetworkLockHolder network;
            CoreLock lock;
        },
        "assert failed");
}
#endif

}  // namespace
