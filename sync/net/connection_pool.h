// The pool of peer connections, as far as the core's start and shutdown drive
// it: enabling, disabling, cleanups and the release check the shutdown waits
// on. The connections themselves arrive with the network layer; until then
// the pool holds none. One per core, owned by the manager and reached through
// the run context.
//
// Threads: Enable, Disable and IsEnabled from any thread; CheckReleased and
// RunCleanups on the core message thread.
#pragma once

#include <atomic>

class ConnectionPool {
public:
    void Enable(bool enabled) { enabled_.store(enabled); }
    bool IsEnabled() const { return enabled_.load(); }
    // True once every pipe has been released.
    bool CheckReleased() const { return true; }
    void RunCleanups() {}

private:
    std::atomic<bool> enabled_{false};
};
