/*
 * Checks signals that call the slots attached to them, and the connection objects that control
 * those slots. connect gives back a scoped connection that detaches its slot when destroyed, so
 * the tests hold it in a variable for as long as the slot should be called. The slots record their
 * calls in locals captured by reference, which the checks then read. The last test runs emission,
 * attaching and detaching on several threads at once.
 */
#include "sync/util/sigslot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Recorder {
    std::vector<std::string> seen;
    // Both arguments end up in one text, with "!" added when done is true, so a single list shows
    // order and values.
    void OnStatus(const std::string text, bool done) { seen.push_back(text + (done ? "!" : "")); }
};

TEST(SigslotTest, EmitReachesEverySlotInAttachOrderWithArguments) {
    sigslot::signal<const std::string, bool> status;
    Recorder recorder;
    std::vector<std::string> order;
    auto a = status.connect(&recorder, &Recorder::OnStatus);
    auto b =
        status.connect([&](const std::string text, bool) { order.push_back("lambda:" + text); });
    status.emit("half", false);
    status("all", true);
    EXPECT_EQ(recorder.seen, (std::vector<std::string>{"half", "all!"}));
    EXPECT_EQ(order, (std::vector<std::string>{"lambda:half", "lambda:all"}));
}

TEST(SigslotTest, ScopedConnectionDetachesWhenDestroyed) {
    sigslot::signal<int> sig;
    int total = 0;
    {
        auto c = sig.connect([&](int v) { total += v; });
        EXPECT_TRUE(c.connected());
        sig.emit(2);
    }
    EXPECT_EQ(sig.slot_count(), 0u);
    sig.emit(5);
    EXPECT_EQ(total, 2);
}

TEST(SigslotTest, MovedConnectionKeepsTheSlotAndAssigningOverDetachesTheOld) {
    sigslot::signal<int> sig;
    int first = 0, second = 0;
    sigslot::scoped_connection kept;
    {
        auto c = sig.connect([&](int v) { first += v; });
        // c is left with nothing to detach, so its end just below does not take the slot away.
        kept = std::move(c);
    }
    sig.emit(1);
    EXPECT_EQ(first, 1);
    // Assigning over a held connection detaches the slot it had, which is why first stays at 1 and
    // one slot remains.
    kept = sig.connect([&](int v) { second += v; });
    sig.emit(1);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(sig.slot_count(), 1u);
}

TEST(SigslotTest, BlockedSignalOrSlotCallsNothingUntilUnblocked) {
    sigslot::signal<int> sig;
    int a = 0, b = 0;
    auto ca = sig.connect([&](int) { ++a; });
    auto cb = sig.connect([&](int) { ++b; });
    sig.block();
    sig.emit(0);
    EXPECT_EQ(a + b, 0);
    sig.unblock();
    // This blocks one slot, where the call on sig above stopped both; a is still called.
    cb.block();
    EXPECT_TRUE(cb.blocked());
    sig.emit(0);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 0);
    cb.unblock();
    sig.emit(0);
    EXPECT_EQ(b, 1);
}

TEST(SigslotTest, SlotDetachedDuringEmissionIsNotCalledAndNewSlotWaitsForNextEmission) {
    sigslot::signal<> sig;
    int later_calls = 0, added_calls = 0;
    sigslot::scoped_connection later;
    sigslot::scoped_connection added;
    // This slot was attached before later, so it runs first and detaches later in the middle of
    // the emission. The connected() test keeps the second emission from replacing added.
    auto first = sig.connect([&] {
        later.disconnect();
        if (!added.connected()) added = sig.connect([&] { ++added_calls; });
    });
    later = sig.connect([&] { ++later_calls; });
    sig.emit();
    EXPECT_EQ(later_calls, 0);
    EXPECT_EQ(added_calls, 0);
    sig.emit();
    EXPECT_EQ(added_calls, 1);
}

TEST(SigslotTest, ConnectionOutlivingItsSignalIsHarmless) {
    sigslot::scoped_connection c;
    {
        sigslot::signal<int> sig;
        c = sig.connect([](int) {});
        EXPECT_TRUE(c.connected());
    }
    // The signal is gone, so the connection must notice that rather than reach into it. block()
    // then has no effect, and blocked() stays false.
    EXPECT_FALSE(c.connected());
    c.disconnect();
    c.block();
    EXPECT_FALSE(c.blocked());
}

TEST(SigslotTest, EmptyFunctionAttachesNothing) {
    sigslot::signal<int> sig;
    // An empty std::function throws when called, so it is turned away here and the emit below has
    // nothing to call.
    auto c = sig.connect(std::function<void(int)>());
    EXPECT_FALSE(c.connected());
    EXPECT_EQ(sig.slot_count(), 0u);
    sig.emit(1);
}

TEST(SigslotTest, ReleasedConnectionStaysAttachedUntilDisconnectedByHand) {
    sigslot::signal<int> sig;
    int calls = 0;
    sigslot::connection plain;
    {
        auto scoped = sig.connect([&](int) { ++calls; });
        // release hands the slot to a plain connection, which does not detach on destruction; the
        // end of scoped leaves the slot attached.
        plain = scoped.release();
    }
    sig.emit(0);
    EXPECT_EQ(calls, 1);
    plain.disconnect();
    sig.emit(0);
    EXPECT_EQ(calls, 1);
}

TEST(SigslotTest, EmittersAndAttachersOnSeveralThreadsAtOnce) {
    sigslot::signal<int> sig;
    std::atomic<int> calls{0};
    auto steady = sig.connect([&](int) { calls.fetch_add(1); });
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop.load()) {
            // Each pass attaches a slot, blocks it and detaches it at the closing brace, so the
            // slot list keeps changing under the emitters.
            auto c = sig.connect([&](int) {});
            c.block();
        }
    });
    std::vector<std::thread> emitters;
    for (int t = 0; t < 3; ++t)
        emitters.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) sig.emit(i);
        });
    for (auto& t : emitters) t.join();
    // Set after the emitters are joined, so the churn goes on until the last emission is done.
    stop.store(true);
    churn.join();
    // 3 threads * 2000 emissions, each reaching the steady slot exactly once. With the churn
    // joined, that slot is the only one left.
    EXPECT_EQ(calls.load(), 6000);
    EXPECT_EQ(sig.slot_count(), 1u);
}

}  // namespace
