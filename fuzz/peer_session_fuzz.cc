// Feeds arbitrary bytes, as a device that has logged in sends them, to a
// file transfer's peer connection: the connection was accepted on a real
// tunnelled stream of an in-process tunnel pair, and the harness's first
// bytes are a sound login for the file, which the connection answers with
// its own login and what it holds. What follows is the input: requests,
// pieces, rejects, cancels, haves, bitfields and the extension messages
// (metadata, peers, file information), as the peer's wire reader frames
// them. The first byte chooses the peer's version (bit 0: one that logs in
// by path), the size of the pieces the bytes arrive in (bits 1-6, times 23,
// plus 1) and whether the transfer tells the connection its blocks are
// written as they arrive (bit 7).
//
// Whatever the peer sends, the connection either goes on or ends with a
// reason; once ended it takes nothing more, and the transfer keeps no more
// blocks in flight than it handed out.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/support/peer_stream.h"
#include "fuzz/support/reached.h"
#include "sync/torrent/peer_connection.h"
#include "sync/torrent/peer_wire.h"
#include "sync/util/net/peer_version.h"
#include "sync/util/util_helpers.h"
#include "tests/discovery/in_proc_tunnels.h"
#include "tests/discovery/tunnel_test_support.h"
#include "tests/torrent/memory_transfer.h"
#include "tests/torrent/peer_wire_bytes.h"

namespace {

fuzz_reach::Path g_logged_in("peer logged in and its messages read");
fuzz_reach::Path g_ended("connection ended on what the peer sent");

constexpr uint32_t kByPath = PeerVersion::Make(2, 7, 0);
constexpr uint32_t kByHash = PeerVersion::Make(2, 4, 9);

tunneltest::TestCore& Core() {
    static tunneltest::TestCore* core = new tunneltest::TestCore();
    return *core;
}

void Send(TunnelledSocket& stream, const uint8_t* data, size_t size) {
    fuzz_peer::SendOnStream(stream, data, size);
}

}  // namespace

int PeerSessionFuzzOne(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint32_t version = (data[0] & 1) != 0 ? kByPath : kByHash;
    const size_t piece = static_cast<size_t>((data[0] >> 1) & 0x3F) * 23 + 1;
    const bool write_at_once = (data[0] & 0x80) != 0;
    ++data;
    --size;
    tunneltest::TestCore& core = Core();
    {
        tunneltest::InProcTunnels tunnels(core);
        // Eight pieces of which this side holds three, so that the peer may
        // ask for some and offer the others.
        wiretest::TestTransfer transfer(8, {0, 3, 5});
        transfer.hash = wiretest::Bytes(std::string(20, 'h'));
        std::shared_ptr<PeerConnection> incoming;
        tunnels.b->SetIncomingStreamCallback(
            [&](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& in) {
                incoming = std::make_shared<PeerConnection>();
                PeerWirePeer peer;
                peer.id.bytes[0] = 0x20;
                peer.version = version;
                peer.display_name = "device";
                incoming->AcceptIncoming(peer, in,
                                         [&transfer](const std::shared_ptr<PeerConnection>& c) {
                                             c->OnTorrentLoaded(&transfer);
                                         });
            });
        auto raw = std::make_shared<TunnelledSocket>(core.config, core.context);
        fuzz_peer::DrainedStream drain;
        raw->SetListener(&drain);
        if (!tunnels.a->OpenStream(raw)) __builtin_trap();

        // A peer of this version logs in by path; an older one by the
        // file's hash in the fixed handshake.
        PeerWire::Login login;
        login.path = "dir/file";
        login.version.hash = transfer.hash;
        PeerID peer_id;
        peer_id.bytes[0] = 0x20;
        const ByteVector first = version == kByPath
                                     ? PeerWire::WriteLogin(PeerWire::Ident::kV2, login)
                                     : PeerWire::WriteHandshakeV1(transfer.hash, peer_id);
        Send(*raw, first.data(), first.size());
        core.RunUntil([&] { return incoming && (incoming->IsLoggedIn() || incoming->IsClosed()); },
                      std::chrono::milliseconds(5000));
        if (!incoming) __builtin_trap();
        if (incoming->IsLoggedIn()) g_logged_in.Hit();

        for (size_t at = 0; at < size && !incoming->IsClosed(); at += piece) {
            const size_t take = size - at < piece ? size - at : piece;
            Send(*raw, data + at, take);
            for (int pass = 0; pass < 3; ++pass) core.Run();
            if (write_at_once) transfer.Write();
        }
        for (int pass = 0; pass < 3; ++pass) core.Run();
        if (incoming->IsClosed()) {
            g_ended.Hit();
            if (incoming->GetDisconnectReason().empty()) __builtin_trap();
        }
        incoming->Disconnect("input over", false);
        raw->SetListener(nullptr);
        raw->Close();
        for (int pass = 0; pass < 3; ++pass) core.Run();
        incoming.reset();
        raw.reset();
    }
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return PeerSessionFuzzOne(data, size);
}
#endif
