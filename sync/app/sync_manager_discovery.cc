// Peer discovery of the program's core: the peer listener that hands every
// accepted connection to the triage, the local network's datagrams and
// once-a-second ping batch, and each folder's discovery.
#include <cerrno>
#include <cstring>
#include <utility>

#include "sync/app/sync_manager.h"
#include "sync/core/global_settings.h"
#include "sync/core/run_context.h"
#include "sync/core/work/worker_pool.h"
#include "sync/discovery/discovery_triage.h"
#include "sync/logging/pnlog.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/net/lan_discovery.h"
#include "sync/net/listen_socket.h"
#include "sync/net/network_state.h"
#include "sync/net/network_thread.h"
#include "sync/net/sync_discovery.h"
#include "sync/net/udp_socket_manager.h"
#include "sync/net/udp_socket_managers.h"

// Shared with the network thread, which alone touches the socket.
struct SyncManager::PeerListener {
    PeerListenConnection* socket = nullptr;
    std::atomic<int> port{-1};
    // Set once the core stops taking part: new connections are refused.
    std::atomic<bool> stopping{false};
};

void SyncManager::StartPeerDiscovery() {
    if (!program_core_ || pipe_config_) return;
    auto listener = std::make_shared<PeerListener>();
    peer_listener_ = listener;
    pipe_config_ = DataPipeThreadConfig::ForMessageThread(
        run_context_->message_thread, [listener] { return listener->stopping.load(); });
    // The encryption of peer connections completes on the core message
    // thread, through the core worker pool's queue.
    std::weak_ptr<WorkerPool> pool = worker_pool_;
    pipe_config_->GetCompletionQueue = [pool] {
        std::shared_ptr<WorkerPool> live = pool.lock();
        return live ? live->GetDefaultCompletionQueue() : -1;
    };
    discovery_triage_ = std::make_shared<DiscoveryTriage>(run_context_, pipe_config_);
    StartFolderDiscoveries();

    std::shared_ptr<NetworkThread> network = run_context_->network_thread;
    if (!network) return;
    const int configured = g_settings.bind_port.load();
    const uint16_t port =
        configured > 0 && configured <= 0xFFFF ? static_cast<uint16_t>(configured) : 0;
    std::weak_ptr<NetworkThread> weak_network = network;
    network->Post(
        [weak_network, listener, config = pipe_config_, triage = discovery_triage_, port] {
            std::shared_ptr<NetworkThread> thread = weak_network.lock();
            if (!thread || listener->stopping.load()) return;
            auto* socket = new PeerListenConnection(*thread, config, triage);
            if (!socket->Listen(SockAddr::FromIPv4(0, port))) {
                const int error = errno;
                LogAlways("Peer listener: can't listen on port %d: %s", static_cast<int>(port),
                          strerror(error));
                socket->close_and_delete();
                return;
            }
            listener->socket = socket;
            listener->port.store(socket->get_local_port());
            LogAlways("Peer listener on port %d", socket->get_local_port());
        });

    run_context_->lan_discovery->Attach(
        network, [this](const SockAddr& from, const SockAddr& local, const uint8_t* data,
                        int length) { OnDatagramReceived(from, local, data, length); });
    run_context_->discovery->SetAfterTick([this] {
        const auto type = run_context_->network_state ? run_context_->network_state->GetType()
                                                      : NetworkState::WIRED_NETWORK;
        const bool local_network =
            type == NetworkState::WIFI_NETWORK || type == NetworkState::WIRED_NETWORK;
        run_context_->lan_discovery->SendPingBatch(local_network, GetOwnPeerId(), GetPeerPort());
    });
}

int SyncManager::GetPeerPort() const {
    if (run_context_->udp_managers && run_context_->udp_managers->ipv4()) {
        const int udp = run_context_->udp_managers->ipv4()->GetBoundPort();
        if (udp > 0) return udp;
    }
    // Until the peer port's UDP sockets are bound, pings name the port the
    // peer listener takes connections on.
    return peer_listener_ ? peer_listener_->port.load() : -1;
}

void SyncManager::StopPeerDiscovery() {
    if (!pipe_config_) return;
    peer_listener_->stopping.store(true);
    run_context_->discovery->SetAfterTick(nullptr);
    StopFolderDiscoveries();
    run_context_->discovery->CloseAllPending();
    if (std::shared_ptr<NetworkThread> network = run_context_->network_thread) {
        network->Post([listener = peer_listener_] {
            if (listener->socket != nullptr) listener->socket->close_and_delete();
            listener->socket = nullptr;
            listener->port.store(-1);
        });
    }
    run_context_->lan_discovery->Stop();
}
