// The retransmission timer of one stream: armed when the stream sends,
// pushed back by every acknowledgement, disarmed when nothing is left to send,
// and firing after a timeout that grows by a power of the caller's base with
// each firing. The timeout comes from the stream's round-trip-time pair.
//
// Threads: Check, Backoff and the arming operations on the tick thread only;
// Report (dispatch thread) and RequestRestart (receive thread) from any
// thread: they touch only the atomic event counts and the idle flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace Utp3 {

// The stream's round-trip times in microseconds, written by its send queue
// on the dispatch thread and read by the timer on the tick thread.
struct RttPair {
    std::atomic<int64_t> average{100000};
    std::atomic<int64_t> maximum{100000};
};

class RetransmitTimer {
public:
    static constexpr int64_t kMinRto = 1000000;
    static constexpr int64_t kFourTimesFrom = 250000;

    // The pair is the stream's; it outlives the timer.
    explicit RetransmitTimer(const RttPair* rtt_pair) : rtt_pair_(rtt_pair) {}

    // 1 s below a maximum of 250 ms, else 4 x the maximum.
    int64_t Rto() const;
    // After a transmit run: data packets handed to the send threads, packets
    // still queued.
    void Report(uint64_t sent, uint64_t queued);
    // An acknowledgement arrived.
    void RequestRestart() { ack_events_.fetch_add(1, std::memory_order_relaxed); }
    // True when the timer fired: base 1 fires every timeout, base 2 doubles.
    bool Check(uint64_t base, int64_t now);
    uint64_t Backoff() const { return backoff_; }

    void Arm(int64_t now);
    void PushBack(int64_t now);
    void Disarm() { armed_ = false; }

    bool armed() const { return armed_; }
    int64_t deadline() const { return deadline_; }
    void SetName(std::string name) { name_ = std::move(name); }

private:
    int64_t deadline_ = 0;
    bool armed_ = false;
    uint64_t backoff_ = 0;
    std::atomic<uint64_t> ack_events_{0};
    std::atomic<uint64_t> send_events_{0};
    std::atomic<bool> idle_{false};
    const RttPair* rtt_pair_;
    std::string name_;
};

}  // namespace Utp3
