// A datagram held in a ring item: its bytes and one reference to the arena
// block they lie in, as plain values the ring can copy as bytes. Whoever
// holds the item gives the reference back (Release) exactly once.
//
// Threads: a raw span belongs to whoever holds it; releasing one on any
// thread only decrements its block's atomic use count.
#pragma once

#include <cstdint>

#include "sync/util/arena/arena_span.h"

namespace Utp3 {

struct RawSpan {
    Arena::Block* block = nullptr;
    uint8_t* data = nullptr;
    uint64_t size = 0;

    bool empty() const { return data == nullptr; }
};

// Takes over a span. A span of memory outside the arena is copied into a
// block of its own, which its last release frees.
RawSpan TakeRaw(ArenaSpan&& span);
// Gives the reference back and empties the raw span.
void Release(RawSpan& span);
// Back into a span that owns the reference; the raw span is emptied.
ArenaSpan ToArenaSpan(RawSpan& span);

// Gathers releases of consecutive spans of one block into one atomic step.
class ReleaseBatch {
public:
    ReleaseBatch() = default;
    ReleaseBatch(const ReleaseBatch&) = delete;
    ReleaseBatch& operator=(const ReleaseBatch&) = delete;
    ~ReleaseBatch() { Flush(); }

    void Add(RawSpan& span);
    void Flush();

private:
    Arena::Block* block_ = nullptr;
    uint64_t count_ = 0;
};

}  // namespace Utp3
