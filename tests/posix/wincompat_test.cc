#include "sync/posix/wincompat.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/soft_assert.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long WaitForEvent took, in milliseconds.
int64_t TimedWait(EventHandle event, uint32_t ms) {
    auto start = Clock::now();
    WaitForEvent(event, ms);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A signalled event lets a long wait return at once; a clear one holds a short
// wait for its full time.
bool IsSignalled(EventHandle event) {
    return TimedWait(event, 5000) < 2500;
}

TEST(WinCompatTest, WaitOnClearEventTimesOut) {
    EventHandle event = CreateEvent(nullptr, false, false, nullptr);
    EXPECT_LT(TimedWait(event, 0), 1000);
    EXPECT_GE(TimedWait(event, 60), 60);
    EXPECT_TRUE(CloseHandle(event));
}

TEST(WinCompatTest, AutoResetIsConsumedManualResetStays) {
    struct Case {
        bool manual;
        bool signalled_after_wait;
    } cases[] = {{false, false}, {true, true}};
    for (const auto& c : cases) {
        EventHandle event = CreateEvent(nullptr, c.manual, true, nullptr);
        EXPECT_LT(TimedWait(event, 0), 1000);
        if (c.signalled_after_wait) {
            EXPECT_TRUE(IsSignalled(event));
        } else {
            EXPECT_GE(TimedWait(event, 50), 50);
        }
        EXPECT_TRUE(CloseEvent(event));
    }
}

// Two threads take turns through a pair of auto-reset events: a set wakes the
// thread waiting for it, lets exactly one wait through, and is not lost when
// it comes just before the other side starts waiting.
TEST(WinCompatTest, SetEventWakesTheWaiterOncePerSet) {
    EventHandle ping = CreateEvent(nullptr, false, false, nullptr);
    EventHandle pong = CreateEvent(nullptr, false, false, nullptr);
    std::atomic<int> turns{0};
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        while (true) {
            WaitForEvent(ping, kWaitForever);
            if (stop) break;
            turns++;
            SetEvent(pong);
        }
    });
    for (int round = 1; round <= 200; ++round) {
        SetEvent(ping);
        WaitForEvent(pong, 10000);
        if (turns.load() != round) {
            ADD_FAILURE() << "after round " << round << " the partner took " << turns.load()
                          << " turns";
            break;
        }
    }
    stop = true;
    SetEvent(ping);
    partner.join();
    EXPECT_TRUE(CloseHandle(ping));
    EXPECT_TRUE(CloseHandle(pong));
}

TEST(WinCompatTest, SetEventWakesEveryWaiterOfManualEvent) {
    EventHandle event = CreateEvent(nullptr, true, false, nullptr);
    std::atomic<int> woke{0};
    std::thread a([&] {
        WaitForEvent(event, 10000);
        woke++;
    });
    std::thread b([&] {
        WaitForEvent(event, 10000);
        woke++;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto start = Clock::now();
    SetEvent(event);
    a.join();
    b.join();
    EXPECT_EQ(woke.load(), 2);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(CloseHandle(event));
}

TEST(WinCompatTest, ClosingTwiceIsRefusedNotFreedTwice) {
    EventHandle event = CreateEvent(nullptr, false, false, nullptr);
    EXPECT_TRUE(CloseEvent(event));
    EXPECT_FALSE(CloseEvent(event));
    // Closing a handle that is no open event is a caller error.
    ExpectSoftAssert not_open("sync/posix/wincompat.cc");
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_FALSE(CloseHandle(EventHandle{nullptr}));
    EXPECT_EQ(not_open.count(), 2);
}

TEST(WinCompatTest, ClosingAStaleEventLeavesDescriptorsAlone) {
    // A value that was never an event must not be taken for a descriptor.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto* bogus = reinterpret_cast<EventHandle>(static_cast<intptr_t>(fds[0]));
    {
        ExpectSoftAssert not_an_event("sync/posix/wincompat.cc");
        EXPECT_FALSE(CloseHandle(bogus));
    }
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
    EXPECT_TRUE(CloseHandle(FileDescriptor{fds[0]}));
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    EXPECT_TRUE(CloseHandle(FileDescriptor{fds[1]}));
}

TEST(WinCompatTest, ClosingDescriptors) {
    {
        ExpectSoftAssert no_descriptor("sync/posix/wincompat.cc");
        EXPECT_TRUE(CloseHandle(FileDescriptor{-1}));
    }
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(CloseHandle(FileDescriptor{fd}));
    EXPECT_FALSE(CloseHandle(FileDescriptor{fd}));
}

TEST(WinCompatTest, ManyEventsCloseInAnyOrder) {
    EventHandle events[16];
    for (auto& e : events) e = CreateEvent(nullptr, false, false, nullptr);
    for (int i : {3, 0, 15, 7, 1, 2, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14}) {
        EXPECT_TRUE(CloseHandle(events[i])) << i;
    }
    for (auto& e : events) EXPECT_FALSE(CloseEvent(e));
}

}  // namespace
