/*
 * Passes spans to the layer below in order and keeps back those it refuses; without a lower layer,
 * Write drops the span.
 */
#include "sync/discovery/down_queue.h"

#include <utility>

#include "sync/net/data_pipe.h"

void DownQueue::Write(DataPipe* layer, ArenaSpan span) {
    DataPipe* below = layer->lower();
    if (below == nullptr) return;
    Drain(layer);
    // A refused span may have been taken in part, so only what is left is counted and queued.
    if (waiting_.empty() && (below->Write(layer, span) || span.empty())) return;
    bytes_ += span.size();
    waiting_.push_back(std::move(span));
}

void DownQueue::Drain(DataPipe* layer) {
    DataPipe* below = layer->lower();
    while (below != nullptr && !waiting_.empty()) {
        ArenaSpan& front = waiting_.front();
        const uint64_t before = front.size();
        if (!below->Write(layer, front) && !front.empty()) {
            // The layer below may take part of a span it refuses.
            bytes_ -= before - front.size();
            return;
        }
        bytes_ -= before;
        waiting_.pop_front();
    }
}
