/*
 * Divides a budget, derived from a rate and the time since the last tick, among consumers that
 * then draw on it. Distribute gives each record an equal base part plus a share of the base left
 * unspent, weighted by how much of its last grant it used. Spend works on atomics without the
 * mutex that guards the consumer list. A removed record is only marked, then reused by AddConsumer
 * or dropped once it reaches the front.
 */
#include "sync/util/quota.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

int64_t SteadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Lowers `counter` by up to `wanted`, never below 0; returns the amount taken.
int64_t TakeFrom(std::atomic<int64_t>& counter, int64_t wanted) {
    int64_t have = counter.load(std::memory_order_relaxed);
    while (have > 0) {
        int64_t take = std::min(have, wanted);
        // A failed exchange reloads `have`, so the amount is worked out again and the counter
        // cannot fall below 0.
        if (counter.compare_exchange_weak(have, have - take, std::memory_order_relaxed)) {
            return take;
        }
    }
    return 0;
}

}  // namespace

int64_t QuotaConsumer::Spend(int64_t wanted) {
    if (wanted <= 0) return 0;
    // Extra goes first because what is left of it lapses at the next Distribute, while unspent
    // base returns to the pool.
    int64_t granted = TakeFrom(extra, wanted);
    if (granted < wanted) granted += TakeFrom(base, wanted - granted);
    return granted;
}

QuotaConsumer* Quota::AddConsumer() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (QuotaConsumer& consumer : consumers_) {
        if (consumer.removed) {
            consumer.removed = false;
            return &consumer;
        }
    }
    QuotaConsumer& added = consumers_.emplace_back();
    added.owner = this;
    ++consumer_count_;
    // Distribute indexes shares_ by position without a bounds check, so it needs an entry for each
    // record.
    shares_.resize(consumer_count_);
    return &added;
}

void Quota::RemoveConsumer(QuotaConsumer* consumer) {
    if (!consumer || !consumer->owner) return;
    Quota* owner = consumer->owner;
    std::lock_guard<std::mutex> lock(owner->mutex_);
    for (QuotaConsumer& record : owner->consumers_) {
        if (&record == consumer) {
            record.removed = true;
            return;
        }
    }
}

void Quota::Tick(uint64_t rate) {
    int64_t now = SteadyNanos();
    if (!started_) {
        started_ = true;
        // The first tick has no predecessor, so 10 ms are assumed: a rate of 1,000,000 gives a
        // budget of about 10,000.
        last_tick_ = now - 10000000;
    }
    double seconds = static_cast<double>(now - last_tick_) / 1e9;
    Distribute(static_cast<uint64_t>(seconds * static_cast<double>(rate)));
    started_ = true;
    last_tick_ = now;
}

void Quota::Distribute(uint64_t budget) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!consumers_.empty() && consumers_.front().removed) {
        consumers_.pop_front();
        --consumer_count_;
    }
    if (consumer_count_ == 0) return;

    // Rounded up, so a small budget still gives everyone something: 10 among 3 consumers is 4
    // each.
    uint64_t base_part = static_cast<uint64_t>(
        std::ceil(static_cast<double>(budget) / static_cast<double>(consumer_count_)));
    uint64_t weight_sum = 0;
    uint64_t pool = 0;
    size_t i = 0;
    for (QuotaConsumer& consumer : consumers_) {
        int64_t extra_rest = std::max<int64_t>(consumer.extra.exchange(0), 0);
        int64_t base_rest = std::max<int64_t>(consumer.base.exchange(0), 0);
        uint64_t unspent = static_cast<uint64_t>(extra_rest) + static_cast<uint64_t>(base_rest);
        uint64_t used = consumer.total > unspent ? consumer.total - unspent : 0;
        // The weight is the percentage used of the last grant: 200 granted with 50 left gives 75.
        // A record without a grant so far counts as 100.
        shares_[i] = consumer.total == 0 ? 100 : used * 100 / consumer.total;
        weight_sum += shares_[i];
        pool += static_cast<uint64_t>(base_rest);  // unspent extra is not passed on
        ++i;
    }
    i = 0;
    for (QuotaConsumer& consumer : consumers_) {
        // With weights 75 and 25, a pool of 40 splits into 30 and 10. If nobody spent anything,
        // the weights are all 0 and the pool is split evenly.
        uint64_t share = weight_sum != 0 ? shares_[i] * pool / weight_sum : pool / consumer_count_;
        consumer.extra = static_cast<int64_t>(share);
        consumer.base = static_cast<int64_t>(base_part);
        consumer.total = base_part + share;
        ++i;
    }
}

bool Quota::Untouched() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const QuotaConsumer& consumer : consumers_) {
        if (consumer.removed) continue;
        const int64_t base = std::max<int64_t>(consumer.base.load(std::memory_order_relaxed), 0);
        const int64_t extra = std::max<int64_t>(consumer.extra.load(std::memory_order_relaxed), 0);
        // What remains equals the last grant only while nothing has been spent from it.
        if (static_cast<uint64_t>(base) + static_cast<uint64_t>(extra) != consumer.total) {
            return false;
        }
    }
    return true;
}

uint64_t Quota::GetConsumerCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return consumer_count_;
}
