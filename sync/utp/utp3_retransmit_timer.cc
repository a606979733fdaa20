#include "sync/utp/utp3_retransmit_timer.h"

#include <cmath>
#include <limits>

namespace Utp3 {

int64_t RetransmitTimer::Rto() const {
    const int64_t maximum = rtt_pair_->maximum;
    return maximum < kFourTimesFrom ? kMinRto : 4 * maximum;
}

void RetransmitTimer::Report(uint64_t sent, uint64_t queued) {
    if (sent == 0 && queued == 0) {
        idle_.store(true, std::memory_order_relaxed);
        return;
    }
    if (sent != 0) send_events_.fetch_add(1, std::memory_order_relaxed);
    idle_.store(false, std::memory_order_relaxed);
}

void RetransmitTimer::Arm(int64_t now) {
    if (armed_) return;
    armed_ = true;
    deadline_ = now + Rto();
    backoff_ = 0;
}

void RetransmitTimer::PushBack(int64_t now) {
    if (!armed_) return;
    deadline_ = now + Rto();
    backoff_ = 0;
}

bool RetransmitTimer::Check(uint64_t base, int64_t now) {
    const uint64_t acks = ack_events_.exchange(0, std::memory_order_relaxed);
    const uint64_t sends = send_events_.exchange(0, std::memory_order_relaxed);
    if (acks != 0) {
        if (armed_) {
            PushBack(now);
        } else if (sends != 0) {
            // The stream sent since the last check as well: what it sent may
            // be lost however many acknowledgements came for earlier data,
            // and a tail lost with no later packet to reveal it is resent
            // only by this timer.
            Arm(now);
        } else {
            return false;
        }
    } else if (sends != 0) {
        Arm(now);
    } else {
        if (idle_.load(std::memory_order_relaxed)) {
            Disarm();
            return false;
        }
        if (!armed_) return false;
    }
    if (deadline_ >= now) return false;
    ++backoff_;
    const double power = std::pow(static_cast<double>(base), static_cast<double>(backoff_));
    const auto rto = static_cast<uint64_t>(Rto());
    // A stream that keeps backing off long enough waits for ever rather than
    // for an overflowed time.
    const auto room = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - now);
    if (power >= 0x1p63 || static_cast<uint64_t>(power) > room / rto) {
        deadline_ = std::numeric_limits<int64_t>::max();
        return true;
    }
    deadline_ = now + static_cast<int64_t>(static_cast<uint64_t>(power) * rto);
    return true;
}

}  // namespace Utp3
