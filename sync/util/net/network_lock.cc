/*
 * Forwards to one recursive mutex, a function-local static built on first use, so every
 * Network_Lock needs its own Network_Unlock on the same thread.
 */
#include "sync/util/net/network_lock.h"

#include "sync/util/locks/owned_recursive_mutex.h"

namespace {
OwnedRecursiveMutex& NetworkMutex() {
    static OwnedRecursiveMutex mutex;
    return mutex;
}
}  // namespace

void Network_InitLock() {
    NetworkMutex();
}

void Network_Lock() {
    NetworkMutex().Lock();
}
void Network_Unlock() {
    NetworkMutex().Unlock();
}
bool Network_IsLockedByCurrentThread() {
    return NetworkMutex().HeldByCurrentThread();
}
int32_t Network_LockDepth() {
    return NetworkMutex().Depth();
}
