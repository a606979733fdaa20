#include "sync/util/locks/spin_rw_lock.h"

#include <sched.h>

void SpinRWLock::LockRead() {
    for (;;) {
        while (words_.writer.load() != 0) sched_yield();
        words_.readers.fetch_add(1);
        if (words_.writer.load() == 0) return;
        words_.readers.fetch_sub(1);
    }
}

void SpinRWLock::UnlockRead() {
    words_.readers.fetch_sub(1, std::memory_order_release);
}
