/*
 * Turns the byte limit into a packet rate and keeps count of the packets that may still be spent.
 * SetLimit only stores the rate; the next Refill hands it to the quota. RefillOrPause stops
 * refilling once both quotas lie untouched, and Resume ends that pause through the waker.
 */
#include "sync/net/udp_quota.h"

#include <algorithm>
#include <limits>

#include "sync/logging/pnlog.h"
#include "sync/net/udp_socket.h"

UdpQuota::UdpQuota() : own_(quota_.AddConsumer()) {}

UdpQuota::~UdpQuota() {
    quota_.RemoveConsumer(own_);
}

uint64_t UdpQuota::PacketRate(int64_t kbps, int64_t packet_size) {
    if (kbps <= 0 || packet_size <= 0) return 0;
    // 1000 with packets of 1400 bytes: 1000 * 1000 / 1400 = 714 packets per second, the fraction
    // cut off.
    return static_cast<uint64_t>(static_cast<double>(kbps) * 1000.0 /
                                 static_cast<double>(packet_size));
}

void UdpQuota::SetLimit(int64_t kbps, int64_t packet_size) {
    const uint64_t rate = PacketRate(kbps, packet_size);
    rate_.store(rate, std::memory_order_relaxed);
    LogMessage(kUdpLogCategory, "UDP: UDPSocketManager::QuotaData::SetLimit KBps=%d pps=%d",
               static_cast<int32_t>(kbps),
               static_cast<int32_t>(std::min<uint64_t>(rate, std::numeric_limits<int32_t>::max())));
}

void UdpQuota::Refill() {
    const uint64_t rate = rate_.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(refill_mutex_);
    quota_.Tick(rate == 0 ? kUnlimitedRate : rate);
}

void UdpQuota::Restart() {
    std::lock_guard<std::mutex> lock(refill_mutex_);
    quota_.Reset();
}

uint64_t UdpQuota::Budget(const QuotaConsumer& consumer) {
    // Each part is floored at 0 by itself, so a base of -3 with an extra of 5 leaves 5, not 2.
    const int64_t base = std::max<int64_t>(consumer.base.load(std::memory_order_relaxed), 0);
    const int64_t extra = std::max<int64_t>(consumer.extra.load(std::memory_order_relaxed), 0);
    return static_cast<uint64_t>(base) + static_cast<uint64_t>(extra);
}

uint64_t UdpQuota::Charge(QuotaConsumer& consumer, uint64_t count) {
    const int64_t wanted =
        static_cast<int64_t>(std::min<uint64_t>(count, std::numeric_limits<int64_t>::max()));
    return static_cast<uint64_t>(consumer.Spend(wanted));
}

bool UdpQuotas::RefillOrPause() {
    if (send.Untouched() && receive.Untouched()) {
        paused_.store(true, std::memory_order_release);
        return false;
    }
    send.Refill();
    receive.Refill();
    return true;
}

void UdpQuotas::SetWaker(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(waker_mutex_);
    waker_ = std::move(wake);
}

void UdpQuotas::Resume() {
    // The exchange lets one of several spenders that saw the pause do the waking. The waker runs
    // under its mutex, so it must not call SetWaker.
    if (!paused_.exchange(false, std::memory_order_acq_rel)) return;
    std::lock_guard<std::mutex> lock(waker_mutex_);
    if (waker_) waker_();
}
