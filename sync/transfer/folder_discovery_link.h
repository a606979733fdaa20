// A folder's discovery as the discovery layer makes it (FolderDiscovery),
// with the settings and peers policy it reads, dialling and accepting with
// the core's thread binding. Made when the folder starts taking part in the network and
// dropped when it stops; it registers with the core's discovery registry
// for its lifetime.
//
// Threads: the core message thread (under the core lock).
#pragma once

#include <memory>

#include "sync/transfer/folder_peer_discovery.h"

class DiscoverySettings;
class FolderDiscovery;
class FolderKey;
class PeersPolicy;
class SyncDiscoveryCallback;
struct DataPipeThreadConfig;
struct RunContext;

class FolderDiscoveryLink final : public FolderPeerDiscovery {
public:
    // Null without a discovery registry in the context or a thread binding.
    static std::shared_ptr<FolderDiscoveryLink> Create(
        const std::shared_ptr<RunContext>& context,
        const std::shared_ptr<DataPipeThreadConfig>& config, const std::shared_ptr<FolderKey>& key,
        SyncDiscoveryCallback* callback, std::shared_ptr<PeersPolicy> policy);
    // `policy` is the folder's: its later changes apply to the discovery.
    FolderDiscoveryLink(std::shared_ptr<RunContext> context,
                        std::shared_ptr<DataPipeThreadConfig> config,
                        const std::shared_ptr<FolderKey>& key, SyncDiscoveryCallback* callback,
                        std::shared_ptr<PeersPolicy> policy);
    ~FolderDiscoveryLink() override;
    FolderDiscoveryLink(const FolderDiscoveryLink&) = delete;
    FolderDiscoveryLink& operator=(const FolderDiscoveryLink&) = delete;

    std::shared_ptr<TunnelledSocket> MakeStream() override;
    bool OpenTunneledConnection(const PeerID& peer,
                                const std::shared_ptr<TunnelledSocket>& stream) override;
    void RemovePeer(const PeerID& peer) override;
    KnownHostTarget* GetKnownHostTarget() override;
    uint64_t GetTotalSpeed() const override;
    bool FindPeerTunnelSpeeds(const PeerID& peer, uint32_t* down, uint32_t* up) const override;
    bool FindPeerTunnelPriority(const PeerID& peer, int32_t* priority) const override;
    void WriteConnectivity(BencodedDict& out) const override;

    FolderDiscovery& discovery() { return *discovery_; }

private:
    std::shared_ptr<RunContext> context_;
    std::shared_ptr<DataPipeThreadConfig> config_;
    std::unique_ptr<DiscoverySettings> settings_;
    std::unique_ptr<FolderDiscovery> discovery_;
};
