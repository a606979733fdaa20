// Two second-generation contexts on an in-memory link with a clock the test
// moves: a transfer in order under loss and reordering closed with FIN,
// refusal, time-out, and a connection across the sequence wrap.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/utp/utp2_test_support.h"

namespace {

using namespace utp2_test;
using utp_test::Link;
using utp_test::LoopbackAddress;

constexpr uint16_t kPortA = 1000;
constexpr uint16_t kPortB = 2000;
constexpr uint16_t kSilentPort = 3000;

uint8_t PatternByte(uint64_t index) {
    return static_cast<uint8_t>(index * 7 + index / 251);
}

class Utp2PairTest : public testing::Test {
protected:
    void SetUp() override {
        a_ = UTP2Context::Create();
        b_ = UTP2Context::Create();
        link_.Attach(a_.get(), kPortA, utp_test::kUtp2Indexes);
        link_.Attach(b_.get(), kPortB, utp_test::kUtp2Indexes);
        app_a_.Install(a_.get());
        app_b_.Install(b_.get());
    }

    UTP2Socket* ConnectTo(uint16_t port) {
        auto* socket = static_cast<UTP2Socket*>(a_->CreateSocket());
        const sockaddr_in peer = LoopbackAddress(port);
        EXPECT_EQ(socket->Connect(reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)), 0);
        return socket;
    }

    // Sends `total` pattern bytes from a new connection of A to B, closes
    // it, and checks that B got them in order followed by the end of the
    // stream and that both sides let go.
    void TransferAndClose(uint64_t total, uint64_t limit_us) {
        std::vector<uint8_t> pattern(total);
        for (uint64_t i = 0; i < total; ++i) pattern[i] = PatternByte(i);
        uint64_t checked = 0;
        bool in_order = true;
        b_->SetCallback(UTP2_ON_READ, [&](UtpCallbackArgs& args) -> uint64_t {
            if (checked + args.length > total ||
                std::memcmp(args.data, pattern.data() + checked, args.length) != 0) {
                in_order = false;
            }
            checked += args.length;
            return 0;
        });

        sender_ = ConnectTo(kPortB);
        ASSERT_TRUE(
            link_.RunUntil([&] { return app_a_.HasState(sender_, UTP_STATE_CONNECT); }, 60000000));
        uint64_t written = 0;
        bool released = false;
        const bool done = link_.RunUntil(
            [&] {
                while (!released && written < total && sender_->state == Utp2::CS_CONNECTED) {
                    const int64_t taken = sender_->Write(
                        pattern.data() + written, std::min<uint64_t>(total - written, 1 << 20));
                    if (taken <= 0) break;
                    written += static_cast<uint64_t>(taken);
                }
                if (!released && written == total) {
                    sender_->Release();
                    released = true;
                }
                return app_b_.accepted.size() == 1 &&
                       app_b_.HasState(app_b_.accepted[0], UTP_STATE_EOF);
            },
            limit_us);
        ASSERT_TRUE(done) << "written " << written << ", received " << checked;
        EXPECT_TRUE(in_order);
        EXPECT_EQ(checked, total);
        auto* receiver = static_cast<UTP2Socket*>(app_b_.accepted[0]);
        EXPECT_EQ(receiver->state, Utp2::CS_GOT_FIN);
        EXPECT_TRUE(app_a_.errors[sender_].empty());
        EXPECT_TRUE(app_b_.errors[receiver].empty());

        // The sender goes once its FIN is acknowledged; the receiver when
        // its owner lets go.
        ASSERT_TRUE(link_.RunUntil([&] { return app_a_.HasState(sender_, UTP_STATE_DESTROYING); },
                                   30000000));
        final_ack_nr_ = receiver->ack_nr;
        receiver->Release();
        ASSERT_TRUE(link_.RunUntil([&] { return b_->SocketCount() == 0; }, 1000000));
        EXPECT_EQ(a_->SocketCount(), 0u);
    }

    // The contexts go first: destroying one reports to its recorder.
    Link link_{11};
    Recorder app_a_;
    Recorder app_b_;
    std::unique_ptr<UTP2Context> a_;
    std::unique_ptr<UTP2Context> b_;
    UTP2Socket* sender_ = nullptr;
    // The receiver's last packet in order: the sender's FIN.
    uint32_t final_ack_nr_ = 0;
};

TEST_F(Utp2PairTest, TwentyMegabytesArriveInOrderUnderLossAndReorderingThenFinCloses) {
    link_.loss = 0.02;
    link_.delay_us = 10000;
    link_.jitter_us = 15000;
    link_.record = false;
    TransferAndClose(20ull << 20, 600000000);
    // Losses were recovered by resends.
    EXPECT_GT(link_.lost, 0u);
}

// The owner's loop passes the engines only when they say something is due:
// resends under loss still come, and an idle connection asks for nothing.
TEST_F(Utp2PairTest, PassedOnlyWhenDueATransferUnderLossCompletesAndAnIdleConnectionSleeps) {
    link_.when_due = true;
    link_.loss = 0.02;
    link_.delay_us = 10000;
    link_.jitter_us = 15000;
    link_.record = false;
    TransferAndClose(4ull << 20, 600000000);
    EXPECT_GT(link_.lost, 0u);

    // The transfer's reader checked the pattern; this one keeps what comes.
    app_b_.Install(b_.get());
    link_.loss = 0;
    UTP2Socket* socket = ConnectTo(kPortB);
    ASSERT_TRUE(
        link_.RunUntil([&] { return app_a_.HasState(socket, UTP_STATE_CONNECT); }, 10000000));
    const uint8_t hello[] = {'h', 'i'};
    ASSERT_EQ(socket->Write(hello, sizeof hello), 2);
    // Once the data is acknowledged and the minute that sums up connection
    // requests has passed, nothing is due on either side.
    ASSERT_TRUE(link_.RunUntil(
        [&] {
            return app_b_.accepted.size() == 2 &&
                   a_->MillisecondsUntilDue() == UtpContext::kNothingDue &&
                   b_->MillisecondsUntilDue() == UtpContext::kNothingDue;
        },
        120000000));
    const uint64_t passes = link_.passes;
    link_.Run(60000000);
    EXPECT_EQ(link_.passes - passes, 1u);  // the one that ends the minute
    EXPECT_EQ(socket->state, Utp2::CS_CONNECTED);
    EXPECT_EQ(app_b_.received[app_b_.accepted[1]], "hi");
}

// Each connection request is resent when its time-out is due, as when the
// owner polls every millisecond, though the owner now sleeps in between.
TEST_F(Utp2PairTest, ARequestsTimeOutsFireAsTheyWouldUnderPolling) {
    auto request_times = [this](bool when_due) {
        link_.ClearSent();
        link_.when_due = when_due;
        UTP2Socket* socket = ConnectTo(kSilentPort);
        const uint64_t start = link_.now_us;
        EXPECT_TRUE(link_.RunUntil([&] { return socket->state == Utp2::CS_RESET; }, 20000000));
        std::vector<uint64_t> times;
        for (const utp_test::Datagram& datagram : link_.SentBy(kPortA)) {
            if (Parse(datagram).header.type == Utp2::ST_SYN)
                times.push_back(datagram.sent_us - start);
        }
        times.push_back(link_.now_us - start);  // the error
        socket->Release();
        link_.RunUntil([&] { return a_->SocketCount() == 0; }, 1000000);
        return times;
    };
    const std::vector<uint64_t> polled = request_times(false);
    link_.passes = 0;
    const std::vector<uint64_t> due = request_times(true);
    ASSERT_EQ(polled.size(), 5u);
    ASSERT_EQ(due.size(), polled.size());
    for (size_t i = 1; i < due.size(); ++i) {
        // Each wait between requests is the engine's time-out: never longer
        // than under polling, shorter by at most the polled timeout step.
        const uint64_t due_gap = due[i] - due[i - 1];
        const uint64_t polled_gap = polled[i] - polled[i - 1];
        EXPECT_LE(due_gap, polled_gap) << i;
        EXPECT_LE(polled_gap - due_gap, 101000u) << i;
    }
    // Against some twelve thousand passes of polling.
    EXPECT_LT(link_.passes, 20u);
}

TEST_F(Utp2PairTest, AConnectionWorksAcrossTheSequenceWrap) {
    a_->SetOption(Utp2::UTP2_TEST_SEQUENCE, 1);
    b_->SetOption(Utp2::UTP2_TEST_SEQUENCE, 1);
    link_.loss = 0.03;
    link_.jitter_us = 5000;
    link_.record = false;
    // 3000 packets from 0xFFFFFC18: the wrap falls in the middle.
    TransferAndClose(3000 * (1472 - 12), 300000000);
    // Request, 3000 data packets, FIN.
    EXPECT_EQ(final_ack_nr_, UTP2Context::kTestInitialSeq + 3001);
    EXPECT_LT(final_ack_nr_, 0x10000u);
}

TEST_F(Utp2PairTest, AConnectionToAContextThatAcceptsNothingIsRefused) {
    b_->SetCallback(UTP2_ON_ACCEPT, nullptr);
    UTP2Socket* socket = ConnectTo(kPortB);
    ASSERT_TRUE(link_.RunUntil([&] { return socket->state == Utp2::CS_RESET; }, 1000000));
    EXPECT_TRUE(app_a_.HasError(socket, Utp2::UTP2_ECONNRESET));
    EXPECT_FALSE(app_a_.HasState(socket, UTP_STATE_CONNECT));
    EXPECT_EQ(b_->SocketCount(), 0u);
    socket->Release();
    ASSERT_TRUE(link_.RunUntil([&] { return a_->SocketCount() == 0; }, 1000000));
}

TEST_F(Utp2PairTest, AConnectionToNobodyTimesOutAfterFourRequests) {
    UTP2Socket* socket = ConnectTo(kSilentPort);
    const uint64_t start = link_.now_us;
    ASSERT_TRUE(link_.RunUntil([&] { return socket->state == Utp2::CS_RESET; }, 20000000, 10000));
    EXPECT_TRUE(app_a_.HasError(socket, Utp2::UTP2_ETIMEDOUT));
    EXPECT_GE(link_.now_us - start, 12000000u);
    size_t requests = 0;
    for (const utp_test::Datagram& datagram : link_.SentBy(kPortA)) {
        requests += Parse(datagram).header.type == Utp2::ST_SYN ? 1 : 0;
    }
    EXPECT_EQ(requests, 4u);
}

}  // namespace
