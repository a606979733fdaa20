// A folder's discovery as its transfer object uses it: streams to a found
// device are opened through it, known-host addresses are offered to it and a
// lost device is forgotten by it. The discovery layer's FolderDiscovery is
// adapted to it by the folder; tests hand in their own. The null form opens
// nothing.
//
// Threads: the core message thread (under the core lock).
#pragma once

#include <cstdint>
#include <memory>

#include "sync/keys/peer_id.h"
#include "sync/torrent/transfer_stream_opener.h"

class BencodedDict;
class KnownHostTarget;
class TunnelledSocket;

// Streams are made and opened as TransferStreamOpener says, so that the
// folder's per-file transfers open theirs through the same discovery.
class FolderPeerDiscovery : public TransferStreamOpener {
public:
    virtual void RemovePeer(const PeerID& peer) = 0;
    // Where the folder's known hosts go; null when nowhere.
    virtual KnownHostTarget* GetKnownHostTarget() = 0;
    // The summed speeds of the tunnels to the folder's devices: download in
    // the high 32 bits, upload in the low 32 bits.
    virtual uint64_t GetTotalSpeed() const = 0;
    // The current download and upload speeds of the best tunnel to the
    // device; false when there is no tunnel to it.
    virtual bool FindPeerTunnelSpeeds(const PeerID& peer, uint32_t* down, uint32_t* up) const {
        (void)peer;
        (void)down;
        (void)up;
        return false;
    }
    // The preference value of the best tunnel to the device (how it is
    // connected); false when there is no tunnel to it.
    virtual bool FindPeerTunnelPriority(const PeerID& peer, int32_t* priority) const {
        (void)peer;
        (void)priority;
        return false;
    }
    // How each discovered device is reached, under its Base32 id; a
    // discovery that keeps no such record writes nothing.
    virtual void WriteConnectivity(BencodedDict& out) const { (void)out; }
};

class NullFolderPeerDiscovery : public FolderPeerDiscovery {
public:
    std::shared_ptr<TunnelledSocket> MakeStream() override { return nullptr; }
    bool OpenTunneledConnection(const PeerID&, const std::shared_ptr<TunnelledSocket>&) override {
        return false;
    }
    void RemovePeer(const PeerID&) override {}
    KnownHostTarget* GetKnownHostTarget() override { return nullptr; }
    uint64_t GetTotalSpeed() const override { return 0; }
};
