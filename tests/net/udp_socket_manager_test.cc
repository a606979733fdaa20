/*
 * Runs the UDP socket manager on real loopback sockets with fake transport engines beneath it,
 * then tests the plain socket class and its helpers alone. The fixture's settings and engines
 * outlive the managers a test makes, and the engines keep the contexts created for each manager,
 * so a test can inspect them or invoke their callbacks. The events loop runs on its own thread:
 * tests poll its counters and flags with WaitUntil, and reach loop-only state by posting a task
 * that answers through a promise. Settings are written before the manager is made or restarted,
 * because it reads them then.
 */
#include "sync/net/udp_socket_manager.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/net/udp_socket_managers.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "tests/fs/log_lines.h"
#include "tests/net/fake_utp_engines.h"
#include "tests/net/plain_udp.h"
#include "tests/support/gates.h"

namespace {

using net_test::FakeUtpEngines;

using net_test::PlainUdp;

class UdpSocketManagerTest : public ::testing::Test {
protected:
    // Without `shared`, each manager gets quotas of its own, so one test's sends can't use up
    // another manager's budget. A null `general` is passed on as it is and makes the manager use
    // the process-wide settings.
    std::unique_ptr<UDPSocketManager> Make(std::shared_ptr<UdpShared> shared = nullptr,
                                           std::shared_ptr<GeneralSettings> general = nullptr) {
        return std::make_unique<UDPSocketManager>(
            context_.settings, engines_, shared ? shared : std::make_shared<UdpShared>(), general);
    }

    // Declared in the fixture so that the settings and engines are destroyed after the managers,
    // which are locals of the test bodies.
    RunContext context_;
    std::shared_ptr<FakeUtpEngines> engines_ = std::make_shared<FakeUtpEngines>();
};

TEST_F(UdpSocketManagerTest, BothFamiliesBindOneEphemeralPortWithTheirPacketSizes) {
    UdpSocketManagers managers(context_.settings, engines_, true);
    ASSERT_EQ(managers.ipv4()->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    ASSERT_EQ(managers.ipv6()->StartListening(SockAddr::Parse("[::1]:0")), 0);
    for (UDPSocketManager* manager : {managers.ipv4(), managers.ipv6()}) {
        ASSERT_EQ(manager->socket_count(), 1u);
        SockAddr local;
        ASSERT_TRUE(manager->sockets().front()->GetLocalAddr(&local));
        EXPECT_GT(manager->GetBoundPort(), 0);
        EXPECT_EQ(manager->GetBoundPort(), local.port);
        // The loop starts on another thread, so the flag may turn true only some time after
        // StartListening has returned.
        EXPECT_TRUE(gates::WaitUntil([&] { return manager->IsLoopRunning(); }));
    }
    // The packet size is the 1500-byte MTU less the headers: 1500 - 20 - 8 = 1472 for IPv4, and
    // 1500 - 40 - 8 = 1452 for IPv6.
    EXPECT_EQ(managers.ipv4()->socket_config().packet_size, 1472u);
    EXPECT_EQ(managers.ipv6()->socket_config().packet_size, 1452u);
    EXPECT_EQ(managers.ForAddress(SockAddr::Parse("[::1]:5")), managers.ipv6());
    EXPECT_EQ(managers.ForAddress(SockAddr::Parse("10.0.0.1:5")), managers.ipv4());
}

TEST_F(UdpSocketManagerTest, APortHeldElsewhereGivesMinusOneAndLeavesNothingRunning) {
    PlainUdp holder;
    ASSERT_TRUE(holder.bound());
    auto manager = Make();
    // A port in use is a real failure and gives -1, unlike a missing address family, which gives
    // 0.
    EXPECT_EQ(manager->StartListening(holder.address()), -1);
    EXPECT_EQ(manager->socket_count(), 0u);
    EXPECT_FALSE(manager->IsLoopRunning());
    EXPECT_EQ(manager->GetBoundPort(), -1);
}

// The in-process family has no system sockets at all: no descriptor can be
// made, as on a host without the family.
TEST_F(UdpSocketManagerTest, AMissingAddressFamilyGivesZeroAndSendsNothing) {
    auto manager = Make();
    SockAddr nowhere;
    nowhere.family = SockAddr::kInProcFamily;
    // A result of 0 therefore doesn't prove that a socket exists; socket_count() or GetBoundPort()
    // tells.
    EXPECT_EQ(manager->StartListening(nowhere), 0);
    EXPECT_EQ(manager->socket_count(), 0u);
    EXPECT_FALSE(manager->IsLoopRunning());
    EXPECT_EQ(manager->GetBoundPort(), -1);
    // With no socket, Send reports 0 bytes and not -1, so callers don't take a missing family for
    // a send error.
    EXPECT_EQ(manager->Send(SockAddr::Parse("127.0.0.1:9"), "x", 1, 0), 0);
    manager->StopListening();  // returns at once: no loop
}

TEST_F(UdpSocketManagerTest, ListeningAgainOnTheSamePortRebinds) {
    auto manager = Make();
    ASSERT_EQ(manager->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    // The number the system chose is asked for explicitly the second time; port 0 again could be
    // given a different one. The count of 1 below shows the old socket was replaced and not kept
    // beside the new one.
    const int port = manager->GetBoundPort();
    SockAddr again = SockAddr::Parse("127.0.0.1:0");
    again.port = static_cast<uint16_t>(port);
    EXPECT_EQ(manager->StartListening(again), 0);
    EXPECT_EQ(manager->GetBoundPort(), port);
    EXPECT_EQ(manager->socket_count(), 1u);
}

// Other parts of the program send through the manager and read its port
// (LAN discovery, on the core thread) while the session rebinds it on
// another: a send sees the old socket or the new one, never a descriptor
// closed under it, and the port is the bound one or -1 between the two.
TEST_F(UdpSocketManagerTest, SendsAndPortReadsWhileAnotherThreadRebindsSeeAWholeSocket) {
    PlainUdp receiver;
    ASSERT_TRUE(receiver.bound());
    // A limit of 0 means unlimited, so the sends in this test are not held back by a spent quota.
    context_.settings->Set<int>(TS_net_speed_hard_limit_kbps, 0);
    auto manager = Make();
    ASSERT_EQ(manager->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    const int port = manager->GetBoundPort();
    ASSERT_GT(port, 0);
    SockAddr same = SockAddr::Parse("127.0.0.1:0");
    same.port = static_cast<uint16_t>(port);

    // These two are shared with the rebinding thread and so are atomic. The counters and vectors
    // below belong to the test thread alone and need no lock.
    std::atomic<bool> done{false};
    std::atomic<int> failed_binds{0};
    std::thread rebinder([&] {
        for (int i = 0; i < 40; ++i) {
            if (manager->StartListening(same) != 0) ++failed_binds;
        }
        done.store(true);
    });
    int sent = 0;
    std::vector<int> send_errors;
    std::vector<int> wrong_ports;
    while (!done.load()) {
        // Cleared so that a code left over from an earlier call can't be recorded as this send's
        // error.
        errno = 0;
        const int result = manager->Send(receiver.address(), "x", 1, 0);
        // Three results are possible: 1 is a datagram sent, 0 is the moment without a socket, and
        // -1 is an error. Only -1 with something other than EAGAIN counts against the manager.
        if (result == 1) ++sent;
        if (result == -1 && errno != EAGAIN) send_errors.push_back(errno);
        const int seen = manager->GetBoundPort();
        if (seen != -1 && seen != port) wrong_ports.push_back(seen);
    }
    rebinder.join();
    EXPECT_EQ(failed_binds.load(), 0);
    // The text after << is evaluated only when the check fails, so front() is not reached on an
    // empty vector.
    EXPECT_TRUE(send_errors.empty()) << "first errno " << send_errors.front();
    EXPECT_TRUE(wrong_ports.empty()) << "first port " << wrong_ports.front();
    // Guards against a vacuous pass in which every send met the gap between two sockets.
    EXPECT_GT(sent, 0);
    EXPECT_EQ(manager->GetBoundPort(), port);
}

TEST_F(UdpSocketManagerTest, SendReachesAPlainReceiverWithinTheSendQuota) {
    PlainUdp receiver;
    ASSERT_TRUE(receiver.bound());
    auto shared = std::make_shared<UdpShared>();
    // No refill timer: the budget is what the test hands out.
    shared->quotas.timer_wanted.store(false);
    // 1500 KB/s over 1500-byte packets gives 1500 * 1000 / 1500 = 1000 packets a second, and 1000
    // / 1000 = 1 packet per millisecond.
    context_.settings->Set<int>(TS_net_speed_hard_limit_kbps, 1500);
    auto manager = Make(shared);
    ASSERT_EQ(manager->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    EXPECT_EQ(shared->quotas.send.rate(), 1000u);
    EXPECT_EQ(manager->socket_config().hard_limit_pkts_per_ms, 1u);

    // Before the first refill there is no budget.
    EXPECT_EQ(manager->Send(receiver.address(), "early", 5, 0), -1);
    // The first refill counts 10 ms: 10 packets, shared by the quota's own
    // consumer and the engine's socket record.
    shared->quotas.send.Refill();
    // The budget is read and not assumed to be 10, because the refill is divided among the
    // consumers and only this consumer's share can be spent here.
    const uint64_t budget = UdpQuota::Budget(*shared->quotas.send.own());
    ASSERT_GT(budget, 0u);
    for (uint64_t i = 0; i < budget; ++i) {
        // Each packet is received before the next is sent, which shows that it truly left and
        // keeps the receiver's buffer from filling up.
        ASSERT_EQ(manager->Send(receiver.address(), "hello", 5, 2), 5) << i;
        EXPECT_EQ(receiver.Receive(), "hello");
    }
    // One packet past the budget is refused with EAGAIN, the code a full socket buffer would give,
    // so callers can treat both as a reason to try later.
    EXPECT_EQ(manager->Send(receiver.address(), "spent", 5, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(UdpSocketManagerTest, ALimitOfZeroStillSends) {
    PlainUdp receiver;
    context_.settings->Set<int>(TS_net_speed_hard_limit_kbps, 0);
    auto manager = Make();
    ASSERT_EQ(manager->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    // A rate of 0 stands for no limit, not for an empty budget, as the successful send below
    // shows.
    EXPECT_EQ(manager->shared().quotas.send.rate(), 0u);
    // The runner refilled at its start with the unlimited rate.
    ASSERT_TRUE(gates::WaitUntil(
        [&] { return UdpQuota::Budget(*manager->shared().quotas.send.own()) > 0; }));
    EXPECT_EQ(manager->Send(receiver.address(), "free", 4, 0), 4);
    EXPECT_EQ(receiver.Receive(), "free");
}

TEST_F(UdpSocketManagerTest, TheLoopsRefillTimerRenewsASpentBudget) {
    PlainUdp receiver;
    context_.settings->Set<int>(TS_net_speed_hard_limit_kbps, 1500);
    auto manager = Make();
    ASSERT_EQ(manager->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    // The reference points into the manager's shared quotas, so it is valid only while the manager
    // lives.
    QuotaConsumer& own = *manager->shared().quotas.send.own();
    ASSERT_TRUE(gates::WaitUntil([&] { return UdpQuota::Budget(own) > 0; }));
    // Ends at the first refused send. The refill timer is running all the while, but one thread
    // sending single bytes outpaces 1000 packets a second.
    while (manager->Send(receiver.address(), "x", 1, 0) == 1) {
    }
    EXPECT_TRUE(gates::WaitUntil([&] { return UdpQuota::Budget(own) > 0; }));
    EXPECT_EQ(manager->Send(receiver.address(), "again", 5, 0), 5);
}

// The rates are set when the manager is constructed: no case here starts listening.
TEST_F(UdpSocketManagerTest, QuotaRatesComeFromTheSmallerMtuAndAZeroMtuMeansNoLimit) {
    struct Case {
        const char* label;
        int kbps;
        int ipv4_mtu;
        int ipv6_mtu;
        uint64_t rate;
    };
    // Rate is KB/s times 1000 divided by the smaller MTU, rounded down: 10485760 * 1000 / 1500 =
    // 6990506, and 1280 * 1000 / 1280 = 1000. An MTU of 0 can't be divided by and gives rate 0,
    // the same as having no limit.
    const Case cases[] = {
        {"defaults", 10485760, 1500, 1500, 6990506},
        {"1500 KB/s", 1500, 1500, 1500, 1000},
        {"smaller IPv6 MTU", 1280, 1500, 1280, 1000},
        {"MTU of 0", 1500, 0, 1500, 0},
        {"no limit", 0, 1500, 1500, 0},
    };
    // Each case needs its own context and shared state, or the values of the case before would
    // carry over.
    for (const Case& c : cases) {
        RunContext context;
        context.settings->Set<int>(TS_net_speed_hard_limit_kbps, c.kbps);
        context.settings->Set<int>(TS_net_udp_ipv4_mtu, c.ipv4_mtu);
        context.settings->Set<int>(TS_net_udp_ipv6_mtu, c.ipv6_mtu);
        auto shared = std::make_shared<UdpShared>();
        UDPSocketManager manager(context.settings, engines_, shared);
        EXPECT_EQ(shared->quotas.send.rate(), c.rate) << c.label;
        EXPECT_EQ(shared->quotas.receive.rate(), c.rate) << c.label;
        // Integer division again: 6990506 / 1000 = 6990 for the defaults, 1 for a rate of 1000 and
        // 0 for no limit.
        EXPECT_EQ(manager.socket_config().hard_limit_pkts_per_ms, c.rate / 1000) << c.label;
    }
}

// Sockets whose binds fail from the n-th one on.
class FailingBindManager : public UDPSocketManager {
public:
    using UDPSocketManager::UDPSocketManager;
    // High enough by default that no bind fails until a test lowers it.
    int binds_allowed = 1 << 30;

protected:
    std::shared_ptr<WrappedUdpSocket> MakeSocket(bool reuse_address) override {
        class Socket : public WrappedUdpSocket {
        public:
            Socket(bool reuse, bool fail) : WrappedUdpSocket(reuse), fail_(fail) {}
            int Bind(const SockAddr& address) override {
                // The real bind is done even for a socket that is to fail, so what the manager
                // gets is a failure report from a socket that may in fact hold the port.
                const int result = WrappedUdpSocket::Bind(address);
                return fail_ ? -1 : result;
            }

        private:
            bool fail_;
        };
        // The probe is not counted.
        const bool fail = reuse_address && binds_allowed-- <= 0;
        // With binds_allowed = 2, the counter is compared as 2, 1, 0, so the first two counted
        // sockets bind and the third and later ones fail. A socket made without address reuse
        // leaves the counter alone, because && stops before the decrement.
        return std::make_shared<Socket>(reuse_address, fail);
    }
};

TEST_F(UdpSocketManagerTest, FewerSocketsBoundThanThreadsLowersTheThreadCounts) {
    // Four sockets are asked for and two will bind. The manager must carry on with those two and
    // lower both thread counts to 2, so that no thread is left without a socket.
    context_.settings->Set<int>(TS_net_utp3_max_socket_threads, 4);
    context_.settings->Set<int>(TS_net_utp3_max_send_threads, 4);
    FailingBindManager manager(context_.settings, engines_, std::make_shared<UdpShared>());
    manager.binds_allowed = 2;
    ASSERT_EQ(manager.StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    EXPECT_EQ(manager.socket_count(), 2u);
    EXPECT_EQ(manager.context_config().socket_threads, 2u);
    EXPECT_EQ(manager.socket_config().send_threads, 2u);
    // Both share the port of the first, ephemeral, bind.
    SockAddr first;
    SockAddr second;
    // The first bind asks for port 0 and the second has to ask for the port that bind was given,
    // or the two sockets would be reachable at different ports.
    ASSERT_TRUE(manager.sockets()[0]->GetLocalAddr(&first));
    ASSERT_TRUE(manager.sockets()[1]->GetLocalAddr(&second));
    EXPECT_EQ(first.port, second.port);
}

TEST_F(UdpSocketManagerTest, AWildSocketThreadSettingBindsNoMoreThanTenSockets) {
    // A nonsensical value is neither an error nor an endless row of binds: -1 ends up as ten
    // sockets.
    context_.settings->Set<int>(TS_net_utp3_max_socket_threads, -1);
    auto manager = Make();
    ASSERT_EQ(manager->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    EXPECT_EQ(manager->socket_count(), 10u);
}

TEST_F(UdpSocketManagerTest, ALayerGivenLaterIsReadWhenTheManagerNextStarts) {
    auto manager = Make();
    // Whether the engine listens, as the events loop sees it.
    auto listening = [&] {
        // The listener is looked at from within a posted task, so the loop's thread reads its own
        // state. get() blocks until the task has answered, which keeps the captured promise alive
        // long enough.
        std::promise<bool> seen;
        manager->PostTask([&] { seen.set_value(engines_->utp3.back()->listener != nullptr); });
        return seen.get_future().get();
    };
    ASSERT_EQ(manager->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    // Each start makes a new engine context, so the count goes from 1 to 2 across the restart, and
    // back() in the helper above means the newest one.
    ASSERT_EQ(engines_->utp3.size(), 1u);
    EXPECT_FALSE(listening());

    // The core's layer over the root the manager was made with.
    auto layer = std::make_shared<TransferSettings>(context_.settings);
    layer->Set<bool>(TS_net_enable_utp3, true);
    // The new settings don't touch the running loop; the restart on the next line makes them
    // count.
    manager->SetSettings(layer);
    ASSERT_EQ(manager->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    ASSERT_EQ(engines_->utp3.size(), 2u);
    EXPECT_TRUE(listening());
    // Writing to the layer must not reach the root settings, which other users of the root would
    // otherwise see change.
    EXPECT_FALSE(context_.settings->Get<bool>(TS_net_enable_utp3));
    manager->Close();
}

TEST_F(UdpSocketManagerTest, StopListeningWaitsForTheLoopAndRemovesTheAcceptCallbacks) {
    auto manager = Make();
    ASSERT_EQ(manager->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    ASSERT_TRUE(gates::WaitUntil([&] { return manager->IsLoopRunning(); }));
    net_test::FakeUtpContext* utp = engines_->utp.back();
    net_test::FakeUtpContext* utp2 = engines_->utp2.back();
    EXPECT_TRUE(utp->HasCallback(UTP_ON_ACCEPT));
    EXPECT_TRUE(utp2->HasCallback(UTP2_ON_ACCEPT));
    // The callbacks are checked right after this returns, without WaitUntil, so the removal has to
    // be finished on the loop before the call comes back.
    manager->StopListening();
    EXPECT_FALSE(utp->HasCallback(UTP_ON_ACCEPT));
    EXPECT_FALSE(utp2->HasCallback(UTP2_ON_ACCEPT));
    EXPECT_TRUE(manager->IsLoopRunning());  // the sockets stay and the loop runs
    EXPECT_EQ(manager->socket_count(), 1u);
}

// The loop keeps one deferred call: the same owner's second call is not
// taken, another owner's makes the pending one run at once, and the last one
// runs once, at the end of the tick.
TEST_F(UdpSocketManagerTest, OneDeferredCallRunsAtTheEndOfTheTick) {
    auto manager = Make();
    ASSERT_EQ(manager->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    // Only tasks on the loop touch this vector. The test thread sees the copy sent through the
    // promise, so there is no lock.
    std::vector<std::string> ran;  // the loop's only
    auto on_loop = [&](std::function<void()> also) {
        std::promise<std::vector<std::string>> seen;
        manager->PostTask([&] {
            also();
            seen.set_value(ran);
        });
        return seen.get_future().get();
    };
    // An owner is told by its address, not by its value, so two separate variables are needed even
    // though both hold 0.
    const int first = 0;
    const int second = 0;
    // In this one task, "first" is stored, "first again" is dropped because its owner already has
    // a call pending, and "second" comes from another owner, which makes "first" run on the spot.
    // The snapshot is taken before the tick ends, so it holds "first" alone.
    EXPECT_EQ(on_loop([&] {
                  manager->SetDeferredCall(&first, [&] { ran.push_back("first"); });
                  manager->SetDeferredCall(&first, [&] { ran.push_back("first again"); });
                  manager->SetDeferredCall(&second, [&] { ran.push_back("second"); });
              }),
              std::vector<std::string>{"first"});
    EXPECT_EQ(on_loop([] {}), (std::vector<std::string>{"first", "second"}));
    // A further tick adds nothing: the deferred call was used up when it ran.
    EXPECT_EQ(on_loop([] {}), (std::vector<std::string>{"first", "second"}));
}

TEST_F(UdpSocketManagerTest, AnExceptionThatEndsTheLoopLeavesNothingToWaitFor) {
    auto manager = Make();
    ASSERT_EQ(manager->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    ASSERT_TRUE(gates::WaitUntil([&] { return manager->IsLoopRunning(); }));
    StartTestLog();
    // Reading the new lines and discarding them sets the starting point, so the count below covers
    // only what comes after.
    NewLogLines();
    engines_->utp2.back()->throw_in_timeouts.store(true);
    // An empty task is enough to wake a sleeping loop and take it to the engine's timeout pass,
    // where the exception is thrown.
    manager->PostTask([] {});
    ASSERT_TRUE(gates::WaitUntil([&] { return !manager->IsLoopRunning(); }));
    // Checked without waiting, so the loop must write its last log line before it reports that it
    // has stopped.
    EXPECT_EQ(CountLines(NewLogLines(), "UDP: UDPSocketManagerEventsLoop terminated, engine broke"),
              1);
    // StopListening normally waits for the loop, which is gone here. Running it on another thread
    // lets the test put a limit on that wait.
    auto stopped = std::async(std::launch::async, [&] { manager->StopListening(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Waits until the loop's ticks stop: its refills have paused, nothing is
// due. False when it kept ticking.
bool Settles(UDPSocketManager& manager) {
    // Both signs are needed: an equal tick count over 100 ms could be chance while the refills
    // still run, and paused refills alone don't rule out other timers or engines.
    return gates::WaitUntil([&] {
        const uint64_t before = manager.tick_count();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return manager.shared().quotas.paused() && manager.tick_count() == before;
    });
}

TEST_F(UdpSocketManagerTest, AnIdleLoopSleepsUntilWokenAndRunsAPostedTaskAtOnce) {
    auto manager = Make();
    ASSERT_EQ(manager->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    ASSERT_TRUE(Settles(*manager));
    const uint64_t before = manager->tick_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(manager->tick_count(), before);

    // Nothing is due, yet a task posted to the sleeping loop runs now, not
    // at some later tick.
    std::promise<void> ran;
    // Taken before the post, so the measured time includes waking the loop. The 30-second wait
    // only keeps a lost wake-up from hanging the test; the 5-second check is the real demand.
    const auto posted = std::chrono::steady_clock::now();
    manager->PostTask([&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - posted, std::chrono::seconds(5));
}

TEST_F(UdpSocketManagerTest, ATimerFiresWhenDueWithoutTheLoopTickingInBetween) {
    auto manager = Make();
    ASSERT_EQ(manager->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    ASSERT_TRUE(Settles(*manager));
    const uint64_t before = manager->tick_count();
    std::promise<std::chrono::steady_clock::time_point> fired;
    std::shared_ptr<ThreadTimer> timer;
    const auto added = std::chrono::steady_clock::now();
    // The timer is added on the loop's thread, and `added` was read before the post, so a delay in
    // delivering the task can only lengthen the measured time and never break the lower bound.
    manager->PostTask([&] {
        // The delay is in microseconds: 300000 is the 300 ms checked below. The returned pointer
        // is kept because dropping it is how this test gets rid of the timer.
        timer = manager->AddTimer(std::make_shared<ThreadTimer>(
            [&] { fired.set_value(std::chrono::steady_clock::now()); }, 300000, 0));
    });
    auto when = fired.get_future();
    ASSERT_EQ(when.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_GE(when.get() - added, std::chrono::milliseconds(300));
    // The tick of the post and the tick of the timer; a loop that polled
    // would have ticked every few milliseconds.
    EXPECT_LE(manager->tick_count() - before, 3u);
    std::promise<void> dropped;
    // The timer is released on the loop's thread, which is the one that runs it, and the test
    // waits for that before the locals captured by reference go out of scope.
    manager->PostTask([&] {
        timer.reset();
        dropped.set_value();
    });
    dropped.get_future().wait();
}

TEST_F(UdpSocketManagerTest, AnEnginesDueTimeOutIsKeptAndNothingMore) {
    auto manager = Make();
    ASSERT_EQ(manager->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    ASSERT_TRUE(Settles(*manager));
    net_test::FakeUtpContext& engine = *engines_->utp2.back();
    const int passes = engine.timeout_passes.load();
    // From here the engine says its next time-out is 100 ms away, and the loop should sleep that
    // long between passes.
    engine.until_due.store(100);
    const auto started = std::chrono::steady_clock::now();
    manager->PostTask([] {});
    // Six passes are one for the post and about five waits of 100 ms. After 500 ms the bound below
    // is 2 + 5 = 7, while a loop that polled every few milliseconds would go far beyond it.
    ASSERT_TRUE(gates::WaitUntil([&] { return engine.timeout_passes.load() >= passes + 6; }));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // One pass for the post, then one every 100 ms at the most.
    EXPECT_LE(engine.timeout_passes.load() - passes, 2 + elapsed / std::chrono::milliseconds(100));
    // An engine with data waiting to go is passed at the busy pace.
    engine.until_due.store(0);
    // The change to 0 is not announced to the loop; it is noticed at the next pass, no more than
    // about 100 ms later, and the passes then follow quickly.
    ASSERT_TRUE(gates::WaitUntil([&] { return engine.timeout_passes.load() >= passes + 40; }));
    // With nothing due, the loop has to fall asleep again, which Settles confirms.
    engine.until_due.store(UtpContext::kNothingDue);
    ASSERT_TRUE(Settles(*manager));
}

TEST_F(UdpSocketManagerTest, RefillsPauseWhileNobodySpendsAndResumeForTheNextSend) {
    PlainUdp receiver;
    context_.settings->Set<int>(TS_net_speed_hard_limit_kbps, 1500);
    auto manager = Make();
    ASSERT_EQ(manager->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    QuotaConsumer& own = *manager->shared().quotas.send.own();
    // Settled means the refill timer has paused, so the sends below start from whatever the last
    // refill left behind.
    ASSERT_TRUE(Settles(*manager));
    // What the last refill handed out is still there to spend...
    ASSERT_EQ(manager->Send(receiver.address(), "first", 5, 0), 5);
    // Spending the rest is what must wake the refills; if it did not, the budget would stay at
    // zero and the wait below would fail.
    while (manager->Send(receiver.address(), "x", 1, 0) == 1) {
    }
    // ...and the refills that paused come back for the spending.
    EXPECT_TRUE(gates::WaitUntil([&] { return UdpQuota::Budget(own) > 0; }));
    EXPECT_EQ(manager->Send(receiver.address(), "again", 5, 0), 5);
    EXPECT_FALSE(manager->shared().quotas.paused());
    // Idle again, they pause again.
    EXPECT_TRUE(Settles(*manager));
}

TEST_F(UdpSocketManagerTest, TheEngineStatisticsAreLoggedAtMostOnceASecondAndNeverEmpty) {
    StartTestLog();
    NewLogLines();
    const auto started = std::chrono::steady_clock::now();
    // Both managers are made first and differ only in the statistics text in force when each is
    // started: "sockets=0" for one and an empty string for the other.
    auto talking = Make();
    auto silent = Make();
    // The engine's context is made when the loop starts.
    engines_->utp3_stats = "sockets=0";
    ASSERT_EQ(talking->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    engines_->utp3_stats.clear();
    ASSERT_EQ(silent->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    std::vector<std::string> lines;
    auto read = [&] {
        // NewLogLines hands out each line once, so they are gathered here for the counts to cover
        // the whole test.
        for (std::string& line : NewLogLines()) lines.push_back(std::move(line));
    };
    // Waiting for a second line makes the test last long enough for the limit of one a second to
    // mean something.
    ASSERT_TRUE(gates::WaitUntil([&] {
        read();
        return CountLines(lines, "UDP: [UTP3]: sockets=0") >= 2;
    }));
    // Both are closed before the last read, so no line can be added after the elapsed time is
    // taken.
    talking->Close();
    silent->Close();
    read();
    // Whole seconds, rounded down: after 1.2 seconds the limit is 1 + 1 = 2 lines.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count();
    // The first pass logs at once, then one line a second at the most.
    EXPECT_LE(CountLines(lines, "UDP: [UTP3]: sockets=0"), seconds + 1);
    // Any line with the prefix but other text, such as an empty one from the silent manager, would
    // make the first count larger than the second.
    EXPECT_EQ(CountLines(lines, "UDP: [UTP3]:"), CountLines(lines, "UDP: [UTP3]: sockets=0"));
}

// The options come from the manager's core's settings: each case's record
// differs from the process's in its congestion and its largest rate.
TEST_F(UdpSocketManagerTest, TheSecondGenerationGetsItsCongestionAndRateOptions) {
    struct Case {
        const char* name;
        int64_t option;
    };
    // Each case raises this by one, starting from the process's own rate, so a manager that read
    // the wrong settings would show a different number.
    int32_t rate = ProcessGeneralSettings()->net_utp2_max_rate.load();
    // "const" alone gives 1; "cubic", "wan" and "linear" all end up as 3.
    for (const Case& c : {Case{"cubic", 3}, Case{"const", 1}, Case{"wan", 3}, Case{"linear", 3}}) {
        auto general = std::make_shared<GeneralSettings>();
        general->net_utp2_congestion.Set(c.name);
        general->net_utp2_max_rate.store(++rate);
        auto manager = Make(nullptr, general);
        // Nothing has been started here, so these options are already set when the manager is
        // constructed. Option 27 carries the congestion choice, 21 the largest rate and 25 the
        // largest loss.
        EXPECT_EQ(engines_->utp2.back()->Option(27), c.option) << c.name;
        EXPECT_EQ(engines_->utp2.back()->Option(21), general->net_utp2_max_rate.load());
        EXPECT_EQ(engines_->utp2.back()->Option(25), general->net_utp2_max_loss.load());
    }
    // Without settings of its own, the manager takes the process-wide ones.
    auto process = Make();
    EXPECT_EQ(engines_->utp2.back()->Option(21),
              ProcessGeneralSettings()->net_utp2_max_rate.load());
}

TEST_F(UdpSocketManagerTest, TheOlderEnginesSendThroughTheManagerAndAskItsMtu) {
    PlainUdp receiver;
    auto manager = Make();
    ASSERT_EQ(manager->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    // A send before the first refill is refused, so the callback below would fail without this
    // wait.
    ASSERT_TRUE(gates::WaitUntil(
        [&] { return UdpQuota::Budget(*manager->shared().quotas.send.own()) > 0; }));
    sockaddr_storage to{};
    const socklen_t to_length = receiver.address().ToSockaddr(&to);
    // The arguments hold bare pointers to the text and the address, so those locals must stay
    // alive through every Call.
    UtpCallbackArgs args;
    const std::string datagram = "second generation";
    args.data = reinterpret_cast<const uint8_t*>(datagram.data());
    args.length = datagram.size();
    args.address = reinterpret_cast<sockaddr*>(&to);
    args.address_length = to_length;
    net_test::FakeUtpContext* utp2 = engines_->utp2.back();
    // The fake engine calls back as a real one would, and gets the number of bytes sent, here 17.
    EXPECT_EQ(utp2->Call(UTP2_SENDTO, args), datagram.size());
    EXPECT_EQ(receiver.Receive(), datagram);
    EXPECT_EQ(utp2->Call(UTP2_GET_UDP_MTU, args), 1472u);
    sockaddr_storage v6{};
    // The size depends on the address in the arguments and not on the manager's own socket: this
    // IPv4 manager answers 1452 for an IPv6 peer.
    args.address_length = SockAddr::Parse("[::1]:9").ToSockaddr(&v6);
    args.address = reinterpret_cast<sockaddr*>(&v6);
    EXPECT_EQ(utp2->Call(UTP2_GET_MTU_CEILING, args), 1452u);
}

TEST_F(UdpSocketManagerTest, ForeignDatagramsGoToTheSecondGenerationThenTheFirst) {
    auto manager = Make();
    ASSERT_EQ(manager->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    net_test::FakeUtpContext* utp = engines_->utp.back();
    net_test::FakeUtpContext* utp2 = engines_->utp2.back();
    ForeignDatagramQueue& queue = manager->foreign_queue();
    // The test plays the engine's dispatching thread: it posts the handover
    // to the loop, so that the queue keeps one producer.
    std::promise<void> queued;
    manager->PostTask([&] {
        Utp3::RecvEntry entry;
        // The length is given because the text holds a zero byte; without it the string would end
        // after three characters.
        const std::string random("\x07\x91\x33\x00\xfe\x10\x22\x9a\x01\x55", 10);
        // The entry gets a copy of the bytes, since the string is gone once the task returns.
        entry.span = ArenaSpan::CopyOf(random.data(), random.size());
        SockAddr::Parse("127.0.0.1:4000").ToSockaddr(&entry.source);
        queue.Push(entry);
        queue.Publish();
        queued.set_value();
    });
    queued.get_future().wait();
    // The older engine is offered the datagram last, so once it has it, the newer one can be
    // checked without another wait.
    ASSERT_TRUE(gates::WaitUntil([&] { return utp->Offered().size() == 1; }));
    EXPECT_EQ(utp2->Offered().size(), 1u);
    EXPECT_EQ(utp->Offered().front().size(), 10u);
}

TEST(UdpSocketTest, DatagramsReportTheirDestinationOnBothLoopbacks) {
    for (const char* text : {"127.0.0.1:0", "[::1]:0"}) {
        UdpSocket socket;
        const SockAddr address = SockAddr::Parse(text);
        ASSERT_EQ(socket.Bind(address), 0) << text;
        SockAddr bound;
        ASSERT_TRUE(socket.GetLocalAddr(&bound));
        // The sender must be of the same family as the socket, so the IPv6 round gets an IPv6
        // sender.
        PlainUdp sender(address.family == AF_INET6);
        sender.SendTo(bound, "where to");
        char buffer[64];
        SockAddr source;
        SockAddr destination;
        ssize_t n = -1;
        ASSERT_TRUE(gates::WaitUntil([&] {
            // The receive doesn't block: it gives -1 until the datagram has arrived, so it is
            // tried again by WaitUntil.
            n = socket.RecvFrom(&source, &destination, buffer, sizeof buffer);
            return n > 0;
        }));
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "where to");
        // The destination comes back as an address without a port, so the expected value has port
        // 0, while the source is compared with its port.
        SockAddr expected = address;
        expected.port = 0;
        EXPECT_EQ(destination, expected) << text;
        EXPECT_EQ(source, sender.address()) << text;
    }
}

TEST(UdpSocketTest, ADatagramLargerThanTheBufferIsLost) {
    UdpSocket socket;
    ASSERT_EQ(socket.Bind(SockAddr::Parse("127.0.0.1:0")), 0);
    SockAddr bound;
    ASSERT_TRUE(socket.GetLocalAddr(&bound));
    PlainUdp sender;
    sender.SendTo(bound, std::string(100, 'x'));
    sender.SendTo(bound, "next");
    char buffer[16];
    ssize_t n = -1;
    ASSERT_TRUE(gates::WaitUntil([&] {
        n = socket.RecvFrom(nullptr, nullptr, buffer, sizeof buffer);
        // EAGAIN only means nothing has arrived yet. Data or any other error ends the wait, and
        // errno still holds that call's code for the check below.
        return n != -1 || errno != EAGAIN;
    }));
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, EMSGSIZE);
    // The 100-byte datagram was taken off the queue although it was reported as an error and not
    // cut to 16 bytes, so the following one arrives whole.
    ASSERT_TRUE(gates::WaitUntil([&] {
        n = socket.RecvFrom(nullptr, nullptr, buffer, sizeof buffer);
        return n > 0;
    }));
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "next");
}

TEST(UdpSocketTest, AFailingIpv6OnlyOptionIsLoggedAndEndsTheSetup) {
    class RefusingSocket : public UdpSocket {
    public:
        std::vector<int> options;

    protected:
        // Records each option before deciding, so the list shows the attempts and not just the
        // successes. Options other than the refused one are really set.
        int SetOption(int level, int name, int value) override {
            options.push_back(name);
            if (level == IPPROTO_IPV6 && name == IPV6_V6ONLY) {
                errno = EINVAL;
                return -1;
            }
            return UdpSocket::SetOption(level, name, value);
        }
    };
    RefusingSocket socket;
    StartTestLog();
    NewLogLines();
    EXPECT_EQ(socket.Bind(SockAddr::Parse("[::1]:0")), -1);
    // A single entry means this option is the first one tried and that nothing is set after it
    // fails.
    EXPECT_EQ(socket.options, (std::vector<int>{IPV6_V6ONLY}));
    // 22 is EINVAL on Linux, the value set by the override, so errno must reach the log without
    // being overwritten.
    EXPECT_EQ(
        CountLines(NewLogLines(), "UDP: UDP setsockopt(IPPROTO_IPV6, IPV6_V6ONLY) failed: 22"), 1);
}

TEST(UdpSocketTest, BufferWishesStepDownByATenthUntilTheSystemGrantsOne) {
    std::vector<int> tried;
    int size = 212992;
    SocketBufferCalls capped;
    capped.get = [&](int, int, int* out) {
        *out = size;
        return 0;
    };
    capped.set = [&](int, int, int wanted) {
        tried.push_back(wanted);
        // Mimics a system that silently caps the size at 1048576 and still reports success, so the
        // outcome can be learned only by reading the size back.
        size = std::min(wanted, 1048576);
        return 0;
    };
    // The step is a tenth of the first wish, 209715, not of the current one. The fifth step asks
    // for 1048577, one byte over the cap, and reads back 1048576, so it counts as not granted; the
    // next, 838862, is granted in full and ends the search.
    SetSocketBufferSize(3, 2097152, SO_SNDBUF, "SO_SNDBUF", capped);
    EXPECT_EQ(tried,
              (std::vector<int>{2097152, 1887437, 1677722, 1468007, 1258292, 1048577, 838862}));
    EXPECT_EQ(size, 838862);

    // A wish below the current size changes nothing.
    tried.clear();
    // 1000 is less than the 838862 already in force, so no call to set is made and the buffer is
    // not shrunk.
    SetSocketBufferSize(3, 1000, SO_SNDBUF, "SO_SNDBUF", capped);
    EXPECT_TRUE(tried.empty());
}

TEST(UdpSocketTest, PayloadAndHeaderSizesFollowTheFamily) {
    // The overhead of 28 is the 20-byte IPv4 header and the 8-byte UDP header. Payload and
    // overhead are separate figures for each family, so a change to one doesn't alter the other.
    EXPECT_EQ(GetMaxUdpPayload(SockAddr::Parse("10.1.2.3:4")), 1438);
    EXPECT_EQ(GetUdpHeaderOverhead(SockAddr::Parse("10.1.2.3:4")), 28);
    EXPECT_EQ(GetMaxUdpPayload(SockAddr::Parse("[2001:db8::1]:4")), 1232);
    EXPECT_EQ(GetUdpHeaderOverhead(SockAddr::Parse("[2001:db8::1]:4")), 76);
}

}  // namespace
