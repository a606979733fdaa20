// Received bytes not yet consumed, kept as the spans they arrived in with
// their running total. Readers copy bytes out across span boundaries; a
// layer that hands bytes on moves whole spans, and cuts a span at the end
// of what it hands on by sharing its memory where the span allows it (else
// by copying the smaller side), so that payloads are rarely copied.
//
// Threads: one thread at a time, like the layer that owns it.
#pragma once

#include <cstdint>
#include <deque>

#include "sync/util/arena/arena_span.h"

class BufferQueue {
public:
    BufferQueue() = default;
    BufferQueue(const BufferQueue&) = delete;
    BufferQueue& operator=(const BufferQueue&) = delete;

    // An empty span is dropped.
    void Append(ArenaSpan span);
    uint64_t size() const { return total_; }
    bool empty() const { return total_ == 0; }
    size_t span_count() const { return spans_.size(); }

    // Copies the first `n` bytes out and consumes them; false, with nothing
    // consumed, when fewer are queued.
    bool Read(void* out, uint64_t n);
    // The same without consuming.
    bool Peek(void* out, uint64_t n) const;
    // Consumes four bytes as a big-endian value.
    bool ReadUInt32BE(uint32_t* out);
    // Drops the first `n` bytes (all of them when fewer are queued).
    void Skip(uint64_t n);
    // Moves the first `n` bytes to the end of `to`; false, with nothing
    // moved, when fewer are queued.
    bool MoveTo(BufferQueue& to, uint64_t n);
    // The first `n` bytes as one span with `headroom` bytes reserved in
    // front (ArenaSpan::ReserveFront): the head span itself when it holds
    // exactly those bytes and needs no room, else a copy. Empty when fewer
    // are queued.
    ArenaSpan TakeSpan(uint64_t n, uint32_t headroom = 0);
    void Clear();

private:
    // The first `n` bytes of the head span, which holds more than `n`.
    ArenaSpan SplitFront(uint64_t n);

    std::deque<ArenaSpan> spans_;
    uint64_t total_ = 0;
};
