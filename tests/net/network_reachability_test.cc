/*
 * Checks the watcher that turns "this machine has an address" into the type held by a
 * NetworkState. The first check, made during construction, reports only a difference, while later
 * checks report each time. A recording reloader attached to the state notes the current type at
 * each post, so a test can compare the whole sequence. The first two tests supply the address
 * answer themselves; the last changes real addresses inside a network namespace.
 */
#include "sync/net/network_reachability.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/test_namespace.h"
#include "sync/net/network_state.h"

namespace {

// Records the type each report carries (the watcher sets it before it
// posts) and drops the message.
class RecordingReloader : public NetworkReloader {
public:
    // The pointer is not owned, so the state has to outlive any Post call.
    explicit RecordingReloader(NetworkState* state) : state_(state) {}
    // May run on the watcher's thread while the test reads the list, hence the mutex. Returning
    // true tells the caller that the message was accepted, although it is destroyed here.
    bool Post(std::unique_ptr<DireVazazuDazirud> /*message*/) override {
        std::lock_guard<std::mutex> hold(mutex_);
        posts_.push_back(state_->GetType());
        return true;
    }
    bool IsStateLoaded() override { return true; }
    void ScheduleNetworkChange(NetworkState::ConnectionType /*type*/) override {}
    // Returns a copy taken under the lock, so the caller can inspect it while further posts
    // arrive.
    std::vector<NetworkState::ConnectionType> Posts() {
        std::lock_guard<std::mutex> hold(mutex_);
        return posts_;
    }

private:
    NetworkState* state_;
    std::mutex mutex_;
    std::vector<NetworkState::ConnectionType> posts_;
};

// Ties a state to its recorder for one test and detaches the recorder on the way out.
struct Watched {
    Watched() { state->SetReloader(reloader); }
    ~Watched() { state->SetReloader(nullptr); }
    // Must be declared before `reloader`, whose initializer calls state.get(); members are
    // initialized in declaration order.
    std::shared_ptr<NetworkState> state = std::make_shared<NetworkState>();
    std::shared_ptr<RecordingReloader> reloader = std::make_shared<RecordingReloader>(state.get());
};

TEST(NetworkReachabilityTest, TheFirstRunPostsOnlyWhatChangesTheNetworkState) {
    using Type = NetworkState::ConnectionType;
    struct Case {
        const char* name;
        Type before;
        bool has_address;
        std::vector<Type> posts;
        Type after;
    };
    const Case cases[] = {
        {"an address and a network",
         NetworkState::WIRED_NETWORK,
         true,
         {},
         NetworkState::WIRED_NETWORK},
        {"an address and no network yet",
         NetworkState::NO_NETWORK,
         true,
         {NetworkState::WIRED_NETWORK},
         NetworkState::WIRED_NETWORK},
        {"no address",
         NetworkState::WIRED_NETWORK,
         false,
         {NetworkState::NO_NETWORK},
         NetworkState::NO_NETWORK},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        Watched watched;
        // Set before the watcher exists, because the constructor compares against this type.
        watched.state->SetType(item.before);
        NetworkReachability::Hooks hooks;
        // Replaces the real address look-up, so the outcome does not depend on the host.
        hooks.has_address = [&] { return item.has_address; };
        NetworkReachability reachability(watched.state, hooks);
        EXPECT_EQ(reachability.result(), 0);
        // Read straight after construction without waiting, so the first check has to finish
        // inside the constructor.
        EXPECT_EQ(watched.reloader->Posts(), item.posts);
        EXPECT_EQ(watched.state->GetType(), item.after);
    }
}

TEST(NetworkReachabilityTest, LaterChecksPostEveryTimeEvenWithoutAChangeOfType) {
    Watched watched;
    // The final false marks a check that is not the first. The second call leaves the type at
    // WIRED_NETWORK and still posts, which gives three posts for three calls.
    NetworkReachability::Check(*watched.state, true, false);
    NetworkReachability::Check(*watched.state, true, false);
    NetworkReachability::Check(*watched.state, false, false);
    EXPECT_EQ(
        watched.reloader->Posts(),
        (std::vector<NetworkState::ConnectionType>{
            NetworkState::WIRED_NETWORK, NetworkState::WIRED_NETWORK, NetworkState::NO_NETWORK}));
}

// Polls without bounding the wait below what a slow machine needs.
template <typename Check>
bool Eventually(Check check) {
    // 3000 rounds of 10 ms allow about 30 seconds, and a condition that already holds returns at
    // once.
    for (int i = 0; i < 3000; ++i) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return check();
}

TEST(NetworkReachabilityNamespaceTest, RemovingAndRestoringTheAddressesSwitchesTheNetwork) {
    net_test::TestNamespace space("reach");
    // Creating a namespace needs rights that not every environment grants, so the test is skipped
    // there.
    if (!space.ready()) GTEST_SKIP() << space.why();
    // The address is added before the watcher starts, so its first check finds one.
    ASSERT_EQ(space.Ip({"addr", "add", "10.77.0.2/24", "dev", net_test::TestNamespace::kInterface}),
              0);
    // The watcher and its thread live in the namespace; the test's own
    // thread stays where it is.
    std::thread inside([&] {
        // A failed ASSERT in this lambda only leaves the lambda; the thread then ends and the join
        // below still returns.
        ASSERT_TRUE(space.Enter());
        Watched watched;
        // Held by pointer so that it can be stopped in the middle of the test.
        auto reachability = std::make_unique<NetworkReachability>(watched.state);
        ASSERT_EQ(reachability->result(), 0);
        // A machine with an address and a network: the first run is silent.
        EXPECT_TRUE(watched.reloader->Posts().empty());

        ASSERT_EQ(space.Ip({"addr", "flush", "dev", net_test::TestNamespace::kInterface}), 0);
        // The change arrives through the watcher's thread, so the test polls. Only the last post
        // is compared, as one command may cause several.
        EXPECT_TRUE(Eventually([&] {
            auto posts = watched.reloader->Posts();
            return !posts.empty() && posts.back() == NetworkState::NO_NETWORK;
        }));
        EXPECT_EQ(watched.state->GetType(), NetworkState::NO_NETWORK);

        ASSERT_EQ(
            space.Ip({"addr", "add", "10.77.0.2/24", "dev", net_test::TestNamespace::kInterface}),
            0);
        EXPECT_TRUE(Eventually([&] {
            auto posts = watched.reloader->Posts();
            return !posts.empty() && posts.back() == NetworkState::WIRED_NETWORK;
        }));
        EXPECT_EQ(watched.state->GetType(), NetworkState::WIRED_NETWORK);
        // The flush and the restored address make at least two changes; the system may announce
        // more.
        EXPECT_GE(reachability->changes(), 2u);
        // Ends the first watcher before the next flush, so only the new one below is watching.
        reachability.reset();

        // Starting without any address posts NO_NETWORK at once.
        ASSERT_EQ(space.Ip({"addr", "flush", "dev", net_test::TestNamespace::kInterface}), 0);
        Watched again;
        NetworkReachability first(again.state);
        EXPECT_EQ(again.reloader->Posts(),
                  std::vector<NetworkState::ConnectionType>{NetworkState::NO_NETWORK});
    });
    // The lambda holds `space` by reference, so the thread must finish before this function
    // returns.
    inside.join();
}

}  // namespace
