// The tracker client as the core's error checks read it: whether peers were
// ever asked of the trackers, and whether every tracker server connection is
// down. The tracker client keeps both flags current. One per core, owned by
// the manager and reached through the run context.
//
// Threads: safe from any thread.
#pragma once

#include <atomic>

namespace Tracker {

class Controller {
public:
    // Drops the pending requests and the server connections (network reload).
    void Reset() {}

    // Set once peers were first asked of the trackers.
    bool IsInUse() const { return in_use_.load(); }
    void SetInUse() { in_use_.store(true); }
    // True when no tracker server connection is in the connected state.
    bool IsDisconnected() const { return disconnected_.load(); }
    void SetDisconnected(bool disconnected) { disconnected_.store(disconnected); }

private:
    std::atomic<bool> in_use_{false};
    std::atomic<bool> disconnected_{true};
};

}  // namespace Tracker
