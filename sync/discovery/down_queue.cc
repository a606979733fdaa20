#include "sync/discovery/down_queue.h"

#include <utility>

#include "sync/net/data_pipe.h"

void DownQueue::Write(DataPipe* layer, ArenaSpan span) {
    DataPipe* below = layer->lower();
    if (below == nullptr) return;
    Drain(layer);
    if (!waiting_.empty()) {
        waiting_.push_back(std::move(span));
        return;
    }
    if (!below->Write(layer, span) && !span.empty()) waiting_.push_back(std::move(span));
}

void DownQueue::Drain(DataPipe* layer) {
    DataPipe* below = layer->lower();
    while (below != nullptr && !waiting_.empty()) {
        if (!below->Write(layer, waiting_.front()) && !waiting_.front().empty()) return;
        waiting_.pop_front();
    }
}
