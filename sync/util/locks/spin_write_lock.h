// The two words of a spinning reader/writer lock and its scoped writer.
//
// The transport's packet paths and the settings values share this lock form:
// holds are short (a scan or a copy), so waiters yield the processor instead
// of sleeping in the kernel. Safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>

struct SpinLockWords {
    // Holders, a writer's own read hold included.
    std::atomic<int32_t> readers{0};
    // 0, or 1 while a writer holds or is waiting for the lock.
    std::atomic<int32_t> writer{0};
};

// Scoped writer. The caller already holds one read hold on the words, so the
// writer waits until it is the only reader left; the caller releases its read
// hold after this object is gone.
class SpinWriteLock {
public:
    explicit SpinWriteLock(SpinLockWords& words);
    ~SpinWriteLock();

    SpinWriteLock(const SpinWriteLock&) = delete;
    SpinWriteLock& operator=(const SpinWriteLock&) = delete;

private:
    SpinLockWords& words_;
};
