// What a layer passes down, in order: a span the layer below cannot take
// yet (a thread hop refuses past its bound) waits here, with everything
// after it, until the layer below takes it on a later write or OnWritable.
//
// Threads: the owning layer's thread.
#pragma once

#include <cstdint>
#include <deque>

#include "sync/util/arena/arena_span.h"

class DataPipe;

class DownQueue {
public:
    // Writes to `layer`'s lower layer, behind whatever waits.
    void Write(DataPipe* layer, ArenaSpan span);
    // Hands on what waits, as far as the layer below takes it.
    void Drain(DataPipe* layer);
    void Clear() {
        waiting_.clear();
        bytes_ = 0;
    }
    bool empty() const { return waiting_.empty(); }
    // What waits, in bytes: the writer's measure of how far the layers below
    // have fallen behind.
    uint64_t bytes() const { return bytes_; }

private:
    std::deque<ArenaSpan> waiting_;
    uint64_t bytes_ = 0;
};
