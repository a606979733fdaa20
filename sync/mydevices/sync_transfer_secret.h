// Hands one secret text, with a short data text saying what it is, from one
// device of a user to another. Both devices run a discovery of a temporary
// secret that only they know (the new device got it through a link). The
// side that has something to send connects to the device it finds and sends
// it over a message connection; the other side takes up that connection,
// hands the secret to its delegate and answers "disconnect".
//
// The secret goes to one device, once: a second device that holds the
// temporary secret gets nothing, and a receiver takes up one connection
// only. Secret texts never reach the log.
//
// Threads: the core message thread (under the core lock). Held through
// shared references; a delegate may drop its reference from a callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sync/discovery/sync_discovery_callback.h"
#include "sync/keys/peer_id.h"
#include "sync/transfer/peer_message_connection.h"

class FolderKey;
class FolderPeerDiscovery;
class SyncTransferSecret;
struct DataPipeThreadConfig;
struct RunContext;

class SyncTransferSecretDelegate {
public:
    virtual ~SyncTransferSecretDelegate() = default;
    // The other device sent a secret.
    virtual void OnSecretReceived(SyncTransferSecret* transfer, const std::string& secret,
                                  const std::string& data) = 0;
    // The exchange ended: SyncTransferSecret::kFinished or kPeerLost.
    virtual void OnTransferFinished(SyncTransferSecret* transfer, int32_t code) = 0;
};

class SyncTransferSecret : public SyncDiscoveryCallback,
                           public PeerMessageConnectionCallback,
                           public std::enable_shared_from_this<SyncTransferSecret> {
public:
    // After a completed exchange or an unknown command.
    static constexpr int32_t kFinished = 0;
    // The other device went away before the exchange ended.
    static constexpr int32_t kPeerLost = 3;

    // Where the transfer's discovery comes from: given the temporary key and
    // the transfer as its callback, the discovery of that share.
    using ShareDiscovery = std::function<std::shared_ptr<FolderPeerDiscovery>(
        const std::shared_ptr<FolderKey>& key, SyncDiscoveryCallback* callback)>;
    // The core's discovery, dialling and accepting with its thread binding;
    // the device takes part under its own peer id.
    static ShareDiscovery CoreShareDiscovery(std::shared_ptr<RunContext> context,
                                             std::shared_ptr<DataPipeThreadConfig> config,
                                             const PeerID& own_peer);

    // A transfer for the temporary secret; null when the text makes no key.
    static std::shared_ptr<SyncTransferSecret> Create(const ShareDiscovery& share,
                                                      const std::string& temporary_secret,
                                                      SyncTransferSecretDelegate* delegate);
    // A transfer for a new temporary read-write secret.
    static std::shared_ptr<SyncTransferSecret> CreateWithNewSecret(
        const ShareDiscovery& share, SyncTransferSecretDelegate* delegate);

    SyncTransferSecret(std::shared_ptr<FolderKey> key, SyncTransferSecretDelegate* delegate);
    ~SyncTransferSecret() override;
    SyncTransferSecret(const SyncTransferSecret&) = delete;
    SyncTransferSecret& operator=(const SyncTransferSecret&) = delete;

    // What to send to the device found; always 0.
    int32_t SendSecret(const std::string& secret, const std::string& data);
    // The temporary secret, for the link that names it.
    std::string GetSecretText() const;
    bool IsDisconnected() const { return disconnected_; }
    // The device the exchange runs with; unset before one was chosen.
    const PeerID& GetExchangePeer() const { return exchange_peer_; }
    bool HasConnection() const { return connection_ != nullptr; }
    // The share's discovery; null when none could be made.
    FolderPeerDiscovery* GetDiscovery() const { return discovery_.get(); }

    // SyncDiscoveryCallback.
    void OnPeerFound(const PeerID& peer, const SockAddr& address, TRANSPORT transport,
                     uint32_t version, const ByteVector& certificate_id,
                     bool encrypted_peer) override;
    void OnPeerLost(const PeerID& peer) override;
    void OnPeerError(const PeerID& peer, const SockAddr& address, TRANSPORT transport, int32_t code,
                     const std::string& message) override;
    void OnIncomingConnection(const PeerID& peer,
                              const std::shared_ptr<TunnelledSocket>& stream) override;

    // PeerMessageConnectionCallback.
    void OnPeerConnected(PeerMessageConnection* connection) override;
    void OnPeerMessage(PeerMessageConnection* connection, const BencodedDict& message) override;

private:
    void DropConnection();
    void Finish(int32_t code);

    std::shared_ptr<FolderKey> key_;
    SyncTransferSecretDelegate* delegate_;
    std::shared_ptr<FolderPeerDiscovery> discovery_;
    std::shared_ptr<PeerMessageConnection> connection_;
    std::string secret_;
    std::string data_;
    bool disconnected_ = false;
    // Set once the secret went out on a connection: it never goes again.
    bool sent_ = false;
    PeerID exchange_peer_;
};
