// Peer discovery as far as the core drives it: the per-second work of every
// discovery set, the reset after a network reload and the registry of shares
// that incoming connections name. The discovery sets arrive with the
// discovery layer; each registers its folder's key. One per core, owned by
// the manager and reached through the run context: a share registered by one
// core is never offered to a peer of another.
//
// Threads: core message thread (under the core lock), except FindByShareId,
// which the encryption handlers call from the network thread: the registry
// has its own mutex.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

class BencEntity;
class ByteVector;
class FolderKey;
struct PacketSource;

class SyncDiscovery {
public:
    void TickAll() {}
    // Every discovery set starts over after a network reload.
    void ResetAll() {}
    // A peer packet from the local network, already parsed to a dictionary.
    void HandleLanPacket(const BencEntity& packet, const PacketSource& source) {
        (void)packet;
        (void)source;
    }

    void RegisterShare(const std::shared_ptr<FolderKey>& key);
    void UnregisterShare(const std::shared_ptr<FolderKey>& key);
    // The key of the first registered share whose folder id has exactly these
    // bytes; empty when none has.
    std::shared_ptr<FolderKey> FindByShareId(const ByteVector& share_id) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FolderKey>> shares_;  // registration order
};

// Holds nothing yet: the relays arrive with the discovery layer, which makes
// them per core.
class RelayConnection {
public:
    static void CloseAll() {}
};

// Drops the pending tunnel connection checks; core message thread only.
// Holds nothing yet, like the relays.
inline void ClearPendingTunnelChecks() {}
