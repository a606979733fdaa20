// The asynchronous name resolver. Look-ups run on worker threads and their
// results come back through this completer's queues, which the core message
// thread drains. Only the completer side exists so far; the look-ups arrive
// with the network layer.
//
// Threads: as WorkCompleter.
#pragma once

#include <atomic>
#include <cstdint>

#include "sync/core/work/work_completer.h"

class DnsResolver : public WorkCompleter {
public:
    // The queue to which finished look-ups are handed.
    void SetCompletionQueue(int32_t id) { completion_queue_.store(id); }
    int32_t GetCompletionQueue() const { return completion_queue_.load(); }

private:
    std::atomic<int32_t> completion_queue_{-1};
};
