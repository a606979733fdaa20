/*
 * A growing ring that hands received datagrams from one producer to one consumer in batches. Push
 * fills slots at a private position, Publish makes them visible by moving the shared write index,
 * and Drain offers the visible ones in order and then frees their slots together. The indexes are
 * atomic, so the lock is needed only where Grow replaces the storage that Drain walks.
 */
#include "sync/net/foreign_datagram_queue.h"

#include <algorithm>
#include <new>

// Starts with a single slot, which can hold nothing, so the first Push already grows the ring. A
// maximum of n holds n - 1 entries.
ForeignDatagramQueue::ForeignDatagramQueue(size_t max_capacity)
    : storage_(MakeStorage(1)), capacity_(1), max_capacity_(std::max<size_t>(max_capacity, 1)) {}

ForeignDatagramQueue::~ForeignDatagramQueue() {
    FreeStorage(storage_, capacity_.load());
}

Utp3::Arena::Block* ForeignDatagramQueue::MakeStorage(size_t capacity) {
    Utp3::Arena::Block* block =
        Utp3::Arena::AllocBlock("circularBuffer", capacity * sizeof(Utp3::RecvEntry));
    auto* slots = reinterpret_cast<Utp3::RecvEntry*>(block->data);
    // The arena block is raw memory: entries are constructed here and destroyed by hand in
    // FreeStorage, which therefore needs the same capacity.
    for (size_t i = 0; i < capacity; ++i) new (&slots[i]) Utp3::RecvEntry();
    return block;
}

void ForeignDatagramQueue::FreeStorage(Utp3::Arena::Block* storage, size_t capacity) {
    auto* slots = reinterpret_cast<Utp3::RecvEntry*>(storage->data);
    for (size_t i = 0; i < capacity; ++i) slots[i].~RecvEntry();
    Utp3::Arena::ReleaseBlock(storage);
}

size_t ForeignDatagramQueue::size() const {
    const size_t capacity = capacity_.load(std::memory_order_acquire);
    const size_t read = read_.load(std::memory_order_acquire);
    const size_t write = write_.load(std::memory_order_acquire);
    // Adding the capacity keeps the unsigned difference from wrapping: capacity 8, read 6, write 2
    // gives 4. Entries pushed but not yet published are not counted.
    return (write + capacity - read) % capacity;
}

// Takes the span in both outcomes: it is moved into the slot, or released when the ring is full at
// its maximum. A read index that is out of date only makes the ring look fuller than it is.
bool ForeignDatagramQueue::Push(Utp3::RecvEntry& entry) {
    size_t capacity = capacity_.load(std::memory_order_relaxed);
    // One slot stays free, so that a full ring differs from an empty one.
    const size_t used = (pending_ + capacity - read_.load(std::memory_order_acquire)) % capacity;
    if (used + 1 >= capacity) {
        if (capacity >= max_capacity_) {
            entry.span.Reset();
            return false;
        }
        SpinReadLock read(lock_);
        SpinWriteLock write(lock_);
        Grow();
        capacity = capacity_.load(std::memory_order_relaxed);
    }
    Utp3::RecvEntry& slot = Slots()[pending_];
    slot.source = entry.source;
    slot.local = entry.local;
    slot.span = std::move(entry.span);
    pending_ = (pending_ + 1) % capacity;
    return true;
}

// Doubles up to the maximum and moves the entries to the front of the new storage. With capacity
// 4, read 3, write 0 and pending 2, the new ring has read 0, write 1 and pending 3, so the two
// unpublished entries stay unpublished.
void ForeignDatagramQueue::Grow() {
    const size_t old_capacity = capacity_.load(std::memory_order_relaxed);
    const size_t new_capacity = std::min(std::max<size_t>(old_capacity * 2, 2), max_capacity_);
    Utp3::Arena::Block* storage = MakeStorage(new_capacity);
    auto* to = reinterpret_cast<Utp3::RecvEntry*>(storage->data);
    const size_t read = read_.load(std::memory_order_relaxed);
    const size_t published =
        (write_.load(std::memory_order_relaxed) + old_capacity - read) % old_capacity;
    size_t count = 0;
    for (size_t at = read; at != pending_; at = (at + 1) % old_capacity) {
        Utp3::RecvEntry& from = Slots()[at];
        to[count].source = from.source;
        to[count].local = from.local;
        to[count].span = std::move(from.span);
        ++count;
    }
    FreeStorage(storage_, old_capacity);
    storage_ = storage;
    read_.store(0, std::memory_order_relaxed);
    write_.store(published, std::memory_order_relaxed);
    pending_ = count;
    capacity_.store(new_capacity, std::memory_order_release);
}

bool ForeignDatagramQueue::Publish() {
    if (pending_ == write_.load(std::memory_order_relaxed)) return false;
    // The release store pairs with the acquire load in Drain, so the consumer sees the filled
    // slots before the index that covers them.
    write_.store(pending_, std::memory_order_release);
    return true;
}

size_t ForeignDatagramQueue::Drain(const std::function<void(Utp3::RecvEntry&)>& offer) {
    if (read_.load(std::memory_order_acquire) == write_.load(std::memory_order_acquire)) return 0;
    SpinReadLock hold(lock_);
    // Read under the lock, since a Push may have grown the ring after the check above.
    const size_t capacity = capacity_.load(std::memory_order_acquire);
    const size_t end = write_.load(std::memory_order_acquire);
    size_t read = read_.load(std::memory_order_relaxed);
    size_t handled = 0;
    for (; read != end; read = (read + 1) % capacity) {
        Utp3::RecvEntry& entry = Slots()[read];
        if (offer) offer(entry);
        // Slots outlive their entries, so whatever the callback left in the span is let go now
        // rather than when the slot is reused.
        entry.span.Reset();
        ++handled;
    }
    // Stored only after the loop: until then the producer counts these slots as used and cannot
    // overwrite them.
    read_.store(read, std::memory_order_release);
    return handled;
}

// Without a callback Drain just releases the spans. Entries not yet published stay in the ring.
void ForeignDatagramQueue::DropAll() {
    Drain(nullptr);
}
