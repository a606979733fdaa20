// A budget of units per second shared by many consumers (sending threads or
// sockets). Consumers spend from their own record without a lock; one timer
// thread calls Tick, which hands every consumer an equal fresh part plus a share
// of what the others left unspent, weighted by how much of its allowance each
// one used.
//
// AddConsumer, RemoveConsumer and Distribute may come from any thread; Tick and
// Reset only from the owner's timer thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

class Quota;

struct alignas(64) QuotaConsumer {
    // Spent from `extra` first, then from `base`, each lowered by
    // compare-and-swap and never below 0.
    std::atomic<int64_t> base{0};
    std::atomic<int64_t> extra{0};
    Quota* owner = nullptr;
    // base + extra as handed out at the last tick.
    uint64_t total = 0;
    // On a cache line of its own so that spending threads don't share it.
    alignas(64) bool removed = false;

    // Takes up to `wanted` units; returns how many were granted.
    int64_t Spend(int64_t wanted);
};

class Quota {
public:
    Quota() = default;
    Quota(const Quota&) = delete;
    Quota& operator=(const Quota&) = delete;

    // The record stays at its address until the quota dies.
    QuotaConsumer* AddConsumer();
    // Marks the record removed; it is reused by AddConsumer, and dropped only
    // once every record in front of it is gone.
    void RemoveConsumer(QuotaConsumer* consumer);
    void Tick(uint64_t rate);
    // The next Tick counts 10 ms.
    void Reset() { started_ = false; }
    void Distribute(uint64_t budget);
    // No consumer has spent since the last tick: every one still holds what
    // it was handed.
    bool Untouched();

    uint64_t GetConsumerCount();

private:
    std::deque<QuotaConsumer> consumers_;
    std::vector<uint64_t> shares_;
    uint64_t consumer_count_ = 0;
    std::mutex mutex_;
    int64_t last_tick_ = 0;
    bool started_ = false;
};
