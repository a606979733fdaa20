/*
 * Checks the set of reasons for which syncing is suspended, each with an optional limit counted in
 * ticks and an action to run when the limit runs out. Time passes only through calls to Tick(), so
 * the tests need no clock. An expired source is not removed by the set itself: its action has to
 * do that.
 */
#include "sync/core/suspend_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Source = SuspendState::Source;

// GetValue() gives -1 for a source that is not set and 0 for one without a limit, so 0 does not
// mean absent. IsOnlySource(kAny) asks whether exactly one source is set: false for none, true for
// one, false again for two.
TEST(SuspendStateTest, QueriesBySourceAndAny) {
    SuspendState state;
    EXPECT_FALSE(state.IsSet(SuspendState::kAny));
    EXPECT_FALSE(state.IsOnlySource(SuspendState::kAny));
    EXPECT_EQ(state.GetValue(SuspendState::kLocalApi), -1);

    state.Set(SuspendState::kUser, 0, nullptr);
    EXPECT_TRUE(state.IsSet(SuspendState::kAny));
    EXPECT_TRUE(state.IsSet(SuspendState::kUser));
    EXPECT_FALSE(state.IsSet(SuspendState::kLocalApi));
    EXPECT_TRUE(state.IsOnlySource(SuspendState::kAny));
    EXPECT_TRUE(state.IsOnlySource(SuspendState::kUser));
    EXPECT_FALSE(state.IsOnlySource(SuspendState::kManagementServer));
    EXPECT_EQ(state.GetValue(SuspendState::kUser), 0);  // no time limit

    state.Set(SuspendState::kLocalApi, 60, nullptr);
    EXPECT_FALSE(state.IsOnlySource(SuspendState::kAny));
    EXPECT_FALSE(state.IsOnlySource(SuspendState::kUser));
    EXPECT_EQ(state.GetValue(SuspendState::kLocalApi), 60);

    state.Remove(SuspendState::kUser);
    state.Remove(SuspendState::kBandwidthSchedule);  // absent: ignored
    EXPECT_TRUE(state.IsOnlySource(SuspendState::kLocalApi));
    EXPECT_EQ(state.GetValue(SuspendState::kUser), -1);
}

// The limit goes from 3 to 2, the second Set() changes nothing, and two more ticks reach 0. Only
// the first action fires, once.
TEST(SuspendStateTest, SecondSetKeepsTheFirstLimitAndAction) {
    SuspendState state;
    std::vector<int> fired;
    state.Set(SuspendState::kLocalApi, 3, [&](Source) { fired.push_back(1); });
    state.Tick();
    state.Set(SuspendState::kLocalApi, 60, [&](Source) { fired.push_back(2); });
    EXPECT_EQ(state.GetValue(SuspendState::kLocalApi), 2);
    state.Tick();
    state.Tick();
    EXPECT_EQ(fired, std::vector<int>{1});
}

TEST(SuspendStateTest, TimedSourceLiftsAtItsNthTickAndUntimedOnesStay) {
    SuspendState state;
    std::vector<Source> lifted;
    auto lift = [&](Source source) {
        lifted.push_back(source);
        state.Remove(source);  // as the manager's actions do
    };
    state.Set(SuspendState::kUser, 0, lift);
    state.Set(SuspendState::kLocalApi, 3, lift);
    state.Set(SuspendState::kBandwidthSchedule, 2, lift);

    state.Tick();
    EXPECT_TRUE(lifted.empty());
    EXPECT_EQ(state.GetValue(SuspendState::kLocalApi), 2);
    state.Tick();
    EXPECT_EQ(lifted, std::vector<Source>{SuspendState::kBandwidthSchedule});
    state.Tick();
    EXPECT_EQ(lifted,
              (std::vector<Source>{SuspendState::kBandwidthSchedule, SuspendState::kLocalApi}));
    // Long after both limits ran out, nothing fires again, and the source set with 0 never
    // expires.
    for (int i = 0; i < 100; ++i) state.Tick();
    EXPECT_EQ(lifted.size(), 2u);
    EXPECT_TRUE(state.IsOnlySource(SuspendState::kUser));
}

// Both sources expire in the same tick and were added in reverse order. The first action removes
// both, yet the second still runs, so due actions must be gathered before any is called.
TEST(SuspendStateTest, ActionsRunAfterTheWalkInSourceOrderAndMayChangeTheSet) {
    SuspendState state;
    std::vector<Source> order;
    // Each action clears the whole set: the walk must not be running then.
    auto clear_all = [&](Source source) {
        order.push_back(source);
        // This relies on the sources being consecutive values, and on Remove() ignoring those that
        // are not set.
        for (int s = SuspendState::kUser; s <= SuspendState::kNetworkChange; ++s)
            state.Remove(static_cast<Source>(s));
    };
    state.Set(SuspendState::kNetworkChange, 1, clear_all);
    state.Set(SuspendState::kUser, 1, clear_all);
    state.Tick();
    EXPECT_EQ(order, (std::vector<Source>{SuspendState::kUser, SuspendState::kNetworkChange}));
    EXPECT_TRUE(state.Empty());
}

// With no action to remove it, the source stays and reports 0, the same value as one without a
// limit.
TEST(SuspendStateTest, ExpiredEntryWithoutActionStaysSet) {
    SuspendState state;
    state.Set(SuspendState::kLocalApi, 1, nullptr);
    state.Tick();
    EXPECT_TRUE(state.IsSet(SuspendState::kLocalApi));
    EXPECT_EQ(state.GetValue(SuspendState::kLocalApi), 0);
}

}  // namespace
