// Reads every byte a tunnelled stream receives, for tests that play the far
// side of a message connection from the wire format.
#pragma once

#include <string>

#include "sync/discovery/tunnelled_socket.h"

class RawStreamReader : public TunnelledSocket::Listener {
public:
    void OnDataReceived(TunnelledSocket* stream) override {
        BufferQueue& queue = stream->received();
        std::string bytes(queue.size(), '\0');
        queue.Read(bytes.data(), bytes.size());
        data += bytes;
    }
    void OnStateChanged(TunnelledSocket*) override {}

    std::string data;
};
