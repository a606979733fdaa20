// How the engine's threads wait, wake, share out sending and send.
#include "sync/utp/utp3_service_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sync/utp/utp3_idle_waiter.h"
#include "sync/utp/utp3_socket.h"
#include "tests/utp/utp3_fake_host.h"

namespace {

using Utp3::IdleWaiter;

// Stands in for the real sleep, so the tests can count pauses without waiting for them. It also
// checks that each pause has the length the waiter was given. The function it hands out points
// back to this object, which must therefore outlive the waiter.
struct CountingSleeper {
    std::atomic<int> pauses{0};
    IdleWaiter::Sleeper get() {
        return [this](int64_t micros) {
            EXPECT_EQ(micros, 1000);
            pauses.fetch_add(1);
        };
    }
};

// Reading the statistics also clears them: a second call right after the first gives all zeros.
std::string StatsOf(IdleWaiter& waiter) {
    std::ostringstream out;
    waiter.Stats(out);
    return out.str();
}

TEST(Utp3IdleWaiter, FreshWaiterPausesAnnouncesAndBlocksOnTheTwelfthRound) {
    CountingSleeper sleeper;
    IdleWaiter waiter(0, 1000, IdleWaiter::kSpinLimit, IdleWaiter::kFurtherRounds, sleeper.get());
    EXPECT_EQ(waiter.block_limit(), 12u);
    // A waiter that never ran starts out as blocked, and its rounds report that state although
    // they only pause.
    for (int call = 1; call <= 6; ++call) {
        EXPECT_EQ(waiter.Wait(), IdleWaiter::kBlocked) << call;
        EXPECT_EQ(sleeper.pauses.load(), call);
    }
    // The announcement fails on a waiter that never ran: no pause.
    EXPECT_EQ(waiter.Wait(), IdleWaiter::kBlocked);
    EXPECT_EQ(sleeper.pauses.load(), 6);
    // Four more pauses, 6 + 4 = 10. The seventh round made none, and the twelfth blocks instead of
    // pausing.
    for (int call = 8; call <= 11; ++call) waiter.Wait();
    EXPECT_EQ(sleeper.pauses.load(), 10);

    std::atomic<bool> started{false};
    std::atomic<bool> returned{false};
    std::atomic<uint32_t> found{0};
    std::thread owner([&] {
        started.store(true);
        found.store(waiter.Wait());
        returned.store(true);
    });
    // A wake-up that came before the owner's round would be taken at once,
    // which is another case: the pause counts from the round's start, not
    // from the thread's, which a loaded machine may start late.
    while (!started.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(returned.load());
    // Without this the owner would stay blocked and the join below would never return.
    waiter.Wake();
    owner.join();
    // The blocked round returns but leaves the wake-up in place, which is why one more Wait is
    // needed to take it and become active.
    EXPECT_EQ(found.load(), IdleWaiter::kWoken);
    EXPECT_EQ(sleeper.pauses.load(), 10);
    // The wake-up is taken by the next round, which starts counting anew.
    EXPECT_EQ(waiter.Wait(), IdleWaiter::kWoken);
    EXPECT_EQ(waiter.rounds(), 0u);
    EXPECT_EQ(waiter.state(), IdleWaiter::kActive);
    // One block, twelve rounds without a wake-up, no MarkBusy call and one wake-up taken.
    EXPECT_EQ(StatsOf(waiter), "s/i/b/p=1/12/0/1");
    EXPECT_EQ(StatsOf(waiter), "s/i/b/p=0/0/0/0");
}

TEST(Utp3IdleWaiter, WakeIsIgnoredWhileActiveAndTakenAtOnceWhenIdle) {
    CountingSleeper sleeper;
    IdleWaiter waiter(3, 1000, IdleWaiter::kSpinLimit, IdleWaiter::kFurtherRounds, sleeper.get());
    waiter.MarkBusy();
    // An active owner has not announced that it is idle, so there is nothing to wake and the call
    // leaves no trace for later rounds.
    waiter.Wake();
    EXPECT_EQ(waiter.state(), IdleWaiter::kActive);
    for (int call = 1; call <= 6; ++call) EXPECT_EQ(waiter.Wait(), IdleWaiter::kActive);
    // The seventh round announces idleness and still pauses.
    EXPECT_EQ(waiter.Wait(), IdleWaiter::kIdle);
    EXPECT_EQ(sleeper.pauses.load(), 7);
    waiter.Wake();
    EXPECT_EQ(waiter.state(), IdleWaiter::kWoken);
    EXPECT_EQ(waiter.Wait(), IdleWaiter::kWoken);
    // The round that takes the wake-up returns without pausing, so work that arrives while the
    // thread is idle is not delayed by another pause.
    EXPECT_EQ(sleeper.pauses.load(), 7);
    EXPECT_EQ(waiter.rounds(), 0u);
    // It never blocked, had seven rounds without a wake-up, was marked busy once and took one
    // wake-up.
    EXPECT_EQ(StatsOf(waiter), "s/i/b/p=0/7/1/1");
}

TEST(Utp3IdleWaiter, AWakeBetweenAnnouncementAndBlockIsNotLost) {
    IdleWaiter waiter(0, 0);
    waiter.MarkBusy();
    for (int i = 0; i < 1000; ++i) {
        // Drive the owner to the blocking round while another thread wakes.
        for (uint64_t r = 0; r + 1 < waiter.block_limit(); ++r) waiter.Wait();
        std::thread waker([&] { waiter.Wake(); });
        // This is the blocking round, racing with the waker. If a wake-up could slip in between
        // the owner's last check and its block, this call would hang.
        waiter.Wait();
        waker.join();
        // When the wake-up came after the block, it is still waiting to be taken; when it came
        // before, the round above has taken it. Either way each turn takes exactly one, which the
        // final 1000 relies on.
        if (waiter.state() == IdleWaiter::kWoken) waiter.Wait();
        waiter.MarkBusy();
    }
    // Every wake-up was taken exactly once, whether it came before or after
    // the owner blocked.
    const std::string stats = StatsOf(waiter);
    EXPECT_EQ(stats.substr(stats.rfind('/')), "/1000") << stats;
}

// The waiters live on the heap, so the plain pointers stay good while the vector that owns them
// grows.
struct Waiters {
    explicit Waiters(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            owned.push_back(std::make_unique<IdleWaiter>(static_cast<int64_t>(i), 1000));
            plain.push_back(owned.back().get());
        }
    }
    std::vector<std::unique_ptr<IdleWaiter>> owned;
    std::vector<IdleWaiter*> plain;
};

// Thread 0 is chosen in every case. With only thread 3 running and three wanted, the choice is 0,
// then the running 3, then the lowest idle one, 1. Asking for 9 of 4 threads gives all four.
TEST(Utp3ActiveSendThreads, SelectPrefersRunningThreadsThenTakesIdleOnesInOrder) {
    struct Case {
        const char* label;
        std::vector<size_t> running;
        uint64_t wanted;
        std::vector<size_t> expected;
    };
    const Case cases[] = {
        {"two running", {2, 3}, 3, {0, 2, 3}},
        {"none running", {}, 3, {0, 1, 2}},
        {"one running", {3}, 3, {0, 3, 1}},
        {"one wanted", {1, 2, 3}, 1, {0}},
        {"more wanted than threads", {}, 9, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        Waiters waiters(4);
        // Marking a waiter busy is what makes its thread count as running; the others are still in
        // their starting state, blocked.
        for (size_t i : c.running) waiters.owned[i]->MarkBusy();
        Utp3::ActiveSendThreads active(waiters.plain);
        EXPECT_EQ(active.recent_window(), 7000);
        active.Select(123456, c.wanted, false);
        std::vector<size_t> chosen;
        for (uint64_t i = 0; i < active.active_count(); ++i) chosen.push_back(active.active(i));
        EXPECT_EQ(chosen, c.expected) << c.label;
        EXPECT_EQ(active.assignment().start, 123456u) << c.label;
    }
}

TEST(Utp3ActiveSendThreads, WakeNowWakesThreadZeroAndTheIdleThreadsChosen) {
    Waiters waiters(4);
    waiters.owned[2]->MarkBusy();
    Utp3::ActiveSendThreads active(waiters.plain);
    // Chooses 0, then 2 because it runs, then 1. Thread 2 is active and ignores the wake-up, and
    // thread 3 is not chosen and stays blocked.
    active.Select(1, 3, true);
    EXPECT_EQ(waiters.owned[0]->state(), IdleWaiter::kWoken);
    EXPECT_EQ(waiters.owned[1]->state(), IdleWaiter::kWoken);
    EXPECT_EQ(waiters.owned[2]->state(), IdleWaiter::kActive);
    EXPECT_EQ(waiters.owned[3]->state(), IdleWaiter::kBlocked);
}

TEST(Utp3ActiveSendThreads, ElevenThreadsAreRefused) {
    Waiters waiters(11);
    try {
        Utp3::ActiveSendThreads active(waiters.plain);
        FAIL() << "made";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "ActiveSendThreads() too many threads");
    }
    // Ten is the largest number accepted; the eleventh makes the constructor throw.
    Waiters ten(10);
    EXPECT_NO_THROW(Utp3::ActiveSendThreads{ten.plain});
}

// One thread covers a rate of 1000 times `per_worker`, here 400000, and a started share needs a
// whole thread: 1000000 / 400000 = 2.5 gives 3. The result is at least 1, even for a rate of 0,
// and at most the number of threads.
TEST(Utp3ServiceThreads, WantedSendThreadsFollowTheTotalRate) {
    struct Case {
        double rate;
        uint64_t per_worker;
        uint64_t threads;
        uint64_t wanted;
    };
    const Case cases[] = {
        {1000000.0, 400, 4, 3}, {0.0, 400, 4, 1},   {399999.0, 400, 4, 1},
        {400999.0, 400, 4, 2},  {1.0e9, 400, 4, 4}, {1.0e9, 400, 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utp3::WantedSendThreads(c.rate, c.per_worker, c.threads), c.wanted) << c.rate;
    }
}

TEST(Utp3ServiceThreads, PauseCurves) {
    const std::pair<uint64_t, int64_t> ack[] = {{0, 1662},  {3, 2780},   {6, 5695},
                                                {9, 12801}, {12, 27625}, {15, 50500}};
    for (const auto& [quiet, micros] : ack) EXPECT_EQ(Utp3::AckPauseMicros(quiet), micros) << quiet;
    // The same curve as above, stretched: a count of 10 gives what 3 gives there, 30 what 9 gives
    // and 50 what 15 gives.
    const std::pair<uint64_t, int64_t> dispatch[] = {
        {0, 1662}, {10, 2780}, {30, 12801}, {50, 50500}};
    for (const auto& [quiet, micros] : dispatch) {
        EXPECT_EQ(Utp3::DispatchPauseMicros(quiet), micros) << quiet;
    }
    // The pause levels off, so a long quiet time never leads to a pause of more than 100000
    // microseconds.
    EXPECT_LT(Utp3::AckPauseMicros(1000), 100001);
}

// Sockets whose ring `k` holds `count` datagrams each.
class SendRoundTest : public ::testing::Test {
protected:
    Utp3::Socket* Make(uint16_t port, size_t count, size_t k) {
        auto socket = std::make_unique<Utp3::Socket>(Utp3::ContextConfig(),
                                                     Utp3::SockAddr::FromIPv4(0x0A000001, port),
                                                     port, &context_, Utp3::SocketConfig());
        Utp3::SendSlot slot = socket->send_ring(k).OpenSlot(1000);
        for (size_t i = 0; i < count; ++i) {
            EXPECT_EQ(slot.Append(payload_, sizeof payload_, nullptr), Utp3::SendSlot::kAppended);
        }
        // Publishes the entries now, because the slot itself lives until the function returns.
        // Moving the owning pointer afterwards leaves the socket, and the ring the slot refers to,
        // at the same address.
        slot.Finish();
        sockets_.push_back(std::move(socket));
        return sockets_.back().get();
    }

    // The host sends `sent` datagrams of the batch for the peer at `port`
    // and every datagram of the others.
    void ShortAt(uint16_t port, size_t sent) {
        // Captures by value, since the function is called long after ShortAt has returned.
        host_.send_answer = [port, sent](const Utp3::SockAddr& peer, size_t count) -> size_t {
            return peer == Utp3::SockAddr::FromIPv4(0x0A000001, port) ? sent : count;
        };
    }

    Utp3::NullEngineContext context_;
    utp3_test::FakeHost host_;
    // The rings keep pointers to these bytes, so the array has to stay valid as long as the
    // sockets do. It is declared before them and thus destroyed after them.
    uint8_t payload_[40] = {191};
    std::vector<std::unique_ptr<Utp3::Socket>> sockets_;
};

TEST_F(SendRoundTest, AShortSendEndsTheRoundAndTheNextStartsWithTheSocketAfterIt) {
    Utp3::Socket* a = Make(1, 10, 1);
    Utp3::Socket* b = Make(2, 10, 1);
    Utp3::Socket* c = Make(3, 5, 1);
    ShortAt(2, 4);
    std::vector<Utp3::Socket*> order{a, b, c};
    const Utp3::SendRoundResult round = Utp3::SendRound(order, 1, host_);
    // All 25 waiting datagrams are counted, the five of the third socket included, although the
    // round ended before reaching it. Sent are 10 + 4.
    EXPECT_EQ(round.offered, 25u);
    EXPECT_EQ(round.sent, 14u);
    // The short socket goes to the end, so one peer that takes little cannot keep the others from
    // being served.
    EXPECT_EQ(order, (std::vector<Utp3::Socket*>{c, a, b}));
    ASSERT_EQ(host_.batches.size(), 2u);
    EXPECT_EQ(host_.batches[0].socket_index, 1u);
    EXPECT_EQ(host_.batches[0].count, 10u);
    EXPECT_EQ(a->send_ring(1).sent_total(), 10u);
    EXPECT_EQ(b->send_ring(1).sent_total(), 4u);
    EXPECT_EQ(c->send_ring(1).sent_total(), 0u);

    // The next round serves C first, then A (empty) and B's rest.
    host_.send_answer = nullptr;
    const Utp3::SendRoundResult next = Utp3::SendRound(order, 1, host_);
    // Five from C, none from A and the six that B had left. A round that sends everything keeps
    // the order.
    EXPECT_EQ(next.offered, 11u);
    EXPECT_EQ(next.sent, 11u);
    EXPECT_EQ(order, (std::vector<Utp3::Socket*>{c, a, b}));
}

TEST_F(SendRoundTest, NothingSentRestartsAtThatSocketAndOtherRingsAreUntouched) {
    Utp3::Socket* a = Make(1, 3, 0);
    Utp3::Socket* b = Make(2, 3, 1);
    Utp3::Socket* c = Make(3, 3, 1);
    ShortAt(3, 0);
    std::vector<Utp3::Socket*> order{a, b, c};
    const Utp3::SendRoundResult round = Utp3::SendRound(order, 1, host_);
    EXPECT_EQ(round.offered, 6u);
    EXPECT_EQ(round.sent, 3u);
    // C was refused outright, so the next round begins with C itself. After a partly sent batch it
    // would have begun with the socket behind it.
    EXPECT_EQ(order, (std::vector<Utp3::Socket*>{c, a, b}));
    EXPECT_EQ(a->send_ring(0).sent_total(), 0u);
}

TEST(Utp3ServiceThreads, SendRoundsCountAfterASendOrAfterAWait) {
    // Each record is a pair of offered and sent, and the result tells whether anything was sent.
    // {10, 10} and {4, 0} land in the wait counters. {3, 3} and {2, 2} each come after a round
    // that sent nothing and land in the imm counters, which makes 3 + 2 = 5.
    Utp3::SendRoundStats stats;
    Utp3::SendRoundHistory history;
    EXPECT_TRUE(history.Record({10, 10}, &stats));
    EXPECT_EQ(stats.wait_total.load(), 10u);
    EXPECT_EQ(stats.wait_peak.load(), 10u);
    EXPECT_FALSE(history.Record({4, 0}, &stats));
    EXPECT_EQ(stats.wait_rejected.load(), 4u);
    EXPECT_EQ(stats.wait_peak.load(), 10u);
    EXPECT_TRUE(history.Record({3, 3}, &stats));
    EXPECT_EQ(stats.imm_total.load(), 3u);
    EXPECT_EQ(stats.imm_peak.load(), 3u);
    EXPECT_EQ(stats.imm_rejected.load(), 0u);
    EXPECT_EQ(stats.wait_total.load(), 10u);
    // A round with nothing offered counts nowhere but makes the next one
    // follow a wait.
    EXPECT_FALSE(history.Record({0, 0}, &stats));
    EXPECT_TRUE(history.Record({2, 2}, &stats));
    EXPECT_EQ(stats.imm_total.load(), 5u);
}

// The system refusing datagrams for a while (a full socket buffer) must not
// put the send thread to sleep: its ring is full, so the transmit runs can
// add nothing and would never wake it, and the connection would fall silent.
TEST(Utp3ServiceThreads, ASendThreadThatTheSystemRefusesTriesAgainInsteadOfBlocking) {
    Utp3::NullEngineContext context;
    utp3_test::FakeHost host;
    // The first 40 sends are refused and the next one goes through. That is well beyond the twelve
    // rounds after which a quiet waiter blocked in the first test, so a thread that took refusals
    // for idleness would be asleep before the host gives in.
    std::atomic<int> refusals{40};
    host.send_answer = [&refusals](const Utp3::SockAddr&, size_t count) -> size_t {
        return refusals.fetch_sub(1) > 0 ? 0 : count;
    };
    auto socket = std::make_shared<Utp3::Socket>(Utp3::ContextConfig(),
                                                 Utp3::SockAddr::FromIPv4(0x0A000001, 1), 1,
                                                 &context, Utp3::SocketConfig());
    const uint8_t payload[40] = {191};
    {
        Utp3::SendSlot slot = socket->send_ring(0).OpenSlot(1000);
        for (int i = 0; i < 10; ++i) {
            ASSERT_EQ(slot.Append(payload, sizeof payload, nullptr), Utp3::SendSlot::kAppended);
        }
    }
    Utp3::SharedSocketList list;
    Utp3::IdleWaiter waiter(0, 1000);
    Utp3::SendRoundStats stats;
    // The thread keeps pointers to the objects above, so it has to be joined before they go out of
    // scope.
    Utp3::SendMsgsThread thread(
        &list, [&host] { return host.Now(); }, &host, &stats, 0, &waiter);
    thread.Start();
    list.Add(socket, [&waiter] { waiter.Wake(); });
    // Only an upper bound for a slow machine; the loop ends as soon as all ten are out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (socket->send_ring(0).sent_total() < 10 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(socket->send_ring(0).sent_total(), 10u);
    EXPECT_LE(refusals.load(), 0);
    thread.Stop();
    list.Stop();
    // The thread may be blocked in its waiter by now. The wake-up comes after both stops, so that
    // the thread finds them set when it returns, and without it the join could wait for ever.
    waiter.Wake();
    thread.Join();
}

}  // namespace
