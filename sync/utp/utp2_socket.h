// One connection of the second-generation stream engine: the handshake and
// teardown, the receive path (an out-of-order store keyed by sequence
// number within 128000 packets of the last one delivered), the send path (a
// send queue, an in-flight map, pacing and a hold on a lone partial packet
// while others fly, all driven by its congestion controller), batched
// selective acknowledgements that list the missing packets, and the
// round-trip estimate and retransmission timeouts.
//
// The fields are the engine's record, open to the context and to tests.
//
// Threads: its context's thread only (see utp2_context.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "sync/utp/utp2_congestion.h"
#include "sync/utp/utp2_packet.h"
#include "sync/utp/utp_engine.h"

namespace Utp2 {

class UTP2Context;

enum SocketState : int32_t {
    CS_NEW = 0,
    CS_SYN_SENT = 2,
    CS_SYN_RECV = 3,
    CS_CONNECTED = 4,
    CS_CONNECTED_FULL = 5,
    CS_GOT_FIN = 6,
    CS_FIN_SENT = 7,
    CS_RESET = 8,
    CS_DESTROY = 9,
};

struct OutgoingPacket {
    uint32_t payload = 0;
    uint32_t transmissions = 0;
    uint64_t time_sent_us = 0;
    // The socket's counters at the first transmission.
    uint32_t lost_at_send = 0;
    uint32_t acked_at_send = 0;
    uint32_t in_flight_at_send = 0;
    // The whole datagram, header first.
    std::vector<uint8_t> data;

    uint32_t seq_nr() const { return Get32(data.data() + 4); }
    uint8_t type() const { return static_cast<uint8_t>(data[0] >> 4); }
};

struct SocketStats {
    uint64_t bytes_received = 0;
    uint64_t bytes_sent = 0;
    uint32_t retransmissions = 0;
    uint32_t datagrams_sent = 0;
    uint32_t datagrams_received = 0;
    uint32_t duplicates = 0;
    uint32_t packet_size = 0;
    uint32_t selective_acks = 0;
    uint32_t lost = 0;
    uint32_t acked = 0;
    uint32_t failed_sends = 0;
    uint32_t late_flushes = 0;
    uint32_t flushes = 0;
    uint32_t beyond_window = 0;
    uint32_t held = 0;
};

class UTP2Socket : public UtpSocket {
public:
    static constexpr uint32_t kReceiveWindow = 128000;
    // Packets kept, at most, while the owner holds received data back.
    static constexpr uint32_t kHeldPackets = 2048;
    static constexpr uint32_t kInitialRtoMs = 3000;
    static constexpr uint32_t kSynTimeoutMs = 3000;
    static constexpr uint32_t kMaxRetries = 3;
    static constexpr uint32_t kMtuFloor = 576;
    static constexpr uint64_t kMtuRediscoverMs = 1800000;
    static constexpr uint64_t kAcceptRttCapUs = 150000;
    static constexpr uint32_t kSackSpan = 65534;
    static constexpr uint32_t kAckBatch = 256;
    static constexpr uint32_t kAckHeldPackets = 255;
    static constexpr uint64_t kPacingPeriodUs = 1000;
    static constexpr uint32_t kPacingBurst = 200;
    static constexpr uint64_t kLateFlushUs = 10000;

    static UTP2Socket* Create(UTP2Context* context);

    // UtpSocket.
    int32_t Connect(const sockaddr* address, socklen_t length) override;
    int64_t Write(const uint8_t* data, size_t length) override;
    // Received data is handed over whole: there is no window to reopen.
    void ReadDrained() override {}
    // Held, new data packets are kept without being acknowledged, up to
    // kHeldPackets, and nothing is handed on. Let go, they count as
    // received, the run in order is handed on and an acknowledgement goes
    // out at once.
    void HoldReceive(bool hold) override;
    void Release() override;
    int32_t GetPeerAddr(sockaddr_storage* out, socklen_t* length) override;
    // The engine does not track the local address.
    int32_t GetLocalAddr(sockaddr_storage* /*out*/, socklen_t* /*length*/) override { return -1; }
    void GetStats(uint64_t* bytes_received, uint64_t* bytes_sent) override;
    UtpContext* GetContext() override;
    void SetUserData(void* data) override { user_data_ = data; }
    void* GetUserData() const override { return user_data_; }

    // The statistics, after storing the current packet size in them.
    SocketStats GetFullStats();
    int32_t SetSockOpt(int32_t option, int64_t value);
    int64_t GetSockOpt(int32_t option) const;

    // The context's side.
    // Accepts the connection an `ST_SYN` asks for; enters the table.
    void Accept(const UtpPeerAddress& peer, const PacketHeader& syn, size_t length);
    // The bytes of payload taken from the datagram.
    size_t ProcessIncoming(const uint8_t* data, size_t length);
    // Retransmission and connection time-outs; at most every 100 ms.
    void CheckTimeouts();
    // Sends the batched acknowledgement when it is due.
    void SendAckIfDue(uint64_t now_us);
    void FlushPackets();
    void ReportError(int32_t code);
    void ReportState(int32_t value);
    void Log(int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    uint32_t PacketSize() const;
    uint32_t PayloadSize() const { return PacketSize() - kHeaderSize; }
    size_t OutOfOrderCount() const { return reorder.size(); }
    bool ReceivedBit(uint32_t seq) const;

    UTP2Context* context = nullptr;
    UtpPeerAddress peer_address;
    std::unique_ptr<BaseCongestion> congestion;
    bool overflow = false;
    SocketState state = CS_NEW;
    uint32_t conn_seed = 0;
    uint32_t receive_id = 0;
    uint32_t send_id = 0;
    uint32_t seq_nr = 1;
    uint32_t ack_nr = 0;
    uint32_t unordered_seq_nr = 0;
    uint32_t last_selective_ack_nr = 0;
    bool got_fin = false;
    // The owner holds received data back; the newest data packet kept
    // meanwhile.
    bool receive_held = false;
    uint32_t held_newest_seq = 0;
    uint32_t eof_pkt = 0;
    uint32_t last_sent_seq_nr = 0;
    uint64_t handshake_time_us = 0;
    uint64_t min_rtt = std::numeric_limits<uint64_t>::max();
    uint64_t smoothed_rtt = 0;
    uint32_t rto = kInitialRtoMs;
    uint32_t current_timeout = 0;
    uint64_t deadline_ms = 0;
    uint32_t retry_count = 0;
    uint32_t opt_sndbuf = 0;
    uint32_t opt_rcvbuf = 0;
    std::deque<OutgoingPacket*> send_queue;
    std::map<uint32_t, OutgoingPacket*, SeqLess> in_flight;
    std::unordered_map<uint32_t, std::vector<uint8_t>> reorder;
    uint32_t pending_acks = 0;
    uint64_t last_ack_time_us = 0;
    uint64_t pacing_start_us = 0;
    uint32_t pacing_allowed = 0;
    uint32_t pacing_sent = 0;
    uint64_t last_flush_us = 0;
    uint32_t mtu_ceiling = 0;
    uint32_t udp_mtu = 0;
    uint32_t mtu_floor = 0;
    uint32_t mtu_current = 0;
    uint64_t mtu_discover_time = 0;
    SocketStats stats;
    SocketStats stats_snapshot;
    // Made by a connection request and not yet proven: the peer has not
    // shown that it receives what we send, so the owner has not been told
    // of it, and it goes at `half_open_expiry_ms` unless proven by then.
    bool half_open = false;
    uint64_t half_open_expiry_ms = 0;
    // Its lines are left out while unproven: one of a flood of requests.
    bool quiet = false;

private:
    explicit UTP2Socket(UTP2Context* owner);
    ~UTP2Socket() override;
    friend class UTP2Context;

    // Shared set-up of both ends.
    void Attach(const UtpPeerAddress& peer, uint32_t seed, uint32_t receive, uint32_t send);
    void MtuSetup();
    void SetReceivedBit(uint32_t seq, bool on);
    void ClearOutOfOrder();

    // Receive path steps; each returns false when the datagram stops there.
    bool CompleteOutgoingHandshake(const PacketHeader& header, uint64_t now_us);
    bool HandleSynRecv(const PacketHeader& header, uint64_t now_us);
    bool HandleAcknowledgement(const PacketHeader& header, const uint8_t* data, size_t length);
    size_t TakeData(const PacketHeader& header, const uint8_t* payload, size_t payload_length);
    void Deliver(const uint8_t* payload, size_t length);
    void ProcessUnorderedPackets(uint32_t initial_ack_nr);

    // Send path.
    void WriteOutgoingPacket(const uint8_t* data, size_t bytes, uint8_t type);
    // True when the datagram went out; `*result` is the send's code.
    bool SendPacket(OutgoingPacket* packet, int32_t* result);
    void SendControl(const PacketHeader& header);
    void SendAck();
    void SendAck2();
    void SendEchoReply(const PacketHeader& request);

    // Acknowledgements received; the largest round-trip sample or -1.
    int64_t ProcessAck(uint32_t pk_ack_nr, const std::set<uint32_t>* missing);
    void ProcessSelectiveAck(uint32_t pk_ack_nr, const uint8_t* data, size_t length);
    void ArmDeadline(uint32_t timeout_ms);
    bool NothingOutstanding() const { return send_queue.empty() && in_flight.empty(); }

    void* user_data_ = nullptr;
    std::vector<uint64_t> received_bits_;
};

}  // namespace Utp2
