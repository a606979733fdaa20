// The shared record of the core's run-time services. Objects that queue work
// long after they were created (files controllers, connection layers) keep a
// shared reference to it instead of reaching for the core's singletons, and
// find out through the weak references whether a service is still alive.
//
// Holds only what its users need so far; the core fills in the rest (disk
// pools' completer, DNS resolver, settings) as those services arrive.
#pragma once

#include <memory>

class WorkerPool;

struct RunContext {
    // The core's pool; expires once the core has torn it down at shutdown.
    std::weak_ptr<WorkerPool> worker_pool;
};
