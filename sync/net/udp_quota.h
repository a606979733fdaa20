// The hard limit on all UDP traffic of the device ("net.speed_hard_limit_kbps"),
// kept as two packet quotas that both UDP socket managers share: one charged
// for every datagram the managers send, one for every datagram the
// third-generation engine reads from their sockets. The byte limit becomes a
// packet rate through the smaller of the two MTU settings. A timer on one
// manager's events loop refills both quotas every 50 ms; senders and readers
// spend from their own consumer records without a lock. While nobody spends,
// the refills pause, so that an idle device does not wake for them: the
// first one to spend again wakes the timer's loop.
//
// Threads: SetLimit from the thread that applies the settings; Refill and
// Restart on the managers' events loops (under the quota's own mutex);
// Charge and Budget from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "sync/util/quota.h"

class UdpQuota {
public:
    // The rate a refill uses while there is no limit.
    static constexpr uint64_t kUnlimitedRate = 100000000;

    UdpQuota();
    ~UdpQuota();
    UdpQuota(const UdpQuota&) = delete;
    UdpQuota& operator=(const UdpQuota&) = delete;

    // Packets per second for a byte limit: 0 (no limit) for a limit of 0 or
    // below and for a packet size of 0 or below, whose rate would be endless.
    static uint64_t PacketRate(int64_t kbps, int64_t packet_size);
    // Logs the new rate.
    void SetLimit(int64_t kbps, int64_t packet_size);
    uint64_t rate() const { return rate_.load(std::memory_order_relaxed); }

    void Refill();
    // The next refill counts as a first one.
    void Restart();
    // Nothing was spent since the last refill.
    bool Untouched() { return quota_.Untouched(); }

    // Consumers beside the quota's own.
    QuotaConsumer* AddConsumer() { return quota_.AddConsumer(); }
    void RemoveConsumer(QuotaConsumer* consumer) { quota_.RemoveConsumer(consumer); }
    QuotaConsumer* own() const { return own_; }

    // What a consumer may still spend.
    static uint64_t Budget(const QuotaConsumer& consumer);
    // Takes up to `count` packets, never below 0; returns how many it took.
    static uint64_t Charge(QuotaConsumer& consumer, uint64_t count);

private:
    Quota quota_;
    // Refills and restarts come from the events loops of both managers.
    std::mutex refill_mutex_;
    std::atomic<uint64_t> rate_{0};
    QuotaConsumer* own_;
};

// The two quotas of the process's UDP traffic, and whether the next
// third-generation runner that starts must create the refill timer.
class UdpQuotas {
public:
    UdpQuota receive;
    UdpQuota send;
    std::atomic<bool> timer_wanted{true};

    // Any thread, before it looks at a budget: refills that paused resume.
    void Spending() {
        if (paused_.load(std::memory_order_relaxed)) Resume();
    }
    // The refill timer's loop: refills both quotas and answers true; or,
    // when neither was spent from since the last refill, leaves the
    // budgets as they are, pauses and answers false.
    bool RefillOrPause();
    bool paused() const { return paused_.load(std::memory_order_acquire); }
    // The refill timer's owner: how to wake its loop when spending resumes
    // (empty: nobody to wake). A resumed loop restarts the refills with a
    // first refill, as after a restart, not with the whole pause's worth.
    void SetWaker(std::function<void()> wake);
    // Clears the pause without waking anyone.
    void Unpause() { paused_.store(false, std::memory_order_release); }

private:
    void Resume();

    std::atomic<bool> paused_{false};
    std::mutex waker_mutex_;
    std::function<void()> waker_;
};
