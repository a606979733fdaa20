/*
 * Exercises a uTP event handler over real loopback sockets: reads and sends that stop at a packet
 * budget, the bounded queue for foreign datagrams, started threads, and waits that end by data,
 * wake-up or timeout. Most of the tests share a fixture that binds one socket and builds the
 * handler from it; a test sets a budget by hand, makes one call, then compares the returned counts
 * with the debt, queue or log lines left behind. Budget and debt carry over from call to call, so
 * the steps inside a test depend on their order.
 */
#include "sync/net/udp_utp3_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sync/net/foreign_datagram_queue.h"
#include "sync/net/udp_socket_manager.h"
#include "tests/fs/log_lines.h"
#include "tests/net/plain_udp.h"
#include "tests/support/gates.h"

namespace {

using net_test::PlainUdp;

constexpr uint64_t kSpan = 1500;

// One bound shared socket and the handler over it, as a manager makes them;
// the test plays the engine's read and dispatching threads. A datagram sent
// on loopback is queued for the socket before the send returns.
class Utp3HostTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, so the address has to be read back after Bind
    // before a sender can use it. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        socket_ = std::make_shared<WrappedUdpSocket>(true);
        ASSERT_EQ(socket_->Bind(SockAddr::Parse("127.0.0.1:0")), 0);
        ASSERT_TRUE(socket_->GetLocalAddr(&address_));
        handler_ = std::make_unique<Utp3CtxEventHandler>(
            std::vector<std::shared_ptr<WrappedUdpSocket>>{socket_}, queue_, [this] { ++wakes_; },
            shared_);
        for (auto& entry : entries_) entry.span = ArenaSpan::Uninitialized(kSpan);
    }

    // Writes both parts of the quota, so that nothing left in either by an earlier step counts in
    // the next one.
    void SetBudget(int64_t packets) {
        QuotaConsumer* consumer = handler_->receive_consumer(0);
        consumer->base.store(packets);
        consumer->extra.store(0);
    }
    // A read leaves an entry's span as long as its datagram, 10 bytes for "datagram 9", so entries
    // need full-size spans again before they are reused.
    void Refresh(size_t count) {
        for (size_t i = 0; i < count; ++i) entries_[i].span = ArenaSpan::Uninitialized(kSpan);
    }

    // Members are destroyed in reverse order, so shared_, queue_ and socket_ outlive the handler
    // built from them.
    UdpShared shared_;
    ForeignDatagramQueue queue_{4};
    std::shared_ptr<WrappedUdpSocket> socket_;
    SockAddr address_;
    std::unique_ptr<Utp3CtxEventHandler> handler_;
    Utp3::RecvEntry entries_[16];
    int wakes_ = 0;
};

TEST_F(Utp3HostTest, ReadsBeyondTheBudgetBecomeADebtPaidBeforeTheNextRead) {
    PlainUdp sender;
    for (int i = 0; i < 10; ++i) sender.SendTo(address_, "datagram " + std::to_string(i));
    SetBudget(4);
    // All ten queued datagrams are taken although the budget is 4: four are charged and the other
    // six become debt.
    Utp3::ReceiveResult result = handler_->ReceiveBatch(0, entries_, entries_ + 16, 0);
    EXPECT_EQ(result.received, 10u);
    EXPECT_EQ(result.charged, 4u);
    EXPECT_EQ(handler_->debt(0), 6u);
    EXPECT_EQ(
        std::string(reinterpret_cast<char*>(entries_[9].span.data()), entries_[9].span.size()),
        "datagram 9");
    SockAddr local;
    local.FromSockaddr(&entries_[0].local);
    EXPECT_EQ(local, address_);  // the destination, with the socket's port

    // The debt goes first: nothing is read while some remains.
    sender.SendTo(address_, "later");
    Refresh(16);
    // Both packets of this budget go towards the 6 owed. That leaves a debt of 4 and nothing to
    // read with, so "later" stays in the socket.
    SetBudget(2);
    result = handler_->ReceiveBatch(0, entries_, entries_ + 16, 0);
    EXPECT_EQ(result.received, 0u);
    EXPECT_EQ(handler_->debt(0), 4u);

    // With no budget the wait pays nothing, pauses and lets the reader ask.
    SetBudget(0);
    EXPECT_TRUE(handler_->WaitReadable(0));
    EXPECT_EQ(handler_->debt(0), 4u);

    // Four of the ten clear the debt and six remain, enough for the one datagram still waiting.
    SetBudget(10);
    result = handler_->ReceiveBatch(0, entries_, entries_ + 16, 0);
    EXPECT_EQ(handler_->debt(0), 0u);
    EXPECT_EQ(result.received, 1u);
    EXPECT_EQ(result.charged, 1u);
}

TEST_F(Utp3HostTest, EmptyOversizedAndRandomDatagramsNeitherStopNorConfuseTheReader) {
    PlainUdp sender;
    StartTestLog();
    NewLogLines();
    sender.SendTo(address_, "");
    sender.SendTo(address_, std::string(kSpan + 500, 'o'));
    // The length is passed explicitly because the second byte is zero; without it the string would
    // end after one byte.
    sender.SendTo(address_, std::string("\xff\x00\x13\x37", 4));
    SetBudget(100);
    const Utp3::ReceiveResult result = handler_->ReceiveBatch(0, entries_, entries_ + 16, 0);
    // The empty and the 2000-byte datagram use up no entry, so the four random bytes land in the
    // first one.
    EXPECT_EQ(result.received, 1u);
    EXPECT_EQ(entries_[0].span.size(), 4u);
    EXPECT_EQ(CountLines(NewLogLines(), "UDP: ATTN: lost packet larger than"), 1);
    // Nothing left: the next batch ends at once.
    Refresh(16);
    EXPECT_EQ(handler_->ReceiveBatch(0, entries_, entries_ + 16, 0).received, 0u);
}

TEST_F(Utp3HostTest, AFloodOfForeignDatagramsStaysWithinTheQueue) {
    // The queue of this fixture holds at most 4 entries, one kept free.
    for (int i = 0; i < 10; ++i) {
        Utp3::RecvEntry entry;
        entry.span = ArenaSpan::CopyOf("x", 1);
        handler_->OnForeignDatagram(entry);
        // The handler takes the span whether the datagram is queued or dropped: it is empty after
        // all ten calls, though only three fit.
        EXPECT_TRUE(entry.span.empty());
    }
    handler_->OnForeignBatchEnd();
    EXPECT_EQ(wakes_, 1);
    EXPECT_EQ(queue_.capacity(), 4u);
    EXPECT_EQ(queue_.size(), 3u);
    size_t drained = 0;
    queue_.Drain([&](Utp3::RecvEntry& entry) { drained += entry.span.size(); });
    EXPECT_EQ(drained, 3u);
    // A batch end without a foreign datagram wakes nobody.
    handler_->OnForeignBatchEnd();
    EXPECT_EQ(wakes_, 1);
}

TEST(Utp3HostQueue, TheDefaultQueueTakes3600ForeignDatagramsAndDropsThe3601st) {
    UdpShared shared;
    ForeignDatagramQueue queue(UDPSocketManager::ForeignQueueCapacity(20));
    auto socket = std::make_shared<WrappedUdpSocket>(true);
    ASSERT_EQ(socket->Bind(SockAddr::Parse("127.0.0.1:0")), 0);
    int wakes = 0;
    Utp3CtxEventHandler handler(
        {socket}, queue, [&] { ++wakes; }, shared);
    for (int i = 0; i < 3601; ++i) {
        Utp3::RecvEntry entry;
        const uint32_t number = static_cast<uint32_t>(i);
        // Each datagram carries its own index, so the last one drained tells which was dropped:
        // 3599 at the end means the newcomer, index 3600, was refused and no older entry gave way.
        entry.span = ArenaSpan::CopyOf(&number, sizeof number);
        handler.OnForeignDatagram(entry);
        EXPECT_TRUE(entry.span.empty());
    }
    handler.OnForeignBatchEnd();
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(queue.size(), 3600u);
    uint32_t last = 0;
    queue.Drain([&](Utp3::RecvEntry& entry) { std::memcpy(&last, entry.span.data(), 4); });
    EXPECT_EQ(last, 3599u);
}

TEST_F(Utp3HostTest, SendBatchesStopAtTheSendBudget) {
    PlainUdp receiver;
    sockaddr_storage to{};
    const socklen_t length = receiver.address().ToSockaddr(&to);
    const std::string payload = "batched";
    std::vector<Utp3::SendMessage> batch(5);
    // All five messages point at the same payload and address, which must therefore outlive both
    // SendBatch calls.
    for (auto& message : batch) {
        message.data = reinterpret_cast<const uint8_t*>(payload.data());
        message.length = payload.size();
        message.address = reinterpret_cast<sockaddr*>(&to);
        message.address_length = length;
    }
    QuotaConsumer* send = handler_->send_consumer(0);
    send->base.store(3);
    EXPECT_EQ(handler_->SendBatch(0, Utp3::SockAddr(), batch.data(), batch.size()), 3u);
    EXPECT_EQ(UdpQuota::Budget(*send), 0u);
    // The first call used up the budget of 3, so a second one sends nothing until the quota is
    // filled again.
    EXPECT_EQ(handler_->SendBatch(0, Utp3::SockAddr(), batch.data(), batch.size()), 0u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(receiver.Receive(), payload);
}

TEST_F(Utp3HostTest, ThreadsStartAndJoinByHandleAndReadersWakeUp) {
    std::atomic<bool> ran{false};
    const uint64_t handle = handler_->StartThread([&] { ran.store(true); });
    handler_->JoinThread(handle);
    EXPECT_TRUE(ran.load());

    std::atomic<bool> returned{false};
    std::thread reader([&] {
        handler_->WaitReadable(0);
        returned.store(true);
    });
    // Gives the reader time to enter its wait before the wake-up. The join below returns only once
    // WaitReadable has come back.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    handler_->WakeReaders();
    reader.join();
    EXPECT_TRUE(returned.load());
}

TEST_F(Utp3HostTest, WithBatchedCallsAskedForDatagramsStillGoOneByOne) {
    shared_.mmsg_enabled.store(true);
    PlainUdp receiver;
    sockaddr_storage to{};
    const socklen_t length = receiver.address().ToSockaddr(&to);
    const std::string payload = "one by one";
    Utp3::SendMessage message{reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                              reinterpret_cast<sockaddr*>(&to), length};
    handler_->send_consumer(0)->base.store(10);
    EXPECT_EQ(handler_->SendBatch(0, Utp3::SockAddr(), &message, 1), 1u);
    EXPECT_EQ(receiver.Receive(), payload);

    PlainUdp sender;
    sender.SendTo(address_, "in");
    SetBudget(10);
    EXPECT_EQ(handler_->ReceiveBatch(0, entries_, entries_ + 16, 0).received, 1u);
}

// The lowest descriptor number that is free now.
int LowestFreeDescriptor() {
    // open() returns the lowest unused number, and closing it at once frees that number again. The
    // answer holds only until something else opens a descriptor.
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(probe);
    return probe;
}

TEST_F(Utp3HostTest, AReaderWithoutAWakePipeStillComesBackToLookAtItsStopFlag) {
    StartTestLog();
    NewLogLines();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    // The limit is one above the highest number allowed: if 7 is the lowest free, a limit of 7
    // leaves only 0 to 6, all in use, and pipe() fails with 24, EMFILE on Linux. Only the soft
    // limit changes, so it can be raised again without privileges.
    lowered.rlim_cur = static_cast<rlim_t>(LowestFreeDescriptor());
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    auto handler = std::make_unique<Utp3CtxEventHandler>(
        std::vector<std::shared_ptr<WrappedUdpSocket>>{socket_}, queue_, [] {}, shared_);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(CountLines(NewLogLines(), "UDP: pipe() failed 24"), 1);

    const auto start = std::chrono::steady_clock::now();
    // No datagram is waiting and no pipe can end the wait, so it has to run out by itself and
    // report false.
    EXPECT_FALSE(handler->WaitReadable(0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    handler->WakeReaders();  // nothing to write to, and no harm done

    PlainUdp sender;
    sender.SendTo(address_, "still read");
    EXPECT_TRUE(handler->WaitReadable(0));
}

TEST(Utp3HostBackoff, FailedWaitsPauseLongerUpToTwoMinutes) {
    // The expected values fit 1 s + 119 s / (1 + e^((15 - n) / 3)) for n failures. At n = 15 the
    // exponent is 0, which gives 1 + 59.5 = 60.5 s; for large n the pause approaches 120 s.
    EXPECT_EQ(Utp3CtxEventHandler::PollBackoffMicros(0), 1796449);
    EXPECT_EQ(Utp3CtxEventHandler::PollBackoffMicros(1), 2108599);
    EXPECT_EQ(Utp3CtxEventHandler::PollBackoffMicros(15), 60500000);
    EXPECT_LT(Utp3CtxEventHandler::PollBackoffMicros(1000), 120000001);
    EXPECT_GT(Utp3CtxEventHandler::PollBackoffMicros(1000), 119000000);
}

}  // namespace
