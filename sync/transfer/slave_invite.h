// The invited device's side of a folder invitation: the device holds a share
// link with an invitation secret and waits for the folder's real key. The
// invitation runs a discovery of its own for the share that the invitation
// secret names, asks every device it finds there for access ("get_access")
// and, when the invitation allows it, the push proxy too; it then applies
// the answer: a granted answer gives a folder key whose folder id must
// be the link's, which the folder adopts.
//
// States: 5 waiting (asking), 1 pending (the inviting device waits for its
// user; still asking), 2 refused, 3 expired, 4 granted (the last three are
// final: nothing is asked any more and the folder is told once).
//
// Nothing here logs the invitation secret, the folder key or the identity's
// keys: log lines name the invitation by its key's short tag only.
//
// Threads: the core message thread (under the core lock): discovery reports,
// peer messages, the folder's tick and HTTP completions all arrive there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/discovery/sync_discovery_callback.h"
#include "sync/keys/peer_id.h"
#include "sync/transfer/invite_support.h"
#include "sync/transfer/peer_message_connection.h"
#include "sync/util/byte_vector.h"
#include "sync/util/version.h"

class BencodedDict;
class FolderKey;
class FolderPeerDiscovery;
class HttpClientConnection;
class KnownHosts;
class SlaveInvite;
class SyncPeer;
class UserIdentity;
struct RunContext;

// How the folder hears the outcome of its invitation.
class SlaveInviteCallback {
public:
    virtual ~SlaveInviteCallback() = default;
    virtual void OnAccessGranted(SlaveInvite* invite, std::shared_ptr<FolderKey> key) = 0;
    virtual void OnAccessRejected(SlaveInvite* invite) = 0;
    virtual void OnInviteExpired(SlaveInvite* invite) = 0;
};

class SlaveInvite : public InviteSupport,
                    public std::enable_shared_from_this<SlaveInvite>,
                    public PeerMessageConnectionCallback,
                    public SyncDiscoveryCallback {
public:
    enum State : int32_t {
        kNoState = 0,
        kPending = 1,
        kRefused = 2,
        kExpired = 3,
        kGranted = 4,
        kWaiting = 5,
    };

    // The application's packed version that every request carries.
    static constexpr uint32_t kRequestVersion = 0x03010002;
    // A peer is asked at most once in this many seconds, and the push proxy
    // again only this long after its previous reply.
    static constexpr int64_t kRequestSpacing = 10;

    struct Params {
        std::string secret;                      // the invitation secret text
        std::shared_ptr<UserIdentity> identity;  // this device's, with private keys
        ByteVector share_id;                     // the link's folder id
        int64_t valid_till = 0;                  // 0: never
        PeerID master_peer;                      // all zero: any device may answer
        Version master_version;
        bool use_mobile_proxy = false;
    };

    // A new invitation, in state 5.
    SlaveInvite(std::shared_ptr<RunContext> context, const Params& params,
                DiscoveryFactory discovery_factory, SlaveInviteCallback* callback);
    // A stored record; a record without a state loads without its peer and
    // version and is not usable.
    SlaveInvite(std::shared_ptr<RunContext> context, const BencodedDict& record,
                DiscoveryFactory discovery_factory, SlaveInviteCallback* callback);
    ~SlaveInvite() override;
    SlaveInvite(const SlaveInvite&) = delete;
    SlaveInvite& operator=(const SlaveInvite&) = delete;

    // The stored record; false when the identity could not be written.
    bool Serialize(BencodedDict& out) const;

    // Starts the discovery when stopped (or as soon as it can be made);
    // stopping drops it and every open request.
    void Resume();
    void Stop();
    // Offers the folder's known hosts to the invitation's discovery.
    void AddKnownHosts(KnownHosts& hosts);
    // Once a second: a waiting invitation past its validity expires,
    // otherwise (with a network) the candidates are asked again.
    void CheckExpired();
    // Asks every candidate not asked in the last ten seconds, and the push
    // proxy when the invitation allows it; nothing in a final state.
    void RequestAccess();
    void SetPushProxyCheck(PushProxyCheck check) { push_proxy_check_ = std::move(check); }
    // The push proxy's base URL; empty: no request is made.
    void SetPushProxyUrl(std::string url) { push_proxy_url_ = std::move(url); }

    // ---- discovery reports ----
    void OnPeerFound(const PeerID& peer, const SockAddr& address, TRANSPORT transport,
                     uint32_t version, const ByteVector& certificate_id,
                     bool encrypted_peer) override;
    void OnPeerLost(const PeerID& peer) override;
    void OnPeerError(const PeerID&, const SockAddr&, TRANSPORT, int32_t,
                     const std::string&) override {}
    // The invited side answers nobody: any stream gets "not_master".
    void OnIncomingConnection(const PeerID& peer,
                              const std::shared_ptr<TunnelledSocket>& stream) override;

    // ---- request connections ----
    void OnPeerMessage(PeerMessageConnection* connection, const BencodedDict& message) override;
    void OnPeerConnected(PeerMessageConnection* connection) override;
    // An answer, from a peer or the push proxy (unspecified address).
    void ProcessAccessReply(const BencodedDict& message, const SockAddr& address);

    bool IsValid() const { return valid_; }
    bool IsStopped() const { return stopped_; }
    int32_t state() const { return state_; }
    const ByteVector& share_id() const { return share_id_; }
    int64_t valid_till() const { return valid_till_; }
    const PeerID& master_peer() const { return master_peer_; }
    const Version& master_version() const { return master_version_; }
    bool use_mobile_proxy() const { return use_mobile_proxy_; }
    const std::shared_ptr<FolderKey>& key() const { return key_; }
    const std::shared_ptr<UserIdentity>& identity() const { return identity_; }
    size_t peer_count() const { return peers_.size(); }
    size_t proxy_connection_count() const { return proxy_connections_.size(); }
    FolderPeerDiscovery* discovery() const { return discovery_.get(); }

private:
    struct InvitePeer {
        std::shared_ptr<SyncPeer> peer;
        int64_t last_request = 0;  // cached steady seconds
        std::shared_ptr<PeerMessageConnection> connection;
        bool not_master = false;
        // The last nonce this device sent with a "pending" answer; the next
        // request signs it to prove the identity.
        ByteVector nonce;
    };

    void MakeKey(const std::string& secret);
    // The discovery of a running invitation, once the folder can make one
    // (it needs the device's network binding, which may come later).
    void EnsureDiscovery();
    bool IsCandidate(const PeerID& peer, const SockAddr& address) const;
    InvitePeer* FindPeer(const PeerID& peer);
    InvitePeer* FindPeerByConnection(const PeerMessageConnection* connection);
    bool IsAsking() const { return state_ == kWaiting || state_ == kPending; }
    void RequestFromPeers();
    void RequestFromPushProxy();
    void OnPushProxyReply(HttpClientConnection* exchange);
    // The body of "get_access": version, "m" and the public identity, and
    // the proof for a nonce the asked device sent.
    BencodedDict MakeRequest(const ByteVector& nonce) const;
    void ApplyUnmanagedKey(const BencodedDict& message, const SockAddr& address);
    void ApplyManagedAnswer(const BencodedDict& message, const SockAddr& address);
    void GrantAccess(std::shared_ptr<FolderKey> key, const SockAddr& address, const char* kind);
    void RejectAccess(const SockAddr& address, const char* reason);
    void CloseConnections();

    std::shared_ptr<RunContext> context_;
    DiscoveryFactory discovery_factory_;
    SlaveInviteCallback* callback_;
    PushProxyCheck push_proxy_check_;
    std::string push_proxy_url_;

    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<FolderPeerDiscovery> discovery_;
    bool stopped_ = true;
    bool valid_ = false;
    bool use_mobile_proxy_ = false;
    int64_t last_proxy_request_ = 0;
    std::vector<std::shared_ptr<HttpClientConnection>> proxy_connections_;
    // The nonce of the push proxy's last "pending" answer.
    ByteVector proxy_nonce_;

    ByteVector share_id_;
    std::shared_ptr<UserIdentity> identity_;
    int64_t valid_till_ = kNeverExpires;
    PeerID master_peer_;
    Version master_version_;
    std::vector<std::shared_ptr<InvitePeer>> peers_;
    int32_t state_ = kWaiting;
};
