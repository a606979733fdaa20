// Feeds arbitrary bytes, as the decrypted stream of a peer's connection, to a
// tunnel that is open (its stack checked and open below it). The first byte
// chooses the peer's version (bit 0: one that speaks V2 headers) and the size
// of the pieces the bytes arrive in (the rest of the byte, times 37, plus 1).
// Streams the peer opens are read as they fill, as a folder's message
// connection reads them; every third is closed by this side after its first
// data. The tunnel opens no stream of its own: it draws their ids at random,
// which a replayed input could not name.
//
// The tunnel never holds more streams than its limit, no stream holds more
// unread data than the input brought, and once the tunnel failed no stream
// of it is open.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/support/reached.h"
#include "sync/core/run_context.h"
#include "sync/discovery/tunnel_connection.h"
#include "sync/discovery/tunnelled_socket.h"
#include "sync/util/util_helpers.h"
#include "tests/net/pipe_test_support.h"

namespace {

fuzz_reach::Path g_stream_data("peer's stream opened and its data read");

constexpr uint32_t kV1Peer = 0x02050003;
constexpr uint32_t kV2Peer = 0x02060000;

PeerID Device(uint8_t first) {
    PeerID id;
    id.bytes[0] = first;
    id.bytes[19] = 7;
    return id;
}

class Reader : public TunnelledSocket::Listener {
public:
    void OnDataReceived(TunnelledSocket* stream) override {
        BufferQueue& queue = stream->received();
        if (queue.size() > largest) largest = queue.size();
        queue.Skip(queue.size());
        ++arrivals;
        if (close_after_data) stream->Close();
    }
    void OnStateChanged(TunnelledSocket*) override {}
    uint64_t largest = 0;
    int arrivals = 0;
    bool close_after_data = false;
};

}  // namespace

int TunnelFuzzOne(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool v2 = data[0] & 1;
    const size_t piece = static_cast<size_t>(data[0] >> 1) * 37 + 1;
    ++data;
    --size;

    pipetest::TaskQueue thread;
    auto context = std::make_shared<RunContext>();
    auto config = thread.MakeConfig();
    // The time-outs are not the input's to reach.
    config->AddTimer = [](std::shared_ptr<ThreadTimer>) {};
    auto* bottom = new pipetest::RecordingBottom();
    bottom->Report(DataPipe::OPEN);
    auto* tunnel = new TunnelConnection(config, context, Device(0x30), Device(0x20),
                                        v2 ? kV2Peer : kV1Peer, 0, SockAddr());
    tunnel->SetLower(bottom);
    std::vector<std::shared_ptr<TunnelledSocket>> streams;
    std::vector<std::unique_ptr<Reader>> readers;
    int incoming = 0;
    tunnel->SetIncomingStreamCallback(
        [&](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& stream) {
            readers.push_back(std::make_unique<Reader>());
            readers.back()->close_after_data = ++incoming % 3 == 0;
            stream->SetListener(readers.back().get());
            streams.push_back(stream);
            // What came with the opening is read at once.
            if (!stream->received().empty()) readers.back()->OnDataReceived(stream.get());
        });
    bool failed = false;
    tunnel->SetClosedCallback([&](TunnelConnection*) { failed = true; });

    for (size_t at = 0; at < size && !failed; at += piece) {
        const size_t take = size - at < piece ? size - at : piece;
        bottom->Send(std::string(reinterpret_cast<const char*>(data + at), take));
        thread.RunAll();
        if (tunnel->GetStreamCount() > TunnelConnection::kMaxStreams) __builtin_trap();
    }
    uint64_t largest = 0;
    for (const auto& reader : readers) {
        if (reader->largest > largest) largest = reader->largest;
        if (reader->arrivals > 0) g_stream_data.Hit();
    }
    // One piece may carry a whole packet's payload, and a V2 payload read
    // whole may follow what an earlier piece brought.
    if (largest > size) __builtin_trap();
    if (failed) {
        for (const auto& stream : streams)
            if (stream->state() == DataPipe::OPEN) __builtin_trap();
    }

    for (const auto& stream : streams) stream->SetListener(nullptr);
    tunnel->Close();
    pipetest::StopAndDelete(tunnel, [&thread] { thread.RunAll(); });
    thread.RunAll();
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return TunnelFuzzOne(data, size);
}
#endif
