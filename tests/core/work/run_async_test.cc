/*
 * Checks that an exception thrown by an asynchronous task comes out of its future and does not end
 * the worker that ran it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>

#include "sync/core/work/worker_pool.h"

namespace {

TEST(WorkerPoolRunAsyncTest, AThrowReachesTheFutureAndTheWorkerGoesOn) {
    // With a single worker both tasks share one thread, so the second can run only if that thread
    // survived the first one's exception.
    WorkerPool pool(1);
    const uint32_t queue = pool.RegisterCompletionQueue([] {});
    pool.SetDefaultCompletionQueue(static_cast<int32_t>(queue));
    std::future<void> failed =
        pool.RunAsync<void>(std::function<void()>([] { throw std::runtime_error("no disk"); }));
    std::atomic<bool> ran{false};
    std::future<void> next = pool.RunAsync<void>(std::function<void()>([&ran] { ran = true; }));
    try {
        failed.get();
        ADD_FAILURE() << "the exception was lost";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no disk");
    }
    next.get();
    EXPECT_TRUE(ran.load());
    // The worker is stopped first, so nothing new can arrive while the queue is emptied and then
    // removed.
    pool.Stop();
    pool.ProcessCompleted(queue);
    pool.UnregisterCompletionQueue(queue);
}

}  // namespace
