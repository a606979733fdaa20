// The connection's rate and loss decisions: one-way delay measurements, the
// delay-based congestion window (it grows while the queuing delay stays
// below the target and shrinks above it), round-trip and retransmission
// timeout estimates, resends on selective acknowledgements and timeouts,
// and the path MTU search.
#include <algorithm>
#include <cstdlib>

#include "sync/utp/utp1_context.h"
#include "sync/utp/utp1_socket.h"

namespace Utp1 {

namespace {

constexpr uint32_t kDefaultTargetUs = 100000;
// Drift below this starts to add a delay penalty in ApplyCongestionControl. A drift of -270000
// gives (270000 - 200000) / 7 = 10000 microseconds.
constexpr int32_t kDriftPenaltyFrom = -200000;
constexpr uint32_t kMaxBaseCorrectionUs = 10000;
constexpr uint64_t kAverageSlotMs = 5000;
constexpr uint32_t kMinRtoMs = 1000;
constexpr uint32_t kDuplicateAcksForResend = 3;
constexpr uint32_t kResendWindow = 1024;
constexpr int kMaxResendsPerSack = 4;
constexpr size_t kResendStack = 128;
constexpr uint64_t kDecayIntervalMs = 100;
constexpr uint32_t kMtuDoneSpan = 16;
constexpr uint32_t kNoDelaySample = 0x7FFFFFFF;

// The signed distance from `base` to `value` on the wrapping 32-bit circle.
int64_t WrappingDistance(uint32_t value, uint32_t base) {
    // Subtracting in 32 bits before widening keeps the result right across the wrap: from base
    // 0xFFFFFFFB to value 5 the distance is 10.
    if (WrappingLess(value, base))
        return -static_cast<int64_t>(static_cast<uint32_t>(base - value));
    return static_cast<int64_t>(static_cast<uint32_t>(value - base));
}

}  // namespace

uint32_t UTPSocket::PacketSize() const {
    // Zero in mtu_last means the search has not picked a size yet, so the ceiling stands in.
    const uint32_t size = mtu_last != 0 ? mtu_last : mtu_ceiling;
    // A packet must have room for at least one byte of payload.
    return std::max<uint32_t>(size, kHeaderSize + 1);
}

// ---------------------------------------------------------------------------
// Measurements

void UTPSocket::MeasureDelays(const PacketHeader& header, uint64_t now_us, uint32_t acked_bytes,
                              uint64_t min_rtt_us) {
    const uint64_t now = context->current_ms;
    last_measured_delay = now;

    // The two clocks share no zero point, so this difference holds their offset as well as the
    // delay. It has meaning relative to the history's base. A zero timestamp gives no measurement.
    const uint32_t their_delay =
        header.timestamp == 0 ? 0 : static_cast<uint32_t>(now_us) - header.timestamp;
    // SendData echoes this value in each datagram, which is how the peer learns its own one-way
    // delay.
    reply_micro = their_delay;
    // Read the base before Add, which may lower it; the comparison below needs both values.
    const uint32_t previous_base = their_hist.delay_base();
    if (their_delay != 0) their_hist.Add(their_delay, now);
    const uint32_t new_base = their_hist.delay_base();
    // The peer's base moving down means our clock ran fast against theirs;
    // our base moves up by as much, within a bound.
    if (previous_base != 0 && WrappingLess(new_base, previous_base) &&
        previous_base - new_base <= kMaxBaseCorrectionUs) {
        // A base falling from 50000 to 49700 shifts ours by 300. A fall of more than
        // kMaxBaseCorrectionUs is not treated as clock drift and shifts nothing.
        our_hist.Shift(previous_base - new_base);
    }

    uint32_t actual_delay = header.timestamp_difference;
    // The marker for "no sample" becomes zero, so one test below covers both cases.
    if (actual_delay == kNoDelaySample) actual_delay = 0;
    if (actual_delay != 0) {
        our_hist.Add(actual_delay, now);
        if (average_delay_base == 0) average_delay_base = static_cast<int32_t>(actual_delay);
        // Samples are summed as distances from a base near them, so the sum stays small and a
        // sample past the 32-bit wrap still averages correctly.
        current_delay_sum +=
            WrappingDistance(actual_delay, static_cast<uint32_t>(average_delay_base));
        ++current_delay_samples;
        if (now > average_sample_time) {
            int32_t previous = average_delay;
            average_delay = static_cast<int32_t>(current_delay_sum / current_delay_samples);
            // The deadline advances from its old value, not from now, which keeps the slots evenly
            // spaced.
            average_sample_time += kAverageSlotMs;
            current_delay_sum = 0;
            current_delay_samples = 0;
            const int32_t low = std::min(previous, average_delay);
            const int32_t high = std::max(previous, average_delay);
            // When both averages lie on the same side of zero, the base moves to the nearer one.
            // With previous 300 and average 500, adjust is -300: the base rises by 300 and the
            // averages become 0 and 200. Both move together, so the drift computed next is
            // unaffected.
            const int32_t adjust = low > 0 ? -low : high < 0 ? -high : 0;
            if (adjust != 0) {
                average_delay_base -= adjust;
                average_delay += adjust;
                previous += adjust;
            }
            // Drift is the change between neighbouring slot averages, smoothed with seven eighths
            // of the old value: from 0, a change of 800 gives 100.
            clock_drift = (7 * clock_drift + (average_delay - previous)) / 8;
            clock_drift_raw = average_delay - previous;
        }
    }

    // The queuing delay can never exceed the round trip.
    if (min_rtt_us != UINT64_MAX && our_hist.Value() > min_rtt_us) {
        // UINT64_MAX in min_rtt_us means there is no round trip to compare with. Otherwise the
        // base takes up the excess: a value of 90000 against a round trip of 60000 shifts it by
        // 30000.
        our_hist.Shift(static_cast<uint32_t>(our_hist.Value() - min_rtt_us));
    }
    // Requiring at least one acknowledged byte also keeps the divisor in window_factor above zero.
    if (actual_delay != 0 && acked_bytes >= 1) {
        ApplyCongestionControl(acked_bytes, actual_delay, min_rtt_us);
    }
}

// Turns one delay sample into a new max_window. The gain scales with the share of the window just
// acknowledged and with the distance from the target, so a full window of acknowledgements at zero
// delay earns about kMaxGainPerRtt.
void UTPSocket::ApplyCongestionControl(uint32_t acked_bytes, uint32_t actual_delay,
                                       uint64_t min_rtt_us) {
    // The cap has no effect when min_rtt_us is UINT64_MAX.
    int64_t our_delay = std::min<uint64_t>(our_hist.Value(), min_rtt_us);
    UtpCallbackArgs sample;
    sample.socket = this;
    sample.value = static_cast<int32_t>(our_delay / 1000);
    context->Call(UTP_ON_DELAY_SAMPLE, sample);

    const int64_t target = target_delay <= 0 ? kDefaultTargetUs : target_delay;
    int64_t penalty = 0;
    if (clock_drift < kDriftPenaltyFrom) {
        penalty = (-static_cast<int64_t>(clock_drift) + kDriftPenaltyFrom) / 7;
        our_delay += penalty;
    }
    const int64_t off_target = target - our_delay;
    // Smaller over larger keeps this factor at or below 1, even when more bytes were acknowledged
    // than the window holds.
    const double window_factor =
        static_cast<double>(std::min(acked_bytes, max_window)) / std::max(max_window, acked_bytes);
    // With a target of 100000 and a delay of 50000 this is 0.5; at 150000 it is -0.5 and the
    // window shrinks.
    const double delay_factor = static_cast<double>(off_target) / static_cast<double>(target);
    double scaled_gain = kMaxGainPerRtt * window_factor * delay_factor;
    // A sender that has not filled its window lately has not shown that the
    // path takes more.
    if (scaled_gain > 0 && context->current_ms - last_maxed_out_window > 1000) scaled_gain = 0;
    // The floor is applied while the value is still a double, since a large negative gain could
    // take it below zero and break the later cast to unsigned.
    const double ledbat_cwnd = std::max<double>(kMinWindow, max_window + scaled_gain);

    const uint32_t payload = PayloadSize();
    // Slow start adds up to one payload per acknowledgement. It ends when the next step would pass
    // ssthresh or the delay is over 90% of the target (90000 for 100000). Either exit leaves
    // max_window as it was for this acknowledgement.
    if (slow_start) {
        const double ss_cwnd = max_window + window_factor * payload;
        if (ss_cwnd > ssthresh) {
            slow_start = false;
        } else if (our_delay > target * 0.9) {
            slow_start = false;
            ssthresh = max_window;
        } else {
            max_window = static_cast<uint32_t>(std::max(ss_cwnd, ledbat_cwnd));
        }
    } else {
        max_window = static_cast<uint32_t>(ledbat_cwnd);
    }
    // The minimum is applied last, so it wins over a smaller opt_sndbuf.
    max_window = std::max(kMinWindow, std::min(max_window, opt_sndbuf));

    if (!context->LogEnabled(UTP_LOG_NORMAL)) return;
    const uint32_t their_value = their_hist.Value();
    // Fifty milliseconds stands in until a round trip is known, so the logged rate does not divide
    // by zero.
    const uint32_t rtt_base = rtt_hist.delay_base() != 0 ? rtt_hist.delay_base() : 50;
    const uint64_t now_us = context->GetMicroseconds(this);
    Log(UTP_LOG_NORMAL,
        "actual_delay:%u our_delay:%d their_delay:%u off_target:%d max_window:%u delay_base:%u "
        "delay_sum:%d target_delay:%d acked_bytes:%u cur_window:%u scaled_gain:%f rtt:%u "
        "rate:%u wnduser:%u rto:%u timeout:%d get_microseconds:%llu cur_window_packets:%u "
        "packet_size:%u their_delay_base:%u their_actual_delay:%u average_delay:%d "
        "clock_drift:%d clock_drift_raw:%d delay_penalty:%d current_delay_sum:%llu "
        "current_delay_samples:%d average_delay_base:%d last_maxed_out_window:%llu "
        "opt_sndbuf:%d current_ms:%llu ",
        actual_delay, static_cast<int>(our_delay / 1000), their_value / 1000,
        static_cast<int>(off_target / 1000), max_window, our_hist.delay_base(),
        static_cast<int>((our_delay + their_value) / 1000), static_cast<int>(target / 1000),
        acked_bytes, cur_window - acked_bytes, scaled_gain, rtt,
        static_cast<unsigned>(static_cast<uint64_t>(max_window) * 1000 / rtt_base), wnduser, rto,
        static_cast<int>(rto_timeout - context->current_ms),
        static_cast<unsigned long long>(now_us), static_cast<unsigned>(cur_window_packets), payload,
        their_hist.delay_base(), their_hist.delay_base() + their_value, average_delay, clock_drift,
        clock_drift_raw, static_cast<int>(penalty / 1000),
        static_cast<unsigned long long>(current_delay_sum), current_delay_samples,
        average_delay_base, static_cast<unsigned long long>(last_maxed_out_window),
        static_cast<int>(opt_sndbuf), static_cast<unsigned long long>(context->current_ms));
}

// ---------------------------------------------------------------------------
// Acknowledged and lost packets

int UTPSocket::AckPacket(uint16_t seq) {
    // Returns 1 when no packet is stored under this number, 2 when it is queued but not yet sent,
    // and 0 once it is removed. It leaves cur_window_packets to the caller.
    OutgoingPacket* packet = outbuf.Get(seq);
    if (packet == nullptr) return 1;
    if (packet->transmissions == 0) return 2;
    // A retransmitted packet's round trip is ambiguous, so it gives none.
    if (packet->transmissions == 1) {
        const uint64_t now_us = context->GetMicroseconds(this);
        const uint32_t sample = static_cast<uint32_t>(
            packet->time_sent_us < now_us ? (now_us - packet->time_sent_us) / 1000 : 0);
        // The first sample sets the estimate directly, with half of it as variance: 100 ms gives
        // rtt 100 and rtt_var 50.
        if (rtt == 0) {
            rtt = sample;
            rtt_var = sample / 2;
        } else {
            // The deviation uses the old rtt, so it must come before the update. A sample of 180
            // after 100/50 gives delta 80, rtt_var 57 and rtt 110. The arithmetic is signed
            // because the correction may be negative.
            const int64_t delta = std::llabs(static_cast<int64_t>(sample) - rtt);
            rtt_var = static_cast<uint32_t>(rtt_var + (delta - static_cast<int64_t>(rtt_var)) / 4);
            rtt = rtt - rtt / 8 + sample / 8;
        }
        rtt_hist.Add(sample, context->current_ms);
        rto = std::max(kMinRtoMs, rtt + 4 * rtt_var);
    }
    // Progress undoes any timeout backoff and restarts the timer, also when the packet had been
    // retransmitted.
    retransmit_timeout = rto;
    rto_timeout = context->current_ms + rto;
    // A packet marked need_resend is not counted in cur_window, and SendPacket adds it back when
    // it leaves. Subtracting here too would count it twice.
    if (!packet->need_resend) cur_window -= packet->payload;
    outbuf.Take(seq);
    retransmit_count = 0;
    return 0;
}

// Bit 0 of the mask stands for `base`. The walk runs from newest to oldest, so `count` holds how
// many later packets the peer has reported when a gap is reached. Three or more mark the gap as
// lost.
void UTPSocket::SelectiveAck(uint16_t base, const uint8_t* mask, size_t length) {
    // With nothing outstanding, cur_window_packets - 1 below would not be a usable bound.
    if (cur_window_packets == 0) return;
    uint16_t resends[kResendStack];
    size_t resend_count = 0;
    uint32_t count = 0;
    auto push = [&](uint16_t seq) {
        if (resend_count >= kResendStack - 2) {
            // Dropping the 64 earliest entries discards the highest sequence numbers, as the walk
            // pushes in descending order. The older losses stay.
            std::copy(resends + 64, resends + resend_count, resends);
            resend_count -= 64;
        }
        resends[resend_count++] = seq;
    };
    for (int64_t bit = static_cast<int64_t>(length) * 8 - 1; bit >= -1; --bit) {
        // Bit -1 gives base - 1. With seq_nr 10 and four packets out, the test below passes 9, 8
        // and 7 and skips 6, the oldest, which is why base - 1 is checked again after the loop.
        const uint16_t v = Seq(base + static_cast<uint32_t>(bit));
        // Only packets in flight, and not the newest.
        if (Seq(seq_nr - v - 1) >= cur_window_packets - 1) continue;
        const bool set = bit >= 0 && (mask[bit >> 3] & (1u << (bit & 7))) != 0;
        if (set) ++count;
        OutgoingPacket* packet = outbuf.Get(v);
        if (packet == nullptr || packet->transmissions == 0) continue;
        if (set) {
            AckPacket(v);
            continue;
        }
        // fast_resend_seq_nr sits just past the last fast resend. A packet behind it wraps to a
        // large distance and is not sent again for a repeated report.
        if (Seq(v - fast_resend_seq_nr) <= kResendWindow && count >= kDuplicateAcksForResend) {
            push(v);
        }
    }
    const uint16_t before_base = Seq(base - 1);
    if (Seq(before_base - fast_resend_seq_nr) <= kResendWindow &&
        count >= kDuplicateAcksForResend &&
        (resend_count == 0 || resends[resend_count - 1] != before_base)) {
        push(before_base);
    }

    int sent = 0;
    // Popping from the end sends the oldest loss first, at most kMaxResendsPerSack of them; the
    // marker moves past each one sent.
    while (resend_count > 0 && sent < kMaxResendsPerSack) {
        const uint16_t v = resends[--resend_count];
        OutgoingPacket* packet = outbuf.Get(v);
        if (packet == nullptr) continue;
        Log(UTP_LOG_NORMAL, "Packet %u lost. Resending", static_cast<unsigned>(v));
        ++stats.retransmissions;
        SendPacket(packet);
        fast_resend_seq_nr = Seq(v + 1);
        ++sent;
    }
    // One decay covers the whole report, however many packets were resent.
    if (sent > 0) DecayWindow();
    duplicate_ack = count;
}

// Halves the window at most once per kDecayIntervalMs, so a burst of losses counts as one event.
// It also ends slow start and makes the new window its threshold.
void UTPSocket::DecayWindow() {
    if (context->current_ms - last_rwin_decay < kDecayIntervalMs) return;
    max_window = std::max(kMinWindow, static_cast<uint32_t>(max_window * 0.5));
    last_rwin_decay = context->current_ms;
    slow_start = false;
    ssthresh = max_window;
}

// ---------------------------------------------------------------------------
// Path MTU

void UTPSocket::MtuReset() {
    sockaddr_storage system;
    UtpCallbackArgs args;
    args.socket = this;
    args.address = reinterpret_cast<const sockaddr*>(&system);
    args.address_length = peer_address.ToSockaddr(&system);
    mtu_ceiling = static_cast<uint32_t>(context->Call(UTP_GET_UDP_MTU, args));
    mtu_floor = kMtuFloor;
    Log(UTP_LOG_MTU, "MTU [RESET] floor:%d ceiling:%d current:%d", static_cast<int>(mtu_floor),
        static_cast<int>(mtu_ceiling), static_cast<int>(mtu_last));
    mtu_discover_time = context->current_ms + kMtuRediscoverMs;
}

void UTPSocket::MtuSearchUpdate() {
    // Bisects the range: 1000 to 1400 gives 1200. Clearing the probe fields lets SendPacket start
    // another probe.
    mtu_last = (mtu_floor + mtu_ceiling) / 2;
    mtu_probe_seq = 0;
    mtu_probe_size = 0;
    MtuFinishIfNarrow();
}

void UTPSocket::MtuFinishIfNarrow() {
    // The signed difference makes a ceiling below the floor end the search instead of wrapping to
    // a huge span.
    if (static_cast<int64_t>(mtu_ceiling) - mtu_floor > kMtuDoneSpan) return;
    mtu_last = mtu_floor;
    Log(UTP_LOG_MTU, "MTU [DONE] floor:%d ceiling:%d current:%d", static_cast<int>(mtu_floor),
        static_cast<int>(mtu_ceiling), static_cast<int>(mtu_floor));
    // Equal bounds stop SendPacket from probing until MtuReset reopens the range.
    mtu_ceiling = mtu_floor;
    mtu_discover_time = context->current_ms + kMtuRediscoverMs;
}

bool UTPSocket::MtuTimeoutCheck() {
    bool probe_lost = false;
    // Size is blamed only when the probe is the sole packet outstanding. With others in flight the
    // probe is dropped and the ceiling stays.
    if (cur_window_packets == 1 && mtu_probe_seq != 0 && mtu_probe_seq == Seq(seq_nr - 1)) {
        mtu_ceiling = mtu_probe_size - 1;
        MtuSearchUpdate();
        Log(UTP_LOG_MTU, "MTU [PROBE-TIMEOUT] floor:%d ceiling:%d current:%d",
            static_cast<int>(mtu_floor), static_cast<int>(mtu_ceiling), static_cast<int>(mtu_last));
        probe_lost = true;
    }
    mtu_probe_seq = 0;
    mtu_probe_size = 0;
    Log(UTP_LOG_MTU, "MTU [TIMEOUT]");
    return probe_lost;
}

void UTPSocket::MtuOnIcmp(uint16_t next_hop_mtu) {
    // One wrapped comparison tests both ends: a value below kMtuFloor becomes a large number. An
    // unusable report halves the range instead, so 600 to 1400 gives a ceiling of 1000 and a size
    // of 800.
    if (Seq(next_hop_mtu - kMtuFloor) > 7615) {
        mtu_ceiling = (mtu_floor + mtu_ceiling) / 2;
        mtu_last = (mtu_floor + mtu_ceiling) / 2;
    } else {
        mtu_ceiling = std::min<uint32_t>(next_hop_mtu, mtu_ceiling);
        mtu_last = mtu_ceiling;
    }
    mtu_probe_seq = 0;
    mtu_probe_size = 0;
    MtuFinishIfNarrow();
    Log(UTP_LOG_MTU, "MTU [ICMP] floor:%d ceiling:%d current:%d", static_cast<int>(mtu_floor),
        static_cast<int>(mtu_ceiling), static_cast<int>(mtu_last));
}

}  // namespace Utp1
