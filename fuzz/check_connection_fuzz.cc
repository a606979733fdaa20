// Feeds arbitrary bytes, as a device that completed the encryption handshake
// sends them, to a folder's check connection and what follows it. The first
// byte chooses the side and the size of the pieces the bytes arrive in:
// - bit 0 clear: the peer connected to us. The accepted stack proved the
//   folder's key, so the check connection finds the folder's discovery,
//   which reads the peer's first message ("tunnel_connect", "error", ...),
//   answers it and hands the stack to a tunnel;
// - bit 0 set: we connected to a known host. Our discovery peer sent its
//   "tunnel_connect" and reads the answer ("tunnel_accept", "error", ...).
// Either way the bytes that follow the first message reach whatever the
// stack carries then (the tunnel's packets). The rest of the byte, times
// 29, plus 1, is the piece size.
//
// The folder keeps no more peers than its limit and no peer more tunnels
// than it may; whatever came, the stack is released at the end of the input
// and every connection goes back to the pool.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/support/fixed_keys.h"
#include "fuzz/support/reached.h"
#include "sync/discovery/discovery_peer.h"
#include "sync/discovery/discovery_settings.h"
#include "sync/discovery/folder_discovery.h"
#include "sync/discovery/peers_policy.h"
#include "sync/discovery/tunnel_check_pipe.h"
#include "sync/discovery/tunnel_connection.h"
#include "sync/net/encrypt_handler.h"
#include "sync/net/encrypt_handler_pipe.h"
#include "sync/net/folder_encryption_key.h"
#include "sync/net/network_state.h"
#include "sync/net/sync_discovery.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/setting_access.h"
#include "sync/util/util_helpers.h"
#include "tests/discovery/tunnel_test_support.h"
#include "tests/net/pipe_test_support.h"

namespace {

fuzz_reach::Path g_incoming_tunnel("incoming request answered with a tunnel");
fuzz_reach::Path g_outgoing_tunnel("answer to our request made a tunnel");

// The handler of an accepted connection once its handshake proved the
// folder's key: the harness stands in for the exchange itself, which the
// encryption targets reach.
class ProvedHandler : public EncryptHandler {
public:
    explicit ProvedHandler(const std::shared_ptr<FolderKey>& key)
        : EncryptHandler(
              std::make_shared<FolderEncryptionKey>(key, FolderEncryptionKey::kTypeUndecided),
              PeerID()) {}
    const char* GetProtocolName() const override { return "TLS"; }
    bool Encrypt(const uint8_t*, size_t, EncryptHandlerReturnPipe*) override { return true; }
    bool Decrypt(const uint8_t*, size_t* length, EncryptHandlerReturnPipe*) override {
        *length = 0;
        return false;
    }
    bool Handshake(EncryptHandlerReturnPipe*) override { return true; }
};

// The encryption layer of an accepted stack whose handshake proved the
// folder's key; what goes down through it is only counted.
class ProvedEncryption : public EncryptHandlerPipe {
public:
    using EncryptHandlerPipe::EncryptHandlerPipe;
    bool Write(DataPipe* /*source*/, ArenaSpan& span) override {
        written += span.size();
        span.Reset();
        return true;
    }
    uint64_t written = 0;
};

class TcpBottom : public pipetest::RecordingBottom {
public:
    TcpBottom() { info().set_transport(TRANSPORT_TCP); }
};

tunneltest::TestCore& Core() {
    // One core thread and pool for the whole run, as one program has.
    static tunneltest::TestCore* core = [] {
        auto* made = new tunneltest::TestCore();
        made->context->discovery = std::make_shared<SyncDiscovery>();
        made->context->network_state = std::make_shared<NetworkState>();
        made->context->network_state->SetType(NetworkState::MOBILE_NETWORK);
        // The settings as a fresh program has them (the peers limit, local
        // devices allowed).
        setting_access::ForEachSetting([](uint32_t id, SettingEntry&) { ApplySettingDefault(id); });
        return made;
    }();
    return *core;
}

bool HasTunnel(const FolderDiscovery& discovery) {
    for (const auto& peer : discovery.peers())
        if (peer->GetBestTunnel()) return true;
    return false;
}

}  // namespace

int CheckConnectionFuzzOne(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool outgoing = data[0] & 1;
    const size_t piece = static_cast<size_t>(data[0] >> 1) * 29 + 1;
    ++data;
    --size;
    SetCachedSteadySeconds(1000);
    tunneltest::TestCore& core = Core();
    const std::shared_ptr<FolderKey>& key = fuzz_keys::Plain();
    auto policy = std::make_shared<PeersPolicy>();
    DiscoverySettings settings(core.context, policy);
    NullSyncDiscoveryCallback callback;
    auto discovery =
        std::make_unique<FolderDiscovery>(core.context, core.config, key, &callback, &settings);

    std::shared_ptr<TunnelCheckPipe> check;
    // The layer whose upper layer the peer's bytes reach.
    DataPipe* entry = nullptr;
    if (outgoing) {
        const SockAddr address = SockAddr::FromIPv4(0xC0A80102, 4000);
        std::shared_ptr<DiscoveryPeer> peer = discovery->AddKnownHost(address);
        if (!peer || peer->addresses().empty()) __builtin_trap();
        check = core.context->connection_pool->MakeConnectionInt(
            new TunnelCheckPipe(core.config, core.context, peer.get(), key, PeerID()));
        auto* bottom = new TcpBottom;
        check->SetLower(bottom);
        check->SetEndpoints(SockAddr::FromIPv4(0xC0A80101, 3000), address);
        peer->addresses()[0]->State(TRANSPORT_TCP).outgoing = check;
        bottom->Report(DataPipe::OPEN);
        entry = bottom;
    } else {
        check = core.context->connection_pool->MakeConnectionInt(
            new TunnelCheckPipe(core.config, core.context));
        auto* encryption =
            new ProvedEncryption(core.context, std::make_unique<ProvedHandler>(key), core.config);
        auto* bottom = new pipetest::RecordingBottom(nullptr, true);
        encryption->SetLower(bottom);
        check->SetLower(encryption);
        core.context->discovery->AddPending(check);
        bottom->Report(DataPipe::OPEN);
        // The handshake is over: what the peer sends next reaches the layer
        // above the encryption decrypted.
        entry = encryption;
    }
    core.Run();

    bool tunnel_made = false;
    for (size_t at = 0; at < size; at += piece) {
        const size_t take = size - at < piece ? size - at : piece;
        DataPipe* above = entry->upper();
        if (above == nullptr || above->state() >= DataPipe::FAILED) break;
        above->DataPipeOnData(entry, ArenaSpan::CopyOf(data + at, take));
        core.Run();
        if (discovery->peers().size() > 2) __builtin_trap();
        tunnel_made = tunnel_made || HasTunnel(*discovery) || entry->upper() != check.get();
    }
    if (tunnel_made) (outgoing ? g_outgoing_tunnel : g_incoming_tunnel).Hit();

    for (const auto& peer : discovery->peers())
        if (std::shared_ptr<TunnelConnection> tunnel = peer->GetBestTunnel()) tunnel->Close();
    check->Release();
    check.reset();
    discovery.reset();
    core.context->discovery->CloseAllPending();
    if (!core.DrainPool()) __builtin_trap();
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return CheckConnectionFuzzOne(data, size);
}
#endif
