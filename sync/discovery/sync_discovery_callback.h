// How a folder hears of its devices: the folder's transfer object fills this
// in; until it exists the null form drops every report.
//
// Threads: called on the core message thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "sync/keys/peer_id.h"
#include "sync/net/data_pipe.h"
#include "sync/util/byte_vector.h"
#include "sync/util/net/sock_addr.h"

class TunnelledSocket;

class SyncDiscoveryCallback {
public:
    virtual ~SyncDiscoveryCallback() = default;
    // The device is reachable, over the best tunnel's address and transport;
    // told again whenever the tunnel list changes.
    virtual void OnPeerFound(const PeerID& peer, const SockAddr& address, TRANSPORT transport,
                             uint32_t version, const ByteVector& certificate_id,
                             bool encrypted_peer) = 0;
    virtual void OnPeerLost(const PeerID& peer) = 0;
    virtual void OnPeerError(const PeerID& peer, const SockAddr& address, TRANSPORT transport,
                             int32_t code, const std::string& message) = 0;
    // A stream the device opened on one of its tunnels.
    virtual void OnIncomingConnection(const PeerID& peer,
                                      const std::shared_ptr<TunnelledSocket>& stream) = 0;
    // A tracker (its IPv4 and IPv6 address) answered with this many devices
    // of the folder, counted after the peers limit. Only folders show it.
    virtual void OnTrackerPeers(const SockAddr& /*ipv4*/, const SockAddr& /*ipv6*/,
                                uint32_t /*peers*/) {}
    // A tracker the folder asks has failed: connection slot to (error code,
    // text), one per connection whose last failure has a code.
    virtual void OnTrackerError(
        const SockAddr& /*ipv4*/, const SockAddr& /*ipv6*/,
        const std::map<int32_t, std::pair<int32_t, std::string>>& /*errors*/) {}
};

class NullSyncDiscoveryCallback : public SyncDiscoveryCallback {
public:
    void OnPeerFound(const PeerID&, const SockAddr&, TRANSPORT, uint32_t, const ByteVector&,
                     bool) override {}
    void OnPeerLost(const PeerID&) override {}
    void OnPeerError(const PeerID&, const SockAddr&, TRANSPORT, int32_t,
                     const std::string&) override {}
    void OnIncomingConnection(const PeerID&, const std::shared_ptr<TunnelledSocket>&) override {}
};

// The relay server that the folder configuration assigns to a pair of
// devices. Relays come with their own subsystem; until then the null form
// assigns none.
class RelayAssignment {
public:
    virtual ~RelayAssignment() = default;
    // The IPv4 and IPv6 relay addresses, either unspecified.
    virtual void GetRelayAddresses(const PeerID& own, const PeerID& peer, SockAddr* v4,
                                   SockAddr* v6) = 0;
};

class NullRelayAssignment : public RelayAssignment {
public:
    void GetRelayAddresses(const PeerID&, const PeerID&, SockAddr* v4, SockAddr* v6) override {
        *v4 = SockAddr(false);
        *v6 = SockAddr(true);
    }
};
