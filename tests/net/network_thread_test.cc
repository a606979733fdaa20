/*
 * Drives a NetworkThread from the test thread and checks its task queue, wake-ups, pace of passes,
 * timeouts, socket sweep and completion queue, besides transport names and the address rules.
 * Where the loop is started, sockets are created and changed in tasks handed over by RunOnNetwork,
 * then read back through atomics or under NetworkLockHolder. Tests that need the loop at a known
 * point hold it inside a task with two promises: one tells that the task was entered, the other
 * lets it leave. Waits are observed through a session tick installed before Start.
 */
#include "sync/net/network_thread.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "sync/core/work/worker.h"
#include "sync/net/data_pipe.h"
#include "sync/net/dns_resolver.h"
#include "sync/net/network_state.h"
#include "sync/settings/global_settings.h"
#include "tests/net/network_test_support.h"

namespace {

using net_test::RunOnNetwork;
using net_test::WaitUntil;

// A socket that only counts what the loop does to it.
class ProbeSocket : public Socket {
public:
    // The counter behind deleted is not owned and must outlive the socket, which may be deleted as
    // late as in the network's Stop.
    explicit ProbeSocket(NetworkThread& network, std::atomic<int>* deleted = nullptr)
        : Socket(network), deleted_(deleted) {}
    ~ProbeSocket() override {
        if (deleted_ != nullptr) ++*deleted_;
    }
    void OnEvent(uint32_t) override {}
    uint32_t GetEventMask() override { return 0; }
    void OnTimeout() override { ++timeouts; }
    void OnLoopPass() override { ++loop_passes; }
    bool IsFinished() override { return finished; }
    bool Service() override {
        // Counted before the base call, because that call may delete a finished socket; after it,
        // no member may be touched.
        ++services;
        if (services.load() == 1) passes_at_first_service = loop_passes.load();
        return Socket::Service();
    }

    std::atomic<int> timeouts{0};
    std::atomic<int> services{0};
    std::atomic<int> loop_passes{0};
    // Stays -1 until the first service. It is not atomic, so the test thread reads it under the
    // network lock.
    int passes_at_first_service = -1;
    bool finished = false;

private:
    std::atomic<int>* deleted_;
};

TEST(NetworkThreadTest, TransportNamesGoBothWays) {
    const std::pair<TRANSPORT, const char*> table[] = {
        {TRANSPORT_RELAY, "RELAY"}, {TRANSPORT_TCP, "TCP"},   {TRANSPORT_UTP, "uTP"},
        {TRANSPORT_UTP2, "uTP2"},   {TRANSPORT_UTP3, "uTP3"}, {TRANSPORT_INPROC, "INPROC"},
    };
    for (const auto& [transport, name] : table) {
        EXPECT_STREQ(TransportName(transport), name);
        EXPECT_EQ(TransportFromName(name), transport);
    }
    // The lookup is exact about case: "uTP" is found in the table above and "utp" is not.
    EXPECT_EQ(TransportFromName("utp"), TRANSPORT_UNKNOWN);
    EXPECT_EQ(TransportFromName("UNKNOWN"), TRANSPORT_UNKNOWN);
    EXPECT_EQ(TransportFromName(""), TRANSPORT_UNKNOWN);
    EXPECT_STREQ(TransportName(static_cast<TRANSPORT>(42)), "UNKNOWN");
}

TEST(NetworkThreadTest, AddressFamilyAdmissionFollowsTheSettings) {
    // 2001:db8::1 in network byte order, from the range reserved for documentation.
    const uint8_t public_v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const SockAddr lan_v4 = SockAddr::FromIPv4(0xC0A80105, 4000);     // 192.168.1.5
    const SockAddr public_v4 = SockAddr::FromIPv4(0x08080808, 4000);  // 8.8.8.8
    const SockAddr v6 = SockAddr::FromIPv6(public_v6, 4000);
    struct Case {
        bool allow_lan, disable_v4, disable_v6;
        SockAddr addr;
        bool allowed;
    };
    // The third row shows that disabling IPv4 wins over the LAN permission. The last row shows
    // that the IPv4 switch leaves IPv6 alone.
    const Case cases[] = {
        {false, false, false, lan_v4, false},   {true, false, false, lan_v4, true},
        {true, true, false, lan_v4, false},     {false, false, false, public_v4, true},
        {false, true, false, public_v4, false}, {false, false, true, v6, false},
        {false, true, false, v6, true},
    };
    for (const Case& c : cases) {
        // The settings print as three digits, so a failure marked 110 means LAN allowed, IPv4
        // disabled and IPv6 enabled.
        SCOPED_TRACE(testing::Message() << c.allow_lan << c.disable_v4 << c.disable_v6);
        GeneralSettings general;
        general.net_allow_lan_connections.store(c.allow_lan);
        general.net_disable_ipv4.store(c.disable_v4);
        general.net_disable_ipv6.store(c.disable_v6);
        EXPECT_EQ(IsAddressFamilyAllowed(c.addr, general), c.allowed);
    }
}

TEST(NetworkThreadTest, TasksFromOtherThreadsRunInOrderOnTheNetworkThread) {
    NetworkThread network;
    network.Start();
    constexpr int kThreads = 4;
    constexpr int kTasks = 300;
    std::vector<std::pair<int, int>> ran;
    std::atomic<int> off_thread{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kTasks; ++i) {
                network.Post([&, t, i] {
                    if (!network.IsNetworkThread()) ++off_thread;
                    ran.emplace_back(t, i);
                });
            }
        });
    }
    // Joining first means that all 4 * 300 = 1200 tasks are queued before the marker below, which
    // can therefore be expected as the last entry.
    for (std::thread& poster : posters) poster.join();
    // A task that posts another: the second runs after everything queued so far.
    ASSERT_TRUE(RunOnNetwork(network, [&] { network.Post([&] { ran.emplace_back(-1, 0); }); }));
    ASSERT_TRUE(WaitUntil([&] { return ran.size() == kThreads * kTasks + 1; }));
    network.Stop();
    EXPECT_EQ(off_thread.load(), 0);
    EXPECT_EQ(ran.back(), std::make_pair(-1, 0));
    // Threads may interleave freely, but the numbers of one thread must rise by one from 0. If
    // thread 2 left 0, 1, 3, the 3 would fail against an expected 2, and the count would go on
    // from 4. The loop stops before the last entry, since the marker's -1 is no index into next.
    std::vector<int> next(kThreads, 0);
    for (size_t i = 0; i + 1 < ran.size(); ++i) {
        auto [t, seq] = ran[i];
        EXPECT_EQ(seq, next[t]) << "thread " << t;
        next[t] = seq + 1;
    }
}

// Reports its run and its deletion through flags that it does not own, so that they can still be
// read once the task is gone.
class FlagTask : public Socket::Task {
public:
    FlagTask(bool* ran, bool* deleted) : ran_(ran), deleted_(deleted) {}
    ~FlagTask() override { *deleted_ = true; }
    void Run() override { *ran_ = true; }

private:
    bool* ran_;
    bool* deleted_;
};

TEST(NetworkThreadTest, TaskPostedAfterTheThreadEndedIsDeletedUnrun) {
    NetworkThread network;
    network.Start();
    bool ran_before = false;
    bool deleted_before = false;
    // PostTask takes over the raw pointer. The flags are read only after Stop, when the thread no
    // longer writes them.
    network.PostTask(new FlagTask(&ran_before, &deleted_before));
    network.Stop();
    // Tasks queued before the end still run once.
    EXPECT_TRUE(ran_before);
    EXPECT_TRUE(deleted_before);
    bool ran = false;
    bool deleted = false;
    // The refused task is deleted before PostTask returns, so the checks below need no waiting.
    network.PostTask(new FlagTask(&ran, &deleted));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(deleted);
    EXPECT_FALSE(network.IsRunning());
}

TEST(NetworkThreadTest, WakeupsWhileAPassRunsTriggerNothingUnlessForced) {
    NetworkThread network;
    network.Start();
    std::promise<void> entered;
    std::promise<void> leave;
    std::shared_future<void> leave_future = leave.get_future().share();
    // The promise and the future hold the loop inside this task, so no pass can end and change the
    // trigger count while the wake-ups are tried.
    network.Post([&entered, leave_future] {
        entered.set_value();
        leave_future.wait();
    });
    entered.get_future().wait();
    uint64_t before = network.Events().TriggerCount();
    // The loop announces kWaitMs while it is inside a pass, and an unforced wake-up finds nothing
    // to interrupt.
    EXPECT_EQ(network.WaitState(), NetworkThread::kWaitMs);
    for (int i = 0; i < 3; ++i) network.Wakeup(false);
    EXPECT_EQ(network.Events().TriggerCount(), before);
    network.Wakeup(true);
    EXPECT_EQ(network.Events().TriggerCount(), before + 1);
    // The loop has to be let go before RunOnNetwork, whose task would otherwise stay queued behind
    // the blocked one.
    leave.set_value();
    // On the network thread itself a wake-up does nothing.
    uint64_t on_thread_before = 0;
    uint64_t on_thread_after = 0;
    ASSERT_TRUE(RunOnNetwork(network, [&] {
        on_thread_before = network.Events().TriggerCount();
        network.Wakeup(true);
        on_thread_after = network.Events().TriggerCount();
    }));
    EXPECT_EQ(on_thread_after, on_thread_before);
    network.Stop();
}

TEST(NetworkThreadTest, ATaskPostedWhileAPassRunsIsRunWithoutAFullWait) {
    NetworkThread network;
    // The pass that ran a round's second task tells, from its tick, how long
    // its wait in the kernel could have lasted.
    std::atomic<bool> ran{false};
    std::atomic<int> wait_before_run{-1};
    network.SetSessionTick([&](bool, int64_t) {
        // The test for a negative value keeps the first tick after the task; later passes, which
        // may really sleep, cannot overwrite it.
        if (ran.load() && wait_before_run.load() < 0)
            wait_before_run.store(network.Events().LastWaitTimeout());
    });
    network.Start();
    // Each round posts a task while the loop is busy with another, which
    // wakes nothing; the loop must still find it before it sleeps: the pass
    // that runs it only polls.
    constexpr int kRounds = 20;
    std::vector<int> waits;
    for (int round = 0; round < kRounds; ++round) {
        // ran is cleared before the wait is reset. In the other order, a tick between the two
        // stores would still see the last round's true beside -1 and record the wait of a pass
        // that has nothing to do with this round.
        ran.store(false);
        wait_before_run.store(-1);
        std::promise<void> entered;
        std::promise<void> leave;
        std::shared_future<void> leave_future = leave.get_future().share();
        network.Post([&entered, leave_future] {
            entered.set_value();
            leave_future.wait();
        });
        entered.get_future().wait();
        // Posted while the loop is certainly still inside the first task; only then is that task
        // let go.
        network.Post([&ran] { ran.store(true); });
        leave.set_value();
        ASSERT_TRUE(WaitUntil([&] { return wait_before_run.load() >= 0; }));
        waits.push_back(wait_before_run.load());
    }
    // A timeout of 0 means that the kernel call polled instead of sleeping, and this must hold in
    // all 20 rounds.
    EXPECT_EQ(waits, std::vector<int>(kRounds, 0));
    network.Stop();
}

TEST(NetworkThreadTest, AnIdleLoopWaitsForTheNextSecondAndAPostWakesItAtOnce) {
    NetworkThread network;
    std::atomic<int> last_wait{-1};
    network.SetSessionTick(
        [&](bool, int64_t) { last_wait.store(network.Events().LastWaitTimeout()); });
    network.Start();
    // A wait longer than kWaitMs shows that the loop has settled into its idle pace before passes
    // are counted.
    ASSERT_TRUE(WaitUntil([&] { return last_wait.load() > NetworkThread::kWaitMs; }));
    const uint64_t before = network.pass_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // About one pass a second, where the short pace makes a hundred.
    EXPECT_LE(network.pass_count() - before, 5u);

    // Read while the loop is idle, so that the post below accounts for the one extra trigger.
    const uint64_t triggers = network.Events().TriggerCount();
    std::atomic<bool> ran{false};
    network.Post([&ran] { ran.store(true); });
    ASSERT_TRUE(WaitUntil([&] { return ran.load(); }));
    // The post ended the long wait through the kernel event.
    EXPECT_EQ(network.Events().TriggerCount(), triggers + 1);
    network.Stop();
}

TEST(NetworkThreadTest, ASocketWithWorkWaitingKeepsTheShortPaceUntilItIsDone) {
    NetworkThread network;
    std::atomic<int> last_wait{-1};
    network.SetSessionTick(
        [&](bool, int64_t) { last_wait.store(network.Events().LastWaitTimeout()); });
    network.Start();
    ProbeSocket* socket = nullptr;
    // Throttled reading resumes only in the loop's passes.
    ASSERT_TRUE(RunOnNetwork(network, [&] {
        // The network takes over the socket on construction, so the test never deletes it.
        socket = new ProbeSocket(network);
        socket->add_flags(Socket::kReadThrottled);
    }));
    ASSERT_TRUE(WaitUntil([&] { return last_wait.load() == NetworkThread::kWaitMs; }));
    // Ten more passes show that the short pace lasts, where a single short wait could be a passing
    // state.
    const int passes = socket->loop_passes.load();
    ASSERT_TRUE(WaitUntil([&] { return socket->loop_passes.load() >= passes + 10; }));
    {
        NetworkLockHolder lock;
        EXPECT_TRUE(socket->WantsShortPasses());
    }
    // Flags are changed on the network thread, which uses them in its passes.
    ASSERT_TRUE(RunOnNetwork(network, [&] { socket->clear_flags(Socket::kReadThrottled); }));
    EXPECT_TRUE(WaitUntil([&] { return last_wait.load() > NetworkThread::kWaitMs; }));
    network.Stop();
}

TEST(NetworkThreadTest, TimeoutFiresAfterItsSecondsAndZeroNeverFires) {
    NetworkThread network;
    network.Start();
    ProbeSocket* timed = nullptr;
    ProbeSocket* untimed = nullptr;
    // Taken before the timeout is set, so the measured time can only be longer than the real one.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(RunOnNetwork(network, [&] {
        timed = new ProbeSocket(network);
        timed->set_timeout_seconds(2);
        untimed = new ProbeSocket(network);
    }));
    ASSERT_TRUE(WaitUntil([&] { return timed->timeouts.load() == 1; }));
    // Two second-boundaries must pass: at least one whole second.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990));
    {
        NetworkLockHolder lock;
        // Firing sets the timeout back to 0, the value that never fires, so it does not repeat.
        EXPECT_EQ(timed->timeout_seconds(), 0);
        EXPECT_EQ(untimed->timeouts.load(), 0);
    }
    network.Stop();
}

TEST(NetworkThreadTest, SocketDeletedByItsOwnServiceDoesNotHideTheOneMovedIntoItsPlace) {
    NetworkThread network;
    network.Start();
    std::atomic<int> deleted{0};
    ProbeSocket* last = nullptr;
    // All three sockets are made in one task, so no sweep can run between them and the indexes 0
    // to 2 are certain. The first is already marked finished when the sweep reaches it.
    ASSERT_TRUE(RunOnNetwork(network, [&] {
        auto* first = new ProbeSocket(network, &deleted);
        first->finished = true;
        new ProbeSocket(network, &deleted);
        last = new ProbeSocket(network, &deleted);
        EXPECT_EQ(first->list_index(), 0);
        EXPECT_EQ(last->list_index(), 2);
    }));
    ASSERT_TRUE(WaitUntil([&] { return last->services.load() >= 1; }));
    {
        NetworkLockHolder lock;
        EXPECT_EQ(deleted.load(), 1);
        // Deleting the socket at index 0 moved the last one from 2 into its place. A sweep that
        // simply stepped on to index 1 would have passed over it.
        EXPECT_EQ(last->list_index(), 0);
        // Serviced in the same sweep, before any per-pass hook ran on it.
        EXPECT_EQ(last->passes_at_first_service, 0);
        // A new socket's first service only clears its needs-service flag.
        EXPECT_FALSE(last->has_flags(Socket::kNeedsService));
        EXPECT_EQ(network.SocketCount(), 2u);
    }
    network.Stop();
    // Stop deletes the two sockets that were left, which brings the count from 1 to 3.
    EXPECT_EQ(deleted.load(), 3);
    EXPECT_EQ(network.SocketCount(), 0u);
}

class MarkJob : public Worker::Job {
public:
    explicit MarkJob(NetworkThread* network, std::atomic<int>* on_network)
        : network_(network), on_network_(on_network) {}
    bool Run() override { return true; }
    // Counts only when both conditions hold, so a count of 1 proves the thread and the lock
    // together.
    void Complete() override {
        if (network_->IsNetworkThread() && Network_IsLockedByCurrentThread()) ++*on_network_;
    }

private:
    NetworkThread* network_;
    std::atomic<int>* on_network_;
};

TEST(NetworkThreadTest, ResolverCompletionsRunOnTheNetworkThreadUnderTheLock) {
    auto resolver = std::make_shared<DnsResolver>();
    NetworkThread network(resolver);
    network.Start();
    ASSERT_GE(network.CompletionQueue(), 0);
    std::atomic<int> on_network{0};
    std::thread worker([&] {
        std::unique_ptr<Worker::Job> job = std::make_unique<MarkJob>(&network, &on_network);
        // The job has to carry its queue number before it is posted, since that number tells the
        // resolver which loop completes it.
        job->SetCompletionQueue(static_cast<int32_t>(network.CompletionQueue()));
        resolver->PostCompleted(job);
        // PostCompleted took the job out of the caller's pointer.
        EXPECT_EQ(job, nullptr);
    });
    worker.join();
    ASSERT_TRUE(WaitUntil([&] { return on_network.load() == 1; }));
    network.Stop();
    EXPECT_EQ(network.CompletionQueue(), -1);
}

TEST(NetworkThreadTest, NoNetworkRefusesEveryFamilyButAnUnrestrictedSocket) {
    auto state = std::make_shared<NetworkState>();
    NetworkThread network(nullptr, state);
    // The loop is never started here, so the test thread takes the lock and uses the socket
    // itself. Declared after the network, the holder releases the lock before the network is
    // destroyed.
    NetworkLockHolder lock;
    auto* socket = new ProbeSocket(network);
    EXPECT_TRUE(socket->make_socket(AF_INET, SOCK_STREAM, 0));
    // Closes the descriptor but keeps the object for the next attempts.
    socket->close(false);
    state->SetType(NetworkState::NO_NETWORK);
    // Cleared so that ECONNREFUSED below can only come from the refused call.
    errno = 0;
    EXPECT_FALSE(socket->make_socket(AF_INET6, SOCK_STREAM, 0));
    EXPECT_EQ(errno, ECONNREFUSED);
    // Without kRestricted the same call succeeds although the state is still NO_NETWORK.
    socket->set_options(socket->options() & ~Socket::kRestricted);
    EXPECT_TRUE(socket->make_socket(AF_INET6, SOCK_STREAM, 0));
    socket->close_and_delete();
    EXPECT_EQ(network.SocketCount(), 0u);
}

}  // namespace
