#include "sync/core/core_lock.h"

#include "sync/core/owned_recursive_mutex.h"

namespace {
OwnedRecursiveMutex& CoreMutex() {
    static OwnedRecursiveMutex mutex;
    return mutex;
}
}  // namespace

CoreLock::CoreLock() { CoreMutex().Lock(); }
CoreLock::~CoreLock() { CoreMutex().Unlock(); }
bool CoreLock::IsHeldByCurrentThread() { return CoreMutex().HeldByCurrentThread(); }
int32_t CoreLock::Depth() { return CoreMutex().Depth(); }
