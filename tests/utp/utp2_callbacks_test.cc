// What the second-generation engine tells its owner besides data: overhead
// statistics by category, the statistics line and the destruction line,
// the socket's queries, and the defaults of the callbacks an owner leaves
// out.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/utp/utp2_test_support.h"

namespace {

using namespace utp2_test;

// Hand-built datagrams and runs of the engine's pass check what the engine reports apart from
// payload. The fixture hooks the overhead callback on top of the raw-peer setup and appends each
// report to one list, which the tests compare by position and clear where a step starts afresh.
// Injecting a datagram yields its reports before the call returns, while statistics lines, queued
// packets and the destruction line wait for a pass. Options and callbacks that shape a connection
// are set before Connect, because the packet size is settled by then.
class Utp2CallbacksTest : public RawPeerTest {
protected:
    // The base setup runs first because the callback is registered on context_, which this
    // override uses without creating it.
    void SetUp() override {
        RawPeerTest::SetUp();
        context_->SetCallback(UTP2_ON_OVERHEAD_STATISTICS,
                              [this](UtpCallbackArgs& args) -> uint64_t {
                                  // The generic argument fields carry the report: value is the
                                  // direction, 0 for received and 1 for sent, flags the category
                                  // and length the size in bytes.
                                  overhead_.push_back({args.value, args.flags, args.length});
                                  return 0;
                              });
    }

    struct Overhead {
        int32_t direction;
        uint32_t category;
        size_t bytes;
        bool operator==(const Overhead& other) const {
            return direction == other.direction && category == other.category &&
                   bytes == other.bytes;
        }
    };
    std::vector<Overhead> overhead_;
};

TEST_F(Utp2CallbacksTest, OverheadIsReportedWithTheUdpHeadersByCategory) {
    // An accepted request: the request received, the acknowledgement sent.
    ASSERT_EQ(link_.Inject(kLocal, kPeer, Datagram(Utp2::ST_SYN, 0x300, 50, 0)), 1);
    ASSERT_EQ(overhead_.size(), 2u);
    // The 28 is 20 bytes of IPv4 header plus 8 of UDP, so a bare 12-byte header counts as 40.
    EXPECT_EQ(overhead_[0], (Overhead{0, Utp2::kOverheadHeader, 12 + 28}));
    EXPECT_EQ(overhead_[1], (Overhead{1, Utp2::kOverheadAck, 12 + 28}));
    // A request alone does not reach the owner, so the socket is looked up by peer and request id
    // instead of being taken from the accepted list.
    UTP2Socket* accepted = Requested(kPeer, 0x300);
    ASSERT_NE(accepted, nullptr);

    // A data packet: what was not payload.
    overhead_.clear();
    // The data goes to 0x301, one above the request's id, and acknowledges seq_nr - 1. That proves
    // the peer's address, without which the payload would not be delivered.
    link_.Inject(kLocal, kPeer,
                 Datagram(Utp2::ST_DATA, 0x301, 51, accepted->seq_nr - 1, "payload"));
    // The 7 payload bytes are left out, giving 40 and not 47. The acknowledgement is not sent
    // inside Inject, so there is no second report yet.
    ASSERT_EQ(overhead_.size(), 1u);
    EXPECT_EQ(overhead_[0], (Overhead{0, Utp2::kOverheadHeader, 12 + 28}));
    EXPECT_EQ(recorder_.received[accepted], "payload");

    // A reset: the whole datagram, as closing overhead.
    overhead_.clear();
    link_.Inject(kLocal, kPeer, Datagram(Utp2::ST_RESET, 0x301, 9, 0));
    ASSERT_EQ(overhead_.size(), 1u);
    EXPECT_EQ(overhead_[0], (Overhead{0, Utp2::kOverheadClose, 12 + 28}));
}

TEST_F(Utp2CallbacksTest, TheStatisticsLineAndTheDestructionLineCountTheTraffic) {
    context_->SetOption(Utp2::UTP2_LOG_NORMAL, 1);
    Connect();
    FromPeer(Utp2::ST_DATA, kPeerSeq, syn_seq_, "abc");
    // The line comes before the pass's acknowledgements: the request sent,
    // the answer and the data received.
    Pass(200);
    EXPECT_TRUE(recorder_.Logged("sent:1 recv:2 lost:0 dups:0 ludr:0 fl:"));
    EXPECT_TRUE(recorder_.Logged("sq:0 if:0 ib:0 of:0 cub[ x:"));
    // Then the acknowledgement of the data.
    Pass(200);
    // The counts start again with each line: the request and the two datagrams received are gone,
    // and just the new acknowledgement shows.
    EXPECT_TRUE(recorder_.Logged("sent:1 recv:0 lost:0"));
    const size_t lines = recorder_.log.size();
    Pass(200);
    // Nothing moved: no new statistics line.
    EXPECT_EQ(recorder_.log.size(), lines);

    // The reset ends the closing socket, and the pass after it destroys the socket and writes its
    // line. The totals expected there are those of the traffic before this point; closing adds
    // nothing to them.
    socket_->Release();
    ASSERT_EQ(socket_->state, Utp2::CS_FIN_SENT);
    link_.Inject(kLocal, kPeer, Datagram(Utp2::ST_RESET, socket_->receive_id, 1, 0));
    Pass(200);
    // Request and acknowledgement, 12 + 18 bytes; answer and data, 12 + 15.
    EXPECT_TRUE(recorder_.Logged("~UTP2Socket sent:2/30 recv:2/27 lost:0"));
}

TEST_F(Utp2CallbacksTest, TheSocketAnswersQueriesAboutItsQueuesAndEstimates) {
    // The handshake's round trip of 30000 microseconds is the first sample and becomes the
    // estimate as it is, not smoothed against zero.
    Connect(30000);
    EXPECT_EQ(socket_->GetSockOpt(Utp2::UTP2_SMOOTHED_RTT), 30000);
    const std::string bytes(5 * socket_->PayloadSize(), 'q');
    ASSERT_EQ(socket_->Write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
              static_cast<int64_t>(bytes.size()));
    // Write cuts the bytes into five full packets but sends none; the pass moves them from the
    // queue into flight.
    EXPECT_EQ(socket_->GetSockOpt(Utp2::UTP2_SEND_QUEUE), 5);
    EXPECT_EQ(socket_->GetSockOpt(Utp2::UTP2_IN_FLIGHT), 0);
    Pass();
    EXPECT_EQ(socket_->GetSockOpt(Utp2::UTP2_SEND_QUEUE), 0);
    EXPECT_EQ(socket_->GetSockOpt(Utp2::UTP2_IN_FLIGHT), 5);
    // kPeerSeq itself has not arrived, so the packet after it has to be held.
    FromPeer(Utp2::ST_DATA, kPeerSeq + 1, syn_seq_, "held");
    EXPECT_EQ(socket_->GetSockOpt(Utp2::UTP2_OUT_OF_ORDER), 1);
    // One of the six datagrams sent (request and five packets) is missing.
    SackFromPeer(syn_seq_ + 3, syn_seq_ + 5, {1});
    EXPECT_EQ(socket_->stats.lost, 1u);
    EXPECT_EQ(socket_->GetSockOpt(Utp2::UTP2_LOSS_PERCENT), 100 / 6);
    // Four packets are acknowledged and the missing one returns to the send queue, which leaves
    // nothing in flight until another pass.
    EXPECT_EQ(socket_->GetSockOpt(Utp2::UTP2_SEND_QUEUE), 1);
    EXPECT_EQ(socket_->GetSockOpt(Utp2::UTP2_IN_FLIGHT), 0);

    uint64_t received = 0;
    uint64_t sent = 0;
    socket_->GetStats(&received, &sent);
    EXPECT_EQ(sent, socket_->stats.bytes_sent);
    EXPECT_EQ(received, socket_->stats.bytes_received);
    // 1472 is an Ethernet MTU of 1500 less the 28 bytes of IPv4 and UDP headers.
    EXPECT_EQ(socket_->GetFullStats().packet_size, 1472u);
}

TEST_F(Utp2CallbacksTest, AnIPv6PeerGetsTheIPv6PacketSizeAndHeaders) {
    sockaddr_in6 peer{};
    peer.sin6_family = AF_INET6;
    peer.sin6_port = htons(4000);
    peer.sin6_addr.s6_addr[0] = 0x20;
    peer.sin6_addr.s6_addr[1] = 0x01;
    peer.sin6_addr.s6_addr[15] = 0x05;
    const std::vector<uint8_t> syn = Datagram(Utp2::ST_SYN, 0x700, 1, 0);
    ASSERT_EQ(context_->ProcessUdp(syn.data(), syn.size(), reinterpret_cast<const sockaddr*>(&peer),
                                   sizeof(peer), nullptr, 0),
              1);
    ASSERT_EQ(context_->SocketCount(), 1u);
    UtpPeerAddress from;
    from.FromSockaddr(reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
    UTP2Socket* accepted = context_->Find(Utp2::UTP2SocketKey{from, 0x701});
    ASSERT_NE(accepted, nullptr);
    // 1232 is the IPv6 minimum MTU of 1280 less 40 bytes of IPv6 header and 8 of UDP; the engine's
    // own 12 bytes leave 1220 for payload.
    EXPECT_EQ(accepted->PacketSize(), 1232u);
    EXPECT_EQ(accepted->PayloadSize(), 1220u);
    ASSERT_EQ(overhead_.size(), 2u);
    EXPECT_EQ(overhead_[0].bytes, 12u + 76u);

    // An IPv4 peer and its mapped IPv6 form are one connection.
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(kPeer);
    // Two 0xFF bytes here mark an IPv4-mapped address. The zeros inside the loopback address that
    // follows come from the initializer.
    mapped.sin6_addr.s6_addr[10] = 0xFF;
    mapped.sin6_addr.s6_addr[11] = 0xFF;
    mapped.sin6_addr.s6_addr[12] = 127;
    mapped.sin6_addr.s6_addr[15] = 1;
    ASSERT_EQ(link_.Inject(kLocal, kPeer, Datagram(Utp2::ST_SYN, 0x800, 1, 0)), 1);
    const std::vector<uint8_t> again = Datagram(Utp2::ST_SYN, 0x800, 1, 0);
    ASSERT_EQ(
        context_->ProcessUdp(again.data(), again.size(), reinterpret_cast<const sockaddr*>(&mapped),
                             sizeof(mapped), nullptr, 0),
        1);
    // One socket belongs to the IPv6 peer and one to both IPv4 requests; a third would mean the
    // mapped form had a key of its own.
    EXPECT_EQ(context_->SocketCount(), 2u);
}

TEST_F(Utp2CallbacksTest, TheOwnersMtuCallbacksSetThePacketSize) {
    context_->SetCallback(UTP2_GET_MTU_CEILING, [](UtpCallbackArgs&) -> uint64_t { return 1000; });
    context_->SetCallback(UTP2_GET_UDP_MTU, [](UtpCallbackArgs&) -> uint64_t { return 1400; });
    context_->SetOption(Utp2::UTP2_LOG_MTU, 1);
    Connect();
    EXPECT_EQ(socket_->PacketSize(), 1000u);
    EXPECT_TRUE(recorder_.Logged("MTU [RESET] floor:576 ceiling:1000 current:1000"));
    const std::string bytes(2500, 'm');
    ASSERT_EQ(socket_->Write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 2500);
    // The handshake's request is already in the record, so counting starts behind it.
    const size_t before = SentCount();
    Pass();
    std::vector<size_t> sizes;
    for (size_t i = before; i < SentCount(); ++i) sizes.push_back(Sent()[i].bytes.size());
    // The partial third packet waits behind the two in flight.
    EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000}));
    ASSERT_EQ(socket_->send_queue.size(), 1u);
    // At 1000 - 12 = 988 bytes a packet, 2500 splits into 988, 988 and 524, and the 524 are still
    // queued.
    EXPECT_EQ(socket_->send_queue.front()->payload, 2500u - 2 * 988);
}

}  // namespace
