// Reads every byte a tunnelled stream receives, and hands a stream bytes as
// if its tunnel had received them, for tests that play the far side of a
// connection from the wire format.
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

// The bytes wait in the stream's receive queue, its listener told.
inline void FeedStream(TunnelledSocket& stream, const std::string& bytes) {
    if (bytes.empty()) return;
    BufferQueue from;
    from.Append(ArenaSpan::CopyOf(bytes.data(), bytes.size()));
    stream.ReceiveData(from, bytes.size());
}
