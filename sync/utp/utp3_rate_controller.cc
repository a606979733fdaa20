/*
 * Sets the sending rate by cutting time into monitor intervals, each sent at one target rate, and
 * comparing how well they did. GetAllowance says how much may go out now, OnSent credits the
 * packets to their interval, and OnFeedback adds the receiver's counts and rates and evaluates the
 * ring. An evaluation only requests a mode; AdvanceInterval carries the change out when it closes
 * the current interval. Slow start doubles the rate until an older interval did better, decision
 * making tries rates around a base, and rate adjustment then moves in the winning direction. Times
 * are in microseconds and rates in packets per second.
 */
#include "sync/utp/utp3_rate_controller.h"

#include <algorithm>
#include <cmath>

#include "sync/logging/in_mem_log.h"

namespace Utp3 {
namespace {

constexpr double kMicros = 1000000.0;

// A receive rate that says nothing: the receiver saw its packets arrive at
// once (or reported the floor of 1).
bool NearOne(double rate) {
    // Divides by the rate, so it must not be zero; OnFeedback stores receive rates of at least 1.
    return std::fabs(rate - 1.0) / rate < 0.001;
}

bool DiffersFrom(double value, double reference) {
    return std::fabs(value - reference) >= 0.001 * std::fabs(reference);
}

uint64_t Truncate(double value) {
    // Negative values are caught first because converting them to an unsigned type is undefined.
    return value <= 0.0 ? 0 : static_cast<uint64_t>(value);
}

// Trace values are whole numbers; negative ones keep their two's complement.
uint64_t TraceValue(double value) {
    return static_cast<uint64_t>(static_cast<int64_t>(value));
}

}  // namespace

double MonitorInterval::SendRate() const {
    // No time has passed, so there is nothing to divide by; 1.0 is also the floor for measured
    // rates.
    if (lastTime == startTime) return 1.0;
    const double rate =
        static_cast<double>(sent) / (static_cast<double>(lastTime - startTime) / kMicros);
    return rate < 1.0 ? 1.0 : rate;
}

double MonitorInterval::EffectiveRate() const {
    if (sent >= 2 && hasRecvRate && !NearOne(recvRate)) return std::min(rate, recvRate);
    return rate;
}

bool MonitorInterval::Achieved() const {
    // With a target of 1000, a send rate of 950 and a tolerance of 0.1, the shortfall 0.05 passes.
    // Sending faster than the target gives a negative value and passes too.
    return (rate - SendRate()) / rate < rateTolerance;
}

// The score by which intervals are compared, normally the rate scaled down for loss. The result is
// cached, so code that changes sent, acked, recvRate or rate must clear utilityValid.
double MonitorInterval::Utility() {
    if (utilityValid) return utility;
    utilityValid = true;
    if (sent == 0) return utility = -1.0;
    // Without a receive rate the score is zero or below, so such an interval does not beat one
    // that was measured with a positive score.
    if (!hasRecvRate) return utility = -static_cast<double>(Lost());
    const double loss_rate = static_cast<double>(Lost()) / static_cast<double>(sent);
    // Loss up to the limit costs nothing. Above it the factor falls towards one half: a loss of
    // 0.1 gives 0.5 + 1 / (1 + e^3), about 0.55.
    const double l = loss_rate > maxLossRate ? 0.5 + 1.0 / (1.0 + std::exp(30.0 * loss_rate)) : 1.0;
    if (sent < 2 || NearOne(recvRate)) return utility = l * rate;
    const double send_rate = SendRate();
    const double r = std::min(rate, send_rate);
    // A receiver that kept up, or fell short by less than maxSpeedDiff, earns the full target
    // rate. 1000 sent against 900 received is a gap of 100 / 900, about 0.11.
    if (recvRate >= r || (r - recvRate) / recvRate < maxSpeedDiff) return utility = l * rate;
    // The receiver got clearly less than was sent.
    if (rate <= send_rate) return utility = l * recvRate;
    // Scaled up to what it would have been at the target rate.
    const double q = std::max(1.0, recvRate / std::max(0.01, send_rate / rate));
    // With a target of 1000, sent at 800 and received at 600, q is 600 / 0.8 = 750, and the gap
    // tested next is 250 / 750, about 0.33.
    const double q2 = std::min(rate, q);
    if (q2 < rate && (rate - q2) / q2 >= maxSpeedDiff) return utility = l * q2;
    return utility = l * rate;
}

const char* RateController::ModeName(int32_t mode) {
    switch (mode) {
        case kSlowStart:
            return "SlowStart";
        case kDecisionMaking:
            return "DecisionMaking";
        case kRateAdjust:
            return "RateAdjust";
        default:
            return "Invalid";
    }
}

// Demands a margin of 0.1 percent so that noise does not decide: against 1000, 1002 is better and
// 1000.5 is not. The absolute value keeps the margin pointing upwards for negative scores.
bool RateController::Better(double x, double y) {
    return x > y + std::fabs(y) * 0.001;
}

// Starts again from a default-constructed state before taking the settings. The rtt pointer is
// kept and read whenever an interval is opened or an allowance computed, so it must stay valid as
// long as the controller is used.
void RateController::Init(const RttPair* rtt, const SocketConfig& config,
                          const ContextConfig& /*context*/) {
    *this = RateController();
    rtt_ = rtt;
    minWindow_ = config.min_cwnd_pkts;
    maxLossRate_ = config.max_loss_rate;
    maxSpeedDiff_ = config.max_speed_diff;
}

// Number of intervals an evaluation may look at. intervalCount_ starts again from zero when the
// ring changes mode, so intervals of different modes are not compared with each other afterwards.
uint64_t RateController::RingCount() const {
    return std::min<uint64_t>(intervalCount_, kRing);
}

MonitorInterval* RateController::Find(uint32_t id) {
    if (!started_) return nullptr;
    // Unsigned subtraction handles wrapping ids and rejects unknown newer ones: with current id 5,
    // id 3 is 2 behind, while id 6 comes out as 4294967295. RingCount is not consulted, so late
    // feedback still reaches intervals from before a mode change.
    const uint32_t behind = intervals_[current_].id - id;
    if (behind >= kRing) return nullptr;
    MonitorInterval& interval = Back(behind);
    return interval.id == id ? &interval : nullptr;
}

std::optional<double> RateController::peer_rate_limit() const {
    const double limit = peerRateLimit_.value.load(std::memory_order_relaxed);
    if (limit <= 0.0) return std::nullopt;
    return limit;
}

double RateController::Capped(double rate) const {
    const std::optional<double> limit = peer_rate_limit();
    return limit ? std::min(rate, *limit) : rate;
}

// Changes nothing yet: the switch happens when AdvanceInterval next closes an interval. Until then
// further evaluations are skipped, and a second request replaces the first.
void RateController::RequestMode(int32_t mode) {
    nextMode_ = mode;
    modeChangePending_ = true;
}

// Plans 1.7 average round trips, stretched for slow connections to the whole seconds that ten
// packets take at the newest measured rate, then held between 0.1 and 2 seconds. At 4 packets per
// second 10 / 4 truncates to 2 seconds; above 10 per second this term is 0.
int64_t RateController::IntervalLength() {
    const double average = static_cast<double>(std::max<int64_t>(10, rtt_->average));
    uint64_t length = Truncate(1.7 * average);
    for (uint64_t i = 0; i < RingCount(); ++i) {
        const MonitorInterval& interval = Back(i);
        if (!interval.hasRecvRate) continue;
        const uint64_t seconds = Truncate(10.0 / interval.EffectiveRate());
        length = std::max(length, seconds * 1000000);
        break;
    }
    return static_cast<int64_t>(std::clamp<uint64_t>(length, 100000, 2000000));
}

MonitorInterval& RateController::StartFirstInterval(int64_t now, uint32_t id) {
    if (ringMode_ != kSlowStart) {
        ringMode_ = kSlowStart;
        intervalCount_ = 0;
    }
    const double average = static_cast<double>(std::max<int64_t>(10, rtt_->average));
    // Six packets per average round trip: 50 ms gives 6 / 0.05 = 120 packets per second. The floor
    // of 10 microseconds on the average avoids a division by zero.
    const double rate = std::max(1.0, 6.0 / (average / kMicros));
    MonitorInterval interval;
    interval.id = id;
    interval.created = now;
    interval.duration = static_cast<int64_t>(std::max<uint64_t>(100000, Truncate(kMicros / rate)));
    interval.rate = Capped(rate);
    interval.maxLossRate = maxLossRate_;
    interval.maxSpeedDiff = maxSpeedDiff_;
    interval.rateTolerance = rateTolerance_;
    interval.mode = kSlowStart;
    current_ = (current_ + 1) % kRing;
    intervals_[current_] = interval;
    ++intervalCount_;
    started_ = true;
    return intervals_[current_];
}

void RateController::Evaluate() {
    if (mode_ == kDecisionMaking) {
        EvaluateTrials();
    } else {
        EvaluateBest();
    }
}

// The rate may grow only when the finished interval really reached its target and the one before
// it already has a receive rate. This keeps growth from running ahead of feedback.
bool RateController::GrowthEarned(MonitorInterval& finished) {
    if (finished.sent == 0 || !finished.Achieved() || RingCount() < 2) return false;
    return Back(1).hasRecvRate;
}

// Cycles through four trials, two above and two below the base, which is what EvaluateTrials needs
// for a verdict. A base of 1000 gives 1030, 970, 1040 and 960; a changed base restarts the cycle.
double RateController::TrialRate() {
    uint64_t trial = trialIndex_;
    if (DiffersFrom(baseRate_, trialBase_)) {
        trialBase_ = baseRate_;
        trial = 0;
    }
    const double step = std::min(0.03 + 0.01 * static_cast<double>(trial / 2), 0.08);
    const double sign = trial % 2 == 0 ? 1.0 : -1.0;
    trialIndex_ = (trial + 1) % 4;
    double rate = std::max(1.0, trialBase_ * (1.0 + sign * step));
    // For small bases the percentage is less than one packet per second, so a full packet is used:
    // a base of 10 is tried at 11 and 9.
    if (std::fabs(rate - trialBase_) < 1.0) rate = std::max(1.0, trialBase_ + sign);
    return rate;
}

// Returns the current interval while it is still running, otherwise judges it and opens the next
// one. The reference points into the ring, whose slots are reused.
MonitorInterval& RateController::AdvanceInterval(int64_t now) {
    if (!started_) return StartFirstInterval(now, 0);
    MonitorInterval& finished = intervals_[current_];
    if (finished.created + finished.duration > now) return finished;
    // An interval is not judged on fewer than two packets.
    if (finished.sent <= 1) {
        finished.duration *= 2;
        return finished;
    }
    if (!modeChangePending_) Evaluate();
    // Read after Evaluate, which may just have requested a change.
    const int32_t mode = modeChangePending_ ? nextMode_ : mode_;
    // Has to be computed before the ring count is reset below, or no measured interval would be
    // found.
    const int64_t length = IntervalLength();
    // GetAllowance moves lastTime without clearing the cached score, so the score is dropped here
    // once the interval's end is settled.
    finished.utilityValid = false;
    MonitorInterval next;
    next.id = finished.id + 1;
    next.created = now;
    // Continues from the last allowance of the finished interval, so the time since then still
    // counts towards the new interval's pacing.
    next.startTime = next.lastTime = finished.lastTime;
    next.maxLossRate = maxLossRate_;
    next.maxSpeedDiff = maxSpeedDiff_;
    next.rateTolerance = rateTolerance_;
    next.mode = mode;
    if (modeChangePending_) {
        // Runs while the ring still holds the old mode's intervals, which EvaluateBest needs. The
        // pending flag is cleared afterwards because that evaluation can raise it again.
        EnterMode(nextMode_);
        modeChangePending_ = false;
        if (mode == kSlowStart) return StartFirstInterval(now, next.id);
    }
    double rate = finished.rate;
    switch (mode) {
        case kSlowStart:
            if (GrowthEarned(finished)) rate = std::max(1.0, finished.rate * 2.0);
            break;
        case kDecisionMaking:
            rate = TrialRate();
            break;
        default:
            if (GrowthEarned(finished)) {
                // The step grows by one percent each time: from 1000 upwards the rates are 1010,
                // then 1030.2, then about 1061. Changes smaller than one packet per second are
                // replaced by exactly one.
                ++adjustSteps_;
                const double dir = static_cast<double>(direction_);
                double adjusted =
                    adjustRate_ * (1.0 + static_cast<double>(adjustSteps_) * 0.01 * dir);
                if (std::fabs(adjusted - adjustRate_) < 1.0) adjusted = adjustRate_ + dir;
                adjustRate_ = std::max(1.0, adjusted);
            }
            rate = adjustRate_;
            break;
    }
    next.rate = Capped(rate);
    next.duration = std::max<int64_t>(length, static_cast<int64_t>(Truncate(kMicros / rate)));
    if (mode != ringMode_) {
        ringMode_ = mode;
        intervalCount_ = 0;
    }
    current_ = (current_ + 1) % kRing;
    intervals_[current_] = next;
    ++intervalCount_;
    return intervals_[current_];
}

// Compares the newest measured interval with the best one that reached its target. If the newest
// is itself the best, nothing happens and the present mode goes on; if an older one clearly wins,
// its rate becomes the base for decision making.
void RateController::EvaluateBest() {
    MonitorInterval* best = nullptr;
    MonitorInterval* newest = nullptr;
    for (uint64_t i = 0; i < RingCount(); ++i) {
        MonitorInterval& interval = Back(i);
        if (!interval.hasRecvRate) continue;
        if (newest == nullptr) newest = &interval;
        if (interval.sent == 0 || !interval.Achieved()) continue;
        if (best == nullptr || interval.Utility() > best->Utility()) best = &interval;
    }
    if (best == nullptr || newest == nullptr || !Better(best->Utility(), newest->Utility())) return;
    const double rate = best->rate;
    MonitorInterval& current = intervals_[current_];
    // The better rate applies to the running interval at once, without waiting for the mode
    // change.
    current.rate = Capped(rate);
    current.utilityValid = false;
    if (current.paced == 0) {
        current.duration =
            std::max<int64_t>(current.duration, static_cast<int64_t>(Truncate(kMicros / rate)));
    }
    RequestMode(kDecisionMaking);
    trialIndex_ = 0;
    // A placeholder base, so that TrialRate notices the difference and takes over baseRate_.
    trialBase_ = 1.0;
    baseRate_ = std::max(1.0, rate);
}

// Looks for two trials above and two below the base, newest first, and picks a direction only if
// they agree.
void RateController::EvaluateTrials() {
    uint64_t i = 0;
    const uint64_t count = RingCount();
    while (i < count && !Back(i).hasRecvRate) ++i;
    if (i == count) return;
    std::array<MonitorInterval*, 2> upper{};
    std::array<MonitorInterval*, 2> lower{};
    size_t uppers = 0;
    size_t lowers = 0;
    for (; i < count && uppers + lowers < 4; ++i) {
        MonitorInterval& interval = Back(i);
        // An interval that missed its target says nothing about its rate and ends the search, so
        // older trials behind it are not used.
        if (interval.sent == 0 || !interval.Achieved()) break;
        if (interval.rate >= baseRate_) {
            if (uppers < 2) upper[uppers++] = &interval;
        } else if (lowers < 2) {
            lower[lowers++] = &interval;
        }
    }
    if (uppers < 2 || lowers < 2) return;
    bool up = true;
    bool down = true;
    for (MonitorInterval* u : upper) {
        for (MonitorInterval* l : lower) {
            // Going down needs both lower trials to beat both upper ones; going up needs no lower
            // trial to beat an upper one, so ties favour up. With upper scores 900 and 980 and
            // lower scores 970 and 960 the pairs disagree, and the trials go on.
            const bool lower_better = Better(l->Utility(), u->Utility());
            up = up && !lower_better;
            down = down && lower_better;
        }
    }
    if (!up && !down) return;
    double highest = 0.0;
    for (MonitorInterval* trial : {upper[0], upper[1], lower[0], lower[1]}) {
        highest = std::max(highest, trial->hasRecvRate ? trial->recvRate : 0.0);
    }
    adjustSteps_ = 0;
    // Adjustment starts from the base but not above what the receiver has seen: base 1000 with a
    // highest receive rate of 940 starts at 940.
    adjustRate_ = std::max(1.0, std::min(baseRate_, highest));
    direction_ = up ? 1 : -1;
    directionWeight_ = 1.0;
    RequestMode(kRateAdjust);
}

void RateController::EnterMode(int32_t mode) {
    if (trace_ != nullptr && trace_->enabled()) {
        const auto self = reinterpret_cast<uint64_t>(this);
        trace_->Add("A:enter", ModeName(mode), self, 0, 0, 0);
        trace_->Add("A:was", ModeName(mode_), self, 0, 0, 0);
        for (uint64_t i = 0; i < RingCount(); ++i) {
            MonitorInterval& interval = Back(i);
            trace_->Add("A:dump", "lim;fact;est;u", TraceValue(interval.rate),
                        TraceValue(interval.SendRate()),
                        TraceValue(interval.hasRecvRate ? interval.recvRate : 0.0),
                        TraceValue(interval.Utility()));
            trace_->Add("  next", "sent;lost;idx", interval.sent, interval.Lost(), interval.id, 0);
        }
    }
    // Evaluated again because feedback may have arrived since the request, which can still move
    // the base rate.
    if (mode == kDecisionMaking) EvaluateBest();
    mode_ = mode;
}

// Works out two separate limits: allowed is the room left in the window, paced is what the elapsed
// time permits at the interval's rate.
RateController::Allowance RateController::GetAllowance(uint64_t cap, int64_t now,
                                                       uint64_t in_flight) {
    MonitorInterval* interval = started_ ? &intervals_[current_] : &AdvanceInterval(now);
    uint64_t window = 0;
    uint64_t paced = 0;
    for (;;) {
        const double maximum = static_cast<double>(std::max<int64_t>(10, rtt_->maximum));
        // One maximum round trip's worth of packets: 100 ms at 500 per second is 50.
        window = static_cast<uint64_t>(std::ceil(maximum / kMicros * interval->rate));
        if (ringMode_ == kSlowStart && intervalCount_ == 1) {
            // The very first slow start interval has no measurements behind it, so the window gets
            // a minimum that lets a few packets out.
            window = std::max<uint64_t>(window, std::max<uint64_t>(6, minWindow_));
        }
        interval->lastTime = now;
        // Packets due since the interval began, from which those already granted are taken off: 5
        // ms at 1000 per second makes 5 due, and with 3 granted 2 remain.
        const auto due = static_cast<uint64_t>(std::max(
            0.0,
            std::ceil(static_cast<double>(now - interval->startTime) / kMicros * interval->rate)));
        if (due > interval->paced) {
            paced = due - interval->paced;
        } else {
            // A new interval may send one packet even when none is due yet.
            paced = interval->paced == 0 ? 1 : 0;
        }
        interval->paced += paced;
        if (paced == 0 && mode_ == kSlowStart && !modeChangePending_ && interval->sent != 0 &&
            interval->sent == interval->acked) {
            // Everything of the interval is acknowledged: judge it now
            // rather than idle until its planned end.
            interval->duration = now - interval->created;
            if (interval->sent > 1) {
                interval = &AdvanceInterval(now);
                if (trace_ != nullptr && trace_->enabled()) {
                    trace_->Add("A:forceSampleSwitch", "limit", TraceValue(interval->rate), 0, 0,
                                0);
                }
                // Window and pacing are worked out afresh for the new interval. It has sent
                // nothing yet, so this branch is not taken twice in a row.
                continue;
            }
            // One packet is too few to judge, so the interval is extended to twice its age and one
            // more packet is let out.
            interval->duration = 2 * (now - interval->created);
            interval->paced += 1;
            paced = 1;
        }
        break;
    }
    Allowance answer;
    answer.allowed = std::min(cap, window > in_flight ? window - in_flight : 0);
    answer.paced = std::min(paced, cap);
    answer.window = window;
    answer.rate = interval->rate;
    answer.id = interval->id;
    return answer;
}

// Credits the interval named by the id, which need not be the current one any more; an id that is
// no longer in the ring is ignored. Counting comes before advancing so that the check for two
// packets sees these. The returned interval may be a new one.
const MonitorInterval& RateController::OnSent(uint32_t id, uint64_t count, int64_t now) {
    if (MonitorInterval* interval = Find(id)) {
        interval->sent += count;
        interval->utilityValid = false;
    }
    return AdvanceInterval(now);
}

void RateController::OnFeedback(const RateFeedback& feedback) {
    for (const RateSample& entry : feedback) {
        if (entry.count == 0) continue;
        MonitorInterval* interval = Find(entry.sample);
        if (interval == nullptr) continue;
        // Counts are totals for the sample, so a late or repeated report with a smaller count must
        // not lower the value.
        if (entry.count > interval->acked) {
            interval->acked = entry.count;
            interval->utilityValid = false;
        }
        // Zero means the receiver has no rate for this sample yet, so an earlier measurement is
        // kept.
        if (entry.rate != 0) {
            const double rate = std::max(1.0, static_cast<double>(entry.rate));
            // Changes below 0.1 percent are ignored, which also keeps the cached score.
            if (!interval->hasRecvRate || DiffersFrom(rate, interval->recvRate)) {
                interval->recvRate = rate;
                interval->hasRecvRate = true;
                interval->utilityValid = false;
            }
        }
    }
    if (started_ && !modeChangePending_) Evaluate();
}

// Ends the running interval on the spot and starts again at the initial slow start rate.
void RateController::RestartSlowStart(int64_t now) {
    if (started_) {
        MonitorInterval& interval = intervals_[current_];
        interval.duration = now - interval.created;
        interval.paced += 2;
        // AdvanceInterval refuses to close an interval with fewer than two packets, so two are
        // added to the count to get past that check.
        interval.sent += 2;
        interval.utilityValid = false;
    }
    RequestMode(kSlowStart);
    AdvanceInterval(now);
}

// Skips slow start by taking a fixed rate as the base for decision making. The running interval
// gets the rate immediately, subject to the peer's limit, but is left to end at its own time.
void RateController::JumpStart() {
    baseRate_ = kJumpStartRate;
    if (started_) {
        MonitorInterval& interval = intervals_[current_];
        interval.rate = Capped(kJumpStartRate);
        interval.utilityValid = false;
        if (interval.paced == 0) {
            interval.duration = std::max<int64_t>(interval.duration,
                                                  static_cast<int64_t>(kMicros / kJumpStartRate));
        }
    }
    RequestMode(kDecisionMaking);
    trialIndex_ = 0;
    trialBase_ = 1.0;
}

double RateController::CurrentRate() const {
    return started_ ? intervals_[current_].rate : 1.0;
}

// Prints for each interval the id, elapsed and planned milliseconds, packets sent and lost, then
// target, send and receive rate and the score. Asking for the score can fill its cache.
void RateController::Dump(std::ostream& out) {
    out << ModeName(mode_) << " i=tA,tE >S,L @L,A,E u, ";
    for (uint64_t i = 0; i < RingCount(); ++i) {
        MonitorInterval& interval = Back(i);
        out << interval.id << "="
            << static_cast<double>(interval.lastTime - interval.startTime) / 1000.0 << ","
            << static_cast<double>(interval.duration) / 1000.0 << " >" << interval.sent << ","
            << interval.Lost() << " @" << static_cast<int64_t>(interval.rate) << ","
            << static_cast<int64_t>(interval.SendRate()) << ","
            << static_cast<int64_t>(interval.hasRecvRate ? interval.recvRate : 0.0) << " "
            << interval.Utility() << "; ";
    }
}

}  // namespace Utp3
