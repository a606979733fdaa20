// The inviting device's side of a folder invitation. The folder makes one for
// a fresh invitation secret that it puts into a share link; the invitation
// runs a discovery of its own for the share that secret names, so that an
// invited device can find this one and ask for access ("get_access") over a
// message connection of its own, one request per connection. A device that
// cannot reach this one directly asks through the push proxy instead, which
// this side polls.
//
// Each request becomes an access request of the core's list: granted at once
// when the invitation needs no approval (or only for unknown identities and
// the identity is known), else left to the user. Only a requester that proved
// it holds the identity it presents (a signed nonce of an earlier "pending"
// answer) is granted without the user. A granted request gets the folder's
// secret of the granted level encrypted for the requester, or, for a managed
// folder, the root certificate, a fresh access certificate and the access-list
// entries that prove it.
//
// Stored record: {"invite", "valid_till", "approve_count",
// "access_permissions", "ask_for_approval", "use_mobile_proxy"}.
//
// Nothing here logs the invitation secret: log lines name the invitation by
// its key's short tag.
//
// Threads: the core message thread (under the core lock): discovery reports,
// peer messages, the folder's tick and HTTP completions all arrive there.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/discovery/sync_discovery_callback.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/peer_id.h"
#include "sync/transfer/invite_support.h"
#include "sync/transfer/peer_message_connection.h"
#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"

class BaseTransfer;
class FolderKey;
class FolderPeerDiscovery;
class HttpClientConnection;
class KnownHosts;
class MasterInvite;
class SyncPeer;
class UserIdentity;
struct HttpRequest;
struct RunContext;

// How the folder hears that its invitation granted access.
class MasterInviteCallback {
public:
    virtual ~MasterInviteCallback() = default;
    virtual void OnAccessGranted(MasterInvite* invite,
                                 const std::shared_ptr<UserIdentity>& identity, int32_t level) = 0;
};

class MasterInvite : public InviteSupport,
                     public std::enable_shared_from_this<MasterInvite>,
                     public PeerMessageConnectionCallback,
                     public SyncDiscoveryCallback {
public:
    // The push proxy is asked again only this long after the previous poll.
    static constexpr int64_t kProxyPollSeconds = 10;
    // A nonce of a "pending" answer proves an identity for this long, once.
    static constexpr int64_t kNonceLifeSeconds = 3600;
    // Nonces held at once; the oldest goes first, so that requesters cannot
    // grow memory without bound.
    static constexpr size_t kMaxNonces = 64;

    struct Params {
        std::string secret;     // the invitation secret text
        int64_t valid_for = 0;  // seconds; 0: never expires
        int32_t access_permissions = 0;
        int32_t approve_count = 0;  // 0: unlimited
        int32_t ask_for_approval = 1;
        bool use_mobile_proxy = false;
    };

    // A new invitation, stopped. `folder` is the inviting folder.
    MasterInvite(std::shared_ptr<RunContext> context, BaseTransfer* folder, const Params& params,
                 DiscoveryFactory discovery_factory, MasterInviteCallback* callback);
    // A stored record; one whose secret is not valid loads expired.
    MasterInvite(std::shared_ptr<RunContext> context, BaseTransfer* folder,
                 const BencodedDict& record, DiscoveryFactory discovery_factory,
                 MasterInviteCallback* callback);
    // Closes the request connection and every push-proxy exchange.
    ~MasterInvite() override;
    MasterInvite(const MasterInvite&) = delete;
    MasterInvite& operator=(const MasterInvite&) = delete;

    void Serialize(BencodedDict& out) const;

    void Resume();
    void Stop();
    // Offers the folder's known hosts to the invitation's discovery.
    void AddKnownHosts(KnownHosts& hosts);
    bool IsExpired() const;
    // Once a second: polls the push proxy when due.
    void SecondsTick();
    void SetPushProxyCheck(PushProxyCheck check) { push_proxy_check_ = std::move(check); }
    // The push proxy's base URL; empty, or not an https URL: no request is
    // made.
    void SetPushProxyUrl(std::string url) { push_proxy_url_ = std::move(url); }

    // ---- discovery reports ----
    void OnPeerFound(const PeerID& peer, const SockAddr& address, TRANSPORT transport,
                     uint32_t version, const ByteVector& certificate_id,
                     bool encrypted_peer) override;
    void OnPeerLost(const PeerID&) override {}
    void OnPeerError(const PeerID&, const SockAddr&, TRANSPORT, int32_t,
                     const std::string&) override {}
    void OnIncomingConnection(const PeerID& peer,
                              const std::shared_ptr<TunnelledSocket>& stream) override;

    // ---- the request connection ----
    void OnPeerMessage(PeerMessageConnection* connection, const BencodedDict& message) override;
    void OnPeerConnected(PeerMessageConnection*) override {}

    // Fills `answer` for one request from `address` (unspecified when it
    // came through the push proxy); leaves it empty when the request gets no
    // answer.
    void ProcessGetAccess(const BencodedDict& message, BencodedDict& answer,
                          const SockAddr& address);
    // A reply of the push proxy's pending requests.
    void ProcessHttpResponse(int32_t status, const std::string& body);

    bool IsValid() const { return valid_; }
    bool IsStopped() const { return stopped_; }
    const std::shared_ptr<FolderKey>& key() const { return key_; }
    const std::string& secret() const { return secret_; }
    int64_t valid_till() const { return valid_till_; }
    int32_t approve_count() const { return approve_count_; }
    int32_t access_permissions() const { return access_permissions_; }
    int32_t ask_for_approval() const { return ask_for_approval_; }
    bool use_mobile_proxy() const { return use_mobile_proxy_; }
    bool HasRequestConnection() const { return connection_ != nullptr; }
    size_t peer_count() const { return peers_.size(); }
    size_t proxy_connection_count() const { return proxy_connections_.size(); }
    FolderPeerDiscovery* discovery() const { return discovery_.get(); }

private:
    struct IssuedNonce {
        ByteVector identity_id;
        int64_t issued = 0;  // cached steady seconds
        uint64_t order = 0;  // in the order given out
    };

    void MakeKey(const std::string& secret);
    void DropConnection();
    // The folder's push proxies (or the check the folder set) list the address.
    bool IsPushProxy(const SockAddr& address) const;
    // Whether the request carries a valid proof of its identity with a nonce
    // this invitation gave that identity; the nonce is used up either way.
    bool CheckProof(const BencodedDict& message, const UserIdentity& identity);
    ByteVector IssueNonce(const ByteVector& identity_id);
    // The granted answer of an ordinary folder; false when the folder's
    // secret cannot give the level.
    bool FillUnmanagedKey(const UserIdentity& identity, int32_t level, BencodedDict& answer);
    // The granted answer of a managed folder; false when this device cannot
    // issue certificates in the folder.
    bool FillManagedAccess(const std::shared_ptr<UserIdentity>& identity, int32_t level,
                           bool* new_request, BencodedDict& answer);
    void StartProxyRequest(const std::string& path,
                           const std::function<void(HttpRequest&)>& add_params, bool process_reply);
    void PostApproval(const UserIdentity& identity, const BencodedDict& answer);

    std::shared_ptr<RunContext> context_;
    BaseTransfer* folder_;
    DiscoveryFactory discovery_factory_;
    MasterInviteCallback* callback_;
    PushProxyCheck push_proxy_check_;
    std::string push_proxy_url_;
    bool proxy_url_refused_ = false;

    std::string secret_;
    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<FolderPeerDiscovery> discovery_;
    bool stopped_ = true;
    bool valid_ = false;
    bool use_mobile_proxy_ = false;
    int64_t last_proxy_request_ = 0;
    std::vector<std::shared_ptr<HttpClientConnection>> proxy_connections_;

    std::shared_ptr<PeerMessageConnection> connection_;
    int64_t valid_till_ = 0;
    int32_t access_permissions_ = 0;
    int32_t approve_count_ = 0;
    int32_t ask_for_approval_ = 0;
    // Peer ids byte by byte.
    struct PeerIdLess {
        bool operator()(const PeerID& a, const PeerID& b) const;
    };
    std::map<PeerID, std::shared_ptr<SyncPeer>, PeerIdLess> peers_;
    // Keyed by the nonce bytes.
    std::map<ByteVector, IssuedNonce, ACLIdLess> nonces_;
    uint64_t nonces_given_ = 0;
};
