// A reader/writer lock that spins (yielding the processor) instead of
// sleeping in the kernel: it guards data read often by several threads and
// changed rarely, whose holds last for one copy or one scan (the transport's
// packet queues, settings values, the child lists of settings layers).
//
// A thread always enters as a reader; a thread that must change the data
// upgrades its own read hold with a SpinWriteLock and, once that is gone,
// still reads until it drops its read hold. While a writer holds `writer`,
// new readers back out and wait; the writer waits only for the readers that
// were inside when it claimed the word.
//
// Safe for concurrent use, with two rules the users keep: at most one thread
// at a time upgrades a given lock (two upgraders would wait for each other
// for ever), and the lock is not recursive (a writer takes no second read
// hold and no second SpinWriteLock on it).
#pragma once

#include <atomic>
#include <cstdint>

class SpinRWLock {
public:
    SpinRWLock() = default;
    SpinRWLock(const SpinRWLock&) = delete;
    SpinRWLock& operator=(const SpinRWLock&) = delete;

    void LockRead();
    void UnlockRead();

    // Holders, a writer's own read hold included.
    std::atomic<int32_t> readers{0};
    // 0, or 1 while a writer holds or waits for the lock.
    std::atomic<int32_t> writer{0};
};

// A scoped read hold; built on a null pointer it holds nothing.
class SpinReadLock {
public:
    explicit SpinReadLock(SpinRWLock* lock) : lock_(lock) {
        if (lock_ != nullptr) lock_->LockRead();
    }
    explicit SpinReadLock(SpinRWLock& lock) : SpinReadLock(&lock) {}
    ~SpinReadLock() {
        if (lock_ != nullptr) lock_->UnlockRead();
    }
    SpinReadLock(const SpinReadLock&) = delete;
    SpinReadLock& operator=(const SpinReadLock&) = delete;

private:
    SpinRWLock* lock_;
};

// The older name of the read hold, kept for the settings layers.
using SpinReadHold = SpinReadLock;

// The scoped exclusive hold on top of the caller's own read hold: it claims
// `writer`, then waits until the caller is the only reader left. Releasing it
// leaves `readers` alone: the caller drops its read hold separately. Built on
// a null pointer it takes nothing. Movable: the moved-from guard holds
// nothing.
class SpinWriteLock {
public:
    explicit SpinWriteLock(SpinRWLock* lock);
    explicit SpinWriteLock(SpinRWLock& lock) : SpinWriteLock(&lock) {}
    ~SpinWriteLock() { Release(); }
    SpinWriteLock(SpinWriteLock&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    // Releases this guard's own lock before it takes over the other's.
    SpinWriteLock& operator=(SpinWriteLock&& other) noexcept;
    SpinWriteLock(const SpinWriteLock&) = delete;
    SpinWriteLock& operator=(const SpinWriteLock&) = delete;

    bool holds() const { return lock_ != nullptr; }

private:
    void Release();

    SpinRWLock* lock_;
};

// A read hold and the upgrade on top of it, released in the opposite order.
class SpinWriteHold {
public:
    explicit SpinWriteHold(SpinRWLock& lock) : read_(lock), write_(lock) {}

private:
    SpinReadLock read_;
    SpinWriteLock write_;
};
