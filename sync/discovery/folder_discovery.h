// One shared folder's discovery: the folder's list of remote devices
// (DiscoveryPeer) and the ways they enter it: local-network pings, the
// user's known hosts, a twin of the same folder in this process (paired
// through in-process addresses) and incoming tunnel requests that the
// triage hands over. It limits the list to "transfer_peers_limit", expires
// and merges peers, keeps the discovery log of expired peers, answers the
// tunnel requests and opens streams to a device through its best tunnel.
// The folder (SyncDiscoveryCallback) hears of found, failing and lost
// devices.
//
// The folder's transfer object makes it when the folder starts taking part
// in the network and drops it when it stops; it registers with the core's
// registry (SyncDiscovery) for its lifetime.
//
// Threads: the core message thread (under the core lock). The registry's
// own mutex guards registration against the encryption handlers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "sync/discovery/discovery_peer.h"
#include "sync/discovery/known_hosts.h"
#include "sync/discovery/peers_policy.h"
#include "sync/discovery/sync_discovery_callback.h"
#include "sync/discovery/tracker_controller.h"
#include "sync/discovery/tunnel_check_pipe.h"
#include "sync/keys/peer_id.h"
#include "sync/net/sync_discovery.h"

class DiscoveryLog;
class DiscoverySettings;
class FolderConfig;
class TunnelConnection;
class TunnelledSocket;

// The relay that the folder configuration assigns to this device and a peer.
class FolderRelayAssignment : public RelayAssignment {
public:
    explicit FolderRelayAssignment(std::shared_ptr<FolderKey> key) : key_(std::move(key)) {}
    void GetRelayAddresses(const PeerID& own, const PeerID& peer, SockAddr* v4,
                           SockAddr* v6) override;

private:
    std::shared_ptr<FolderKey> key_;
};

class FolderDiscovery : public TunnelCheckConnectionCallback,
                        public SyncDiscoveryMember,
                        public KnownHostTarget,
                        public Tracker::IMessageListener {
public:
    // A folder is pinged on the local network on this many ticks after its
    // start and after every network reload.
    static constexpr uint32_t kLanPingTicks = 3;

    FolderDiscovery(std::shared_ptr<RunContext> context,
                    std::shared_ptr<DataPipeThreadConfig> config, std::shared_ptr<FolderKey> key,
                    SyncDiscoveryCallback* callback, DiscoverySettings* settings);
    ~FolderDiscovery() override;
    FolderDiscovery(const FolderDiscovery&) = delete;
    FolderDiscovery& operator=(const FolderDiscovery&) = delete;

    void SetCallback(SyncDiscoveryCallback* callback);
    std::shared_ptr<DiscoveryPeer> FindPeer(const PeerID& peer) const;
    void RemovePeer(const PeerID& peer);
    std::shared_ptr<TunnelConnection> GetPeerTunnel(const PeerID& peer) const;
    bool OpenTunneledConnection(const PeerID& peer, const std::shared_ptr<TunnelledSocket>& stream);
    uint64_t GetTotalSpeed() const;
    uint64_t GetSendBufferSize() const;
    // A peer of unknown identity for an address no peer knows yet.
    std::shared_ptr<DiscoveryPeer> AddKnownHost(const SockAddr& address);
    void AddKnownHostAddress(const SockAddr& address) override { AddKnownHost(address); }
    void SerializeLogs(BencodedDict& out);
    void ExpirePeers(bool all);

    // The registry's view.
    const std::shared_ptr<FolderKey>& GetFolderKey() const override { return key_; }
    void Tick() override;
    bool HandleLanPacket(const BencodedDict& packet, const PacketSource& source) override;
    void ResetLanPingCount() override { lan_ping_count_ = 0; }
    bool UsesTracker() const override;

    // Incoming tunnel requests.
    void OnCheckData(TunnelCheckPipe* check) override;
    void OnCheckPacket(TunnelCheckPipe* check, const BencodedDict& message) override;
    void OnCheckConnected(TunnelCheckPipe* check) override;
    void OnCheckError(TunnelCheckPipe* check) override;

    // Tracker answers: the devices of the folder with their addresses.
    void OnTrackerMessage(const Tracker::ServerKey& server, const BencodedDict& message) override;
    void OnTrackerError(const Tracker::ServerKey& server, const Tracker::ErrorMap& errors) override;

    const std::vector<std::shared_ptr<DiscoveryPeer>>& peers() const { return peers_; }
    uint32_t lan_ping_count() const { return lan_ping_count_; }

private:
    std::shared_ptr<DiscoveryPeer> NewPeer(const PeerID& peer);
    void HandlePing(const BencodedDict& packet, const PacketSource& source);
    void PairWithTwins();
    // Asks the folder's configuration server for its trackers, relays and
    // push proxies while the folder uses trackers or relays; the
    // configuration decides whether a request is due.
    void CheckFolderConfig();
    // Asks the trackers for peers while the folder uses them and has room;
    // the tracker client decides whether a request is due.
    void RequestTrackerPeers();
    // One "peers" entry of a tracker answer; the peer, or null when skipped.
    std::shared_ptr<DiscoveryPeer> TakeTrackerPeer(const BencodedDict& entry, int32_t index,
                                                   bool* created);
    // Removes the peer at the index; its destruction tells the folder.
    void DropPeer(size_t index);

    std::shared_ptr<RunContext> context_;
    std::shared_ptr<DataPipeThreadConfig> config_;
    std::shared_ptr<FolderKey> key_;
    // Held for the folder's lifetime: the host registry only observes it.
    std::shared_ptr<FolderConfig> folder_config_;
    SyncDiscoveryCallback* callback_;
    uint32_t lan_ping_count_ = 0;
    std::vector<std::shared_ptr<DiscoveryPeer>> peers_;
    std::map<PeerID, std::shared_ptr<DiscoveryLog>, PeersPolicy::IdLess> expired_logs_;
    DiscoverySettings* settings_;
    FolderRelayAssignment relays_;
};
