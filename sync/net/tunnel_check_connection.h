// Where accepted peer connections go: the triage of peer discovery, which
// takes ownership of a new incoming stack and examines its first packet on
// the core message thread. Peer discovery fills it in; until then the null
// triage refuses every connection.
//
// Threads: both operations are called on the network thread, by the
// listener's accept loop.
#pragma once

#include <memory>

#include "sync/net/data_pipe.h"

class TunnelCheckConnection {
public:
    virtual ~TunnelCheckConnection() = default;
    // True while no incoming connection may be taken (the session shuts
    // down, or the core message thread does not exist): the listener closes
    // it at once.
    virtual bool RefuseIncomingConnection(const SockAddr& peer) = 0;
    // Takes ownership of the stack through its top layer.
    virtual void ProcessIncoming(std::unique_ptr<DataPipe> top, bool relayed) = 0;
};

// Refuses every connection; a stack handed to it anyway is closed.
class NullTunnelCheckConnection : public TunnelCheckConnection {
public:
    bool RefuseIncomingConnection(const SockAddr& peer) override;
    void ProcessIncoming(std::unique_ptr<DataPipe> top, bool relayed) override;
};
