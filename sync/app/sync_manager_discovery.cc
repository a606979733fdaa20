// Peer discovery of the program's core: the triage that every connection
// accepted on the peer port goes to, the local network's datagrams and
// once-a-second ping batch, and each folder's discovery.
#include <utility>

#include "sync/app/sync_manager.h"
#include "sync/core/run_context.h"
#include "sync/core/work/worker_pool.h"
#include "sync/discovery/discovery_triage.h"
#include "sync/discovery/lan_discovery.h"
#include "sync/discovery/relay_connection.h"
#include "sync/logging/pnlog.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/net/network_state.h"
#include "sync/net/network_thread.h"
#include "sync/net/sync_discovery.h"
#include "sync/net/udp_socket_manager.h"
#include "sync/net/udp_socket_managers.h"
#include "sync/torrent/torrent_session.h"
#include "sync/util/net/network_lock.h"

// Shared with the connection stacks' thread configuration.
struct SyncManager::PeerListener {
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
    // Streams that relays announce are sorted like accepted connections.
    if (auto relays = std::dynamic_pointer_cast<RelayRegistry>(run_context_->relays))
        relays->SetIncoming(discovery_triage_);
    StartFolderDiscoveries();

    std::shared_ptr<NetworkThread> network = run_context_->network_thread;
    if (!network) return;
    // The session binds the peer port (TCP and UDP) and hands what it
    // accepts to the triage.
    if (run_context_->session) {
        NetworkLockHolder lock;
        run_context_->session->SetIncoming(pipe_config_, discovery_triage_);
    }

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
    // The session binds TCP and UDP on one port.
    if (run_context_->udp_managers && run_context_->udp_managers->ipv4()) {
        const int udp = run_context_->udp_managers->ipv4()->GetBoundPort();
        if (udp > 0) return udp;
    }
    return -1;
}

void SyncManager::StopPeerDiscovery() {
    if (!pipe_config_) return;
    peer_listener_->stopping.store(true);
    run_context_->discovery->SetAfterTick(nullptr);
    if (auto relays = std::dynamic_pointer_cast<RelayRegistry>(run_context_->relays))
        relays->SetIncoming(nullptr);
    StopFolderDiscoveries();
    run_context_->discovery->CloseAllPending();
    if (run_context_->session) {
        NetworkLockHolder lock;
        run_context_->session->CloseListeners();
    }
    run_context_->lan_discovery->Stop();
}
