// The harness's end of a file-transfer stream on a tunnel pair, for the
// targets that play a logged-in peer: what the connection sends back (its
// login, what it asks for) is read and let go, so that a connection that
// asks for much does not grow the harness, and bytes go out in one span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "sync/discovery/tunnelled_socket.h"

namespace fuzz_peer {

class DrainedStream : public TunnelledSocket::Listener {
public:
    void OnDataReceived(TunnelledSocket* stream) override {
        BufferQueue& queue = stream->received();
        queue.Skip(queue.size());
    }
    void OnStateChanged(TunnelledSocket*) override {}
};

inline void SendOnStream(TunnelledSocket& stream, const uint8_t* data, size_t size) {
    ArenaSpan span = stream.AllocateSpan(size);
    memcpy(span.data(), data, size);
    stream.Send(std::move(span));
}

}  // namespace fuzz_peer
