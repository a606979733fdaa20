#include "sync/util/locks/spin_write_lock.h"

#include <sched.h>

// Sequentially consistent on purpose: the writer stores "writer" then reads
// "readers" while a reader stores "readers" then reads "writer"; weaker orders
// would let both miss each other.
SpinWriteLock::SpinWriteLock(SpinLockWords& words) : words_(words) {
    int32_t expected = 0;
    while (!words_.writer.compare_exchange_weak(expected, 1)) {
        expected = 0;
        sched_yield();
    }
    while (words_.readers.load() > 1) sched_yield();
}

SpinWriteLock::~SpinWriteLock() {
    words_.writer.store(0);
}
