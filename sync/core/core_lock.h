// The process-wide recursive core lock. Process-wide because the core thread
// and the listener list it guards are. Every object of the core (the manager
// and everything it owns) is touched under it: the core message thread holds
// it for each whole pass of its loop, and any other thread that reads or
// changes core objects holds it through a scoped CoreLock.
//
// Lock order: the core lock comes first. Code that holds it may take the
// network lock (sync/net/network_lock.h) inside it; a thread that holds the
// network lock must never take the core lock (debug builds stop on it). Queue
// mutexes of the core (message queue, profiler samples) are leaf locks: they
// are never held while calling out, so they nest inside either.
//
// Threads: any thread may construct a CoreLock. A scope object belongs to the
// thread that made it.
#pragma once

#include <cstdint>

class CoreLock {
public:
    // Takes the lock at once unless `lock_now` is false.
    explicit CoreLock(bool lock_now = true);
    // Releases what this scope holds.
    ~CoreLock();
    CoreLock(const CoreLock&) = delete;
    CoreLock& operator=(const CoreLock&) = delete;

    // Re-takes the lock after an early release; does nothing when held.
    void Lock();
    // Early release (around long waits); does nothing when not held. An inner
    // scope's release keeps the lock while an outer scope of the thread holds it.
    void Unlock();
    bool IsHeld() const { return held_; }

    static bool IsHeldByCurrentThread();
    // Nested holds of the calling thread (0 when it does not own the lock).
    static int32_t Depth();

private:
    bool held_ = false;
};

// True when the calling thread holds the core lock.
bool IsCoreLockHeld();
