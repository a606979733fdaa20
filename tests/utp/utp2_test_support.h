// What the second-generation engine's tests share: an owner that records the
// events the engine reports and its log lines, datagrams written field by
// field, and a socket connected to a peer the test plays by hand.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/utp/utp2_context.h"
#include "sync/utp/utp2_socket.h"
#include "tests/utp/utp_engine_link.h"

namespace utp2_test {

using Utp2::PacketHeader;
using Utp2::UTP2Context;
using Utp2::UTP2Socket;

// The events one context reported, per socket.
struct Recorder {
    std::vector<UtpSocket*> accepted;
    std::map<UtpSocket*, std::string> received;
    std::map<UtpSocket*, std::vector<int32_t>> states;
    std::map<UtpSocket*, std::vector<int32_t>> errors;
    std::vector<std::string> log;

    void Install(UTP2Context* context) {
        context->SetCallback(UTP2_ON_ACCEPT, [this](UtpCallbackArgs& args) -> uint64_t {
            accepted.push_back(args.socket);
            return 0;
        });
        context->SetCallback(UTP2_ON_READ, [this](UtpCallbackArgs& args) -> uint64_t {
            received[args.socket].append(reinterpret_cast<const char*>(args.data), args.length);
            return 0;
        });
        context->SetCallback(UTP2_ON_STATE_CHANGE, [this](UtpCallbackArgs& args) -> uint64_t {
            states[args.socket].push_back(args.value);
            return 0;
        });
        context->SetCallback(UTP2_ON_ERROR, [this](UtpCallbackArgs& args) -> uint64_t {
            errors[args.socket].push_back(args.value);
            return 0;
        });
        context->SetCallback(UTP2_LOG, [this](UtpCallbackArgs& args) -> uint64_t {
            log.emplace_back(reinterpret_cast<const char*>(args.data), args.length);
            return 0;
        });
    }
    static int Count(const std::map<UtpSocket*, std::vector<int32_t>>& events, UtpSocket* socket,
                     int32_t value) {
        auto found = events.find(socket);
        if (found == events.end()) return 0;
        int count = 0;
        for (int32_t event : found->second) count += event == value ? 1 : 0;
        return count;
    }
    int StateCount(UtpSocket* socket, int32_t value) const { return Count(states, socket, value); }
    bool HasState(UtpSocket* socket, int32_t value) const { return StateCount(socket, value) > 0; }
    bool HasError(UtpSocket* socket, int32_t value) const {
        return Count(errors, socket, value) > 0;
    }
    bool Logged(const std::string& text) const {
        for (const std::string& line : log) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

struct Parsed {
    PacketHeader header;
    std::vector<uint8_t> payload;
    Utp2::SelectiveAck sack;
    bool has_sack = false;
};

inline Parsed Parse(const utp_test::Datagram& datagram) {
    Parsed parsed;
    EXPECT_GE(datagram.bytes.size(), Utp2::kHeaderSize);
    EXPECT_TRUE(Utp2::IsUtp2Datagram(datagram.bytes.data(), datagram.bytes.size()));
    parsed.header = Utp2::ReadHeader(datagram.bytes.data());
    if ((parsed.header.flags & Utp2::kFlagSelectiveAck) != 0) {
        parsed.has_sack = true;
        EXPECT_TRUE(
            Utp2::ParseSelectiveAck(datagram.bytes.data(), datagram.bytes.size(), &parsed.sack));
    } else {
        parsed.payload.assign(datagram.bytes.begin() + Utp2::kHeaderSize, datagram.bytes.end());
    }
    return parsed;
}

inline std::vector<uint8_t> Datagram(uint8_t type, uint16_t connection_id, uint32_t seq_nr,
                                     uint32_t ack_nr, const std::string& payload = "",
                                     uint8_t flags = 0) {
    PacketHeader header;
    header.type = type;
    header.flags = flags;
    header.connection_id = connection_id;
    header.seq_nr = seq_nr;
    header.ack_nr = ack_nr;
    std::vector<uint8_t> bytes(Utp2::kHeaderSize);
    Utp2::WriteHeader(header, bytes.data());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// One context on the link at kLocal with a socket connected to a peer at
// kPeer that the test plays by hand: nothing listens there, so what the
// socket sends only lands in the link's record.
class RawPeerTest : public testing::Test {
protected:
    static constexpr uint16_t kLocal = 1000;
    static constexpr uint16_t kPeer = 2000;
    // The peer's first sequence number after the handshake.
    static constexpr uint32_t kPeerSeq = 1000;

    void SetUp() override {
        context_ = UTP2Context::Create();
        link_.Attach(context_.get(), kLocal, utp_test::kUtp2Indexes);
        recorder_.Install(context_.get());
    }

    // The peer answers the request `rtt_us` later: the first round-trip
    // estimate.
    void Connect(uint64_t rtt_us = 0) {
        socket_ = static_cast<UTP2Socket*>(context_->CreateSocket());
        const sockaddr_in peer = utp_test::LoopbackAddress(kPeer);
        ASSERT_EQ(socket_->Connect(reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)), 0);
        const Parsed syn = Last();
        ASSERT_EQ(syn.header.type, Utp2::ST_SYN);
        syn_seq_ = syn.header.seq_nr;
        link_.now_us += rtt_us;
        // The peer's answer carries the sequence number its first data
        // packet will have.
        FromPeer(Utp2::ST_STATE, kPeerSeq, syn_seq_);
        ASSERT_EQ(socket_->state, Utp2::CS_CONNECTED);
        ASSERT_EQ(socket_->ack_nr, kPeerSeq - 1);
    }

    // A datagram from the peer to the socket.
    void FromPeer(uint8_t type, uint32_t seq_nr, uint32_t ack_nr, const std::string& payload = "",
                  uint8_t flags = 0) {
        link_.Inject(kLocal, kPeer,
                     Datagram(type, static_cast<uint16_t>(socket_->receive_id), seq_nr, ack_nr,
                              payload, flags));
    }
    // A selective acknowledgement from the peer.
    void SackFromPeer(uint32_t ack_nr, uint32_t upper_bound, const std::vector<uint16_t>& holes,
                      uint32_t seq_nr = kPeerSeq) {
        PacketHeader header;
        header.connection_id = static_cast<uint16_t>(socket_->receive_id);
        header.seq_nr = seq_nr;
        header.ack_nr = ack_nr;
        Utp2::SelectiveAck ack;
        ack.upper_bound = upper_bound;
        ack.entries = holes;
        link_.Inject(kLocal, kPeer, Utp2::BuildSelectiveAck(header, ack));
    }
    // The socket a connection request from `port` with connection id `id`
    // made, which the owner is told of only once the peer's first data
    // proves its address; null when there is none.
    UTP2Socket* Requested(uint16_t port, uint16_t id) {
        const sockaddr_in address = utp_test::LoopbackAddress(port);
        UtpPeerAddress peer;
        peer.FromSockaddr(reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        return context_->Find(Utp2::UTP2SocketKey{peer, Utp2::ConnectionId(id + 1u)});
    }
    // Runs the owner's timeout pass after `ms` of link time.
    void Pass(uint64_t ms = 1) { link_.Step(ms * 1000); }

    const std::vector<utp_test::Datagram>& Sent() { return link_.SentBy(kLocal); }
    Parsed Last() { return Parse(Sent().back()); }
    size_t SentCount() { return Sent().size(); }
    // The data packets sent since datagram `from`.
    std::vector<Parsed> DataSince(size_t from) {
        std::vector<Parsed> data;
        for (size_t i = from; i < Sent().size(); ++i) {
            Parsed parsed = Parse(Sent()[i]);
            if (parsed.header.type == Utp2::ST_DATA || parsed.header.type == Utp2::ST_FIN) {
                data.push_back(parsed);
            }
        }
        return data;
    }

    // The context goes first: destroying it reports to the recorder.
    utp_test::Link link_;
    Recorder recorder_;
    std::unique_ptr<UTP2Context> context_;
    UTP2Socket* socket_ = nullptr;
    uint32_t syn_seq_ = 0;
};

}  // namespace utp2_test
