// Datagrams a peer makes up: random headers, lengths, selective
// acknowledgements and sequence numbers near and far, thrown at a context
// with live connections. Nothing may crash, and what the engine holds stays
// within its bounds.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <random>
#include <string>
#include <vector>

#include "tests/utp/utp2_test_support.h"

namespace {

using namespace utp2_test;

class Utp2BadInputTest : public RawPeerTest {
protected:
    // Every packet held out of order lies less than 128000 ahead of the last
    // one delivered.
    static void ExpectStoreInWindow(const UTP2Socket& socket) {
        EXPECT_LE(socket.OutOfOrderCount(), UTP2Socket::kReceiveWindow);
        for (const auto& [seq, payload] : socket.reorder) {
            EXPECT_TRUE(Utp2::SeqAfter(seq, socket.ack_nr)) << seq << " " << socket.ack_nr;
            EXPECT_LT(seq - socket.ack_nr, UTP2Socket::kReceiveWindow);
        }
    }

    std::vector<uint8_t> RandomDatagram(std::mt19937& random) {
        auto pick = [&](uint32_t below) {
            return std::uniform_int_distribution<uint32_t>(0, below - 1)(random);
        };
        // Mostly well-formed headers for our connection, so that the checks
        // behind the first ones are reached.
        // Resets and ends of stream only now and then: either ends the
        // connection's part in the run.
        const uint8_t types[] = {Utp2::ST_DATA,  Utp2::ST_DATA, Utp2::ST_STATE,
                                 Utp2::ST_STATE, Utp2::ST_SYN,  5,
                                 Utp2::ST_FIN,   Utp2::ST_RESET};
        const uint8_t type = types[pick(pick(1000) == 0 ? 8 : 6)];
        const uint8_t flags = static_cast<uint8_t>(pick(4) == 0 ? pick(256) : pick(8));
        const uint16_t id = pick(8) == 0 ? static_cast<uint16_t>(pick(65536))
                                         : static_cast<uint16_t>(socket_->receive_id);
        const uint32_t offsets[] = {pick(4), pick(600), pick(130000), pick(0xFFFFFFFFu)};
        const uint32_t seq_nr = socket_->ack_nr + offsets[pick(4)] - (pick(4) == 0 ? 3 : 0);
        const uint32_t ack_nr = pick(3) == 0 ? pick(0xFFFFFFFFu) : socket_->seq_nr - 1 - pick(20);
        std::vector<uint8_t> bytes = Datagram(type, id, seq_nr, ack_nr, "", flags);
        if (type == Utp2::ST_STATE && (flags & Utp2::kFlagSelectiveAck) != 0) {
            // An upper bound, a count and fewer or more entries than it says.
            const uint32_t count = pick(4) == 0 ? pick(65536) : pick(600);
            const uint32_t present = pick(2) == 0 ? count : pick(count + 1);
            bytes.resize(bytes.size() + 6);
            Utp2::Put32(bytes.data() + 12, socket_->ack_nr + pick(70000));
            Utp2::Put16(bytes.data() + 16, static_cast<uint16_t>(count));
            for (uint32_t i = 0; i < present && bytes.size() < 60000; ++i) {
                bytes.push_back(static_cast<uint8_t>(pick(256)));
                bytes.push_back(static_cast<uint8_t>(pick(256)));
            }
        } else {
            bytes.resize(bytes.size() + (pick(4) == 0 ? pick(3000) : pick(100)));
        }
        // Cut short now and then, under and over the header's size.
        if (pick(10) == 0) bytes.resize(pick(static_cast<uint32_t>(bytes.size()) + 1));
        return bytes;
    }
};

TEST_F(Utp2BadInputTest, RandomDatagramsNeitherCrashTheEngineNorGrowItBeyondItsBounds) {
    std::mt19937 random(20261216);
    uint64_t reached = 0;
    for (int round = 0; round < 4; ++round) {
        // The handshake is read back from the record; the rest is not.
        link_.record = true;
        Connect();
        link_.record = false;
        const std::string data(3 * socket_->PayloadSize(), 'w');
        socket_->Write(reinterpret_cast<const uint8_t*>(data.data()), data.size());
        for (int i = 0; i < 5000; ++i) {
            const std::vector<uint8_t> bytes = RandomDatagram(random);
            const int32_t taken = link_.Inject(kLocal, kPeer, bytes);
            // Ours when long enough and of version 3 and a known type.
            const bool ours = Utp2::IsUtp2Datagram(bytes.data(), bytes.size());
            EXPECT_EQ(taken, ours ? 1 : 0);
            if (i % 100 == 0) {
                Pass();
                ExpectStoreInWindow(*socket_);
            }
            if (socket_->state == Utp2::CS_RESET || socket_->state == Utp2::CS_DESTROY ||
                socket_->state == Utp2::CS_GOT_FIN) {
                break;
            }
        }
        ExpectStoreInWindow(*socket_);
        reached += socket_->stats.datagrams_received;
        // Whatever state it reached, letting go frees it.
        socket_->Release();
        link_.Run(30000000, 100000);
        EXPECT_LE(context_->SocketCount(), UTP2Context::kMaxSockets + 1);
    }
    // Most of the datagrams got past recognition to the connection.
    EXPECT_GT(reached, 2000u);
}

// A flood of connection requests with forged sources: the peers never see
// the answers, so none proves its address and nothing reaches the owner.
TEST_F(Utp2BadInputTest, UnprovenRequestsStayFewPerAddressAndInAllAndExpireQuietly) {
    link_.record = false;
    context_->SetOption(Utp2::UTP2_LOG_NORMAL, 1);
    std::mt19937 random(7);
    // From one address, many ports.
    for (int i = 0; i < 4000; ++i) {
        const uint16_t port = static_cast<uint16_t>(3000 + random() % 2000);
        link_.Inject(kLocal, port,
                     Datagram(Utp2::ST_SYN, static_cast<uint16_t>(random()), random(), random()));
    }
    EXPECT_EQ(context_->SocketCount(), UTP2Context::kMaxHalfOpenPerSource);
    // From many addresses: the newest stay, at most the overall bound.
    for (uint32_t i = 0; i < 4000; ++i) {
        sockaddr_in from = utp_test::LoopbackAddress(static_cast<uint16_t>(3000 + i % 2000));
        from.sin_addr.s_addr = htonl(0x0A000000u + i);
        const std::vector<uint8_t> syn = Datagram(Utp2::ST_SYN, static_cast<uint16_t>(i), i, 0);
        context_->ProcessUdp(syn.data(), syn.size(), reinterpret_cast<const sockaddr*>(&from),
                             sizeof(from), nullptr, 0);
        ASSERT_LE(context_->SocketCount(), UTP2Context::kMaxHalfOpen);
    }
    EXPECT_EQ(context_->HalfOpenCount(), UTP2Context::kMaxHalfOpen);
    EXPECT_TRUE(recorder_.accepted.empty());
    // A few requests are logged one by one, the rest left out.
    size_t lines = recorder_.log.size();
    EXPECT_LE(lines, 3 * UTP2Context::kHalfOpenLinesPerInterval);

    // A real peer still gets in: its proof comes within the bound's turnover.
    link_.record = true;
    ASSERT_EQ(link_.Inject(kLocal, kPeer, Datagram(Utp2::ST_SYN, 0x4000, 100, 0)), 1);
    ASSERT_FALSE(Sent().empty());
    const uint32_t answered = Last().header.seq_nr;
    link_.Inject(kLocal, kPeer, Datagram(Utp2::ST_DATA, 0x4001, 101, answered - 1, "real"));
    ASSERT_EQ(recorder_.accepted.size(), 1u);
    EXPECT_EQ(recorder_.received[recorder_.accepted[0]], "real");

    // The unproven go when their time is up, without an owner's help.
    link_.Run(UTP2Context::kHalfOpenLifetimeMs * 1000 + 200000, 100000);
    EXPECT_EQ(context_->HalfOpenCount(), 0u);
    EXPECT_EQ(context_->SocketCount(), 1u);
    // Once the interval is over, one line sums the flood up.
    lines = recorder_.log.size();
    link_.Run(UTP2Context::kFloodIntervalMs * 1000, 1000000);
    ASSERT_EQ(recorder_.log.size(), lines + 1);
    EXPECT_NE(recorder_.log.back().find("connection requests not proven in the last 6"),
              std::string::npos)
        << recorder_.log.back();
    // Taken: 8 from the first address, 4000 from the others and the real
    // peer's; pushed out: all but the 56 that filled the bound at first
    // and the real peer's; expired: the last 63 unproven.
    for (const char* part : {": 4009 taken, ",
                             " refused (at most 8 per address), 3945 pushed out (at "
                             "most 64 in all), 63 expired; the lines of 3999 left out"}) {
        EXPECT_NE(recorder_.log.back().find(part), std::string::npos) << recorder_.log.back();
    }
}

}  // namespace
