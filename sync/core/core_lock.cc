#include "sync/core/core_lock.h"

#include "sync/logging/pnlog.h"
#include "sync/util/locks/owned_recursive_mutex.h"
#include "sync/util/net/network_lock.h"

namespace {

OwnedRecursiveMutex& CoreMutex() {
    static OwnedRecursiveMutex* mutex = new OwnedRecursiveMutex;
    return *mutex;
}
// Made at static initialisation, so it exists before any second thread can
// race to create it, and never destroyed (scopes may run during exit).
[[maybe_unused]] OwnedRecursiveMutex& g_init_mutex = CoreMutex();

}  // namespace

CoreLock::CoreLock(bool lock_now) {
    if (lock_now) Lock();
}

CoreLock::~CoreLock() {
    Unlock();
}

void CoreLock::Lock() {
    if (held_) return;
    OwnedRecursiveMutex& mutex = CoreMutex();
#ifndef NDEBUG
    // Taking the core lock under the network lock inverts the lock order and
    // can deadlock against the core message thread.
    HARD_ASSERT(mutex.HeldByCurrentThread() || !Network_IsLockedByCurrentThread());
#endif
    mutex.Lock();
    held_ = true;
}

void CoreLock::Unlock() {
    if (!held_) return;
    held_ = false;
    CoreMutex().Unlock();
}

bool CoreLock::IsHeldByCurrentThread() {
    return CoreMutex().HeldByCurrentThread();
}

int32_t CoreLock::Depth() {
    return CoreMutex().Depth();
}

bool IsCoreLockHeld() {
    return CoreLock::IsHeldByCurrentThread();
}
