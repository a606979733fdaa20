// How a per-file transfer opens a stream to a peer: the folder's discovery
// makes the stream and asks the best tunnel to the device to open it. The
// folder hands in its own discovery; tests hand in a pair of in-process
// tunnels.
//
// Threads: the core message thread (under the core lock).
#pragma once

#include <memory>

#include "sync/keys/peer_id.h"

class TunnelledSocket;

class TransferStreamOpener {
public:
    virtual ~TransferStreamOpener() = default;
    // A new stream for an outgoing open; null when none can be made.
    virtual std::shared_ptr<TunnelledSocket> MakeStream() = 0;
    // Starts opening the stream to the device through its best tunnel; false
    // when the device has none.
    virtual bool OpenTunneledConnection(const PeerID& peer,
                                        const std::shared_ptr<TunnelledSocket>& stream) = 0;
};
