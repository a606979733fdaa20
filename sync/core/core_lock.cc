#include "sync/core/core_lock.h"

#include <pthread.h>

#include <atomic>

#include "sync/logging/pnlog.h"
#include "sync/net/network_lock.h"

namespace {

// Made at static initialisation, so it exists before any second thread can
// race to create it, and never destroyed (scopes may run during exit).
struct CoreLockState {
    CoreLockState() {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    pthread_mutex_t mutex;
    // Written only by the holder; atomics because IsCoreLockHeld reads them
    // from threads that do not hold the mutex.
    std::atomic<int32_t> depth{0};
    std::atomic<pthread_t> owner{pthread_t{}};
    std::atomic<bool> has_owner{false};
};

CoreLockState& State() {
    static CoreLockState* state = new CoreLockState;
    return *state;
}
[[maybe_unused]] CoreLockState& g_init_state = State();

bool HeldByMe(const CoreLockState& state) {
    return state.depth.load(std::memory_order_relaxed) > 0 &&
           state.has_owner.load(std::memory_order_relaxed) &&
           pthread_equal(state.owner.load(std::memory_order_relaxed), pthread_self());
}

}  // namespace

CoreLock::CoreLock(bool lockNow) {
    if (lockNow) Lock();
}

CoreLock::~CoreLock() {
    Unlock();
}

void CoreLock::Lock() {
    if (held_) return;
    CoreLockState& state = State();
#ifndef NDEBUG
    // Taking the core lock under the network lock inverts the lock order and
    // can deadlock against the core message thread.
    HARD_ASSERT(HeldByMe(state) || !Network_IsLockedByCurrentThread());
#endif
    pthread_mutex_lock(&state.mutex);
    held_ = true;
    state.depth.fetch_add(1, std::memory_order_relaxed);
    state.owner.store(pthread_self(), std::memory_order_relaxed);
    state.has_owner.store(true, std::memory_order_relaxed);
}

void CoreLock::Unlock() {
    if (!held_) return;
    CoreLockState& state = State();
    held_ = false;
    if (state.depth.fetch_sub(1, std::memory_order_relaxed) - 1 <= 0) {
        state.has_owner.store(false, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&state.mutex);
}

bool CoreLock::IsHeldByCurrentThread() {
    return HeldByMe(State());
}

int32_t CoreLock::Depth() {
    const CoreLockState& state = State();
    return HeldByMe(state) ? state.depth.load(std::memory_order_relaxed) : 0;
}

bool IsCoreLockHeld() {
    return CoreLock::IsHeldByCurrentThread();
}
