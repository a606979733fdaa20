// Datagrams a peer makes up: random headers, lengths, selective
// acknowledgements and sequence numbers near and far, thrown at a context
// with live connections. Nothing may crash, and what the engine holds stays
// within its bounds.
#include <gtest/gtest.h>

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

TEST_F(Utp2BadInputTest, ConnectionRequestsFromEveryWhereStopAtTheTableBound) {
    link_.record = false;
    std::mt19937 random(7);
    for (int i = 0; i < 4000; ++i) {
        const uint16_t port = static_cast<uint16_t>(3000 + random() % 2000);
        const uint16_t id = static_cast<uint16_t>(random());
        link_.Inject(kLocal, port, Datagram(Utp2::ST_SYN, id, random(), random()));
    }
    EXPECT_EQ(context_->SocketCount(), UTP2Context::kMaxSockets + 1);
    // Half-open connections stay until their owner lets go: nothing arms a
    // deadline while accepting.
    link_.Run(2000000, 100000);
    EXPECT_EQ(context_->SocketCount(), UTP2Context::kMaxSockets + 1);
    for (UtpSocket* socket : recorder_.accepted) socket->Release();
    link_.Run(200000, 100000);
    EXPECT_EQ(context_->SocketCount(), 0u);
}

}  // namespace
