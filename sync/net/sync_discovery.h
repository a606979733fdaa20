// Peer discovery as far as the core drives it: the per-second work of every
// discovery set, closing relays and clearing tunnel checks at shutdown, and
// the registry of shares that incoming connections name. The discovery sets
// arrive with the discovery layer; each registers its folder's key.
//
// Threads: core message thread (under the core lock), except FindByShareId,
// which the encryption handlers call from the network thread: the registry
// has its own mutex.
#pragma once

#include <memory>

class BencEntity;
class ByteVector;
class FolderKey;
struct PacketSource;

class SyncDiscovery {
public:
    static void TickAll() {}
    // Every discovery set starts over after a network reload.
    static void ResetAll() {}
    // A peer packet from the local network, already parsed to a dictionary.
    static void HandleLanPacket(const BencEntity& packet, const PacketSource& source) {
        (void)packet;
        (void)source;
    }

    static void RegisterShare(const std::shared_ptr<FolderKey>& key);
    static void UnregisterShare(const std::shared_ptr<FolderKey>& key);
    // The key of the first registered share whose folder id has exactly these
    // bytes; empty when none has.
    static std::shared_ptr<FolderKey> FindByShareId(const ByteVector& shareId);
};

class RelayConnection {
public:
    static void CloseAll() {}
};

// Drops the pending tunnel connection checks; core message thread only.
inline void ClearPendingTunnelChecks() {}
