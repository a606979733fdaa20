// The queue that carries datagrams the third-generation engine did not take
// from the engine's dispatching thread (the one producer) to the UDP socket
// manager's events loop (the one consumer), which offers them to the older
// engines. Entries hold the datagram's arena span, so nothing is copied.
//
// The producer adds entries privately and publishes them in one step at the
// end of a batch. Past the capacity the storage doubles, up to the maximum;
// beyond that a datagram is dropped, so a flood cannot grow the queue
// without bound.
//
// Threads: Push, Publish and the producer's growth on the producing thread;
// Drain and DropAll on the consuming thread. The spin lock keeps the consumer
// out while the producer swaps in larger storage; indexes are published with
// release stores.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

#include "sync/util/arena/utp3_arena.h"
#include "sync/util/locks/spin_rw_lock.h"
#include "sync/utp/utp3_engine.h"

class ForeignDatagramQueue {
public:
    explicit ForeignDatagramQueue(size_t max_capacity);
    ~ForeignDatagramQueue();
    ForeignDatagramQueue(const ForeignDatagramQueue&) = delete;
    ForeignDatagramQueue& operator=(const ForeignDatagramQueue&) = delete;

    // Producer: takes the entry's span and addresses, leaving the span
    // empty; false (the span released, the datagram lost) when the queue is
    // at its maximum.
    bool Push(Utp3::RecvEntry& entry);
    // Producer: makes what Push added visible; false when nothing was added.
    bool Publish();

    // Consumer: hands every published entry to `offer`, then releases its
    // span; the number handled.
    size_t Drain(const std::function<void(Utp3::RecvEntry&)>& offer);
    // Consumer: releases every published entry unread.
    void DropAll();

    size_t capacity() const { return capacity_.load(std::memory_order_acquire); }
    size_t max_capacity() const { return max_capacity_; }
    // Published entries not yet drained (consumer side).
    size_t size() const;

private:
    Utp3::RecvEntry* Slots() const { return reinterpret_cast<Utp3::RecvEntry*>(storage_->data); }
    static Utp3::Arena::Block* MakeStorage(size_t capacity);
    static void FreeStorage(Utp3::Arena::Block* storage, size_t capacity);
    // Producer, holding the lock exclusively: doubles the storage, keeping
    // the live entries in order.
    void Grow();

    Utp3::Arena::Block* storage_;
    std::atomic<size_t> capacity_;
    const size_t max_capacity_;
    std::atomic<size_t> read_{0};
    std::atomic<size_t> write_{0};
    // The producer's next slot; past `write_` while entries wait to be
    // published.
    size_t pending_ = 0;
    SpinRWLock lock_;
};
