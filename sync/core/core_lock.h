// The one process-wide recursive core mutex. Code that changes core state,
// settings layers included, outside the core message thread holds it through
// a scoped CoreLock. Lock order: the core lock before the network lock.
#pragma once

#include <cstdint>

class CoreLock {
public:
    CoreLock();
    ~CoreLock();
    CoreLock(const CoreLock&) = delete;
    CoreLock& operator=(const CoreLock&) = delete;

    static bool IsHeldByCurrentThread();
    // How many CoreLock holders the calling thread has open (0 when not owner).
    static int32_t Depth();
};
