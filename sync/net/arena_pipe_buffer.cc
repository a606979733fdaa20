/*
 * Queues arena spans first in, first out, in a circular array that grows up to a cap and a deque
 * for what exceeds it. Append copies bytes into the allocator's current block, while Reserve and
 * Commit let a caller write there directly; both extend the newest span when the bytes follow it.
 * last_ marks that span, and Settle clears it before reads and removals, so a span a reader has
 * seen is not extended afterwards.
 */
#include "sync/net/arena_pipe_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

ArenaPipeBuffer::ArenaPipeBuffer(std::string name)
    : allocator_(std::make_unique<Utp3::SpanAlloc>(std::move(name), kBlockSize)) {}

ArenaPipeBuffer::ArenaPipeBuffer(ArenaPipeBuffer&& other) noexcept
    : allocator_(std::move(other.allocator_)) {
    other.Settle();
    while (ArenaSpan* front = other.Front()) {
        Append(std::move(*front));
        other.RemoveFront(1);
    }
    // Replaces what Append counted during the loop, so refilling the overflow queue here does not
    // count as slow appends.
    slow_ = other.slow_;
    other.slow_ = 0;
    last_ = nullptr;
    other.allocator_ = std::make_unique<Utp3::SpanAlloc>("moved", kBlockSize);
}

ArenaPipeBuffer::~ArenaPipeBuffer() {
    Clear();
    if (allocator_) allocator_->Clear();
}

void ArenaPipeBuffer::Append(ArenaSpan span) {
    // While the overflow queue holds spans, new ones join it even if the ring has room; otherwise
    // they would be read before older ones.
    if (overflow_.empty() && count_ < kRingSpans) {
        if (count_ == ring_size_) GrowRing();
        ring_[write_] = std::move(span);
        last_ = &ring_[write_];
        write_ = (write_ + 1) % ring_size_;
        ++count_;
        return;
    }
    overflow_.push_back(std::move(span));
    last_ = &overflow_.back();
    ++slow_;
}

void ArenaPipeBuffer::GrowRing() {
    // The sizes run 8, 16, 32, 64, 128, 256 and then 330, since doubling 256 would pass the cap.
    const size_t size = ring_size_ == 0 ? kFirstRingSpans : std::min(ring_size_ * 2, kRingSpans);
    auto grown = std::make_unique<ArenaSpan[]>(size);
    // Unrolls the ring into queue order: a full ring of 8 with read_ at 3 moves slots 3 to 7 and
    // then 0 to 2 into slots 0 to 7. With no ring yet the loop does not run, so there is no modulo
    // by zero.
    for (size_t i = 0; i < count_; ++i) grown[i] = std::move(ring_[(read_ + i) % ring_size_]);
    // The last span may still be growing in place: it moves with the rest.
    if (last_ != nullptr && count_ != 0) last_ = &grown[count_ - 1];
    ring_ = std::move(grown);
    ring_size_ = size;
    read_ = 0;
    write_ = count_ % size;
}

void ArenaPipeBuffer::Append(const void* bytes, uint64_t length) {
    if (length == 0) return;
    Utp3::SpanAlloc& allocator = *allocator_;
    // Growing in place needs the last span to end exactly at the carving point, with room left in
    // the block. With 100 bytes used and the last span covering bytes 60 to 99, appending 50 makes
    // it cover 60 to 149, and used becomes 150.
    const bool adjacent = last_ != nullptr && allocator.currentBlock != nullptr &&
                          last_->block() == allocator.currentBlock &&
                          last_->data() + last_->size() == allocator.currentData + allocator.used &&
                          allocator.used + length <= allocator.capacity;
    if (adjacent) {
        std::memcpy(last_->data() + last_->size(), bytes, length);
        last_->Extend(length);
        allocator.used += length;
        return;
    }
    ArenaSpan span = ArenaSpan::Allocate(allocator, length);
    std::memcpy(span.data(), bytes, length);
    Append(std::move(span));
}

uint8_t* ArenaPipeBuffer::Reserve(uint64_t length) {
    Utp3::SpanAlloc& allocator = *allocator_;
    if (allocator.currentBlock != nullptr && allocator.used + length <= allocator.capacity)
        return allocator.currentData + allocator.used;
    // Refused before the current block is given up, so a request that is too large changes
    // nothing.
    if (length > kBlockSize) return nullptr;
    // On to the next block, as a carve that does not fit would go.
    allocator.FlushPending();
    if (allocator.currentBlock != nullptr) Utp3::Arena::Drop(allocator.currentBlock);
    Utp3::Arena::Block* next = allocator.NextBlock();
    // The allocator's own use of its current block, matching the Drop above when a block is left.
    next->useCount.fetch_add(1, std::memory_order_acq_rel);
    allocator.currentBlock = next;
    allocator.currentData = next->data;
    allocator.capacity = next->size;
    allocator.used = 0;
    last_ = nullptr;
    return length <= allocator.capacity ? allocator.currentData : nullptr;
}

void ArenaPipeBuffer::Commit(uint64_t written) {
    if (written == 0) return;
    Utp3::SpanAlloc& allocator = *allocator_;
    // No test for room, unlike Append: Reserve has already made sure of it.
    const bool adjacent = last_ != nullptr && allocator.currentBlock != nullptr &&
                          last_->block() == allocator.currentBlock &&
                          last_->data() + last_->size() == allocator.currentData + allocator.used;
    if (adjacent) {
        last_->Extend(written);
        allocator.used += written;
        return;
    }
    // Carved where the bytes were written: the room is the current block's.
    Append(ArenaSpan::Allocate(allocator, written));
}

void ArenaPipeBuffer::Settle() {
    if (allocator_) allocator_->FlushPending();
    last_ = nullptr;
}

ArenaSpan* ArenaPipeBuffer::Front() {
    Settle();
    // The pointer lasts until the span is removed or an append grows the ring, which moves the
    // spans.
    if (count_ != 0) return &ring_[read_];
    return overflow_.empty() ? nullptr : &overflow_.front();
}

void ArenaPipeBuffer::RemoveFront(size_t count) {
    Settle();
    for (; count > 0 && count_ > 0; --count) {
        ring_[read_].Reset();
        read_ = (read_ + 1) % ring_size_;
        --count_;
    }
    for (; count > 0 && !overflow_.empty(); --count) overflow_.pop_front();
}

void ArenaPipeBuffer::Clear() {
    RemoveFront(span_count());
}

bool ArenaPipeBuffer::IsEmpty() {
    Settle();
    return count_ == 0 && overflow_.empty();
}

void ArenaPipeBuffer::Trim() {
    Settle();
    if (count_ != 0 || !overflow_.empty()) {
        allocator_->blocks().Compact();
        return;
    }
    // Spans taken out earlier may still hold blocks: those go with their
    // last span.
    allocator_->Clear();
    ring_.reset();
    ring_size_ = 0;
    read_ = 0;
    write_ = 0;
}

size_t ArenaPipeBuffer::block_count() {
    Settle();
    return allocator_->blocks().size();
}

std::function<void()> ArenaPipeBuffer::ToCleanup() {
    // Flushed while the allocator is still in place: the move constructor takes it first, so its
    // own Settle has nothing to flush.
    Settle();
    // Shared because std::function needs a copyable callable and the buffer can only be moved.
    auto held = std::make_shared<ArenaPipeBuffer>(std::move(*this));
    return [held]() mutable {
        held->Clear();
        held->allocator_->Clear();
        held.reset();
    };
}
