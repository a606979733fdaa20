// Two first-generation contexts on an in-memory link, and one context
// against a peer played by hand: connections, transfers, teardown, and
// the bounds on what peers can make a context hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/utp/utp1_test_support.h"

namespace {

using namespace utp1_test;
using utp_test::Link;
using utp_test::LoopbackAddress;

constexpr uint16_t kPortA = 1000;
constexpr uint16_t kPortB = 2000;
// No context is attached at this port, so whatever is sent there gets no answer.
constexpr uint16_t kSilentPort = 3000;

// Multiplying by 7 alone would repeat every 256 bytes and hide a block delivered at the wrong
// place. The second term shifts the pattern every 251 bytes: index 0 gives 0, while index 256
// gives 1792 + 1, which is 1 as a byte.
uint8_t PatternByte(uint64_t index) {
    return static_cast<uint8_t>(index * 7 + index / 251);
}

// Joins two full engines by one simulated link. Connections start from a_, and b_ accepts them
// through the callbacks its recorder installs. Time moves only when a test steps the link, so the
// time limits are simulated microseconds.
class Utp1PairTest : public testing::Test {
protected:
    void SetUp() override {
        a_ = UTPContext::Create();
        b_ = UTPContext::Create();
        link_.Attach(a_.get(), kPortA);
        link_.Attach(b_.get(), kPortB);
        app_a_.Install(a_.get());
        app_b_.Install(b_.get());
    }

    // Returns as soon as the request is under way. A caller that needs the connection must run the
    // link until UTP_STATE_CONNECT is recorded.
    UTPSocket* ConnectTo(uint16_t port) {
        auto* socket = static_cast<UTPSocket*>(a_->CreateSocket());
        const sockaddr_in peer = LoopbackAddress(port);
        EXPECT_EQ(socket->Connect(reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)), 0);
        return socket;
    }

    // The contexts go first: destroying one reports to its recorder.
    Link link_{7};
    Recorder app_a_;
    Recorder app_b_;
    std::unique_ptr<UTPContext> a_;
    std::unique_ptr<UTPContext> b_;
};

TEST_F(Utp1PairTest, TwentyMegabytesArriveInOrderUnderLossAndReorderingThenFinCloses) {
    // Loss forces the engine to resend, and jitter wider than the base delay lets later datagrams
    // overtake earlier ones. Recording is off because a transfer of this size would pile up every
    // datagram in memory.
    link_.loss = 0.02;
    link_.delay_us = 10000;
    link_.jitter_us = 15000;
    link_.record = false;

    UTPSocket* sender = ConnectTo(kPortB);
    ASSERT_TRUE(
        link_.RunUntil([&] { return app_a_.HasState(sender, UTP_STATE_CONNECT); }, 60000000));

    constexpr uint64_t kTotal = 20ull << 20;
    std::vector<uint8_t> pattern(kTotal);
    for (uint64_t i = 0; i < kTotal; ++i) pattern[i] = PatternByte(i);
    uint64_t written = 0;
    bool released = false;
    uint64_t checked = 0;
    bool in_order = true;
    UtpSocket* receiver = nullptr;
    // Replaces the recorder's own read callback on b_, so app_b_.received stays empty here and the
    // bytes are compared as they arrive. It has to be in place before the first data is pumped.
    b_->SetCallback(UTP_ON_READ, [&](UtpCallbackArgs& args) -> uint64_t {
        receiver = args.socket;
        // The length test comes first and keeps memcmp from reading past the end of the pattern
        // when too many bytes arrive.
        if (checked + args.length > kTotal ||
            std::memcmp(args.data, pattern.data() + checked, args.length) != 0) {
            in_order = false;
        }
        // Advances even after a mismatch, so the total and the order are judged separately at the
        // end.
        checked += args.length;
        return 0;
    });

    // Offers up to 64 KiB at a time until the socket takes nothing more. It runs again at every
    // check of the condition below, because acknowledgements arriving in between reopen the
    // window. A failed ASSERT inside leaves only this lambda, not the test.
    auto pump = [&] {
        while (written < kTotal) {
            const size_t length =
                static_cast<size_t>(std::min<uint64_t>(64 * 1024, kTotal - written));
            const int64_t taken = sender->Write(pattern.data() + written, length);
            ASSERT_GE(taken, 0);
            if (taken == 0) break;
            written += static_cast<uint64_t>(taken);
        }
        // Release follows the last byte accepted, so the FIN is queued behind all the data. The
        // flag keeps later runs of the pump from releasing a second time.
        if (written == kTotal && !released) {
            sender->Release();
            released = true;
        }
    };
    ASSERT_TRUE(link_.RunUntil(
        [&] {
            pump();
            // The receiver is unknown until its first read callback, so the null test must come
            // before the lookup.
            return receiver != nullptr && app_b_.HasState(receiver, UTP_STATE_EOF);
        },
        600ull * 1000000));
    EXPECT_EQ(checked, kTotal);
    EXPECT_TRUE(in_order);
    EXPECT_TRUE(app_b_.errors.empty());
    // Shows that the link really lost packets. Without it the test could pass while recovery was
    // never exercised.
    EXPECT_GT(sender->stats.retransmissions + sender->stats.fast_retransmissions, 0u);

    // The released sender's FIN was acknowledged: it goes without a word;
    // the receiver goes once its owner lets go.
    static_cast<UtpSocket*>(receiver)->Release();
    ASSERT_TRUE(
        link_.RunUntil([&] { return a_->SocketCount() == 0 && b_->SocketCount() == 0; }, 30000000));
    EXPECT_TRUE(app_a_.errors.empty());
}

TEST_F(Utp1PairTest, ConnectionToASilentAddressTimesOutAfterFiveRequests) {
    const uint64_t start_us = link_.now_us;
    UTPSocket* socket = ConnectTo(kSilentPort);
    ASSERT_TRUE(link_.RunUntil([&] { return !app_a_.errors[socket].empty(); }, 60000000, 100000));
    EXPECT_EQ(app_a_.errors[socket], std::vector<int32_t>{Utp1::UTP_ETIMEDOUT});
    EXPECT_EQ(socket->state, Utp1::CS_RESET);

    std::vector<uint64_t> requests_ms;
    for (const auto& datagram : link_.SentBy(kPortA)) {
        // The packet type sits in the high four bits of the first byte and the version in the low
        // four.
        EXPECT_EQ(datagram.bytes[0] >> 4, Utp1::ST_SYN);
        requests_ms.push_back((datagram.sent_us - start_us) / 1000);
    }
    ASSERT_EQ(requests_ms.size(), 5u);
    // Requests are due at 0, 3, 6, 9 and 12 seconds, each at most 500 ms late. The bounds count
    // from the start, so delays may not add up from one request to the next.
    for (size_t i = 0; i < requests_ms.size(); ++i) {
        EXPECT_GE(requests_ms[i], i * 3000) << i;
        EXPECT_LE(requests_ms[i], i * 3000 + 500) << i;
    }
    const uint64_t failed_ms = (link_.now_us - start_us) / 1000;
    // The fifth request, sent at 12 s, gets its own 3 s of waiting before the error is reported.
    EXPECT_GE(failed_ms, 15000u);
    EXPECT_LE(failed_ms, 15600u);

    // A failed socket stays in the table until its owner lets go, and only then can a later
    // timeout pass remove it.
    socket->Release();
    link_.Step(600000);
    EXPECT_EQ(a_->SocketCount(), 0u);
}

TEST_F(Utp1PairTest, PeerThatLostTheConnectionRefusesWithReset) {
    UTPSocket* socket = ConnectTo(kPortB);
    ASSERT_TRUE(
        link_.RunUntil([&] { return app_a_.HasState(socket, UTP_STATE_CONNECT); }, 10000000));
    ASSERT_EQ(socket->Write(reinterpret_cast<const uint8_t*>("hello"), 5), 5);
    ASSERT_TRUE(link_.RunUntil([&] { return app_b_.accepted.size() == 1; }, 10000000));
    ASSERT_TRUE(
        link_.RunUntil([&] { return app_b_.received[app_b_.accepted[0]] == "hello"; }, 10000000));
    // The window of one packet was full until "hello" was acknowledged.
    ASSERT_TRUE(link_.RunUntil([&] { return socket->state == Utp1::CS_CONNECTED; }, 10000000));

    // The peer restarts: a context that knows nothing of the connection.
    link_.Detach(kPortB);
    // The assignment destroys the old context, which therefore had to leave the link first. The
    // new one gets no callbacks, so app_b_ hears nothing from it.
    b_ = UTPContext::Create();
    link_.Attach(b_.get(), kPortB);
    // The new context has no socket for this connection id and answers with a reset, which the
    // sender reports as UTP_ECONNRESET.
    ASSERT_EQ(socket->Write(reinterpret_cast<const uint8_t*>("again"), 5), 5);
    ASSERT_TRUE(link_.RunUntil([&] { return !app_a_.errors[socket].empty(); }, 10000000));
    EXPECT_EQ(app_a_.errors[socket], std::vector<int32_t>{Utp1::UTP_ECONNRESET});
    EXPECT_EQ(socket->state, Utp1::CS_RESET);
    // Refusing costs no socket, only a record that this connection was answered.
    EXPECT_EQ(b_->SocketCount(), 0u);
    EXPECT_EQ(b_->ResetRecordCount(), 1u);
}

TEST_F(Utp1PairTest, ContextWithoutAcceptIgnoresRequestsAndDestroyingItEndsItsSockets) {
    // An empty callback removes the accept handler. Requests are then dropped without a socket and
    // without a reset, so the requester learns nothing.
    b_->SetCallback(UTP_ON_ACCEPT, UtpCallback());
    ConnectTo(kPortB);
    link_.Step(100000);
    EXPECT_EQ(b_->SocketCount(), 0u);
    EXPECT_TRUE(link_.SentBy(kPortB).empty());

    UTPSocket* socket = ConnectTo(kSilentPort);
    // Destroying a context that still has sockets reports UTP_STATE_DESTROYING for them.
    // Afterwards the pointer is only a key into the recorder's map.
    a_.reset();
    EXPECT_TRUE(app_a_.HasState(socket, UTP_STATE_DESTROYING));
}

// Feeds a single context handmade datagrams. Nothing is attached at the sending ports, so its
// answers are read from the link's record.
class Utp1TableLimitsTest : public testing::Test {
protected:
    void SetUp() override {
        context_ = UTPContext::Create();
        link_.Attach(context_.get(), kPortB);
        recorder_.Install(context_.get());
    }
    // Scans the whole record, so the count runs from the start of the test and never falls.
    size_t ResetsSent() {
        size_t count = 0;
        for (const auto& datagram : link_.SentBy(kPortB)) {
            if ((datagram.bytes[0] >> 4) == Utp1::ST_RESET) ++count;
        }
        return count;
    }

    Link link_;
    Recorder recorder_;
    std::unique_ptr<UTPContext> context_;
};

TEST_F(Utp1TableLimitsTest, RepeatedConnectionRequestMakesNoSecondSocket) {
    const std::vector<uint8_t> syn = Datagram(Utp1::ST_SYN, 500, 77, 0);
    EXPECT_EQ(link_.Inject(kPortB, kPortA, syn), 1);
    // The duplicate also returns 1, meaning it was recognised and taken, although it changes
    // nothing.
    EXPECT_EQ(link_.Inject(kPortB, kPortA, syn), 1);
    EXPECT_EQ(context_->SocketCount(), 1u);
    ASSERT_EQ(recorder_.accepted.size(), 1u);
    auto* accepted = static_cast<UTPSocket*>(recorder_.accepted[0]);
    // The requester's id is 500. The accepting side sends with that id and receives on the next
    // one up, which is why later data for such a connection carries id + 1.
    EXPECT_EQ(accepted->receive_id, 501u);
    EXPECT_EQ(accepted->send_id, 500u);
    EXPECT_EQ(accepted->state, Utp1::CS_SYN_RECV);
    // One answer, to the first request: a state packet with the
    // requester's id, acknowledging its sequence number.
    ASSERT_EQ(link_.SentBy(kPortB).size(), 1u);
    const Parsed answer = Parse(link_.SentBy(kPortB)[0]);
    EXPECT_EQ(answer.header.type, Utp1::ST_STATE);
    EXPECT_EQ(answer.header.connection_id, 500);
    EXPECT_EQ(answer.header.ack_nr, 77);

    // The same id from another port is another connection.
    EXPECT_EQ(link_.Inject(kPortB, kPortA + 1, syn), 1);
    EXPECT_EQ(context_->SocketCount(), 2u);
}

TEST_F(Utp1TableLimitsTest, ConnectionsBeyondTheLimitAreDroppedUnanswered) {
    // The loop runs to kMaxSockets inclusive, one request more than the limit. Even ids keep each
    // request clear of the receive ids, which are one higher and so odd.
    for (uint32_t i = 0; i <= UTPContext::kMaxSockets; ++i) {
        link_.Inject(kPortB, kPortA, Datagram(Utp1::ST_SYN, static_cast<uint16_t>(i * 2), 1, 0));
    }
    // The limit is checked before adding, so the table reaches one past it.
    EXPECT_EQ(context_->SocketCount(), UTPContext::kMaxSockets + 1);
    const size_t answered = link_.SentBy(kPortB).size();
    // Another port makes these surely new connections, not repeats of requests already accepted.
    // They get no answer, not even a reset.
    for (uint32_t i = 0; i < 5; ++i) {
        link_.Inject(kPortB, kPortA + 1, Datagram(Utp1::ST_SYN, static_cast<uint16_t>(i), 1, 0));
    }
    EXPECT_EQ(context_->SocketCount(), UTPContext::kMaxSockets + 1);
    EXPECT_EQ(recorder_.accepted.size(), UTPContext::kMaxSockets + 1);
    EXPECT_EQ(link_.SentBy(kPortB).size(), answered);
}

TEST_F(Utp1TableLimitsTest, UnknownConnectionsGetResetsWithinTheRecordLimit) {
    // Each id is a different unknown connection. All 1100 datagrams count as taken, but once the
    // records are full the rest get no reset, which bounds both memory and replies.
    for (uint32_t id = 0; id < 1100; ++id) {
        EXPECT_EQ(link_.Inject(kPortB, kPortA,
                               Datagram(Utp1::ST_DATA, static_cast<uint16_t>(id), 9, 0, "x")),
                  1);
    }
    // The count is checked before appending, so 1001 records are kept.
    EXPECT_EQ(ResetsSent(), 1001u);
    EXPECT_EQ(context_->ResetRecordCount(), 1001u);
    const Parsed reset = Parse(link_.SentBy(kPortB)[0]);
    EXPECT_EQ(reset.header.type, Utp1::ST_RESET);
    // The reset echoes the id of the offending datagram and acknowledges its sequence number, 9,
    // so the sender can match it to its connection.
    EXPECT_EQ(reset.header.connection_id, 0);
    EXPECT_EQ(reset.header.ack_nr, 9);
    EXPECT_EQ(link_.SentBy(kPortB)[0].bytes.size(), Utp1::kHeaderSize);

    // Records expire ten seconds after their last refresh; one refreshed
    // on the way stays.
    link_.Step(6000000);
    // Refreshed at 6 s, the record for id 5 now lasts until 16 s, while the others still end at 10
    // s.
    link_.Inject(kPortB, kPortA, Datagram(Utp1::ST_DATA, 5, 9, 0, "x"));
    link_.Step(3500000);
    // At 9.5 s nothing has expired. One second later, at 10.5 s, the 1000 records that were not
    // refreshed are gone.
    EXPECT_EQ(context_->ResetRecordCount(), 1001u);
    link_.Step(1000000);
    EXPECT_EQ(context_->ResetRecordCount(), 1u);
    EXPECT_EQ(ResetsSent(), 1001u);
    // A known record is only refreshed; a new one is answered again.
    link_.Inject(kPortB, kPortA, Datagram(Utp1::ST_DATA, 5, 9, 0, "x"));
    EXPECT_EQ(ResetsSent(), 1001u);
    // Only the sequence number differs from the known record, so that number is part of what
    // identifies one.
    link_.Inject(kPortB, kPortA, Datagram(Utp1::ST_DATA, 5, 10, 0, "x"));
    EXPECT_EQ(ResetsSent(), 1002u);
    // Resets themselves are never answered.
    link_.Inject(kPortB, kPortA, Datagram(Utp1::ST_RESET, 4000, 1, 0));
    EXPECT_EQ(ResetsSent(), 1002u);
}

TEST_F(Utp1TableLimitsTest, MalformedDatagramsAreTakenAndDroppedOrRefused) {
    link_.Inject(kPortB, kPortA, Datagram(Utp1::ST_SYN, 40, 1, 0));
    ASSERT_EQ(recorder_.accepted.size(), 1u);
    auto* socket = static_cast<UTPSocket*>(recorder_.accepted[0]);
    const size_t before = link_.SentBy(kPortB).size();

    // Data whose extension chain runs past its end: taken, dropped, and
    // the connection stays as it was.
    std::vector<uint8_t> broken = Datagram(Utp1::ST_DATA, 41, 2, socket->seq_nr - 1, "abc");
    // Bytes 20 and 21 were the payload's "a" and "b". They now read as an extension that is the
    // last of its chain and claims 200 bytes, while only one byte follows.
    broken[1] = Utp1::kExtensionSack;
    broken[20] = 0;
    broken[21] = 200;
    EXPECT_EQ(link_.Inject(kPortB, kPortA, broken), 1);
    EXPECT_EQ(socket->state, Utp1::CS_SYN_RECV);
    EXPECT_TRUE(recorder_.received.empty());
    // An acknowledgement of a packet never sent is dropped too.
    EXPECT_EQ(
        link_.Inject(kPortB, kPortA, Datagram(Utp1::ST_DATA, 41, 2, socket->seq_nr + 40, "abc")),
        1);
    EXPECT_EQ(socket->state, Utp1::CS_SYN_RECV);
    EXPECT_EQ(link_.SentBy(kPortB).size(), before);

    // Not this generation's: refused for the next engine.
    std::vector<uint8_t> second = Datagram(Utp1::ST_DATA, 41, 2, 0);
    // High four bits 1 is a valid type, but the low four say version 3. The return value 0 means
    // not ours, whereas the malformed datagrams above returned 1.
    second[0] = 0x13;
    EXPECT_EQ(link_.Inject(kPortB, kPortA, second), 0);
    // One byte short of a header, so it is refused as well.
    EXPECT_EQ(link_.Inject(kPortB, kPortA, std::vector<uint8_t>(19, 0x01)), 0);
    EXPECT_EQ(context_->ProcessUdp(nullptr, 20, nullptr, 0, nullptr, 0), 0);

    // The first data makes the connection.
    EXPECT_EQ(
        link_.Inject(kPortB, kPortA, Datagram(Utp1::ST_DATA, 41, 2, socket->seq_nr - 1, "abc")), 1);
    // This datagram reuses sequence number 2 and is delivered, which shows that the dropped ones
    // had not moved the expected number on.
    EXPECT_EQ(socket->state, Utp1::CS_CONNECTED);
    EXPECT_EQ(recorder_.received[socket], "abc");
}

// Runs a bare context with no link and no callbacks. Bad arguments give -1, while a valid write
// that cannot proceed yet gives 0.
TEST(Utp1SocketApiTest, NullAndEarlyCallsFail) {
    auto context = UTPContext::Create();
    auto* socket = static_cast<UTPSocket*>(context->CreateSocket());
    const uint8_t byte = 1;
    EXPECT_EQ(socket->Write(nullptr, 5), -1);
    EXPECT_EQ(socket->Write(&byte, 0), -1);
    EXPECT_EQ(socket->WriteV(nullptr, 1), -1);
    EXPECT_EQ(socket->Write(&byte, 1), 0);
    EXPECT_EQ(socket->Connect(nullptr, 0), -1);
    sockaddr_storage address;
    socklen_t length = sizeof(address);
    EXPECT_EQ(socket->GetPeerAddr(&address, &length), -1);
    EXPECT_EQ(socket->GetLocalAddr(nullptr, &length), -1);
    int32_t ours = 5;
    int32_t theirs = 5;
    uint32_t age = 5;
    EXPECT_EQ(socket->GetDelays(&ours, &theirs, &age), -1);
    // The failed call still clears its output, so a caller that ignores the result does not read a
    // stale delay.
    EXPECT_EQ(ours, 0);
    EXPECT_EQ(socket->SetSockOpt(99, 1), -1);
    EXPECT_EQ(context->SetOption(99, 1), -1);
    EXPECT_EQ(context->SetOption(Utp1::UTP_TARGET_DELAY, 50000), 0);
    EXPECT_EQ(context->GetOption(Utp1::UTP_TARGET_DELAY), 50000);
    // A socket let go before it connected is freed at once (the sanitizer
    // build sees a leak otherwise).
    socket->Release();
    EXPECT_EQ(context->SocketCount(), 0u);

    // Connecting twice: the second call fails and dooms the socket.
    auto* twice = static_cast<UTPSocket*>(context->CreateSocket());
    const sockaddr_in peer = LoopbackAddress(kSilentPort);
    EXPECT_EQ(twice->Connect(reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)), 0);
    EXPECT_EQ(twice->Connect(reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)), -1);
    EXPECT_EQ(twice->state, Utp1::CS_DESTROY);
    // The length is both input and output, so it is set back to the full buffer size before the
    // call.
    length = sizeof(address);
    // The doomed socket still knows the peer from its first Connect, and the length shrinks to
    // that of the IPv4 address.
    EXPECT_EQ(twice->GetPeerAddr(&address, &length), 0);
    EXPECT_EQ(length, sizeof(sockaddr_in));
}

}  // namespace
