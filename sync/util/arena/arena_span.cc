/*
 * Hands out byte spans that know how their memory is given back, and queues them between threads.
 * A span's memory comes from an arena block, a pool buffer, malloc or a caller who keeps it, and
 * Reset picks the matching release. Arena blocks and pool buffers are counted, so several spans
 * can lie in one and the last use decides when it is free again. SpanPool carves spans from large
 * buffers and falls back to malloc. CircularBuffer passes spans in order through a ring that grows
 * up to a limit, then through a locked overflow list.
 */
#include "sync/util/arena/arena_span.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "sync/logging/pnlog.h"

// ---------------------------------------------------------------------------
// ArenaSpan

ArenaSpan ArenaSpan::Allocate(Utp3::SpanAlloc& allocator, uint64_t size) {
    using Utp3::Arena::Block;
    ArenaSpan span;
    // The span's use is tallied in pendingCount instead of being added to the block's atomic count
    // here. The tally belongs to one block, so it is flushed before pendingBlock changes.
    auto carve = [&](Block* block) {
        if (allocator.pendingBlock != block) {
            allocator.FlushPending();
            allocator.pendingBlock = block;
        }
        ++allocator.pendingCount;
        span.memory_ = allocator.currentData + allocator.used;
        span.block_ = block;
        span.data_ = static_cast<uint8_t*>(span.memory_);
        span.size_ = size;
        allocator.used += size;
    };
    if (allocator.currentBlock != nullptr && allocator.used + size <= allocator.capacity) {
        carve(allocator.currentBlock);
        return span;
    }
    // The old block has no room left for this span. Its tallied uses are flushed before the
    // allocator drops its own use, so the drop does not come ahead of the spans already carved.
    allocator.FlushPending();
    if (allocator.currentBlock != nullptr) {
        Utp3::Arena::Drop(allocator.currentBlock);
    }
    Block* next = allocator.NextBlock();
    next->useCount.fetch_add(1, std::memory_order_acq_rel);
    allocator.currentBlock = next;
    allocator.currentData = next->data;
    allocator.capacity = next->size;
    allocator.used = 0;
    if (size <= allocator.capacity) {
        carve(next);
        return span;
    }
    // Larger than any block the allocator chose: a block of its own.
    Block* own = allocator.GetBlock(size);
    // This use belongs to the span itself and bypasses the tally. The block fetched before stays
    // current with nothing used, ready for later, smaller spans.
    own->useCount.fetch_add(1, std::memory_order_acq_rel);
    span.memory_ = own->data;
    span.block_ = own;
    span.data_ = own->data;
    span.size_ = size;
    return span;
}

// The span does not own the bytes: Reset leaves them alone, so they must outlive it.
ArenaSpan ArenaSpan::Borrow(const void* bytes, uint64_t size) {
    ArenaSpan span;
    span.memory_ = const_cast<void*>(bytes);
    span.kind_ = kBorrowed;
    span.data_ = static_cast<uint8_t*>(span.memory_);
    span.size_ = size;
    return span;
}

ArenaSpan ArenaSpan::CopyOf(const void* bytes, uint64_t size) {
    ArenaSpan span = Uninitialized(size);
    if (size != 0) std::memcpy(span.memory_, bytes, size);
    return span;
}

ArenaSpan ArenaSpan::Uninitialized(uint64_t size) {
    ArenaSpan span;
    // One byte is requested for size 0 because malloc(0) may return null, which the assertion
    // would take for a failure.
    span.memory_ = std::malloc(size == 0 ? 1 : size);
    HARD_ASSERT(span.memory_ != nullptr);
    span.kind_ = kMalloc;
    span.data_ = static_cast<uint8_t*>(span.memory_);
    span.size_ = size;
    return span;
}

// A SpanPool buffer: the header, then kBufferSize bytes. One use is the
// pool's own while it lists the buffer, one more each span carved from it.
// The header fills a cache line, so the bytes start on one.
struct alignas(64) SpanPool::Buffer {
    std::atomic<uint64_t> uses{1};

    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
    // Whoever drops the last use frees the buffer, be it the pool or a span that outlived it. The
    // acquire-release order makes the other holders' accesses happen before the free.
    static void Unref(Buffer* buffer) {
        if (buffer->uses.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            buffer->~Buffer();
            std::free(buffer);  // from aligned_alloc
        }
    }
};

// The block is tested first, since an arena span's memory must not reach free. Clearing every
// field afterwards makes a second Reset harmless.
void ArenaSpan::Reset() {
    if (block_ != nullptr) {
        // Listed blocks stay with their allocator, which reuses them once idle.
        Utp3::Arena::Drop(block_);
    } else if (kind_ == kPooled) {
        SpanPool::Buffer::Unref(static_cast<SpanPool::Buffer*>(memory_));
    } else if (memory_ != nullptr && kind_ != kBorrowed) {
        std::free(memory_);
    }
    memory_ = nullptr;
    block_ = nullptr;
    kind_ = kBorrowed;
    headroom_ = 0;
    data_ = nullptr;
    size_ = 0;
}

// Hands the span's use of its block to the caller, uncounted; AdoptArena takes it back the same
// way. Clearing block_ first keeps Reset from dropping that use. A span outside the arena is left
// untouched and gives null.
Utp3::Arena::Block* ArenaSpan::DetachArena() {
    Utp3::Arena::Block* block = block_;
    if (block == nullptr) return nullptr;
    block_ = nullptr;
    Reset();
    return block;
}

ArenaSpan ArenaSpan::AdoptArena(Utp3::Arena::Block* block, uint8_t* data, uint64_t size) {
    ArenaSpan span;
    span.memory_ = data;
    span.block_ = block;
    span.data_ = data;
    span.size_ = size;
    return span;
}

ByteVector ArenaSpan::ToByteVector() {
    // Built before Reset, which may free the bytes that data_ points to.
    ByteVector bytes(data_, size_);
    Reset();
    return bytes;
}

// ---------------------------------------------------------------------------
// SpanPool

SpanPool::~SpanPool() {
    // Only the pool's own use goes; a buffer with live spans stays until the last of them is
    // reset.
    for (Buffer* buffer : buffers_) Buffer::Unref(buffer);
}

// Finds a buffer with room at used_, or null when the list is full or memory runs out. Space left
// at the end of a buffer that is no longer current is not used until all its spans are gone. A
// count of 1 cannot rise behind the check, as no span is left for Share to work from.
SpanPool::Buffer* SpanPool::Room(uint64_t size) {
    if (current_ != nullptr && used_ + size <= kBufferSize) return current_;
    for (Buffer* buffer : buffers_) {
        // Only the pool's own use is left: every span carved from it is gone.
        if (buffer->uses.load(std::memory_order_acquire) == 1) {
            current_ = buffer;
            used_ = 0;
            return buffer;
        }
    }
    if (buffers_.size() >= kMaxBuffers) return nullptr;
    void* memory = std::aligned_alloc(alignof(Buffer), sizeof(Buffer) + kBufferSize);
    if (memory == nullptr) return nullptr;
    buffers_.push_back(new (memory) Buffer);
    current_ = buffers_.back();
    used_ = 0;
    return current_;
}

ArenaSpan ArenaSpan::Share(uint64_t offset, uint64_t size) const {
    ArenaSpan span;
    // The offset is tested first so that the subtraction cannot wrap. With 100 bytes and offset
    // 40, up to 60 may be shared; more gives an empty span.
    if (offset > size_ || size > size_ - offset || size == 0) return span;
    if (block_ != nullptr) {
        block_->useCount.fetch_add(1, std::memory_order_acq_rel);
        span.block_ = block_;
        span.memory_ = data_ + offset;
    } else if (kind_ == kPooled) {
        static_cast<SpanPool::Buffer*>(memory_)->uses.fetch_add(1, std::memory_order_acq_rel);
        // A pooled span keeps the buffer's address here, not that of its bytes, because Reset
        // finds the use count through it. Malloc and borrowed spans have no count to share, so
        // they give an empty span.
        span.memory_ = memory_;
        span.kind_ = kPooled;
    } else {
        return span;
    }
    span.data_ = data_ + offset;
    span.size_ = size;
    return span;
}

ArenaSpan SpanPool::Take(uint64_t size) {
    ArenaSpan span = TakePooled(size);
    return span.empty() ? ArenaSpan::Uninitialized(size) : std::move(span);
}

// Gives an empty span when the size is outside the pooled range or Room finds nothing; Take then
// turns to malloc.
ArenaSpan SpanPool::TakePooled(uint64_t size) {
    Buffer* buffer = nullptr;
    if (size >= kMinPooledSize && size <= kBufferSize) buffer = Room(size);
    if (buffer == nullptr) return ArenaSpan();
    buffer->uses.fetch_add(1, std::memory_order_acq_rel);
    ArenaSpan span;
    span.memory_ = buffer;
    span.kind_ = ArenaSpan::kPooled;
    span.data_ = buffer->bytes() + used_;
    span.size_ = size;
    // The next span starts on a cache line of its own.
    used_ += (size + 63) & ~uint64_t{63};
    return span;
}

// Frees the idle buffers and keeps listing those with live spans, which Room can reuse later. The
// current buffer may be among the freed, so it is forgotten and the next Take searches anew.
void SpanPool::Purge() {
    std::vector<Buffer*> kept;
    for (Buffer* buffer : buffers_) {
        if (buffer->uses.load(std::memory_order_acquire) == 1) {
            Buffer::Unref(buffer);
        } else {
            kept.push_back(buffer);
        }
    }
    buffers_.swap(kept);
    current_ = nullptr;
    used_ = 0;
}

// ---------------------------------------------------------------------------
// CircularBuffer

CircularBuffer::CircularBuffer(size_t initial_capacity, size_t max_capacity)
    : capacity_(initial_capacity < 2 ? 2 : initial_capacity),
      max_capacity_(max_capacity < capacity_.load() ? capacity_.load() : max_capacity) {
    // The slots are raw memory; Push constructs a span in one and Pop destroys it. There are at
    // least two slots because one always stays free to tell a full ring from an empty one.
    storage_ = Utp3::Arena::AllocBlock("circularBuffer", capacity_.load() * sizeof(ArenaSpan));
    storage_->useCount.store(1);
}

CircularBuffer::~CircularBuffer() {
    Clear();
    Utp3::Arena::Unref(storage_);
}

bool CircularBuffer::IsEmpty() const {
    return read_.load(std::memory_order_acquire) == write_.load(std::memory_order_acquire) &&
           overflow_count_.load(std::memory_order_acquire) == 0;
}

void CircularBuffer::PushOverflow(ArenaSpan span) {
    std::lock_guard<std::mutex> lock(overflow_mutex_);
    overflow_.push_back(std::move(span));
    overflow_count_.fetch_add(1, std::memory_order_release);
    slow_hits_.fetch_add(1, std::memory_order_relaxed);
}

// Once a span has overflowed, later ones must follow it there until Pop has drained the list, or
// they would overtake it. The write position is advanced without a compare, so only one thread may
// push at a time.
void CircularBuffer::Push(ArenaSpan span) {
    if (overflow_count_.load(std::memory_order_acquire) != 0) {
        PushOverflow(std::move(span));
        return;
    }
    size_t capacity = capacity_.load(std::memory_order_relaxed);
    size_t write = write_.load(std::memory_order_relaxed);
    // With capacity 4, write 3 and read 0, the next position would be 0: the ring is full with
    // three spans.
    if ((write + 1) % capacity == read_.load(std::memory_order_acquire)) {
        if (capacity >= max_capacity_) {
            PushOverflow(std::move(span));
            return;
        }
        Grow();
        capacity = capacity_.load(std::memory_order_relaxed);
        // Grow moved the spans to the front, so the old position no longer holds.
        write = write_.load(std::memory_order_relaxed);
    }
    new (&Slots()[write]) ArenaSpan(std::move(span));
    // Published only after the slot is constructed, so a reader that sees the new position also
    // sees the span.
    write_.store((write + 1) % capacity, std::memory_order_release);
}

void CircularBuffer::Grow() {
    SpinReadHold read(storage_lock_);
    SpinWriteLock write(storage_lock_);
    const size_t old_capacity = capacity_.load(std::memory_order_relaxed);
    const size_t new_capacity = old_capacity * 2 < max_capacity_ ? old_capacity * 2 : max_capacity_;
    Utp3::Arena::Block* storage =
        Utp3::Arena::AllocBlock("circularBuffer", new_capacity * sizeof(ArenaSpan));
    storage->useCount.store(1);
    ArenaSpan* from = Slots();
    ArenaSpan* to = reinterpret_cast<ArenaSpan*>(storage->data);
    size_t count = 0;
    const size_t end = write_.load(std::memory_order_relaxed);
    // Unrolls the ring in reading order: with capacity 4, read 2 and write 1, slots 2, 3 and 0
    // become 0, 1 and 2, and write becomes 3.
    for (size_t at = read_.load(std::memory_order_relaxed); at != end;
         at = (at + 1) % old_capacity) {
        new (&to[count++]) ArenaSpan(std::move(from[at]));
        from[at].~ArenaSpan();
    }
    Utp3::Arena::Unref(storage_);
    storage_ = storage;
    read_.store(0, std::memory_order_relaxed);
    write_.store(count, std::memory_order_relaxed);
    capacity_.store(new_capacity, std::memory_order_release);
}

bool CircularBuffer::Pop(ArenaSpan* out) {
    // Readers take turns, so read_ has one writer here and the order of removal holds.
    std::lock_guard<std::mutex> turn(reader_mutex_);
    for (;;) {
        // Looked at before the ring: every span the ring holds then came
        // before the overflow's, and while the overflow is not empty the
        // pusher adds nothing to the ring. Looking only after finding the
        // ring empty would let the pusher fill it and overflow in between,
        // and a newer span would leave before older ones.
        const size_t overflowed = overflow_count_.load(std::memory_order_acquire);
        {
            SpinReadHold hold(storage_lock_);
            const size_t read = read_.load(std::memory_order_relaxed);
            if (read != write_.load(std::memory_order_acquire)) {
                ArenaSpan& slot = Slots()[read];
                *out = std::move(slot);
                // The slot is destroyed before read_ advances, since the pusher may construct a
                // new span in it right after.
                slot.~ArenaSpan();
                read_.store((read + 1) % capacity_.load(std::memory_order_relaxed),
                            std::memory_order_release);
                return true;
            }
        }
        if (overflowed == 0) {
            // Spans may have overflowed since: the ring is looked at again first.
            if (overflow_count_.load(std::memory_order_acquire) == 0) return false;
            continue;
        }
        std::lock_guard<std::mutex> lock(overflow_mutex_);
        if (overflow_.empty()) return false;
        *out = std::move(overflow_.front());
        overflow_.pop_front();
        overflow_count_.fetch_sub(1, std::memory_order_release);
        return true;
    }
}

// Drains through Pop so that each queued span releases its memory; the destructor needs this
// before it lets go of the slots.
void CircularBuffer::Clear() {
    ArenaSpan span;
    while (Pop(&span)) span.Reset();
}
