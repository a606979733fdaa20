// One connection of the first-generation stream engine: the handshake and
// teardown, the receive path (acknowledgements, in-order delivery through
// a reorder buffer), the send path (a send ring of packets, coalescing of
// small writes, a hold on the last partial packet while others fly), and
// the delay-based congestion window, round-trip estimate, loss recovery
// and path MTU search that set its rate.
//
// The fields are the engine's record, open to the context and to tests.
//
// Threads: its context's thread only (see utp1_context.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sync/utp/utp1_delay_history.h"
#include "sync/utp/utp1_packet.h"
#include "sync/utp/utp_engine.h"

namespace Utp1 {

class UTPContext;

enum SocketState : int32_t {
    CS_NEW = 0,
    CS_IDLE = 1,
    CS_SYN_SENT = 2,
    CS_SYN_RECV = 3,
    CS_CONNECTED = 4,
    CS_CONNECTED_FULL = 5,
    CS_GOT_FIN = 6,
    CS_DESTROY_DELAY = 7,
    CS_FIN_SENT = 8,
    CS_RESET = 9,
    CS_DESTROY = 10,
};

struct OutgoingPacket {
    uint32_t payload = 0;
    uint32_t transmissions = 0;
    bool need_resend = false;
    uint64_t time_sent_us = 0;
    // The whole datagram, header first.
    std::vector<uint8_t> data;

    uint16_t seq_nr() const { return Get16(data.data() + 16); }
};

// A power-of-two ring of pointers indexed by sequence number.
template <typename T>
class SizableRing {
public:
    SizableRing() : slots_(16) {}
    T* Get(uint32_t index) const { return slots_[index & Mask()].get(); }
    void Put(uint32_t index, std::unique_ptr<T> item) { slots_[index & Mask()] = std::move(item); }
    std::unique_ptr<T> Take(uint32_t index) { return std::move(slots_[index & Mask()]); }
    size_t size() const { return slots_.size(); }
    // Makes room for `count` entries counted from `first`, keeping the ones
    // there at their sequence numbers.
    void EnsureRoom(uint32_t first, size_t count);
    void Clear();

private:
    size_t Mask() const { return slots_.size() - 1; }
    std::vector<std::unique_ptr<T>> slots_;
};

// A received packet held until its predecessors arrive.
struct ReorderedPacket {
    std::vector<uint8_t> payload;
};

struct SocketStats {
    uint64_t bytes_received = 0;
    uint64_t bytes_sent = 0;
    uint32_t retransmissions = 0;
    uint32_t fast_retransmissions = 0;
    uint32_t datagrams_sent = 0;
    uint32_t datagrams_received = 0;
    uint32_t duplicates_received = 0;
    uint32_t packet_size = 0;
};

// A run of bytes the owner wrote; the engine's write takes up to 1024.
struct WriteBuffer {
    const uint8_t* data = nullptr;
    size_t length = 0;
};

class UTPSocket : public UtpSocket {
public:
    static constexpr uint32_t kDefaultPeerWindow = 255 * 1435;
    static constexpr uint32_t kZeroWindowProbe = 1435;
    static constexpr uint64_t kZeroWindowMs = 15000;
    static constexpr uint64_t kKeepAliveMs = 29000;
    static constexpr uint32_t kMaxOutstanding = 1023;
    static constexpr uint32_t kReorderLimit = 1024;
    static constexpr size_t kMaxWriteBuffers = 1024;
    static constexpr uint32_t kMinWindow = 10;
    static constexpr uint32_t kMaxGainPerRtt = 3000;
    static constexpr uint32_t kSynTimeoutMs = 3000;
    static constexpr uint32_t kMaxRetransmits = 3;
    static constexpr uint32_t kMtuFloor = 576;
    static constexpr uint64_t kMtuRediscoverMs = 1800000;
    // The round-trip sample of a packet whose send time is not in the past.
    static constexpr uint64_t kFutureSendRttUs = 50000;

    static UTPSocket* Create(UTPContext* context);

    // UtpSocket.
    int32_t Connect(const sockaddr* address, socklen_t length) override;
    int64_t Write(const uint8_t* data, size_t length) override;
    void ReadDrained() override;
    // The window follows the owner's buffer instead.
    void HoldReceive(bool /*hold*/) override {}
    void Release() override;
    int32_t GetPeerAddr(sockaddr_storage* out, socklen_t* length) override;
    int32_t GetLocalAddr(sockaddr_storage* out, socklen_t* length) override;
    void GetStats(uint64_t* bytes_received, uint64_t* bytes_sent) override;
    UtpContext* GetContext() override;
    void SetUserData(void* data) override { user_data_ = data; }
    void* GetUserData() const override { return user_data_; }

    // Bytes accepted from up to 1024 buffers; -1 for a null or empty list.
    int64_t WriteV(const WriteBuffer* buffers, size_t count);
    SocketStats GetFullStats();
    // -1 (outputs 0) before the socket is initialised.
    int32_t GetDelays(int32_t* ours, int32_t* theirs, uint32_t* age);
    int32_t SetSockOpt(int32_t option, int64_t value);
    int64_t GetSockOpt(int32_t option) const;

    // The context's side.
    // Ids, address, clocks and MTU; enters the table.
    void Initialise(const UtpPeerAddress& peer, uint32_t seed, uint32_t receive_id,
                    uint32_t send_id);
    // The bytes of payload taken from the datagram.
    size_t ProcessIncoming(const uint8_t* data, size_t length, bool handshake_only);
    void CheckTimeouts();
    void SendAck();
    void SetState(SocketState next) { state = next; }
    void ReportError(int32_t code);
    void ReportState(int32_t value);
    void Log(int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    uint32_t PacketSize() const;
    uint32_t PayloadSize() const { return PacketSize() - kHeaderSize; }
    uint32_t ReceiveWindow();
    bool IsFull(int64_t bytes);
    void ApplyCongestionControl(uint32_t acked_bytes, uint32_t actual_delay, uint64_t min_rtt_us);
    void SelectiveAck(uint16_t base, const uint8_t* mask, size_t length);
    void MtuReset();
    void MtuSearchUpdate();
    // Ends the search once floor and ceiling are 16 bytes apart or less.
    void MtuFinishIfNarrow();
    void MtuOnIcmp(uint16_t next_hop_mtu);

    UTPContext* context = nullptr;
    bool callbacks_enabled = true;
    SocketState state = CS_NEW;
    UtpPeerAddress peer_address;
    UtpPeerAddress local_address;
    bool has_local_address = false;
    uint32_t conn_seed = 0;
    uint32_t receive_id = 0;
    uint32_t send_id = 0;
    uint16_t seq_nr = 1;
    uint16_t ack_nr = 0;
    uint16_t eof_pkt = 0;
    bool got_fin = false;
    uint16_t fast_resend_seq_nr = 1;
    uint16_t timeout_seq_nr = 0;
    bool fast_timeout = false;
    uint32_t reorder_count = 0;
    uint32_t duplicate_ack = 0;
    uint16_t cur_window_packets = 0;
    uint32_t cur_window = 0;
    uint32_t max_window = 0;
    uint32_t wnduser = kDefaultPeerWindow;
    uint32_t opt_sndbuf = 0;
    uint32_t opt_rcvbuf = 0;
    uint32_t last_rcv_win = 0;
    int64_t target_delay = 0;
    uint32_t reply_micro = 0;
    uint32_t rtt = 0;
    uint32_t rtt_var = 800;
    uint32_t rto = 3000;
    uint64_t retransmit_timeout = 0;
    uint64_t rto_timeout = 0;
    uint32_t retransmit_count = 0;
    uint64_t last_got_packet = 0;
    uint64_t last_sent_packet = 0;
    uint64_t last_measured_delay = 0;
    uint64_t last_rwin_decay = 0;
    uint64_t last_maxed_out_window = 0;
    uint64_t zerowindow_time = 0;
    bool slow_start = true;
    uint32_t ssthresh = 0;
    DelayHistory our_hist;
    DelayHistory their_hist;
    DelayHistory rtt_hist;
    int32_t average_delay = 0;
    int32_t average_delay_base = 0;
    int64_t current_delay_sum = 0;
    int32_t current_delay_samples = 0;
    uint64_t average_sample_time = 0;
    int32_t clock_drift = 0;
    int32_t clock_drift_raw = 0;
    uint32_t mtu_floor = 0;
    uint32_t mtu_ceiling = 0;
    uint32_t mtu_last = 0;
    uint16_t mtu_probe_seq = 0;
    uint32_t mtu_probe_size = 0;
    uint64_t mtu_discover_time = 0;
    uint8_t extensions[8] = {};
    int32_t ida = -1;
    SizableRing<OutgoingPacket> outbuf;
    SizableRing<ReorderedPacket> inbuf;
    SocketStats stats;

private:
    explicit UTPSocket(UTPContext* owner);
    ~UTPSocket() override;
    friend class UTPContext;

    // Receive path steps.
    bool AckNrInRange(uint16_t pk_ack) const;
    void CountDuplicateAck(uint16_t pk_ack);
    void MeasureDelays(const PacketHeader& header, uint64_t now_us, uint32_t acked_bytes,
                       uint64_t min_rtt_us);
    void AckOldest(uint16_t acks);
    void FastTimeoutResend();
    // True when the payload was taken (delivered or held for later).
    bool TakeData(const PacketHeader& header, const uint8_t* payload, size_t payload_length,
                  uint16_t distance);
    void Deliver(const uint8_t* payload, size_t length);

    // Send path.
    void WriteOutgoingPacket(size_t bytes, uint8_t type, const WriteBuffer* buffers, size_t count,
                             size_t* index, size_t* offset);
    void FlushPackets();
    void SendPacket(OutgoingPacket* packet);
    void SendData(uint8_t* data, size_t length, uint32_t category, uint32_t flags);
    void ScheduleAck();
    void SendKeepAlive();

    // Loss recovery and measurements.
    // 0 acknowledged, 1 no such packet, 2 never sent.
    int AckPacket(uint16_t seq);
    void OnTimeout();
    void DecayWindow();
    // True when the timeout was a lost MTU probe, not a loss.
    bool MtuTimeoutCheck();

    void* user_data_ = nullptr;
};

template <typename T>
void SizableRing<T>::EnsureRoom(uint32_t first, size_t count) {
    if (count < slots_.size()) return;
    size_t size = slots_.size();
    while (size <= count) size *= 2;
    std::vector<std::unique_ptr<T>> grown(size);
    for (size_t i = 0; i < slots_.size(); ++i) {
        const uint32_t seq = Seq(first + static_cast<uint32_t>(i));
        grown[seq & (size - 1)] = std::move(slots_[seq & Mask()]);
    }
    slots_.swap(grown);
}

template <typename T>
void SizableRing<T>::Clear() {
    for (auto& slot : slots_) slot.reset();
}

}  // namespace Utp1
