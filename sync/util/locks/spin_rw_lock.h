// A reader/writer lock that spins (yielding the processor) instead of
// sleeping: it guards settings values and the child lists of settings layers,
// whose holds last for one copy or one scan. Safe for concurrent use.
//
// Not recursive for writers, and a writer waits for every other reader: a
// thread that holds a read hold must not ask another lock of the same object
// for a write hold that some other reader of it is waiting on.
#pragma once

#include "sync/util/locks/spin_write_lock.h"

class SpinRWLock {
public:
    SpinRWLock() = default;
    SpinRWLock(const SpinRWLock&) = delete;
    SpinRWLock& operator=(const SpinRWLock&) = delete;

    void LockRead();
    void UnlockRead();

    SpinLockWords& words() { return words_; }

private:
    SpinLockWords words_;
};

class SpinReadHold {
public:
    explicit SpinReadHold(SpinRWLock& lock) : lock_(lock) { lock_.LockRead(); }
    ~SpinReadHold() { lock_.UnlockRead(); }
    SpinReadHold(const SpinReadHold&) = delete;
    SpinReadHold& operator=(const SpinReadHold&) = delete;

private:
    SpinRWLock& lock_;
};

// The write hold: a read hold, then the scoped writer on top of it; released
// in the opposite order.
class SpinWriteHold {
public:
    explicit SpinWriteHold(SpinRWLock& lock) : read_(lock), write_(lock.words()) {}

private:
    SpinReadHold read_;
    SpinWriteLock write_;
};
