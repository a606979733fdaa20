// A queue of spans with its own span allocator: the store of an encryption
// layer and of a UDP stream socket. Bytes appended here are carved from the
// buffer's blocks, and an append right after the last span's bytes grows that
// span instead of starting a new one. The first spans wait in an inline ring;
// when it is full they go to an overflow queue, counted as slow. The ring
// starts small and grows as spans wait; an empty buffer's Trim gives back the
// ring and every block, so that a connection that carries nothing holds only
// the buffer itself.
//
// Threads: one owner thread uses the buffer; spans taken out of it may be
// released on any thread (their blocks count uses atomically). The function
// ToCleanup returns may run on any thread once the owner has let go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "sync/util/arena/arena_span.h"

class ArenaPipeBuffer {
public:
    static constexpr size_t kRingSpans = 330;
    // The ring's first size; it doubles up to kRingSpans.
    static constexpr size_t kFirstRingSpans = 8;
    static constexpr uint64_t kBlockSize = 0x8000;

    explicit ArenaPipeBuffer(std::string name);
    ArenaPipeBuffer(ArenaPipeBuffer&& other) noexcept;
    ArenaPipeBuffer& operator=(ArenaPipeBuffer&&) = delete;
    ~ArenaPipeBuffer();

    void Append(ArenaSpan span);
    // Copies the bytes into the buffer's own blocks.
    void Append(const void* bytes, uint64_t length);
    // Room for up to `length` bytes, written in place and then appended with
    // Commit, which saves a producer its own scratch copy; null when no
    // block has that much room (at most kBlockSize). Nothing else may touch
    // the buffer between the two calls.
    uint8_t* Reserve(uint64_t length);
    // Appends the first `written` bytes of the room Reserve gave.
    void Commit(uint64_t written);
    // The first span; null when the buffer is empty.
    ArenaSpan* Front();
    // Releases the first `count` spans.
    void RemoveFront(size_t count);
    void Clear();
    bool IsEmpty();
    size_t span_count() const { return count_ + overflow_.size(); }
    // Gives back the blocks no span uses any more; when the buffer is empty,
    // the ring and the current block as well.
    void Trim();
    // Spans the ring has room for now; 0 until the first append.
    size_t ring_capacity() const { return ring_size_; }
    // Blocks the buffer's allocator holds, in use or idle.
    size_t block_count();
    // Moves the contents into a buffer that the returned function releases,
    // with its blocks, when it runs (after the stack has been deleted).
    std::function<void()> ToCleanup();
    // The appends that went to the overflow queue since the last call.
    uint64_t TakeSlowCount() {
        const uint64_t slow = slow_;
        slow_ = 0;
        return slow;
    }

private:
    // Before spans are read or removed: the carved uses reach their block,
    // and later appends start a new span.
    void Settle();
    // Room for one more span in the ring, which is full.
    void GrowRing();

    std::unique_ptr<ArenaSpan[]> ring_;
    size_t ring_size_ = 0;
    size_t read_ = 0;
    size_t write_ = 0;
    size_t count_ = 0;
    std::deque<ArenaSpan> overflow_;
    uint64_t slow_ = 0;
    ArenaSpan* last_ = nullptr;
    std::unique_ptr<Utp3::SpanAlloc> allocator_;
};
