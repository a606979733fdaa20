// The main loop's message queue: order across posting threads, blocking
// takes, the end message, and the slots' growth and slide.
#include "sync/posix/app_message_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/soft_assert.h"

namespace {

AppMessage* Make(AppMessageQueue& queue, uint32_t id, uint64_t w = 0) {
    auto* message = new AppMessage;
    message->queue = &queue;
    message->id = id;
    message->wParam = w;
    return message;
}

TEST(AppMessageQueue, AnEmptyQueueBlocksTheTakeUntilAPost) {
    AppMessageQueue queue;
    std::atomic<bool> taken{false};
    std::thread taker([&] {
        AppMessage* message = queue.Take();
        EXPECT_EQ(message->id, 7u);
        delete message;
        taken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(taken.load());
    queue.Post(Make(queue, 7));
    taker.join();
    EXPECT_TRUE(taken.load());
    // A wait limit never ends a take without a message.
    std::thread limited([&] {
        AppMessage* message = queue.Take(1);
        EXPECT_EQ(message->id, 8u);
        delete message;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    queue.Post(Make(queue, 8));
    limited.join();
}

TEST(AppMessageQueue, ThePumpTakesInPostingOrderAndStopsAtTheEnd) {
    AppMessageQueue queue;
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) queue.Post(Make(queue, 100 + t, i));
        });
    for (std::thread& poster : posters) poster.join();
    // A dispatched message posts the end; what waits before it is still
    // dispatched, what comes after it never.
    queue.Post(Make(queue, 1));
    queue.Post(Make(queue, 2));
    std::vector<uint64_t> next(kThreads, 0);
    std::vector<uint32_t> tail;
    const int64_t dispatched = PumpAppMessages(&queue, [&](const AppMessage& message) {
        if (message.id >= 100) {
            // Each poster's messages come in its own order.
            EXPECT_EQ(message.wParam, next[message.id - 100]++);
            return;
        }
        tail.push_back(message.id);
        if (message.id == 1) {
            queue.Post(Make(queue, kAppEndMessage));
            queue.Post(Make(queue, 3));
        }
    });
    EXPECT_EQ(dispatched, kThreads * kEach + 2);
    EXPECT_EQ(tail, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(queue.Count(), 1) << "the message after the end waits, untaken";
}

TEST(AppMessageQueue, SlotsGrowFromSixteenByDoublingAndSlideInOrder) {
    AppMessageQueue queue;
    EXPECT_EQ(queue.Capacity(), 0);
    for (uint32_t i = 0; i < 16; ++i) queue.Post(Make(queue, i));
    EXPECT_EQ(queue.Capacity(), 16);
    queue.Post(Make(queue, 16));
    EXPECT_EQ(queue.Capacity(), 32);
    // Many posts and takes move the head forward; the live part slides down
    // at the end of the buffer and keeps its order without growing.
    uint32_t expected = 0;
    uint32_t posted = 17;
    for (int round = 0; round < 1000; ++round) {
        AppMessage* message = queue.Take();
        EXPECT_EQ(message->id, expected++);
        delete message;
        queue.Post(Make(queue, posted++));
    }
    EXPECT_EQ(queue.Capacity(), 32);
    while (queue.Count() > 0) {
        AppMessage* message = queue.Take();
        EXPECT_EQ(message->id, expected++);
        delete message;
    }
    EXPECT_EQ(expected, posted);
}

TEST(AppMessageQueue, AMissingQueueIsReportedAndNothingTaken) {
    ExpectSoftAssert missing("app_message_queue.cc");
    EXPECT_EQ(PumpAppMessages(nullptr, [](const AppMessage&) { FAIL(); }), 0);
}

}  // namespace
