// The ring that every queue of the third-generation stream engine keeps its
// items in: fixed-size items in one arena block, one place always free, and
// growth by doubling up to a maximum.
//
// One producer appends through a WriterView: it writes places beyond the
// published tail (or holes its owner tracks itself) without a lock, and its
// Commit publishes the new tail with one store. When the view had to grow,
// it copied the items into a block nobody else sees; the commit then takes
// the ring's lock exclusively, copies again what the consumer may have
// changed meanwhile, and swaps the storage in.
//
// Consumers read items and move head. A consumer of a ring that can grow
// does both under a read hold of lock(), so that it never sees storage that
// is being replaced; a ring that never grows needs no hold.
//
// Items are trivially copyable: the ring copies them as bytes and never runs
// a destructor; owners release what an item refers to themselves.
//
// Threads: one producer thread at a time, consumers as described above.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "sync/util/arena/utp3_arena.h"
#include "sync/util/locks/spin_rw_lock.h"

namespace Utp3 {

template <typename T>
class CircularBuffer {
    static_assert(std::is_trivially_copyable_v<T>, "ring items are copied as bytes");

public:
    class WriterView;

    CircularBuffer(uint64_t capacity, uint64_t max_capacity)
        : capacity_(capacity), max_capacity_(std::max(capacity, max_capacity)) {
        last_ = capacity_ == 0 ? 0 : capacity_ - 1;
        if (capacity_ != 0) block_ = NewBlock(capacity_);
        items_ = reinterpret_cast<T*>(block_.data());
    }
    explicit CircularBuffer(uint64_t capacity) : CircularBuffer(capacity, capacity) {}
    CircularBuffer(const CircularBuffer&) = delete;
    CircularBuffer& operator=(const CircularBuffer&) = delete;

    WriterView MakeWriterView() { return WriterView(this); }

    uint64_t head() const { return head_.load(std::memory_order_acquire); }
    uint64_t tail() const { return tail_.load(std::memory_order_acquire); }
    uint64_t capacity() const { return capacity_; }
    uint64_t max_capacity() const { return max_capacity_; }
    // The most items the ring holds.
    uint64_t last() const { return last_; }
    uint64_t Size() const { return Distance(head(), tail()); }
    uint64_t Free() const { return last_ - Size(); }
    // The item at a position (modulo the capacity).
    T& At(uint64_t position) { return items_[position % capacity_]; }
    // The consumer has taken `count` items from the front.
    void AdvanceHead(uint64_t count) {
        if (capacity_ != 0) head_.store((head() + count) % capacity_, std::memory_order_release);
    }
    // The consumer has taken every published item.
    void SetHead(uint64_t position) { head_.store(position, std::memory_order_release); }
    SpinRWLock& lock() { return lock_; }

    uint64_t Distance(uint64_t from, uint64_t to) const {
        return capacity_ == 0 ? 0 : (to + capacity_ - from) % capacity_;
    }

    // The producer's handle for one batch of appends.
    class WriterView {
    public:
        WriterView(WriterView&& other) noexcept { *this = std::move(other); }
        WriterView& operator=(WriterView&& other) noexcept {
            if (this != &other) {
                Commit();
                ring_ = std::exchange(other.ring_, nullptr);
                head_ = other.head_;
                tail_ = other.tail_;
                capacity_ = other.capacity_;
                max_capacity_ = other.max_capacity_;
                last_ = other.last_;
                items_ = other.items_;
                block_ = std::move(other.block_);
                creation_count_ = other.creation_count_;
                grown_ = other.grown_;
                written_ = other.written_;
                lowest_written_ = other.lowest_written_;
                highest_written_ = other.highest_written_;
            }
            return *this;
        }
        WriterView(const WriterView&) = delete;
        WriterView& operator=(const WriterView&) = delete;
        ~WriterView() { Commit(); }

        // Items from the ring's head as the view saw it, reserved ones
        // included. Indexes below are distances from that head.
        uint64_t Count() const { return Distance(tail_); }
        uint64_t head() const { return head_; }
        uint64_t capacity() const { return capacity_; }
        bool grown() const { return grown_; }

        // Makes room for an item at `index` and moves the view's tail past
        // it; grows when the ring is too small. False when the ring has no
        // storage or cannot grow far enough.
        bool ReserveUpTo(uint64_t index) {
            const uint64_t need = index + 1;
            if (capacity_ == 0) return false;
            if (need > last_ && !Grow(need)) return false;
            if (need > Count()) tail_ = (head_ + need) % capacity_;
            return true;
        }
        // The item at a reserved index, in the storage the view writes.
        T& At(uint64_t index) { return items_[(head_ + index) % capacity_]; }
        // Writes a reserved place and remembers the lowest and highest
        // indexes written for the commit.
        void Put(uint64_t index, const T& item) {
            At(index) = item;
            lowest_written_ = written_ ? std::min(lowest_written_, index) : index;
            highest_written_ = written_ ? std::max(highest_written_, index) : index;
            written_ = true;
        }
        bool written() const { return written_; }
        uint64_t lowest_written() const { return lowest_written_; }
        uint64_t highest_written() const { return highest_written_; }

        // Publishes the view's tail (and storage, after growth). Once only.
        void Commit() {
            if (ring_ == nullptr) return;
            CircularBuffer* ring = std::exchange(ring_, nullptr);
            if (!grown_) {
                ring->tail_.store(tail_, std::memory_order_release);
                block_.Reset();
                return;
            }
            {
                SpinReadLock read(ring->lock_);
                SpinWriteLock write(ring->lock_);
                // The consumer may have changed or emptied items since the
                // growth copied them: those below what this view wrote come
                // again from the ring's storage.
                const uint64_t upto =
                    written_ ? std::min(creation_count_, lowest_written_) : creation_count_;
                CopyItems(ring->items_, ring->capacity_, items_, capacity_, head_, upto);
                uint64_t head = ring->head();
                if (head_ > head) head += ring->capacity_;
                ring->block_ = std::move(block_);
                ring->items_ = items_;
                ring->head_.store(head % capacity_, std::memory_order_release);
                ring->tail_.store(tail_, std::memory_order_release);
                ring->capacity_ = capacity_;
                ring->max_capacity_ = max_capacity_;
                ring->last_ = last_;
            }
        }

    private:
        friend class CircularBuffer;

        explicit WriterView(CircularBuffer* ring)
            : ring_(ring),
              head_(ring->head()),
              tail_(ring->tail()),
              capacity_(ring->capacity_),
              max_capacity_(ring->max_capacity_),
              last_(ring->last_),
              items_(ring->items_),
              block_(ring->block_.block(), ring->block_.data()) {
            creation_count_ = Distance(tail_);
        }

        uint64_t Distance(uint64_t to) const {
            return capacity_ == 0 ? 0 : (to + capacity_ - head_) % capacity_;
        }

        bool Grow(uint64_t need) {
            if (capacity_ == max_capacity_) return false;
            uint64_t grown = std::min(2 * capacity_, max_capacity_);
            while (grown - 1 < need) {
                if (grown == max_capacity_) return false;
                grown = std::min(2 * grown, max_capacity_);
            }
            Arena::Ptr block = NewBlock(grown);
            auto* items = reinterpret_cast<T*>(block.data());
            const uint64_t count = Count();
            if (!grown_) {
                // The ring's own storage: the consumer may be writing it.
                SpinReadLock read(ring_->lock_);
                SpinWriteLock write(ring_->lock_);
                CopyItems(items_, capacity_, items, grown, head_, count);
            } else {
                CopyItems(items_, capacity_, items, grown, head_, count);
            }
            block_ = std::move(block);
            items_ = items;
            tail_ = (head_ + count) % grown;
            capacity_ = grown;
            last_ = grown - 1;
            grown_ = true;
            return true;
        }

        CircularBuffer* ring_ = nullptr;
        uint64_t head_ = 0;
        uint64_t tail_ = 0;
        uint64_t capacity_ = 0;
        uint64_t max_capacity_ = 0;
        uint64_t last_ = 0;
        T* items_ = nullptr;
        Arena::Ptr block_;
        uint64_t creation_count_ = 0;
        bool grown_ = false;
        // Nothing written yet is its own state: a starting index would be
        // a real place in a ring of that many items.
        bool written_ = false;
        uint64_t lowest_written_ = 0;
        uint64_t highest_written_ = 0;
    };

private:
    static Arena::Ptr NewBlock(uint64_t capacity) {
        Arena::Block* block = Arena::AllocBlock("circularBuffer", capacity * sizeof(T));
        std::memset(static_cast<void*>(block->data), 0, capacity * sizeof(T));
        return Arena::Ptr(block, block->data);
    }

    // The `count` items from `head` of one storage into the same places of
    // another, modulo each one's capacity.
    static void CopyItems(const T* from, uint64_t from_capacity, T* to, uint64_t to_capacity,
                          uint64_t head, uint64_t count) {
        for (uint64_t i = 0; i < count; ++i) {
            to[(head + i) % to_capacity] = from[(head + i) % from_capacity];
        }
    }

    std::atomic<uint64_t> head_{0};
    std::atomic<uint64_t> tail_{0};
    uint64_t capacity_;
    uint64_t max_capacity_;
    uint64_t last_ = 0;
    T* items_ = nullptr;
    Arena::Ptr block_;
    SpinRWLock lock_;
};

}  // namespace Utp3
