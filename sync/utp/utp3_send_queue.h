// The outgoing stream of one third-generation engine socket: every packet
// from the moment it is written until the peer acknowledges it. User data is
// cut into numbered Data packets (a partial packet waits up to the Nagle
// delay for more bytes), the handshake and end-of-stream packets are
// numbered in the same sequence, and the bytes live in arena spans. The
// queue applies cumulative and selective acknowledgements, finds the packets
// a selective acknowledgement declared lost, and plans each transmit run
// (SendPlan): which late packets go again, which new and old ones may go,
// within the budgets of the rate controller.
//
// Threads: Write, ReleaseNagle and WritePackets (the producer) on the
// socket's events-loop thread only, never concurrently with each other; they
// write beyond the published tail without a lock. OnAck, AckUpTo, Compress,
// PrepareSend and the plan (the consumer) on the dispatch thread, each under
// a read hold of the ring, which a growth's commit waits for.
// RequestResendAll from the tick thread; the counters and FillRatio from
// any thread.
#pragma once

#include <atomic>
#include <boost/circular_buffer.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "sync/util/arena/utp3_arena.h"
#include "sync/utp/utp3_circular_buffer.h"
#include "sync/utp/utp3_config.h"
#include "sync/utp/utp3_engine.h"
#include "sync/utp/utp3_packet.h"
#include "sync/utp/utp3_rate_controller.h"
#include "sync/utp/utp3_raw_span.h"
#include "sync/utp/utp3_retransmit_timer.h"
#include "sync/utp/utp3_rtt_tracker.h"

namespace Utp3 {

inline constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

struct OutgoingPacket {
    // Handed to a send thread, neither acknowledged nor declared lost.
    static constexpr uint8_t kInFlight = 0x01;
    // Acknowledged by a selective acknowledgement; waits for Compress.
    static constexpr uint8_t kSacked = 0x02;
    // Declared lost by a selective acknowledgement; waits to go again.
    static constexpr uint8_t kLost = 0x04;
    // The packet type minus 191.
    static constexpr uint8_t kTypeMask = 0x78;
    // Any type but Data and Fin.
    static constexpr uint8_t kControlMask = 0x70;
    static constexpr uint8_t kKept = 0x80;

    RawSpan span;
    SequenceNumber seq = 0;
    int64_t sent_time = kNever;
    uint8_t flags = 0;
    uint8_t send_count = 0;

    bool control() const { return (flags & kControlMask) != 0; }
    static uint8_t TypeBits(PktType type) {
        return static_cast<uint8_t>((static_cast<uint8_t>(type) - 191) << 3);
    }
};

class SendQueue;

// One transmit run's view of the queue: the controller's answer, the two
// budgets and the marks that divide late, old and new packets. It keeps a
// read hold of the ring until it is destroyed.
class SendPlan {
public:
    // Hands one packet to a send slot; false when no slot has room left,
    // which ends the run.
    using Hand = std::function<bool(OutgoingPacket&)>;

    SendPlan() = default;
    SendPlan(SendPlan&& other) noexcept;
    SendPlan& operator=(SendPlan&&) = delete;
    SendPlan(const SendPlan&) = delete;
    ~SendPlan();

    bool valid() const { return queue_ != nullptr; }
    // The packets declared lost whose acknowledgement is overdue.
    void SendLate(const Hand& hand);
    // The packets never handed over, in order; records the batch.
    void SendNew(const Hand& hand);
    // Packets at or after the oldest-pending mark whose acknowledgement is
    // overdue by two round trips.
    void SendOld(const Hand& hand);

    const RateController::Allowance& answer() const { return answer_; }
    uint64_t window_budget() const { return window_budget_; }
    uint64_t total_budget() const { return total_budget_; }
    uint64_t candidates() const { return candidates_; }
    uint64_t first_retransmissions() const { return first_; }
    uint64_t later_retransmissions() const { return later_; }
    uint64_t new_packets() const { return new_; }
    bool stopped() const { return stopped_; }

private:
    friend class SendQueue;
    SendPlan(SendQueue* queue, int64_t now, const RateController::Allowance& answer);
    bool Budgeted() const { return window_budget_ != 0 && total_budget_ != 0; }
    // Budgets, counters and the packet's own record for one packet handed
    // over; false when the run must stop.
    bool Give(OutgoingPacket& packet, const Hand& hand);
    void Report(SequenceNumber seq);

    SendQueue* queue_ = nullptr;
    int64_t now_ = 0;
    int64_t average_ = 0;
    int64_t cycle_time_ = 0;
    RateController::Allowance answer_;
    uint64_t window_budget_ = 0;
    uint64_t total_budget_ = 0;
    uint64_t candidates_ = 0;
    uint64_t first_ = 0;
    uint64_t later_ = 0;
    uint64_t new_ = 0;
    SequenceNumber oldest_pending_ = 0;
    SequenceNumber last_sent_ = 0;
    bool handed_ = false;
    SequenceNumber last_handed_ = 0;
    bool reported_ = false;
    SequenceNumber reported_seq_ = 0;
    bool stopped_ = false;
};

class SendQueue {
public:
    // Builds one packet into the span of packet_size bytes: takes the span,
    // numbers the packet with `seq` and advances it.
    using Maker = std::function<OutgoingPacket(SequenceNumber& seq, RawSpan& span)>;

    static constexpr uint64_t kMaxBatchLog = 200000;
    static constexpr int64_t kRecountPeriod = 100000;

    SendQueue(const SocketConfig& config, const ContextConfig& context, RttPair* rtt_pair,
              RateController* controller);
    ~SendQueue();
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    // Bytes accepted; the rest must be offered again later.
    size_t Write(UserData data, uint16_t conn_id, int64_t now);
    // Sends the Nagle buffer once its delay ran out (at once when forced);
    // false only when it should have gone and the queue had no room.
    bool ReleaseNagle(int64_t now, uint16_t conn_id, bool force);
    uint64_t WritePackets(uint64_t count, const Maker& maker);
    uint64_t WritePacket(const Maker& maker) { return WritePackets(1, maker); }

    // The makers of the handshake packets.
    static Maker SynMaker(uint16_t conn_id, uint64_t packet_size);
    static Maker SynAckMaker(uint16_t conn_id, uint64_t packet_size, uint32_t rate_limit);
    static Maker FinMaker(uint16_t conn_id);

    // An incoming acknowledgement or Reset (header first).
    void OnAck(const uint8_t* packet, size_t length, int64_t now);
    void AckUpTo(SequenceNumber seq, int64_t now);
    void Compress();
    // `queued` gets the packets queued, `allowance` how many may go now.
    SendPlan PrepareSend(int64_t now, uint64_t* queued, uint64_t* allowance);
    void RequestResendAll() { resend_all_.store(true, std::memory_order_relaxed); }
    double FillRatio();
    void SetPacketSize(uint64_t size) { packet_size_.store(size); }
    void SetName(std::string name) { name_ = std::move(name); }
    void ReleaseAll() { AckUpTo(next_seq_, kNever); }
    void PrintStats(std::ostream& out);
    // Records a transmit run: its new packets and first and later
    // retransmissions, and the packets it handed over beyond the late ones
    // as in flight.
    void CountRun(const SendPlan& plan, uint64_t handed);

    uint64_t Size() const { return packets_.Size(); }
    uint64_t capacity() const { return packets_.capacity(); }
    uint64_t target_pkts() const { return target_pkts_.load(); }
    uint64_t in_flight() const { return in_flight_.load(); }
    uint64_t packet_size() const { return packet_size_.load(); }
    SequenceNumber next_seq() const { return next_seq_; }
    size_t nagle_size() const { return nagle_.size(); }
    size_t batch_log_size() const { return batch_log_.size(); }
    const RttTracker& rtt_tracker() const { return rtt_; }
    // The slot at a distance from head; consumer side only.
    OutgoingPacket& At(uint64_t index) { return packets_.At(packets_.head() + index); }
    const std::string& name() const { return name_; }

private:
    friend class SendPlan;
    struct BatchRecord {
        int64_t expected = 0;
        SequenceNumber first_seq = 0;
    };

    // The first index from head whose slot's seq is newer than `seq` / not
    // older than `seq`; Size() when there is none. The ring is sorted.
    uint64_t FirstNewer(SequenceNumber seq);
    uint64_t FirstNotOlder(SequenceNumber seq);
    size_t WriteData(uint64_t count, UserData& data, uint16_t conn_id);
    void ApplySack(const PacketHeader& header, const AckParts& parts, int64_t now);
    void Sample(int64_t now, int64_t smallest);
    void SubtractInFlight(uint64_t count);
    void AppendBatch(int64_t expected, SequenceNumber newest);
    void TrimBatches(SequenceNumber seq);

    RttTracker rtt_;
    RateController* controller_;
    uint64_t max_pkts_;
    int64_t last_recount_ = 0;
    std::atomic<uint64_t> in_flight_{0};
    SequenceNumber sack_low_ = 0;
    bool sack_low_valid_ = false;
    SequenceNumber sack_high_ = 0;
    bool sack_high_valid_ = false;
    boost::circular_buffer<BatchRecord> batch_log_;
    SequenceNumber end_seq_ = 0;
    bool end_seq_valid_ = false;
    std::vector<uint8_t> nagle_;
    int64_t nagle_since_ = 0;
    std::atomic<uint64_t> packet_size_;
    SequenceNumber next_seq_;
    RttPair* rtt_pair_;
    int64_t nagle_delay_;
    std::atomic<bool> resend_all_{false};
    std::atomic<uint64_t> target_pkts_;
    uint64_t cycles_;
    int64_t cycle_time_;
    CircularBuffer<OutgoingPacket> packets_;
    SpanAlloc arena_;
    std::atomic<uint64_t> new_count_{0};
    std::atomic<uint64_t> tr1_count_{0};
    std::atomic<uint64_t> other_count_{0};
    std::atomic<uint64_t> ack_count_{0};
    std::atomic<uint64_t> low_memory_{0};
    std::atomic<uint64_t> refusals_{0};
    double cycle_factor_;
    double over_cwnd_;
    std::string name_;
    // Reused by every selective acknowledgement: the missing offsets.
    std::vector<uint64_t> missing_;
};

}  // namespace Utp3
