// Feeds arbitrary bytes, as the other device's tunnel carries them, to a
// speed test: the tunnel reads its packets, the stream the other device
// opens goes to the test as an incoming connection, and the test reads the
// stream's messages (blocks, acknowledgements) as they come. The first byte
// chooses the test's direction (bits 0-1: 1 download, 2 upload, 3 both; 0
// reads as download) and the size of the pieces the bytes arrive in (the
// rest of the byte, times 37, plus 1). Every second piece is followed by the
// test's second tick.
//
// Whatever arrives, the test never has more blocks in flight than its
// buffer holds, and a test that ended stays ended.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/support/fixed_keys.h"
#include "fuzz/support/reached.h"
#include "sync/core/run_context.h"
#include "sync/discovery/net_speed_test.h"
#include "sync/discovery/tunnel_connection.h"
#include "sync/discovery/tunnelled_socket.h"
#include "sync/util/util_helpers.h"
#include "tests/net/pipe_test_support.h"

namespace {

fuzz_reach::Path g_taken("speed test took the peer's stream");
fuzz_reach::Path g_ended("speed test ended on what the stream carried");

constexpr uint32_t kPeerVersion = 0x03010002;
constexpr uint64_t kPacketSize = 4096;
constexpr uint64_t kBufferSize = 8 * kPacketSize;

PeerID Device(uint8_t first) {
    PeerID id;
    id.bytes[0] = first;
    return id;
}

}  // namespace

int SpeedTestStreamFuzzOne(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int direction = (data[0] & 3) == 0 ? 1 : data[0] & 3;
    const size_t piece = static_cast<size_t>(data[0] >> 2) * 37 + 1;
    ++data;
    --size;

    pipetest::TaskQueue thread;
    auto context = std::make_shared<RunContext>();
    auto config = thread.MakeConfig();
    // The time limits are not the input's to reach; the seconds are ticked
    // by hand.
    config->AddTimer = [](std::shared_ptr<ThreadTimer>) {};
    const PeerID self = Device(0x20);
    const PeerID other = Device(0x30);

    NetSpeedTest test;
    test.context = context;
    test.config = config;
    test.folder_key = fuzz_keys::Plain();
    test.direction = direction;
    test.packet_size = kPacketSize;
    test.buffer_size = kBufferSize;
    bool ended = false;
    sigslot::scoped_connection connection =
        test.status.connect([&ended](const std::string&, bool finished) {
            if (finished) ended = true;
        });

    auto* bottom = new pipetest::RecordingBottom();
    bottom->Report(DataPipe::OPEN);
    auto* tunnel = new TunnelConnection(config, context, other, self, kPeerVersion, 0, SockAddr());
    tunnel->SetLower(bottom);
    std::vector<std::shared_ptr<TunnelledSocket>> streams;
    tunnel->SetIncomingStreamCallback(
        [&](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& stream) {
            streams.push_back(stream);
            test.OnIncomingConnection(other, stream);
            g_taken.Hit();
        });
    bool failed = false;
    tunnel->SetClosedCallback([&](TunnelConnection*) { failed = true; });

    int pieces = 0;
    for (size_t at = 0; at < size && !failed; at += piece) {
        const size_t take = size - at < piece ? size - at : piece;
        const bool was_finished = test.finished();
        bottom->Send(std::string(reinterpret_cast<const char*>(data + at), take));
        thread.RunAll();
        if (++pieces % 2 == 0) test.OnSecond();
        thread.RunAll();
        if (test.outstanding() > kBufferSize / kPacketSize + 1) __builtin_trap();
        if (was_finished && !test.finished()) __builtin_trap();
    }
    if (ended && !streams.empty()) g_ended.Hit();

    test.OnPeerLost(other);
    for (const auto& stream : streams) stream->SetListener(nullptr);
    tunnel->Close();
    pipetest::StopAndDelete(tunnel, [&thread] { thread.RunAll(); });
    thread.RunAll();
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return SpeedTestStreamFuzzOne(data, size);
}
#endif
