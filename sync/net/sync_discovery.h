// Peer discovery as far as the core drives it: the per-second work of every
// discovery set, closing relays and clearing tunnel checks at shutdown. The
// discovery sets arrive with the discovery layer.
//
// Threads: core message thread (under the core lock).
#pragma once

class BencEntity;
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
};

class RelayConnection {
public:
    static void CloseAll() {}
};

// Drops the pending tunnel connection checks; core message thread only.
inline void ClearPendingTunnelChecks() {}
