#include "sync/util/net/network_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sync/core/core_lock.h"

namespace {

TEST(NetworkLock, RecursiveWithOwnerAndDepth) {
    EXPECT_FALSE(Network_IsLockedByCurrentThread());
    EXPECT_EQ(Network_LockDepth(), 0);
    Network_Lock();
    {
        NetworkLockHolder nested;
        EXPECT_TRUE(Network_IsLockedByCurrentThread());
        EXPECT_EQ(Network_LockDepth(), 2);
        bool otherSeesOwner = true;
        std::thread([&] { otherSeesOwner = Network_IsLockedByCurrentThread(); }).join();
        EXPECT_FALSE(otherSeesOwner);
    }
    EXPECT_EQ(Network_LockDepth(), 1);
    Network_Unlock();
    EXPECT_FALSE(Network_IsLockedByCurrentThread());
}

TEST(NetworkLock, ExcludesOtherThreads) {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    auto work = [&] {
        for (int i = 0; i < 2000; ++i) {
            NetworkLockHolder hold;
            if (inside.fetch_add(1) != 0) ++overlaps;
            inside.fetch_sub(1);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(CoreLockTest, RecursiveWithOwnerAndDepth) {
    EXPECT_FALSE(CoreLock::IsHeldByCurrentThread());
    {
        CoreLock outer;
        CoreLock inner;
        EXPECT_TRUE(CoreLock::IsHeldByCurrentThread());
        EXPECT_EQ(CoreLock::Depth(), 2);
        bool other = true;
        std::thread([&] { other = CoreLock::IsHeldByCurrentThread(); }).join();
        EXPECT_FALSE(other);
    }
    EXPECT_EQ(CoreLock::Depth(), 0);
}

}  // namespace
