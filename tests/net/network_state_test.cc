/*
 * Checks how a reported network change travels from NetworkState to the core. PostNetworkChange
 * logs the suggested type and posts a message through the attached reloader; the message does its
 * work only when the test runs a pass of the message thread. It then asks for a reload if the core
 * has loaded its state, passing the type the state already holds and not the suggested one. The
 * remaining tests cover a detached core, which types count as connected, and the type names.
 */
#include "sync/net/network_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sync/core/core_message_thread.h"
#include "tests/fs/log_lines.h"

namespace {

// A core stand-in: a message thread the test runs, and the reloads asked.
class FakeReloader : public NetworkReloader {
public:
    // Only queues the message. Nothing is handled until the test calls RunPass, so the steps
    // before and after handling can be checked separately.
    bool Post(std::unique_ptr<DireVazazuDazirud> message) override {
        return thread.PostMessage(std::move(message));
    }
    bool IsStateLoaded() override { return loaded; }
    void ScheduleNetworkChange(NetworkState::ConnectionType type) override {
        reloads.push_back(type);
    }

    // Run by the test itself on its own thread, so `reloads` needs no lock.
    ZuveZoruzedOruruv thread;
    bool loaded = false;
    std::vector<NetworkState::ConnectionType> reloads;
};

TEST(NetworkStateTest, AReportedChangeIsLoggedKeepsTheKindAndReloadsOnceTheStateIsLoaded) {
    StartTestLog();
    auto state = std::make_shared<NetworkState>();
    auto reloader = std::make_shared<FakeReloader>();
    state->SetReloader(reloader);
    state->SetWifiName("old");
    // Discards the lines logged so far, so the counts at the end cover only the reports below.
    NewLogLines();

    // Before the core loaded its state: only the name is stored.
    ASSERT_TRUE(state->PostNetworkChange(NetworkState::NO_NETWORK));
    // Still empty because the message is only queued at this point.
    EXPECT_TRUE(reloader->reloads.empty());
    reloader->thread.RunPass();
    EXPECT_TRUE(reloader->reloads.empty());
    EXPECT_EQ(state->GetWifiName(), "");

    reloader->loaded = true;
    ASSERT_TRUE(state->PostNetworkChange(NetworkState::NO_NETWORK));
    // 7 lies outside the named types. The report is still accepted, logged as UNKNOWN and followed
    // by a reload.
    ASSERT_TRUE(state->PostNetworkChange(static_cast<NetworkState::ConnectionType>(7)));
    reloader->thread.RunPass();
    // The state began as WIRED_NETWORK, and neither suggestion replaced it.
    EXPECT_EQ(state->GetType(), NetworkState::WIRED_NETWORK);
    EXPECT_TRUE(state->IsConnected());
    // Two reloads for three reports, since the one handled before loading asked for none.
    EXPECT_EQ(reloader->reloads, (std::vector<NetworkState::ConnectionType>{
                                     NetworkState::WIRED_NETWORK, NetworkState::WIRED_NETWORK}));
    const auto lines = NewLogLines();
    // Two, because the report made before the state was loaded is logged as well.
    EXPECT_EQ(CountLines(lines, "Posting message to change network to NO_NETWORK"), 2);
    EXPECT_EQ(CountLines(lines, "Got network change event (suggested type: NO_NETWORK)"), 2);
    EXPECT_EQ(CountLines(lines, "Posting message to change network to UNKNOWN"), 1);
    EXPECT_EQ(CountLines(lines, "Got network change event (suggested type: UNKNOWN)"), 1);
}

TEST(NetworkStateTest, WithoutACoreAReportGoesNowhere) {
    auto state = std::make_shared<NetworkState>();
    // With no reloader attached there is nowhere to post, and the caller learns it from the false
    // result.
    EXPECT_FALSE(state->PostNetworkChange(NetworkState::WIFI_NETWORK));
    auto reloader = std::make_shared<FakeReloader>();
    reloader->loaded = true;
    state->SetReloader(reloader);
    ASSERT_TRUE(state->PostNetworkChange(NetworkState::WIFI_NETWORK));
    // The core lets go before the report runs: it reloads nothing.
    state->SetReloader(nullptr);
    // The message is still in the queue and runs, but finds the reloader detached. `loaded` is
    // true, so the detachment alone prevents the reload.
    reloader->thread.RunPass();
    EXPECT_TRUE(reloader->reloads.empty());
}

// A mobile network is a network, yet IsConnected is false for it.
TEST(NetworkStateTest, OnlyWifiAndWiredCountAsConnected) {
    NetworkState state;
    const std::pair<NetworkState::ConnectionType, bool> cases[] = {
        {NetworkState::NO_NETWORK, false},
        {NetworkState::MOBILE_NETWORK, false},
        {NetworkState::WIFI_NETWORK, true},
        {NetworkState::WIRED_NETWORK, true}};
    for (const auto& [type, connected] : cases) {
        state.SetType(type);
        EXPECT_EQ(state.IsConnected(), connected) << type;
    }
}

// The kind itself is only stored; the core's reaction to it is tested with
// the core (pausing and resuming transfers on a network change).
TEST(NetworkStateTest, EveryKindHasItsNameAndOtherValuesNone) {
    // 4 is the first value past the named types and -1 lies below them, so both ends of the range
    // are covered.
    struct Case {
        int32_t value;
        const char* name;
    } cases[] = {{0, "NO_NETWORK"},    {1, "MOBILE_NETWORK"}, {2, "WIFI_NETWORK"},
                 {3, "WIRED_NETWORK"}, {4, "UNKNOWN"},        {-1, "UNKNOWN"}};
    for (const auto& c : cases) {
        EXPECT_STREQ(NetworkState::TypeName(static_cast<NetworkState::ConnectionType>(c.value)),
                     c.name)
            << c.value;
    }
}

}  // namespace
