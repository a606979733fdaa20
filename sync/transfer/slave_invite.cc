/*
 * Asks discovered devices, and a push proxy over HTTP, for access to the folder behind an
 * invitation, and reports the outcome through a callback. Discovery reports fill peers_;
 * RequestAccess opens a message connection to each peer that is due and may post to the proxy.
 * Replies from both routes meet in ProcessAccessReply, which moves state_ and passes an "access"
 * answer to the unmanaged or the managed path. A "pending" answer leaves a nonce that the next
 * request signs, so a grant can take several rounds. stopped_ starts true, so Resume must run
 * before a discovery is made.
 */
#include "sync/transfer/slave_invite.h"

#include <cstring>

#include "sync/core/core_lock.h"
#include "sync/core/http/http_client.h"
#include "sync/core/run_context.h"
#include "sync/crypto/rsa_key.h"
#include "sync/crypto/x509_certificate.h"
#include "sync/discovery/known_hosts.h"
#include "sync/discovery/tunnelled_socket.h"
#include "sync/keys/access_request_proof.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/net/network_state.h"
#include "sync/settings/folder_config.h"
#include "sync/transfer/folder_peer_discovery.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/benc_entity.h"
#include "sync/util/platform/platform_texts.h"
#include "sync/util/util_helpers.h"

namespace {

constexpr uint32_t kSlaveInviteLogCategory = LOG_NET;
// Links made by applications before this version do not answer "pending":
// a closed connection is their way of saying the request waits.
const Version kFirstPendingVersion(2, 3, 0, 0);

bool TextIs(const BencodedDict& message, const char* key, const char* expected) {
    return message.GetText(key) == expected;
}

}  // namespace

// state_ keeps its default, kWaiting. A valid_till of 0 becomes kNeverExpires, the same value a
// stored record without that field gets. The callback is a raw pointer that the invitation does
// not own.
SlaveInvite::SlaveInvite(std::shared_ptr<RunContext> context, const Params& params,
                         DiscoveryFactory discovery_factory, SlaveInviteCallback* callback)
    : context_(std::move(context)),
      discovery_factory_(std::move(discovery_factory)),
      callback_(callback),
      use_mobile_proxy_(params.use_mobile_proxy),
      share_id_(params.share_id),
      identity_(params.identity),
      valid_till_(params.valid_till == 0 ? kNeverExpires : params.valid_till),
      master_peer_(params.master_peer),
      master_version_(params.master_version) {
    MakeKey(params.secret);
    if (valid_) {
        DebugLog(kSlaveInviteLogCategory, "Invite[%O]: SlaveInvite created, master peer %H",
                 key_.get(), master_peer_.bytes);
    }
}

// Reads what Serialize writes. Nonces are not part of the record, so the first request after a
// load carries no proof and the next "pending" answer has to supply a nonce again.
SlaveInvite::SlaveInvite(std::shared_ptr<RunContext> context, const BencodedDict& record,
                         DiscoveryFactory discovery_factory, SlaveInviteCallback* callback)
    : context_(std::move(context)),
      discovery_factory_(std::move(discovery_factory)),
      callback_(callback) {
    share_id_ = record.GetByteVector("share");
    if (const BencodedDict* stored = record.GetDict("identity")) {
        identity_ = std::make_shared<UserIdentity>(*stored);
    }
    key_ = FolderKey::CreateFromSecret(record.GetText("invite"));
    valid_till_ = record.GetInt64("valid_till", kNeverExpires);
    state_ = static_cast<int32_t>(record.GetInt64("state", kNoState));
    // Returning here leaves valid_ false and key_ null. EnsureDiscovery and Serialize both refuse
    // a null key, so such an object can neither search for peers nor overwrite a stored record.
    if (!key_ || !key_->IsValid() || state_ == kNoState) {
        key_.reset();
        return;
    }
    const ByteVector master = record.GetByteVector("master_peer");
    PeerID::FromBytes(master.data(), master.size(), &master_peer_);
    use_mobile_proxy_ = record.GetInt64("use_mobile_proxy", 0) != 0;
    master_version_.FromPacked(static_cast<uint32_t>(record.GetInt64("master_version", 0)));
    valid_ = true;
    DebugLog(kSlaveInviteLogCategory, "Invite[%O]: SlaveInvite loaded, master peer %H", key_.get(),
             master_peer_.bytes);
}

SlaveInvite::~SlaveInvite() {
    // Request streams go first because they run over the discovery's tunnels. A proxy completion
    // that arrives from here on cannot lock its weak reference, so it does not reach this object.
    CloseConnections();
    for (const std::shared_ptr<HttpClientConnection>& exchange : proxy_connections_)
        exchange->Close();
    proxy_connections_.clear();
    discovery_.reset();
    peers_.clear();
}

// On failure key_ stays null and valid_ false, while state_ remains kWaiting. No request goes out
// even so: without a key there is no discovery, and RequestFromPushProxy checks the key itself.
void SlaveInvite::MakeKey(const std::string& secret) {
    key_ = FolderKey::CreateFromSecret(secret);
    // Only an invitation secret names an invitation's own share; any other
    // secret would have the invitation announce a real folder.
    if (key_ && (!key_->IsValid() || !key_->IsInvitation())) key_.reset();
    valid_ = key_ != nullptr;
}

// Unset optional fields are left out instead of being written as zeros, and the loading
// constructor fills in defaults. When the identity cannot be saved, out already holds the earlier
// fields, so the caller must discard it on false.
bool SlaveInvite::Serialize(BencodedDict& out) const {
    if (!key_) return false;
    out.SetText("invite", key_->GetSecret()->GetSecretText());
    if (!share_id_.empty()) out.SetByteVector("share", share_id_);
    out.SetInt64("valid_till", valid_till_);
    if (identity_) {
        BencEntity* entry = out.AddDict("identity");
        BencodedDict* stored = entry ? entry->AsDict() : nullptr;
        if (!stored || !identity_->Save(*stored)) return false;
    }
    out.SetInt("state", state_);
    out.SetInt("use_mobile_proxy", use_mobile_proxy_ ? 1 : 0);
    if (master_peer_.IsSet()) out.SetString("master_peer", master_peer_.bytes, PeerID::kSize);
    if (master_version_.major != 0 || master_version_.minor != 0 || master_version_.build != 0)
        out.SetInt64("master_version", master_version_.ToPacked());
    return true;
}

void SlaveInvite::Resume() {
    CoreLock lock;
    if (!stopped_) return;
    stopped_ = false;
    EnsureDiscovery();
}

// Safe to repeat: it does nothing once a discovery exists. The factory may return null while the
// folder cannot make one yet; discovery_ then stays null and the next call, for instance from
// AddKnownHosts, tries again.
void SlaveInvite::EnsureDiscovery() {
    if (stopped_ || discovery_ || !discovery_factory_ || !key_) return;
    discovery_ = discovery_factory_(key_, this);
}

// peers_ survives a stop, so after Resume the known devices keep their nonces, their not_master
// marks and the time they were last asked.
void SlaveInvite::Stop() {
    CoreLock lock;
    if (stopped_) return;
    stopped_ = true;
    // The request streams run over the discovery's tunnels.
    CloseConnections();
    discovery_.reset();
}

void SlaveInvite::AddKnownHosts(KnownHosts& hosts) {
    EnsureDiscovery();
    KnownHostTarget* target = discovery_ ? discovery_->GetKnownHostTarget() : nullptr;
    if (target != nullptr) hosts.AddPeersTo(*target);
}

void SlaveInvite::CheckExpired() {
    // Applies to kWaiting alone: an invitation that has reached kPending is not expired here. The
    // comparison is strict, so a validity of 1000 still holds at second 1000 and ends at 1001.
    if (state_ == kWaiting && valid_till_ != 0 && valid_till_ < GetCachedWallSeconds()) {
        DebugLog(kSlaveInviteLogCategory, "Invite[%O]: SlaveInvite expired", key_.get());
        state_ = kExpired;
        // The state is final before the callback runs. The folder may drop the invitation inside
        // it, so no member may be touched afterwards.
        if (callback_ != nullptr) callback_->OnInviteExpired(this);
        return;
    }
    // Checked after expiry, so an invitation also expires while the device is offline. A missing
    // context or network state does not hold requests back.
    const std::shared_ptr<NetworkState>& network = context_ ? context_->network_state : nullptr;
    if (network && network->GetType() == NetworkState::NO_NETWORK) return;
    RequestAccess();
}

// Without a named master peer every device qualifies. With one, another device qualifies just when
// its address is a push proxy's, as told by the installed check or, if none is set, by the
// folder's configuration.
bool SlaveInvite::IsCandidate(const PeerID& peer, const SockAddr& address) const {
    if (!master_peer_.IsSet() || master_peer_ == peer) return true;
    if (push_proxy_check_) return push_proxy_check_(address);
    const std::shared_ptr<FolderConfig> config = FolderConfig::GetForKey(key_);
    return config && config->IsPushProxy(address);
}

SlaveInvite::InvitePeer* SlaveInvite::FindPeer(const PeerID& peer) {
    for (const std::shared_ptr<InvitePeer>& known : peers_)
        if (known->peer && known->peer->peer_id() == peer) return known.get();
    return nullptr;
}

// Matches by object, not by peer id, so a late report from a connection that was already detached
// or replaced finds no owner and cannot disturb the current request.
SlaveInvite::InvitePeer* SlaveInvite::FindPeerByConnection(
    const PeerMessageConnection* connection) {
    for (const std::shared_ptr<InvitePeer>& known : peers_)
        if (known->connection.get() == connection) return known.get();
    return nullptr;
}

void SlaveInvite::OnPeerFound(const PeerID& peer, const SockAddr& address, TRANSPORT transport,
                              uint32_t version, const ByteVector& certificate_id,
                              bool encrypted_peer) {
    CoreLock lock;
    if (!IsCandidate(peer, address)) return;
    // Discovery may report the same device again. Reusing the entry refreshes its address while
    // keeping its nonce and request time, so a repeated report does not get round the spacing.
    InvitePeer* found = FindPeer(peer);
    if (found == nullptr) {
        peers_.push_back(std::make_shared<InvitePeer>());
        found = peers_.back().get();
    }
    DebugLog(kSlaveInviteLogCategory, "Invite[%O]: SlaveInvite found peer %A", key_.get(),
             &address);
    // Peers of an invitation belong to no folder and read the default
    // settings, and their core's general settings.
    if (!found->peer)
        found->peer = std::make_shared<SyncPeer>(nullptr, peer, 0, nullptr,
                                                 context_ ? context_->general_settings : nullptr);
    found->peer->UpdateConnectionInfo(address, static_cast<int32_t>(transport), version,
                                      certificate_id, encrypted_peer);
    // Asks at once instead of waiting for the next tick; peers asked too recently are skipped
    // inside.
    RequestAccess();
}

void SlaveInvite::OnPeerLost(const PeerID& peer) {
    CoreLock lock;
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
        if (!(*it)->peer || !((*it)->peer->peer_id() == peer)) continue;
        const SockAddr address = (*it)->peer->address();
        DebugLog(kSlaveInviteLogCategory, "Invite[%O]: SlaveInvite lost peer %A", key_.get(),
                 &address);
        // The copy keeps the entry alive past the erase. The entry leaves the list before its
        // connection closes, so anything reported during Close finds no owner. Its nonce and
        // not_master mark go with it, and a device found again starts afresh.
        std::shared_ptr<InvitePeer> lost = *it;
        peers_.erase(it);
        if (lost->connection) lost->connection->Close();
        return;
    }
}

void SlaveInvite::OnIncomingConnection(const PeerID& /*peer*/,
                                       const std::shared_ptr<TunnelledSocket>& stream) {
    if (!stream) return;
    BencodedDict answer;
    answer.SetText("m", "access");
    answer.SetText("status", "not_master");
    const ByteVector bytes = BencEntity::SerializeToByteVector(answer);
    // Framed as every message on these streams is, so that the asking
    // device's message connection reads it as the answer it is.
    ArenaSpan span = stream->AllocateSpan(4 + bytes.size());
    // The message is a four-byte big-endian length followed by the body: 300 bytes of body get the
    // prefix 00 00 01 2C. If the span comes back too small, nothing is sent and the stream is just
    // closed.
    if (span.size() >= 4 + bytes.size()) {
        uint8_t* out = span.data();
        const uint32_t length = static_cast<uint32_t>(bytes.size());
        out[0] = static_cast<uint8_t>(length >> 24);
        out[1] = static_cast<uint8_t>(length >> 16);
        out[2] = static_cast<uint8_t>(length >> 8);
        out[3] = static_cast<uint8_t>(length);
        std::memcpy(out + 4, bytes.data(), bytes.size());
        stream->Send(std::move(span));
    }
    // Detached before closing, so that the close is not reported to a listener.
    stream->SetListener(nullptr);
    stream->Close();
}

void SlaveInvite::RequestAccess() {
    // OnPeerFound already holds the lock when it calls this, so the code relies on CoreLock being
    // re-entrant. ProcessAccessReply depends on the same.
    CoreLock lock;
    if (!IsAsking()) return;
    RequestFromPeers();
    RequestFromPushProxy();
}

void SlaveInvite::RequestFromPeers() {
    const int64_t now = GetCachedSteadySeconds();
    // Connecting may report back at once; the list may change meanwhile.
    const std::vector<std::shared_ptr<InvitePeer>> peers = peers_;
    for (const std::shared_ptr<InvitePeer>& candidate : peers) {
        // Skips devices that said they are not the master and those with a request still open, so
        // a peer has at most one connection at a time.
        if (candidate->not_master || !candidate->peer || candidate->connection) continue;
        // A peer asked at second 100 is skipped at 109 and asked again at 110.
        if (now - candidate->last_request < kRequestSpacing) continue;
        // Tested for each candidate, not once before the loop, because a report during an earlier
        // Connect may have stopped the invitation.
        if (!discovery_) continue;
        const SockAddr address = candidate->peer->address();
        DebugLog(kSlaveInviteLogCategory, "Invite[%O]: SlaveInvite requesting access from %A",
                 key_.get(), &address);
        // Set before connecting, so a failed attempt also waits out the spacing instead of being
        // retried every tick.
        candidate->last_request = now;
        auto connection = std::make_shared<PeerMessageConnection>(
            candidate->peer, this, "outgoing invite request",
            context_ ? context_->general_settings : nullptr);
        // Must be stored before Connect: OnPeerConnected and OnPeerMessage find the peer through
        // this pointer, and a report made during Connect would otherwise be ignored.
        candidate->connection = connection;
        if (!connection->Connect(*discovery_, nullptr)) {
            connection->Close();
            // Cleared only if it is still this connection, since a report during Connect may
            // already have changed the slot.
            if (candidate->connection == connection) candidate->connection.reset();
        }
    }
}

void SlaveInvite::RequestFromPushProxy() {
    // One exchange at a time: the list must be empty before another starts.
    if (!use_mobile_proxy_ || push_proxy_url_.empty() || !proxy_connections_.empty()) return;
    if (!context_ || !context_->http_client || !key_ || !identity_) return;
    // Unlike the peers' check this one is inclusive: after a reply at second 100, the proxy is
    // asked again at 111, not at 110. OnPushProxyReply resets the time, so the spacing runs from
    // the reply and not from the request.
    if (GetCachedSteadySeconds() - last_proxy_request_ <= kRequestSpacing) return;
    BencodedDict identity;
    if (!identity_->SavePublic(identity)) return;
    const ByteVector identity_bytes = BencEntity::SerializeToByteVector(identity);
    HttpRequest request(HTTP_POST, push_proxy_url_ + "/get_access.php");
    request.AddParam("invite", key_->GetSecret()->GetSecretText());
    request.AddParam("identity", identity_bytes.data(), identity_bytes.size());
    request.AddParam("identity_id", identity_->GetUserId());
    request.AddParam("valid_till", std::to_string(valid_till_));
    request.AddParam("push_token", "");
    request.AddParam("platform", GetOSName());
    request.AddParam("lang", GetSystemLanguage());
    request.AddParam("version", GetVersionString());
    if (master_peer_.IsSet()) request.AddParam("master_peer", master_peer_.bytes, PeerID::kSize);
    // The proxy copies the proof into the request it relays.
    if (!proxy_nonce_.empty()) {
        // The proof signs the nonce together with the invitation key's id. If signing yields
        // nothing, the request still goes out, without nonce or proof.
        const ByteVector proof = SignAccessProof(*identity_, proxy_nonce_, key_->GetId());
        if (!proof.empty()) {
            request.AddParam(kAccessProofNonceKey, proxy_nonce_.data(), proxy_nonce_.size());
            request.AddParam(kAccessProofKey, proof.data(), proof.size());
        }
    }
    // A weak reference, so an open exchange does not keep a dropped invitation alive. This needs
    // the invitation to be owned by a shared_ptr; otherwise lock() returns null and replies are
    // discarded.
    std::weak_ptr<SlaveInvite> self = weak_from_this();
    std::shared_ptr<HttpClientConnection> exchange =
        context_->http_client->StartRequest(std::move(request), [self](HttpClientConnection* done) {
            done->Close();
            if (std::shared_ptr<SlaveInvite> invite = self.lock()) invite->OnPushProxyReply(done);
        });
    if (!exchange) return;
    proxy_connections_.push_back(std::move(exchange));
    last_proxy_request_ = GetCachedSteadySeconds();
}

void SlaveInvite::OnPushProxyReply(HttpClientConnection* exchange) {
    CoreLock lock;
    // Taken out first: the answer may start another exchange.
    std::shared_ptr<HttpClientConnection> held;
    for (auto it = proxy_connections_.begin(); it != proxy_connections_.end(); ++it) {
        if (it->get() != exchange) continue;
        // Holds the exchange, because erasing it could release the last reference while its
        // response is still being read below.
        held = *it;
        proxy_connections_.erase(it);
        break;
    }
    // Restarted for failed replies as well, so an unreachable proxy is not asked on every tick.
    last_proxy_request_ = GetCachedSteadySeconds();
    const HttpClientResponse& response = exchange->response;
    // Status and size are checked before parsing, which bounds the work an oversized body can
    // cause.
    if (response.status != 200 || response.body.size() > kMaxProxyReplyBytes) return;
    BencEntity reply;
    const auto* begin = reinterpret_cast<const uint8_t*>(response.body.data());
    if (BencEntity::Parse(begin, &reply, begin + response.body.size()) == nullptr ||
        !reply.IsDict())
        return;
    const BencodedDict& message = *reply.AsDict();
    // The nonce must be stored before the reply is processed, since processing may end with the
    // invitation released.
    if (TextIs(message, "m", "pending")) proxy_nonce_ = message.GetByteVector(kAccessProofNonceKey);
    ProcessAccessReply(message, SockAddr());
}

BencodedDict SlaveInvite::MakeRequest(const ByteVector& nonce) const {
    BencodedDict request;
    request.SetInt64("version", kRequestVersion);
    request.SetText("m", "get_access");
    BencEntity* entry = request.AddDict("identity");
    BencodedDict* identity = entry ? entry->AsDict() : nullptr;
    // A public identity that could not be saved in full is emptied, so no half-written one is
    // sent; the request itself still goes out.
    if (identity && identity_ && !identity_->SavePublic(*identity)) identity->ResetToEmpty();
    // The first request to a peer has no nonce and therefore no proof. The proof is added once a
    // "pending" answer has brought one.
    if (identity_ && key_ && !nonce.empty())
        AddAccessProof(request, *identity_, nonce, key_->GetId());
    return request;
}

void SlaveInvite::OnPeerConnected(PeerMessageConnection* connection) {
    CoreLock lock;
    InvitePeer* owner = FindPeerByConnection(connection);
    if (owner == nullptr) return;
    // The nonce is read when the connection opens, so the request signs the latest one stored for
    // this peer.
    connection->SendMessage(MakeRequest(owner->nonce));
}

void SlaveInvite::OnPeerMessage(PeerMessageConnection* connection, const BencodedDict& message) {
    CoreLock lock;
    // The peer entry may hold the last reference, and it is released below before Close is called.
    std::shared_ptr<PeerMessageConnection> held =
        connection ? connection->shared_from_this() : nullptr;
    InvitePeer* owner = FindPeerByConnection(connection);
    if (owner == nullptr) {
        const SockAddr address =
            connection && connection->peer() ? connection->peer()->address() : SockAddr();
        const std::string m = message.GetText("m");
        DebugLog(kSlaveInviteLogCategory,
                 "Invite[%O]: SlaveInvite got request '%s' from unknown %A - ignoring", key_.get(),
                 m.c_str(), &address);
        if (connection) connection->Close();
        return;
    }
    const SockAddr address = owner->peer ? owner->peer->address() : SockAddr();
    // Each connection serves one answer. Freeing the slot before processing lets the peer be asked
    // again once the spacing has passed, which is how a pending request is repeated.
    owner->connection.reset();
    connection->Close();
    if (TextIs(message, "m", "access") && TextIs(message, "status", "not_master")) {
        DebugLog(kSlaveInviteLogCategory, "Invite[%O]: SlaveInvite got 'not_master' from %A",
                 key_.get(), &address);
        // Rules out this device alone: state_ is unchanged and the other candidates are still
        // asked.
        owner->not_master = true;
        return;
    }
    // Each pending answer brings a fresh nonce; the next request proves with
    // the latest one.
    if (TextIs(message, "m", "pending")) owner->nonce = message.GetByteVector(kAccessProofNonceKey);
    ProcessAccessReply(message, address);
}

void SlaveInvite::ProcessAccessReply(const BencodedDict& message, const SockAddr& address) {
    CoreLock lock;
    if (message.Find("m") == nullptr) {
        // For a master at 2.2.9 a close without an answer means pending; at 2.3.0 or later the
        // state stays kWaiting, because such a master says "pending" itself.
        if (state_ == kWaiting && master_version_ < kFirstPendingVersion) state_ = kPending;
        DebugLog(kSlaveInviteLogCategory, "Invite[%O]: SlaveInvite connection closed from %A",
                 key_.get(), &address);
        return;
    }
    const std::string m = message.GetText("m");
    if (m == "pending" && IsAsking()) {
        state_ = kPending;
        return;
    }
    // Drops answers that arrive after a final state, for example a second device's grant, so the
    // folder is not told twice.
    if (m != "access" || !IsAsking()) return;
    uint64_t key_length = 0;
    const char* key = message.GetString("key", &key_length);
    // A non-empty "key" marks an unmanaged folder. Any other "access" answer takes the managed
    // path, where a missing root certificate counts as a rejection.
    if (key != nullptr && key_length != 0) {
        ApplyUnmanagedKey(message, address);
    } else {
        ApplyManagedAnswer(message, address);
    }
}

// The key arrives encrypted for this identity's access key and decrypts to a folder secret's text.
// A missing identity or private key leaves the plain text empty and ends in the same rejection as
// a failed decryption.
void SlaveInvite::ApplyUnmanagedKey(const BencodedDict& message, const SockAddr& address) {
    const ByteVector encrypted = message.GetByteVector("key");
    ByteVector plain;
    if (identity_ && identity_->GetAccessPrivateKey())
        plain = identity_->GetAccessPrivateKey()->Decrypt(encrypted);
    if (plain.empty()) return RejectAccess(address, "can't decrypt key");
    const std::string text(plain.begin(), plain.end());
    std::shared_ptr<FolderKey> folder_key = FolderKey::CreateFromSecret(text);
    if (!folder_key || !folder_key->IsValid())
        return RejectAccess(address, "failed to construct key");
    // A well-formed key for some other folder must not be adopted, so its id has to equal the one
    // in the link.
    if (folder_key->GetId() != share_id_) return RejectAccess(address, "bad share ID");
    GrantAccess(std::move(folder_key), address, "unmanaged folder");
}

// Builds the folder key from a root certificate, an access certificate and an access list. Each
// step rejects and returns on failure, so GrantAccess is reached only when all the checks have
// passed.
void SlaveInvite::ApplyManagedAnswer(const BencodedDict& message, const SockAddr& address) {
    const ByteVector root_bytes = message.GetByteVector("root_cert");
    if (root_bytes.empty()) return RejectAccess(address, "no root cert");
    auto root = std::make_shared<X509SyncCertificate>(root_bytes);
    if (!root->IsValid()) return RejectAccess(address, "failed to construct root cert");

    const ByteVector access_bytes = message.GetByteVector("access_cert");
    if (access_bytes.empty()) return RejectAccess(address, "no access cert");
    auto access = std::make_shared<X509SyncCertificate>(access_bytes);
    if (identity_) access->SetPrivateKey(identity_->GetAccessPrivateKey());
    if (!access->IsValid()) return RejectAccess(address, "failed to construct access cert");

    const BencodedList* entries = message.GetList("acl");
    if (entries == nullptr) return RejectAccess(address, "no ACL");
    auto acl = std::make_shared<FolderACL>(root);
    for (size_t i = 0; i < entries->GetCount(); ++i) {
        const BencEntity* element = entries->GetAt(i);
        if (element == nullptr) return RejectAccess(address, "bad ACL entry");
        const BencodedDict empty;
        const BencodedDict& full = element->IsDict() ? *element->AsDict() : empty;
        // An element that is not a dictionary is passed on as an empty one, leaving BuildEntry to
        // judge it. One entry that cannot be built rejects the whole answer, so no shortened list
        // is applied.
        std::unique_ptr<BaseACLEntry> entry = acl->BuildEntry(full, true);
        if (!entry) return RejectAccess(address, "failed to construct ACL entry");
        acl->AddEntry(std::move(entry));
    }
    DebugLog(kSlaveInviteLogCategory, "Invite[%O]: SlaveInvite applying ACL", key_.get());
    acl->DumpEntries();
    // The list is verified before it is used to judge the access certificate; the reverse order
    // would rest on entries not yet checked.
    if (!acl->Verify(nullptr)) return RejectAccess(address, "failed to verify ACL");
    if (!acl->VerifyAccessCertificate(*access))
        return RejectAccess(address, "failed to verify access cert with ACL");

    auto folder_key = std::make_shared<ManagedFolderKey>(identity_, root, access);
    folder_key->SetFolderACL(acl);
    // Up to here the certificates and the list have been checked against each other. This
    // comparison ties them to the folder the link names.
    if (folder_key->GetId() != share_id_) return RejectAccess(address, "bad share ID");
    GrantAccess(std::move(folder_key), address, "managed folder");
}

void SlaveInvite::GrantAccess(std::shared_ptr<FolderKey> key, const SockAddr& address,
                              const char* kind) {
    DebugLog(kSlaveInviteLogCategory, "Invite[%O]: SlaveInvite access approved from %A (%s)",
             key_.get(), &address, kind);
    // Set before the callback, so a request or reply that comes in during it sees a final state
    // and does nothing.
    state_ = kGranted;
    // The folder usually lets the invitation go from its callback.
    std::shared_ptr<SlaveInvite> self = weak_from_this().lock();
    if (callback_ != nullptr) callback_->OnAccessGranted(this, std::move(key));
}

void SlaveInvite::RejectAccess(const SockAddr& address, const char* reason) {
    DebugLog(kSlaveInviteLogCategory, "Invite[%O]: SlaveInvite access rejected from %A - %s",
             key_.get(), &address, reason);
    state_ = kRefused;
    // Keeps the object alive through the callback, in which the folder may release it. It may be
    // destroyed when this returns, so callers must not touch members afterwards.
    std::shared_ptr<SlaveInvite> self = weak_from_this().lock();
    if (callback_ != nullptr) callback_->OnAccessRejected(this);
}

void SlaveInvite::CloseConnections() {
    for (const std::shared_ptr<InvitePeer>& known : peers_) {
        if (!known->connection) continue;
        // Moved out of the entry before closing, so a report made during Close finds no owner and
        // is not taken for an answer.
        std::shared_ptr<PeerMessageConnection> connection = std::move(known->connection);
        known->connection.reset();
        connection->Close();
    }
}
