// The identifier a core runs under. Each core has its own, so that two cores
// of one process are two devices to their peers; the manager sets it while it
// loads its state, and the network threads read it at any time.
#pragma once

#include <mutex>

#include "sync/keys/peer_id.h"

class OwnPeerId {
public:
    // All zero until the manager chose one.
    PeerID Get() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return id_;
    }
    void Set(const PeerID& id) {
        std::lock_guard<std::mutex> hold(mutex_);
        id_ = id;
    }

private:
    mutable std::mutex mutex_;
    PeerID id_;
};
