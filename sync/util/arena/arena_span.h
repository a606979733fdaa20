// The memory that carries data through connection stacks: ArenaSpan, a run
// of bytes moved (never copied) from layer to layer, and CircularBuffer, the
// growing ring of spans behind every thread boundary of a stack.
//
// Threads: a span belongs to whoever holds it; releasing one on any thread
// only decrements its block's atomic use count. A CircularBuffer has one
// pushing thread at a time and any number of readers, which take turns; the
// ring is read without the pusher's lock, and growth of the storage keeps
// readers out through a spinning reader/writer pair.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "sync/util/arena/utp3_arena.h"
#include "sync/util/byte_vector.h"
#include "sync/util/locks/spin_rw_lock.h"

class SpanPool;

class ArenaSpan {
public:
    ArenaSpan() = default;
    ~ArenaSpan() { Reset(); }
    ArenaSpan(ArenaSpan&& other) noexcept { Take(other); }
    ArenaSpan& operator=(ArenaSpan&& other) noexcept {
        if (this != &other) {
            Reset();
            Take(other);
        }
        return *this;
    }
    ArenaSpan(const ArenaSpan&) = delete;
    ArenaSpan& operator=(const ArenaSpan&) = delete;

    // `size` bytes carved from the allocator's current block.
    static ArenaSpan Allocate(Utp3::SpanAlloc& allocator, uint64_t size);
    // A span over memory it does not own; the memory must outlive it.
    static ArenaSpan Borrow(const void* bytes, uint64_t size);
    // A span owning a malloc copy of the bytes.
    static ArenaSpan CopyOf(const void* bytes, uint64_t size);
    // A span owning `size` fresh malloc'ed bytes for its creator to fill.
    static ArenaSpan Uninitialized(uint64_t size);

    void Reset();
    // Marks the first `count` bytes as taken. Taken bytes may have been
    // handed on (Share), so they never become room for Prepend.
    void Consume(uint64_t count) {
        data_ += count;
        size_ -= count;
        headroom_ = 0;
    }
    // Keeps the first `count` bytes of a span that alone owns its memory in
    // front of the data, as room a lower layer may later write a header
    // into (Prepend) without a copy.
    void ReserveFront(uint32_t count) {
        data_ += count;
        size_ -= count;
        headroom_ += count;
    }
    // The reserved room in front of the data.
    uint32_t headroom() const { return headroom_; }
    // Takes `count` bytes of the reserved room back into the span; false,
    // with the span unchanged, when less room is reserved.
    bool Prepend(uint32_t count) {
        if (count > headroom_) return false;
        data_ -= count;
        size_ += count;
        headroom_ -= count;
        return true;
    }
    // Keeps only the first `size` bytes.
    void Truncate(uint64_t size) {
        if (size < size_) size_ = size;
    }
    // Counts `count` more bytes right after the span's end, which its owner
    // carved from the same block.
    void Extend(uint64_t count) { size_ += count; }
    // Moves the bytes out into a vector, leaving this span empty.
    ByteVector ToByteVector();
    // Carved from a SpanPool buffer: the bytes can be shared.
    bool pooled() const { return kind_ == kPooled; }
    // The memory stays valid for as long as the span holds it (whatever
    // else its allocator's owner may have to do first, see block()); false
    // for a borrowed or empty span.
    bool owns_memory() const { return block_ != nullptr || kind_ != kBorrowed; }
    // Another span over `size` of this span's bytes from `offset`, holding
    // the pooled buffer or the arena block for itself; empty for a span of
    // another kind (its memory has no use count) or a range outside it.
    ArenaSpan Share(uint64_t offset, uint64_t size) const;

    uint8_t* data() const { return data_; }
    uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Utp3::Arena::Block* block() const { return block_; }

    // For rings that keep spans as plain bytes: hands the span's reference
    // to its arena block to the caller, leaving the span empty; the caller
    // gives it back with Utp3::Arena::Drop or AdoptArena. Null, with the span
    // unchanged, for a span of any other kind.
    Utp3::Arena::Block* DetachArena();
    // A span over `size` bytes at `data` inside `block`, taking over one
    // reference to the block that the caller held.
    static ArenaSpan AdoptArena(Utp3::Arena::Block* block, uint8_t* data, uint64_t size);

private:
    friend class SpanPool;

    static constexpr int32_t kBorrowed = 1;
    static constexpr int32_t kMalloc = 0;
    // `memory_` is the SpanPool buffer the bytes were carved from.
    static constexpr int32_t kPooled = 2;

    void Take(ArenaSpan& other) {
        memory_ = other.memory_;
        block_ = other.block_;
        kind_ = other.kind_;
        headroom_ = other.headroom_;
        data_ = other.data_;
        size_ = other.size_;
        other.memory_ = nullptr;
        other.block_ = nullptr;
        other.kind_ = kBorrowed;
        other.headroom_ = 0;
        other.data_ = nullptr;
        other.size_ = 0;
    }

    void* memory_ = nullptr;
    Utp3::Arena::Block* block_ = nullptr;
    int32_t kind_ = kBorrowed;
    uint32_t headroom_ = 0;
    uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
};

// Recycled memory for received bytes, so that a fast stream does not pay for
// fresh (page-faulting) memory with every span. Spans are carved one after
// another from buffers of kBufferSize bytes; a buffer is reused once every
// span carved from it has been released, on whatever thread. The pool holds
// at most kMaxBuffers buffers; beyond that, and for spans too large or too
// small to be worth a share of a buffer, a span is a malloc of its own.
//
// Threads: Take and Purge on the owner's thread only; spans may be released
// anywhere. A buffer still used by spans when the pool goes is freed by its
// last span.
class SpanPool {
public:
    static constexpr uint64_t kBufferSize = 2 << 20;
    static constexpr size_t kMaxBuffers = 16;
    // Smaller spans might be kept for long by a reader and pin a whole
    // buffer; they are cheap to allocate anyway.
    static constexpr uint64_t kMinPooledSize = 32 << 10;

    SpanPool() = default;
    SpanPool(const SpanPool&) = delete;
    SpanPool& operator=(const SpanPool&) = delete;
    ~SpanPool();

    // `size` bytes for the caller to fill.
    ArenaSpan Take(uint64_t size);
    // The same from a pool buffer only; empty when the size is outside the
    // pooled range or the pool is full.
    ArenaSpan TakePooled(uint64_t size);
    // Frees the buffers no span uses.
    void Purge();

    size_t buffer_count() const { return buffers_.size(); }

private:
    friend class ArenaSpan;
    struct Buffer;

    // The buffer carved next: the current one while it has room, else an
    // idle one, else a new one; null when the pool is full.
    Buffer* Room(uint64_t size);

    std::vector<Buffer*> buffers_;
    Buffer* current_ = nullptr;
    uint64_t used_ = 0;
};

class CircularBuffer {
public:
    CircularBuffer(size_t initial_capacity, size_t max_capacity);
    explicit CircularBuffer(size_t capacity) : CircularBuffer(capacity, capacity) {}
    CircularBuffer() : CircularBuffer(1024) {}
    ~CircularBuffer();
    CircularBuffer(const CircularBuffer&) = delete;
    CircularBuffer& operator=(const CircularBuffer&) = delete;

    // Pusher thread. Never fails: past the maximum capacity the span waits in
    // the overflow list, and from then on every push goes there until the
    // readers have emptied it, so spans leave in the order they came.
    void Push(ArenaSpan span);
    // Reader threads: the oldest span, false when there is none.
    bool Pop(ArenaSpan* out);
    // Releases every span.
    void Clear();
    bool IsEmpty() const;

    size_t capacity() const { return capacity_.load(std::memory_order_acquire); }
    // The pushes that went to the overflow list since the count was taken.
    int32_t slow_hits() const { return slow_hits_.load(std::memory_order_relaxed); }
    int32_t TakeSlowHits() { return slow_hits_.exchange(0, std::memory_order_relaxed); }

private:
    ArenaSpan* Slots() const { return reinterpret_cast<ArenaSpan*>(storage_->data); }
    void Grow();
    void PushOverflow(ArenaSpan span);

    Utp3::Arena::Block* storage_ = nullptr;
    std::atomic<size_t> capacity_;
    const size_t max_capacity_;
    std::atomic<size_t> read_{0};
    std::atomic<size_t> write_{0};
    SpinRWLock storage_lock_;
    // Readers take turns: the receiving thread, and the cleanup thread that
    // drops what is left while the stack stops.
    std::mutex reader_mutex_;
    std::atomic<size_t> overflow_count_{0};
    std::mutex overflow_mutex_;
    std::deque<ArenaSpan> overflow_;
    std::atomic<int32_t> slow_hits_{0};
};
