// The relayed side of peer discovery as the outgoing-connection builder sees
// it: a stream to one peer through the connection to a relay server, made
// (or found) on the core message thread. Peer discovery fills it in; until
// then NullRelayConnector makes no relayed stream, and a relayed connection
// cannot be built.
//
// Threads: the core message thread only.
#pragma once

#include "sync/keys/peer_id.h"
#include "sync/net/data_pipe.h"
#include "sync/util/net/sock_addr.h"

class RelayConnector {
public:
    virtual ~RelayConnector() = default;
    // A new bottom layer for a stream to `peer` through the relay server at
    // `relay_server`, whose connection is made when none exists; the caller
    // owns it. Null when no relayed stream can be had.
    virtual DataPipe* GetRelayedSocket(const SockAddr& relay_server, const PeerID& peer) = 0;
    // Closes every relay connection and the streams in them (shutdown,
    // network reload).
    virtual void CloseAll() = 0;
};

class NullRelayConnector : public RelayConnector {
public:
    DataPipe* GetRelayedSocket(const SockAddr& /*relay_server*/, const PeerID& /*peer*/) override {
        return nullptr;
    }
    void CloseAll() override {}
};
