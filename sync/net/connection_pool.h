// The pool of peer connections, as far as the core's start and shutdown drive
// it: enabling, disabling, cleanups and the release check the shutdown waits
// on. The connections themselves arrive with the network layer; until then
// the pool holds none.
//
// Threads: Enable, Disable and IsEnabled from any thread; CheckReleased and
// RunCleanups on the core message thread.
#pragma once

class ConnectionPool {
public:
    static void Enable(bool enabled);
    static bool IsEnabled();
    // True once every pipe has been released.
    static bool CheckReleased();
    static void RunCleanups() {}
};
