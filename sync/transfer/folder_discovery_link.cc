/*
 * Owns a folder's discovery object together with the settings it reads, and passes the folder's
 * calls on to it. Create checks what construction needs, the constructor builds the settings and
 * then the discovery, and the destructor takes them down in reverse. A stream takes two steps:
 * MakeStream makes the socket, and OpenTunneledConnection hands it to the discovery with the peer
 * to reach.
 */
#include "sync/transfer/folder_discovery_link.h"

#include "sync/core/run_context.h"
#include "sync/discovery/discovery_settings.h"
#include "sync/discovery/folder_discovery.h"
#include "sync/discovery/peers_policy.h"
#include "sync/discovery/tunnel_connection.h"
#include "sync/discovery/tunnelled_socket.h"
#include "sync/net/sync_discovery.h"

std::shared_ptr<FolderDiscoveryLink> FolderDiscoveryLink::Create(
    const std::shared_ptr<RunContext>& context, const std::shared_ptr<DataPipeThreadConfig>& config,
    const std::shared_ptr<FolderKey>& key, SyncDiscoveryCallback* callback,
    std::shared_ptr<PeersPolicy> policy) {
    // The callback and policy are not tested here: a null policy is replaced in the constructor,
    // and the callback is passed on as it is.
    if (!context || !context->discovery || !config || !key) return nullptr;
    return std::make_shared<FolderDiscoveryLink>(context, config, key, callback, std::move(policy));
}

// The settings are built from context_, because the parameter has been moved from by then; this
// relies on context_ being declared before settings_.
FolderDiscoveryLink::FolderDiscoveryLink(std::shared_ptr<RunContext> context,
                                         std::shared_ptr<DataPipeThreadConfig> config,
                                         const std::shared_ptr<FolderKey>& key,
                                         SyncDiscoveryCallback* callback,
                                         std::shared_ptr<PeersPolicy> policy)
    : context_(std::move(context)),
      config_(std::move(config)),
      settings_(std::make_unique<DiscoverySettings>(
          context_, policy ? std::move(policy) : std::make_shared<PeersPolicy>())) {
    // The discovery gets a raw pointer to the settings, so settings_ must be filled before this
    // line and outlive discovery_.
    discovery_ =
        std::make_unique<FolderDiscovery>(context_, config_, key, callback, settings_.get());
}

FolderDiscoveryLink::~FolderDiscoveryLink() {
    // The discovery goes first: it reads the settings as it stops.
    discovery_.reset();
}

std::shared_ptr<TunnelledSocket> FolderDiscoveryLink::MakeStream() {
    return std::make_shared<TunnelledSocket>(config_, context_);
}

bool FolderDiscoveryLink::OpenTunneledConnection(const PeerID& peer,
                                                 const std::shared_ptr<TunnelledSocket>& stream) {
    return discovery_->OpenTunneledConnection(peer, stream);
}

void FolderDiscoveryLink::RemovePeer(const PeerID& peer) {
    discovery_->RemovePeer(peer);
}

KnownHostTarget* FolderDiscoveryLink::GetKnownHostTarget() {
    return discovery_.get();
}

uint64_t FolderDiscoveryLink::GetTotalSpeed() const {
    return discovery_->GetTotalSpeed();
}

bool FolderDiscoveryLink::FindPeerTunnelSpeeds(const PeerID& peer, uint32_t* down,
                                               uint32_t* up) const {
    std::shared_ptr<TunnelConnection> tunnel = discovery_->GetPeerTunnel(peer);
    // Without a tunnel the outputs stay untouched, so a caller must test the result before reading
    // them.
    if (!tunnel) return false;
    *down = tunnel->GetDownSpeed();
    *up = tunnel->GetUpSpeed();
    return true;
}

bool FolderDiscoveryLink::FindPeerTunnelPriority(const PeerID& peer, int32_t* priority) const {
    std::shared_ptr<TunnelConnection> tunnel = discovery_->GetPeerTunnel(peer);
    if (!tunnel) return false;
    *priority = tunnel->GetPriority();
    return true;
}

void FolderDiscoveryLink::WriteConnectivity(BencodedDict& out) const {
    discovery_->SerializeLogs(out);
}
