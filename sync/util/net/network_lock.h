// The process-wide recursive network mutex: it guards the network layer's
// configuration record, the web UI and proxy settings tables and the settings
// file's load and save. Lock order: the core lock before the network lock.
#pragma once

#include <cstdint>

// Makes the mutex; the core's start calls it before anything else of the
// network layer runs.
void Network_InitLock();
void Network_Lock();
void Network_Unlock();
bool Network_IsLockedByCurrentThread();
// Nesting depth of the calling thread's holds (0 when it holds none).
int32_t Network_LockDepth();

class NetworkLockHolder {
public:
    NetworkLockHolder() { Network_Lock(); }
    ~NetworkLockHolder() { Network_Unlock(); }
    NetworkLockHolder(const NetworkLockHolder&) = delete;
    NetworkLockHolder& operator=(const NetworkLockHolder&) = delete;
};
