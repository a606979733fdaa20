#include "sync/util/locks/spin_rw_lock.h"

#include <sched.h>

// The waits use sequentially consistent accesses on purpose: a reader adds
// itself to `readers` and then reads `writer`, while a writer sets `writer`
// and then reads `readers`; with weaker orders both could miss each other.

void SpinRWLock::LockRead() {
    for (;;) {
        while (writer.load() != 0) sched_yield();
        readers.fetch_add(1);
        if (writer.load() == 0) return;
        readers.fetch_sub(1);
    }
}

void SpinRWLock::UnlockRead() {
    readers.fetch_sub(1, std::memory_order_release);
}

SpinWriteLock::SpinWriteLock(SpinRWLock* lock) : lock_(lock) {
    if (lock_ == nullptr) return;
    int32_t expected = 0;
    while (!lock_->writer.compare_exchange_weak(expected, 1)) {
        expected = 0;
        sched_yield();
    }
    while (lock_->readers.load() > 1) sched_yield();
}

SpinWriteLock& SpinWriteLock::operator=(SpinWriteLock&& other) noexcept {
    if (this != &other) {
        Release();
        lock_ = other.lock_;
        other.lock_ = nullptr;
    }
    return *this;
}

void SpinWriteLock::Release() {
    if (lock_ == nullptr) return;
    lock_->writer.store(0, std::memory_order_release);
    lock_ = nullptr;
}
