/*
 * Turns acknowledgement counts and round-trip times into the number of packets a connection may
 * have in flight. One controller holds a fixed rate and learns just the smallest round trip; the
 * other moves its rate along a cubic curve around a base rate, down on loss or overflow and up
 * when the sender uses what it has. In the cubic one, OnAck updates the averages first and then
 * calls UpdateRate, and GetWindow reads the resulting rate. Rates are kept in packets per second
 * and times in microseconds. A timeout cuts either window to one packet.
 */
#include "sync/utp/utp2_congestion.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace Utp2 {

namespace {

// Packets for one round trip plus the correction at `rate`, held between
// the window's bounds.
uint32_t WindowFor(double rtt_us, double gain, double rate, int32_t min_window,
                   int32_t max_window) {
    // At gain 1, 500 packets per second over 100000 microseconds gives 50 packets.
    const double packets = gain * rate * rtt_us / 1000000.0;
    // Truncated toward zero, as a cast would, but without overflowing.
    const double capped = std::min(packets, static_cast<double>(max_window));
    const int64_t whole = static_cast<int64_t>(capped);
    // The minimum is applied last, so it also covers a negative product from a negative
    // correction.
    return static_cast<uint32_t>(std::max<int64_t>(min_window, whole));
}

}  // namespace

// ---------------------------------------------------------------------------
// ConstCongestion

void ConstCongestion::OnAck(uint32_t /*sent*/, uint32_t /*acked*/, uint32_t /*lost*/,
                            uint64_t rtt_us, uint32_t /*in_flight*/) {
    // Zero stands for no measurement yet.
    if (min_rtt_ == 0 || rtt_us < min_rtt_) min_rtt_ = rtt_us;
}

uint32_t ConstCongestion::GetWindow() const {
    if (timeout_) return 1;
    return WindowFor(static_cast<double>(min_rtt_) + rtt_correction_, window_gain_, rate_,
                     min_window_, max_window_);
}

void ConstCongestion::SetMaxRate(uint32_t bytes_per_second) {
    rate_ = static_cast<float>(bytes_per_second) / static_cast<float>(packet_size_);
}

const char* ConstCongestion::ToString() {
    // The text lives in the object, so the next call overwrites what an earlier pointer shows.
    std::snprintf(text_, sizeof(text_), "const[ rate:%.3f rtt:%d ]", static_cast<double>(rate_),
                  static_cast<int>(min_rtt_));
    return text_;
}

// ---------------------------------------------------------------------------
// CubicCongestion

CubicCongestion::CubicCongestion(Clock milliseconds, Clock microseconds)
    : milliseconds_(std::move(milliseconds)), microseconds_(std::move(microseconds)) {
    // The first step in UpdateRate measures its elapsed time from here.
    last_update_ = microseconds_();
}

// The curve is 1 at t = 0, about 1.195 at 10 and 0.805 at -10. It is flat near zero, so the rate
// lingers around the base, and turns negative below about -17.2.
double CubicCongestion::F(float t) {
    const double scaled = static_cast<double>(0.058f * t);
    return 1.0 + scaled * scaled * scaled;
}

void CubicCongestion::SetMaxRate(uint32_t bytes_per_second) {
    // The limit is just stored; rate_ follows at the next UpdateRate.
    max_rate_ = static_cast<float>(bytes_per_second) / static_cast<float>(packet_size_);
}

void CubicCongestion::SetInitialRate(uint32_t bytes_per_second) {
    base_rate_ = static_cast<float>(bytes_per_second) / static_cast<float>(packet_size_);
}

void CubicCongestion::SetMinRate(uint32_t bytes_per_second) {
    min_rate_ = static_cast<float>(bytes_per_second) / static_cast<float>(packet_size_);
}

void CubicCongestion::SetOverflow(bool overflow) {
    // Each UpdateRate moves the curve, so an unchanged flag must not trigger one.
    if (overflow == overflow_) return;
    overflow_ = overflow;
    UpdateRate();
}

void CubicCongestion::SetTimeout(bool timeout) {
    if (timeout == timeout_) return;
    timeout_ = timeout;
    UpdateRate();
}

uint32_t CubicCongestion::GetWindow() const {
    if (timeout_) return 1;
    return WindowFor(static_cast<double>(min_rtt_) + rtt_correction_, window_gain_, rate_,
                     min_window_, max_window_);
}

float CubicCongestion::AverageLoss() const {
    if (loss_window_length_ == 0) return 0;
    return loss_sum_ / static_cast<float>(loss_window_length_);
}

void CubicCongestion::OnAck(uint32_t sent, uint32_t acked, uint32_t lost, uint64_t rtt_us,
                            uint32_t /*in_flight*/) {
    // The round trip is a divisor below, so a zero one is ignored.
    if (rtt_us == 0) return;
    const float rtt = static_cast<float>(rtt_us);
    // Ten packets over 100000 microseconds is 100 per second; from 0 the average moves to 10.
    send_rate_ = 0.9f * send_rate_ + 0.1f * (static_cast<float>(sent) * 1000000.0f / rtt);
    receive_rate_ = 0.9f * receive_rate_ + 0.1f * (static_cast<float>(acked) * 1000000.0f / rtt);
    max_receive_rate_ = std::max(max_receive_rate_, receive_rate_);

    if (smoothed_rtt_ == 0) {
        smoothed_rtt_ = rtt_us;
    } else {
        smoothed_rtt_ = static_cast<uint64_t>(0.9 * static_cast<double>(smoothed_rtt_) +
                                              0.1 * static_cast<double>(rtt_us));
        // Truncation could bring a tiny average to zero, which would read as unset.
        if (smoothed_rtt_ == 0) smoothed_rtt_ = rtt_us;
    }
    if (min_rtt_ == 0 || rtt_us < min_rtt_) min_rtt_ = rtt_us;

    float loss = 0;
    if (lost != 0) {
        // Loss is relative to the receive rate: 2 packets lost in 100000 microseconds is 20 per
        // second, or 0.1 against a receive rate of 200. With almost nothing received it counts as
        // 1.
        loss = receive_rate_ > 1.0f ? (static_cast<float>(lost) * 1000000.0f / rtt) / receive_rate_
                                    : 1.0f;
    }

    const uint64_t now = microseconds_();
    last_loss_ = loss;
    const uint64_t previous = last_sample_time_;
    const uint64_t dt = now - previous;
    last_sample_time_ = now;
    // The first sample has no earlier time to measure from, so it adds nothing to the sum.
    if (previous != 0 && dt != 0) {
        loss_sum_ += loss * static_cast<float>(dt);
        loss_time_ += dt;
        if (loss_time_ > loss_window_length_) {
            // Scaling the sum back to the window fades old loss: 1250000 microseconds in a window
            // of 1000000 keeps 80% of it.
            loss_sum_ = loss_sum_ * static_cast<float>(loss_window_length_) /
                        static_cast<float>(loss_time_);
            loss_time_ = loss_window_length_;
        }
    }

    const uint64_t window = static_cast<uint64_t>(loss_window_) * smoothed_rtt_;
    if (loss_window_length_ > window) {
        // When the window shrinks, the sum shrinks in proportion, so AverageLoss does not jump.
        loss_sum_ =
            loss_sum_ * static_cast<float>(window) / static_cast<float>(loss_window_length_);
    }
    loss_window_length_ = window;
    UpdateRate();
}

void CubicCongestion::UpdateRate() {
    if (smoothed_rtt_ == 0) return;
    const uint64_t now = microseconds_();
    // Curve steps are counted in smoothed round trips, so long paths change more slowly.
    const float d = static_cast<float>(static_cast<double>(now - last_update_) /
                                       static_cast<double>(smoothed_rtt_));
    const float average_loss = AverageLoss();
    const bool congested = average_loss > max_loss_ || overflow_;
    // Growth needs a recent loss below the limit and a sender using over half its rate. When
    // neither condition holds, x_ stays put.
    const bool may_grow = max_loss_ > last_loss_ && send_rate_ > 0.5f * rate_ && !timeout_;

    if (congested) {
        if (growing_) {
            // On the turn to shrinking, the base becomes the rate one step back. With base 100 and
            // x_ at 10 that is about 114, and the curve restarts there.
            base_rate_ = static_cast<float>(F(x_ - 1) * base_rate_);
            growing_ = false;
            x_ = 0;
        } else {
            // If the step takes the curve below zero, x_ is walked back up. The 0.1 fallback lets
            // that loop end when no time has passed.
            x_ -= d;
            while (F(x_) < 0) x_ += d > 0 ? d : 0.1f;
        }
    } else if (may_grow) {
        if (growing_) {
            x_ += d;
        } else {
            // Rebasing at the current point makes growth start from the present rate: base 100 at
            // x_ -10 becomes about 80.5.
            base_rate_ = static_cast<float>(F(x_) * base_rate_);
            x_ = 0;
            growing_ = true;
        }
    }

    // A base outside its limits is pinned there and the curve restarts, so x_ does not keep an
    // offset belonging to another base.
    if (min_rate_ > base_rate_) {
        base_rate_ = min_rate_;
        x_ = 0;
    }
    if (base_rate_ > max_rate_) {
        base_rate_ = max_rate_;
        x_ = 0;
    }
    const float t = x_;
    // The curve can leave the limits even when the base is within them, so the result is clamped
    // too.
    rate_ = std::max(min_rate_, std::min(max_rate_, static_cast<float>(F(t) * base_rate_)));
    // Set even when x_ did not move, so time spent holding is not added to a later step.
    last_update_ = now;
}

const char* CubicCongestion::ToString() {
    std::snprintf(text_, sizeof(text_),
                  "cub[ x:%.3f rate:%.3f rtt:%d/%d send:%.3f recv:%.3f loss:%.3f/%.3f]",
                  static_cast<double>(x_), static_cast<double>(rate_),
                  static_cast<int>(smoothed_rtt_), static_cast<int>(min_rtt_),
                  static_cast<double>(send_rate_), static_cast<double>(receive_rate_),
                  static_cast<double>(AverageLoss()), static_cast<double>(last_loss_));
    return text_;
}

}  // namespace Utp2
