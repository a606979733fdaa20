// What a peer sends, however broken, gets a clear error or is discarded:
// random bytes and random packets in random chunks, fed to a tunnel, to a
// compressor under a tunnel and to a message socket. The runs are seeded,
// so a failure repeats.
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sync/discovery/sync_message_socket.h"
#include "sync/discovery/tunnel_compressor.h"
#include "sync/discovery/tunnel_connection.h"
#include "sync/discovery/tunnelled_socket.h"
#include "sync/settings/sync_error.h"
#include "tests/discovery/tunnel_test_support.h"
#include "tests/net/pipe_test_support.h"

namespace {

using pipetest::RecordingBottom;
using tunneltest::Wire;

// Seeded source of test input. Each choice draws from one generator, so the order and number of
// draws are part of what a seed means: adding, removing or reordering a Below call changes the
// input of every seed that reaches it.
class Input {
public:
    explicit Input(uint32_t seed) : random_(seed) {}

    // Uniform over 0 to n - 1. n must be at least 1, since for 0 the upper bound would wrap to the
    // largest uint32_t.
    uint32_t Below(uint32_t n) {
        return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_);
    }
    std::string Bytes(size_t n) {
        std::string out(n, '\0');
        for (char& c : out) c = static_cast<char>(Below(256));
        return out;
    }
    // A packet of any type for a few stream ids, now and then with a length
    // that lies.
    std::string Packet(bool v2) {
        const uint8_t type = static_cast<uint8_t>(Below(8));
        // Three in four ids are 0, 1 or 2, so packets of one run keep meeting the same streams;
        // the rest come from nearly the whole 32-bit range.
        const uint32_t id = Below(4) == 0 ? Below(0xFFFFFFFF) : Below(3);
        const std::string payload = Bytes(Below(4) == 0 ? Below(3000) : Below(20));
        // About one packet in ten declares a random length unrelated to its payload, so a reader
        // may wait for bytes that belong to later packets or end this one too early.
        if (Below(10) == 0) return Wire(v2, type, id, payload, Below(v2 ? 0xFFFF : 0x10000));
        return Wire(v2, type, id, payload);
    }
    // Packs zero to four packets into one zlib stream and wraps it in a type 6 packet. The wrapper
    // is always in the v2 form; the argument only shapes the packets inside.
    std::string Compressed(bool v2) {
        std::string packets;
        for (uint32_t i = Below(5); i > 0; --i) packets += Packet(v2);
        // Goes in as the buffer's capacity and comes back from compress as the length written,
        // hence the resize afterwards.
        uLongf size = compressBound(packets.size());
        std::string packed(size, '\0');
        compress(reinterpret_cast<Bytef*>(packed.data()), &size,
                 reinterpret_cast<const Bytef*>(packets.data()), packets.size());
        packed.resize(size);
        // A quarter of the streams are cut at a random point. The + 1 lets the cut fall at 0,
        // leaving nothing, or at the full size, leaving the stream whole.
        if (Below(4) == 0) packed = packed.substr(0, Below(static_cast<uint32_t>(size) + 1));
        return Wire(true, 6, 0, packed);
    }
    // Stream bytes of one kind or another, in chunks of random sizes.
    std::vector<std::string> Chunks(bool v2, bool compressed) {
        std::string all;
        for (uint32_t i = 0; i < 12; ++i) {
            switch (Below(4)) {
                case 0:
                    all += Bytes(Below(64));
                    break;
                case 1:
                    if (compressed) {
                        all += Compressed(v2);
                        break;
                    }
                    // Without compression this draw becomes a plain packet too, so three pieces in
                    // four are packets instead of two.
                    [[fallthrough]];
                default:
                    all += Packet(v2);
            }
        }
        std::vector<std::string> chunks;
        for (size_t at = 0; at < all.size();) {
            // Chunks of 1 to 200 bytes ignore packet borders, so headers and payloads arrive
            // split. The last may overshoot: with 250 bytes and draws of 200 and 120, substr
            // yields the remaining 50 and the loop ends at 320.
            const size_t n = 1 + Below(200);
            chunks.push_back(all.substr(at, n));
            at += n;
        }
        return chunks;
    }

private:
    std::mt19937 random_;
};

bool IsTunnelError(int32_t code) {
    return code == SE_NET_STREAM_ERROR || code == SE_NET_TUNNEL_COMPRESSION_MISCONFIG ||
           code == SE_NET_COMPRESSION_ERROR;
}

// One tunnel, with or without a compressor, fed one run of input.
void FeedTunnel(uint32_t seed, bool compress) {
    SCOPED_TRACE(seed);
    Input input(seed);
    // Compressed runs are always v2, and the short circuit then skips the draw.
    const bool v2 = compress || input.Below(2) == 0;
    tunneltest::TestCore core;
    auto* bottom = new RecordingBottom();
    bottom->Report(DataPipe::OPEN);
    PeerID local, remote;
    local.bytes[0] = 0x20;
    remote.bytes[0] = 0x30;
    auto* tunnel = new TunnelConnection(core.config, core.context, remote, local,
                                        v2 ? 0x02060000 : 0x02050000, 0, SockAddr());
    DataPipe* below = bottom;
    if (compress) {
        auto* compressor = new TunnelCompressor(core.config, core.context);
        compressor->SetLower(bottom);
        core.Run();
        below = compressor;
    }
    tunnel->SetLower(below);
    // Holds a reference to each stream, opened here or by the peer, so that its attachment can
    // still be checked after the tunnel has failed.
    std::vector<std::shared_ptr<TunnelledSocket>> kept;
    int closed = 0;
    tunnel->SetIncomingStreamCallback(
        [&](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& stream) {
            kept.push_back(stream);
        });
    tunnel->SetClosedCallback([&](TunnelConnection* t) {
        ++closed;
        EXPECT_EQ(t->GetStreamCount(), 0u);
    });
    for (int i = 0; i < 3; ++i) {
        auto stream = std::make_shared<TunnelledSocket>(core.config, core.context);
        tunnel->OpenStream(stream);
        kept.push_back(stream);
    }
    for (const std::string& chunk : input.Chunks(v2, compress)) {
        bottom->Send(chunk);
        core.Run();
    }
    // Compression jobs may still be pending after the last chunk; the checks below wait for them.
    // With no compressor below, the cast gives null and the wait ends at once.
    core.RunUntil([&] {
        auto* compressor = dynamic_cast<TunnelCompressor*>(tunnel->lower());
        return compressor == nullptr || !compressor->HasPendingJobs();
    });
    EXPECT_LE(closed, 1);
    // Relies on the order of the state values: FAILED and whatever follows it count as ended. A
    // run that leaves the tunnel open passes as well.
    if (tunnel->state() >= DataPipe::FAILED) {
        EXPECT_EQ(closed, 1);
        EXPECT_TRUE(IsTunnelError(tunnel->error().code)) << tunnel->error().ToString();
        EXPECT_EQ(tunnel->GetStreamCount(), 0u);
        for (const auto& stream : kept) EXPECT_FALSE(stream->IsAttached());
    }
    // What the tunnel wrote back is well formed.
    if (!compress) {
        const std::string written = bottom->Written();
        size_t length = 0;
        // Headers take 10 bytes in v2 and 8 otherwise. Two v2 packets with payloads of 5 and 0
        // bytes must account for exactly 25 written bytes; a stray or missing byte breaks the
        // equality.
        for (const auto& packet : tunneltest::ParseWire(written, v2))
            length += packet.payload.size() + (v2 ? 10 : 8);
        EXPECT_EQ(length, written.size());
    }
    tunnel->Close();
    core.RunUntil([&] {
        auto* compressor = dynamic_cast<TunnelCompressor*>(tunnel->lower());
        return compressor == nullptr || !compressor->HasPendingJobs();
    });
    // Must happen before this function returns, because the tunnel's callbacks refer to the local
    // kept and closed.
    pipetest::StopAndDelete(tunnel, [&] { core.Run(); });
}

TEST(TunnelBadInputTest, RandomBytesAndPacketsFailTheTunnelCleanlyOrAreDiscarded) {
    for (uint32_t seed = 1; seed <= 150; ++seed) FeedTunnel(seed, false);
}

TEST(TunnelBadInputTest, RandomCompressedInputFailsTheTunnelCleanlyOrIsDiscarded) {
    for (uint32_t seed = 1; seed <= 60; ++seed) FeedTunnel(seed, true);
}

class NullListener : public SyncMessageSocket::Listener {
public:
    void OnConnected(SyncMessageSocket* /*socket*/) override {}
    void OnMessage(SyncMessageSocket* /*socket*/, const ByteVector& /*message*/) override {
        ++messages;
    }
    void OnClosed(SyncMessageSocket* /*socket*/, const DataPipeError& error) override {
        closed.push_back(error.code);
    }
    int messages = 0;
    // One error code per OnClosed call, so the size also tells how often the socket reported its
    // end.
    std::vector<int32_t> closed;
};

TEST(TunnelBadInputTest, RandomBytesFailAMessageSocketCleanlyOrAreFramed) {
    for (uint32_t seed = 1; seed <= 150; ++seed) {
        SCOPED_TRACE(seed);
        Input input(seed);
        pipetest::TaskQueue thread;
        NullListener listener;
        auto* socket = new SyncMessageSocket(thread.MakeConfig(), &listener);
        auto* bottom = new RecordingBottom();
        socket->SetLower(bottom);
        // The input is v2 tunnel packets mixed with noise, which to a message socket is all
        // arbitrary bytes.
        for (const std::string& chunk : input.Chunks(true, false)) bottom->Send(chunk);
        EXPECT_LE(listener.closed.size(), 1u);
        if (!listener.closed.empty()) {
            EXPECT_EQ(listener.closed[0], SE_NET_STREAM_ERROR);
            EXPECT_EQ(socket->state(), DataPipe::FAILED);
        }
        // Comes after the checks, so they see only what the input itself caused.
        socket->Close();
        pipetest::StopAndDelete(socket, [&] { thread.RunAll(); });
    }
}

}  // namespace
