// Peers for the discovery tests: made-up peer ids, their raw bytes as the
// wire carries them, and a folder callback that records what discovery
// tells the folder.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/discovery/sync_discovery_callback.h"
#include "sync/keys/peer_id.h"
#include "sync/net/data_pipe.h"

namespace discoverytest {

// A versioned id whose last byte is `last`.
inline PeerID MakePeer(uint8_t last) {
    PeerID id;
    id.bytes[0] = 0x20;
    id.bytes[19] = last;
    return id;
}

inline std::string Bytes(const PeerID& id) {
    return std::string(reinterpret_cast<const char*>(id.bytes), PeerID::kSize);
}

class Recorder : public SyncDiscoveryCallback {
public:
    void OnPeerFound(const PeerID& peer, const SockAddr& address, TRANSPORT transport, uint32_t,
                     const ByteVector&, bool) override {
        std::lock_guard<std::mutex> hold(mutex_);
        found.push_back(peer);
        found_address = address;
        found_transport = transport;
    }
    void OnPeerLost(const PeerID& peer) override {
        std::lock_guard<std::mutex> hold(mutex_);
        lost.push_back(peer);
    }
    void OnPeerError(const PeerID&, const SockAddr&, TRANSPORT, int32_t code,
                     const std::string&) override {
        std::lock_guard<std::mutex> hold(mutex_);
        errors.push_back(code);
    }
    void OnIncomingConnection(const PeerID&, const std::shared_ptr<TunnelledSocket>&) override {}

    std::vector<PeerID> found;
    std::vector<PeerID> lost;
    std::vector<int32_t> errors;
    SockAddr found_address;
    TRANSPORT found_transport = TRANSPORT_UNKNOWN;

private:
    std::mutex mutex_;
};

}  // namespace discoverytest
