// How fast one stream of the third-generation engine sends. Time is cut into
// monitor intervals, each sent at one target rate (packets per second); the
// receiver reports per interval how many of its packets arrived and at what
// rate, and the controller moves the rate in the direction whose intervals
// earned the better utility. Three modes: SlowStart doubles the rate per
// interval that ran near its target; DecisionMaking runs rounds of four
// trials (+3 %, -3 %, +4 %, -4 %) around a base rate; RateAdjust accelerates
// in the direction the trials chose until an earlier interval proves better.
//
// The receive-rate reports name intervals by id; only the last 20 are kept,
// in a fixed ring, so nothing is allocated after construction.
//
// Threads: none of its own and no lock; the owning stream serialises every
// call (its transmit step on the dispatch thread).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <ostream>

#include "sync/utp/utp3_config.h"
#include "sync/utp/utp3_packet.h"
#include "sync/utp/utp3_retransmit_timer.h"

class InMemLog;

namespace Utp3 {

struct MonitorInterval {
    uint32_t id = 0;
    int64_t created = 0;
    // The latest send decision, and the point the pacing counts from.
    int64_t lastTime = 0;
    int64_t startTime = 0;
    int64_t duration = 0;
    double recvRate = 0.0;
    bool hasRecvRate = false;
    double rate = 1.0;
    uint64_t acked = 0;
    uint64_t paced = 0;
    uint64_t sent = 0;
    double maxLossRate = 0.0;
    double maxSpeedDiff = 0.0;
    double rateTolerance = 0.0;
    double utility = 0.0;
    bool utilityValid = false;
    int32_t mode = 0;

    uint64_t Lost() const { return sent >= acked ? sent - acked : 0; }
    double SendRate() const;
    double EffectiveRate() const;
    // The interval really ran near its target rate.
    bool Achieved() const;
    // Cached until acked, recvRate, sent or rate change (utilityValid).
    double Utility();
};

// What the receiver reports: per interval id the receive rate (packets per
// second) and the count received; a count of 0 is an empty entry.
using RateFeedback = std::array<RateSample, kMaxSamples>;

class RateController {
public:
    enum Mode : int32_t {
        kSlowStart = 0,
        kDecisionMaking = 1,
        kRateAdjust = 2,
        kInvalid = 3,
    };
    static constexpr size_t kRing = 20;
    static constexpr double kJumpStartRate = 100000.0;

    struct Allowance {
        uint64_t allowed = 0;
        uint64_t paced = 0;
        uint64_t window = 0;
        double rate = 1.0;
        uint32_t id = 0;
    };

    // The pair is the stream's and outlives the controller.
    void Init(const RttPair* rtt, const SocketConfig& config, const ContextConfig& context);
    // Trace points go to `log` while it is enabled; null traces nothing.
    void SetTrace(InMemLog* log) { trace_ = log; }

    // How many of `cap` packets may go now with `in_flight` outstanding.
    Allowance GetAllowance(uint64_t cap, int64_t now, uint64_t in_flight);
    // `count` packets of interval `id` went out.
    const MonitorInterval& OnSent(uint32_t id, uint64_t count, int64_t now);
    void OnFeedback(const RateFeedback& feedback);
    void RestartSlowStart(int64_t now);
    void JumpStart();
    double CurrentRate() const;
    void Dump(std::ostream& out);

    // The handshake sets it on the context tick while the transmit step reads
    // it on the dispatch thread.
    void SetPeerRateLimit(double limit) {
        peerRateLimit_.value.store(limit, std::memory_order_relaxed);
    }
    std::optional<double> peer_rate_limit() const;
    Mode mode() const { return static_cast<Mode>(mode_); }
    double base_rate() const { return baseRate_; }
    uint64_t interval_count() const { return intervalCount_; }
    // The newest interval; only while interval_count() is not 0.
    const MonitorInterval& current() const { return intervals_[current_]; }

    static const char* ModeName(int32_t mode);
    // x is better than y by more than 0.1 % of |y|.
    static bool Better(double x, double y);

private:
    uint64_t RingCount() const;
    MonitorInterval* Find(uint32_t id);
    MonitorInterval& Back(size_t steps) { return intervals_[(current_ + kRing - steps) % kRing]; }
    double Capped(double rate) const;
    void RequestMode(int32_t mode);
    int64_t IntervalLength();
    MonitorInterval& StartFirstInterval(int64_t now, uint32_t id);
    MonitorInterval& AdvanceInterval(int64_t now);
    void Evaluate();
    void EvaluateBest();
    void EvaluateTrials();
    void EnterMode(int32_t mode);
    double TrialRate();
    bool GrowthEarned(MonitorInterval& finished);

    const RttPair* rtt_ = nullptr;
    uint64_t trialIndex_ = 0;
    double trialBase_ = 1.0;
    uint64_t adjustSteps_ = 0;
    double adjustRate_ = 1.0;
    int32_t direction_ = 1;
    double directionWeight_ = 1.0;
    double baseRate_ = 1.0;
    std::array<MonitorInterval, kRing> intervals_{};
    // The first interval goes into slot 0.
    uint64_t current_ = kRing - 1;
    uint64_t intervalCount_ = 0;
    int32_t ringMode_ = kInvalid;
    int32_t mode_ = kSlowStart;
    int32_t nextMode_ = kSlowStart;
    bool modeChangePending_ = false;
    bool started_ = false;
    uint64_t minWindow_ = 1;
    double maxLossRate_ = 0.05;
    double maxSpeedDiff_ = 0.1;
    double rateTolerance_ = 0.1;
    // Copied with the controller when `Init` resets it.
    struct SharedLimit {
        SharedLimit() = default;
        SharedLimit(const SharedLimit& other)
            : value(other.value.load(std::memory_order_relaxed)) {}
        SharedLimit& operator=(const SharedLimit& other) {
            value.store(other.value.load(std::memory_order_relaxed), std::memory_order_relaxed);
            return *this;
        }
        std::atomic<double> value{0.0};
    };
    // 0 while the peer named no limit (a named limit is at least 1).
    SharedLimit peerRateLimit_;
    InMemLog* trace_ = nullptr;
};

}  // namespace Utp3
