// What the first-generation engine's tests share: an owner that records the
// events the engine reports, and a peer played by hand, whose datagrams the
// test writes field by field.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/utp/utp1_context.h"
#include "sync/utp/utp1_socket.h"
#include "tests/utp/utp_engine_link.h"

namespace utp1_test {

using Utp1::PacketHeader;
using Utp1::UTPContext;
using Utp1::UTPSocket;

// The events one context reported, per socket.
struct Recorder {
    std::vector<UtpSocket*> accepted;
    std::map<UtpSocket*, std::string> received;
    std::map<UtpSocket*, std::vector<int32_t>> states;
    std::map<UtpSocket*, std::vector<int32_t>> errors;
    uint64_t read_buffer = 0;

    void Install(UTPContext* context) {
        context->SetCallback(UTP_ON_ACCEPT, [this](UtpCallbackArgs& args) -> uint64_t {
            accepted.push_back(args.socket);
            return 0;
        });
        context->SetCallback(UTP_ON_READ, [this](UtpCallbackArgs& args) -> uint64_t {
            received[args.socket].append(reinterpret_cast<const char*>(args.data), args.length);
            return 0;
        });
        context->SetCallback(UTP_ON_STATE_CHANGE, [this](UtpCallbackArgs& args) -> uint64_t {
            states[args.socket].push_back(args.value);
            return 0;
        });
        context->SetCallback(UTP_ON_ERROR, [this](UtpCallbackArgs& args) -> uint64_t {
            errors[args.socket].push_back(args.value);
            return 0;
        });
        context->SetCallback(UTP_GET_READ_BUFFER_SIZE,
                             [this](UtpCallbackArgs&) -> uint64_t { return read_buffer; });
    }
    bool Has(const std::map<UtpSocket*, std::vector<int32_t>>& events, UtpSocket* socket,
             int32_t value) const {
        auto found = events.find(socket);
        if (found == events.end()) return false;
        for (int32_t event : found->second) {
            if (event == value) return true;
        }
        return false;
    }
    bool HasState(UtpSocket* socket, int32_t value) const { return Has(states, socket, value); }
    bool HasError(UtpSocket* socket, int32_t value) const { return Has(errors, socket, value); }
};

struct Parsed {
    PacketHeader header;
    Utp1::Extensions extensions;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> sack;
    uint32_t flags = 0;
};

inline Parsed Parse(const utp_test::Datagram& datagram) {
    Parsed parsed;
    EXPECT_GE(datagram.bytes.size(), Utp1::kHeaderSize);
    parsed.header = Utp1::ReadHeader(datagram.bytes.data());
    EXPECT_TRUE(
        Utp1::ParseExtensions(datagram.bytes.data(), datagram.bytes.size(), &parsed.extensions));
    parsed.payload.assign(datagram.bytes.begin() + parsed.extensions.payload_offset,
                          datagram.bytes.end());
    if (parsed.extensions.sack != nullptr) {
        parsed.sack.assign(parsed.extensions.sack,
                           parsed.extensions.sack + parsed.extensions.sack_length);
    }
    parsed.flags = datagram.flags;
    return parsed;
}

inline std::vector<uint8_t> Datagram(uint8_t type, uint16_t connection_id, uint16_t seq_nr,
                                     uint16_t ack_nr, const std::string& payload = "",
                                     uint32_t window = 1 << 20,
                                     const std::vector<uint8_t>& sack = {}) {
    PacketHeader header;
    header.type = type;
    header.connection_id = connection_id;
    header.seq_nr = seq_nr;
    header.ack_nr = ack_nr;
    header.window = window;
    header.extension = sack.empty() ? 0 : Utp1::kExtensionSack;
    std::vector<uint8_t> bytes(Utp1::kHeaderSize);
    Utp1::WriteHeader(header, bytes.data());
    if (!sack.empty()) {
        bytes.push_back(0);
        bytes.push_back(static_cast<uint8_t>(sack.size()));
        bytes.insert(bytes.end(), sack.begin(), sack.end());
    }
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
    static constexpr uint16_t kPeerSeq = 1000;

    void SetUp() override {
        context_ = UTPContext::Create();
        link_.Attach(context_.get(), kLocal);
        recorder_.Install(context_.get());
    }

    void Connect() {
        socket_ = static_cast<UTPSocket*>(context_->CreateSocket());
        const sockaddr_in peer = utp_test::LoopbackAddress(kPeer);
        ASSERT_EQ(socket_->Connect(reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)), 0);
        const Parsed syn = Last();
        ASSERT_EQ(syn.header.type, Utp1::ST_SYN);
        syn_seq_ = syn.header.seq_nr;
        // The peer's answer: its state packet carries the sequence number
        // its first data packet will have.
        FromPeer(Utp1::ST_STATE, kPeerSeq, syn_seq_);
        ASSERT_EQ(socket_->state, Utp1::CS_CONNECTED);
    }

    // A datagram from the peer to the socket.
    void FromPeer(uint8_t type, uint16_t seq_nr, uint16_t ack_nr, const std::string& payload = "",
                  uint32_t window = 1 << 20, const std::vector<uint8_t>& sack = {}) {
        link_.Inject(kLocal, kPeer,
                     Datagram(type, static_cast<uint16_t>(socket_->receive_id), seq_nr, ack_nr,
                              payload, window, sack));
    }
    // Runs the owner's timeout pass and deferred acknowledgements.
    void Pass(uint64_t ms = 500) { link_.Step(ms * 1000); }

    const std::vector<utp_test::Datagram>& Sent() { return link_.SentBy(kLocal); }
    Parsed Last() { return Parse(Sent().back()); }
    size_t SentCount() { return Sent().size(); }

    // The context goes first: destroying it reports to the recorder.
    utp_test::Link link_;
    Recorder recorder_;
    std::unique_ptr<UTPContext> context_;
    UTPSocket* socket_ = nullptr;
    uint16_t syn_seq_ = 0;
};

}  // namespace utp1_test
