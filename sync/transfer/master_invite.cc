/*
 * Requests for access to a folder, made with the secret of an invitation, are answered here. They
 * come in two ways: over a stream from a peer that discovery found, through OnIncomingConnection
 * and OnPeerMessage, or from a push proxy polled by SecondsTick and read by ProcessHttpResponse.
 * Both meet in ProcessGetAccess, which checks the requester's proof, records the request, and
 * fills in a pending, rejected or approved answer; an answer left empty means none is sent. Both
 * ways share the nonces and the remaining approval count. Resume starts discovery, and proxy
 * exchanges need the object to be owned by a shared_ptr.
 */
#include "sync/transfer/master_invite.h"

#include <algorithm>
#include <cstring>

#include "sync/core/core_listener_list.h"
#include "sync/core/core_lock.h"
#include "sync/core/http/http_client.h"
#include "sync/core/run_context.h"
#include "sync/crypto/rsa_key.h"
#include "sync/crypto/x509_certificate.h"
#include "sync/discovery/known_hosts.h"
#include "sync/discovery/tunnelled_socket.h"
#include "sync/keys/access_request.h"
#include "sync/keys/access_request_host.h"
#include "sync/keys/access_request_list.h"
#include "sync/keys/access_request_proof.h"
#include "sync/keys/acl_users.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/net/network_state.h"
#include "sync/settings/folder_config.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/folder_peer_discovery.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/net/peer_version.h"
#include "sync/util/platform/platform_texts.h"
#include "sync/util/util_helpers.h"

namespace {

constexpr uint32_t kLogCategory = LOG_NET;
// Any value but 0 and 1 leaves a request to the user.
constexpr int32_t kAlwaysAsk = 2;

// Emptied first because the caller may already have written an approval into the answer before the
// key turned out to be unobtainable.
void SetRejected(BencodedDict& answer) {
    answer.ResetToEmpty();
    answer.SetText("m", "access");
    answer.SetText("status", "rejected");
}

}  // namespace

// Plain byte order, which is all the peer map needs: two ids are the same entry exactly when their
// bytes are equal.
bool MasterInvite::PeerIdLess::operator()(const PeerID& a, const PeerID& b) const {
    return memcmp(a.bytes, b.bytes, sizeof(a.bytes)) < 0;
}

// A zero in the parameters means "no limit" and is translated here. A validity of 0 becomes
// kNeverExpires, while 3600 at second 1000 becomes the fixed moment 4600. An approval count of 0
// becomes -1, because a stored 0 stands for a count that is used up.
MasterInvite::MasterInvite(std::shared_ptr<RunContext> context, BaseTransfer* folder,
                           const Params& params, DiscoveryFactory discovery_factory,
                           MasterInviteCallback* callback)
    : context_(std::move(context)),
      folder_(folder),
      discovery_factory_(std::move(discovery_factory)),
      callback_(callback),
      use_mobile_proxy_(params.use_mobile_proxy),
      valid_till_(params.valid_for == 0 ? kNeverExpires
                                        : GetCachedWallSeconds() + params.valid_for),
      access_permissions_(params.access_permissions),
      approve_count_(params.approve_count == 0 ? -1 : params.approve_count),
      ask_for_approval_(params.ask_for_approval) {
    MakeKey(params.secret);
    if (valid_) DebugLog(kLogCategory, "Invite[%O]: MasterInvite created", key_.get());
}

// Restores what Serialize wrote. The last proxy request is set 5 seconds back, so the first poll
// comes 5 seconds sooner than a full interval from now.
MasterInvite::MasterInvite(std::shared_ptr<RunContext> context, BaseTransfer* folder,
                           const BencodedDict& record, DiscoveryFactory discovery_factory,
                           MasterInviteCallback* callback)
    : context_(std::move(context)),
      folder_(folder),
      discovery_factory_(std::move(discovery_factory)),
      callback_(callback),
      last_proxy_request_(GetCachedSteadySeconds() - 5),
      access_permissions_(record.GetInt("access_permissions")) {
    MakeKey(record.GetText("invite"));
    // Without a usable secret the counts stay 0: the invitation is expired.
    if (!valid_) return;
    // Taken as stored, without the translation done for new invitations: 0 means used up here, and
    // "no limit" was saved as -1. The validity is a moment and not a duration, so loading does not
    // prolong it.
    approve_count_ = record.GetInt("approve_count");
    ask_for_approval_ = record.GetInt("ask_for_approval");
    valid_till_ = record.GetInt64("valid_till");
    use_mobile_proxy_ = record.GetInt("use_mobile_proxy") != 0;
    DebugLog(kLogCategory, "Invite[%O]: MasterInvite loaded", key_.get());
}

MasterInvite::~MasterInvite() {
    // The connection reports to this object through a plain pointer, so it is closed while the
    // object still exists. The handlers of proxy exchanges hold a weak reference and find nothing
    // once it is gone.
    DropConnection();
    for (const auto& exchange : proxy_connections_)
        if (exchange) exchange->Close();
}

void MasterInvite::MakeKey(const std::string& secret) {
    secret_ = secret;
    key_ = secret.empty() ? nullptr : FolderKey::CreateFromSecret(secret);
    // Invitations run on a plain key of their own; a managed key is turned down like an invalid
    // one. From here on valid_ and a non-null key_ mean the same, while secret_ keeps the text in
    // either case.
    if (key_ && (!key_->IsValid() || key_->IsManaged())) key_.reset();
    valid_ = key_ != nullptr;
}

// The names must match those read by the loading constructor. The approval count saved is what
// remains, not what the invitation began with.
void MasterInvite::Serialize(BencodedDict& out) const {
    out.SetString("invite", secret_.data(), secret_.size());
    out.SetInt64("valid_till", valid_till_);
    out.SetInt("approve_count", approve_count_);
    out.SetInt("access_permissions", access_permissions_);
    out.SetInt("ask_for_approval", ask_for_approval_);
    out.SetInt("use_mobile_proxy", use_mobile_proxy_ ? 1 : 0);
}

void MasterInvite::Resume() {
    if (!stopped_) return;
    stopped_ = false;
    CoreLock lock;
    // Discovery receives a plain pointer to this object and is owned by it. With no key or no
    // factory the invitation counts as resumed but has no discovery, which the users of discovery_
    // have to allow for.
    discovery_ = key_ && discovery_factory_ ? discovery_factory_(key_, this) : nullptr;
}

void MasterInvite::Stop() {
    if (stopped_) return;
    stopped_ = true;
    // Ends the search for peers; a request connection or proxy exchange already open is left to
    // run its course.
    discovery_.reset();
}

void MasterInvite::AddKnownHosts(KnownHosts& hosts) {
    // Without discovery, as before Resume and after Stop, there is nowhere to put the hosts.
    if (!discovery_) return;
    if (KnownHostTarget* target = discovery_->GetKnownHostTarget()) hosts.AddPeersTo(*target);
}

bool MasterInvite::IsExpired() const {
    // An invitation valid till second 1000 still holds at 1000 and has expired at 1001. A count of
    // -1 is not equal to 0, so an unlimited invitation ends by time alone.
    return valid_till_ < GetCachedWallSeconds() || approve_count_ == 0;
}

void MasterInvite::OnPeerFound(const PeerID& peer, const SockAddr& address, TRANSPORT transport,
                               uint32_t version, const ByteVector& certificate_id,
                               bool encrypted_peer) {
    // A reference into the map: filling it below stores the new peer. An id seen before keeps its
    // object and gets fresh connection details, and OnIncomingConnection accepts only ids entered
    // here.
    std::shared_ptr<SyncPeer>& found = peers_[peer];
    // Peers of an invitation belong to no folder and read the default
    // settings, and their core's general settings.
    if (!found)
        found = std::make_shared<SyncPeer>(nullptr, peer, 0, nullptr,
                                           context_ ? context_->general_settings : nullptr);
    found->UpdateConnectionInfo(address, static_cast<int32_t>(transport), version, certificate_id,
                                encrypted_peer);
}

void MasterInvite::OnIncomingConnection(const PeerID& peer,
                                        const std::shared_ptr<TunnelledSocket>& stream) {
    if (!stream) return;
    DebugLog(kLogCategory, "Invite[%O]: MasterInvite: got incoming request", key_.get());
    // One request is answered at a time.
    if (connection_) {
        stream->Close();
        return;
    }
    auto known = peers_.find(peer);
    if (known == peers_.end()) {
        LogMessage(kLogCategory, "Invite[%O]: MasterInvite: incoming request from unknown peer",
                   key_.get());
        stream->Close();
        return;
    }
    // Stored before the stream is handed over, since OnPeerMessage closes a connection that is not
    // the current one, and a message may already be buffered in the stream.
    connection_ =
        std::make_shared<PeerMessageConnection>(known->second, this, "incoming invite request",
                                                context_ ? context_->general_settings : nullptr);
    connection_->AcceptIncoming(stream);
}

void MasterInvite::DropConnection() {
    if (!connection_) return;
    // Taken out of the member before closing, so a callback made by Close finds no current
    // connection. The local reference keeps the object alive until Close has returned.
    std::shared_ptr<PeerMessageConnection> connection = std::move(connection_);
    connection_.reset();
    connection->Close();
}

void MasterInvite::OnPeerMessage(PeerMessageConnection* connection, const BencodedDict& message) {
    // A message from a connection already dropped or replaced must not be answered, nor may it end
    // the current one.
    if (connection != connection_.get()) {
        connection->Close();
        return;
    }
    // The asking device went away before it asked.
    if (message.GetCount() == 0) {
        DropConnection();
        return;
    }
    // Read once, so the condition and the log line below agree.
    const bool expired = IsExpired();
    if (message.Find("m") == nullptr || expired) {
        DebugLog(kLogCategory, "Invite[%O]: ProcessRequest ignoring request, invite is expired: %d",
                 key_.get(), expired ? 1 : 0);
        DropConnection();
        return;
    }
    // Where the invitation's discovery last reached the asking device.
    SockAddr address;
    if (connection->peer()) address = connection->peer()->address();
    // A push proxy that relays the request names the asking device itself.
    const ByteVector relayed = message.GetByteVector("remote_addr");
    // Six bytes are the compact form, four of IPv4 address and two of port. The field counts only
    // when the connection itself comes from a push proxy; from another peer it is ignored and the
    // address discovery recorded stands.
    if (relayed.size() == 6 && IsPushProxy(address))
        address.FromCompact(relayed.data(), relayed.size());

    BencodedDict answer;
    ProcessGetAccess(message, answer, address);
    // The connection may have been dropped while the request was decided.
    if (connection_.get() == connection) {
        if (answer.GetCount() != 0)
            connection->SendMessage(answer);
        else
            DebugLog(kLogCategory, "Invite[%O]: canceling request - invalid access request",
                     key_.get());
    }
    // A connection carries one request and is closed whether or not an answer was sent; a
    // requester told to wait has to connect again. It also frees the slot that
    // OnIncomingConnection checks.
    DropConnection();
}

bool MasterInvite::IsPushProxy(const SockAddr& address) const {
    // A check that was set replaces the folder's configuration entirely. Without one, a missing
    // folder, key or configuration means the address is not a push proxy.
    if (push_proxy_check_) return push_proxy_check_(address);
    std::shared_ptr<FolderKey> folder_key = folder_ ? folder_->GetSharedFolderKey() : nullptr;
    std::shared_ptr<FolderConfig> config =
        folder_key ? FolderConfig::GetForKey(folder_key) : nullptr;
    return config && config->IsPushProxy(address);
}

// Gives a requester the nonce it must use in its next request to prove its identity. The nonce is
// remembered with the identity it was given to, which CheckProof compares. When none could be
// made, an empty one is returned and nothing is recorded.
ByteVector MasterInvite::IssueNonce(const ByteVector& identity_id) {
    ByteVector nonce = MakeAccessProofNonce();
    if (nonce.empty()) return nonce;
    const int64_t now = GetCachedSteadySeconds();
    for (auto it = nonces_.begin(); it != nonces_.end();) {
        if (now - it->second.issued > kNonceLifeSeconds)
            it = nonces_.erase(it);
        else
            ++it;
    }
    // Makes room before the insertion below, so the map ends with kMaxNonces entries at most. Age
    // is judged by the running number instead of the clock, as several nonces may be issued within
    // the same second.
    while (nonces_.size() >= kMaxNonces) {
        auto oldest = std::min_element(
            nonces_.begin(), nonces_.end(),
            [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
        nonces_.erase(oldest);
    }
    nonces_[nonce] = IssuedNonce{identity_id, now, ++nonces_given_};
    return nonce;
}

// True when the message answers a nonce issued by this invitation, to this identity, recently
// enough, with a proof that verifies for the nonce and the invitation's key id. Calling it uses
// the nonce up, so it may be called once for a message.
bool MasterInvite::CheckProof(const BencodedDict& message, const UserIdentity& identity) {
    const ByteVector nonce = message.GetByteVector(kAccessProofNonceKey);
    const ByteVector proof = message.GetByteVector(kAccessProofKey);
    if (nonce.empty() || proof.empty() || !key_) return false;
    auto issued = nonces_.find(nonce);
    if (issued == nonces_.end()) return false;
    // Copied because the entry is erased next. Erasing before the checks makes the nonce good for
    // one attempt: a wrong proof cannot be followed by a second try with the same nonce.
    const IssuedNonce record = issued->second;
    nonces_.erase(issued);
    if (record.identity_id != identity.GetId()) return false;
    // Needed although IssueNonce clears out old entries: that happens only when another nonce is
    // issued, so an outdated one may still be in the map.
    if (GetCachedSteadySeconds() - record.issued > kNonceLifeSeconds) return false;
    return VerifyAccessProof(identity, nonce, key_->GetId(), proof);
}

// Normally takes two rounds. The first request carries no proof, is recorded as waiting for the
// user and gets "pending" with a nonce; the next one brings the proof, and ask_for_approval_ then
// applies. Callers must hand in an empty answer, and take one that is still empty as a sign to
// send nothing.
void MasterInvite::ProcessGetAccess(const BencodedDict& message, BencodedDict& answer,
                                    const SockAddr& address) {
    // Checked here as well as in OnPeerMessage, because proxy requests come straight to this
    // method. They are handled in a loop, too, where one approval may use up the count before the
    // next request is looked at.
    if (message.Find("m") == nullptr || IsExpired() || message.GetText("m") != "get_access") return;
    DebugLog(kLogCategory, "Invite[%O]: MasterInvite get_access from %A", key_.get(), &address);
    const BencodedDict* stored = message.GetDict("identity");
    if (stored == nullptr) return;
    auto identity = std::make_shared<UserIdentity>(*stored);
    if (!identity->IsValid()) return;
    // The list is held weakly and may already be gone, in which case nothing can be recorded and
    // no answer is given.
    std::shared_ptr<AccessRequestList> list = context_ ? context_->access_requests.lock() : nullptr;
    if (!list) return;

    // Without proof of the identity the user decides, whatever the
    // invitation would grant on its own.
    const bool proven = CheckProof(message, *identity);
    auto made =
        std::make_shared<AccessRequest>(list->GetHost(), folder_, identity, access_permissions_,
                                        proven ? ask_for_approval_ : kAlwaysAsk, address, secret_);
    // The list may return a request it already holds in place of the new one, so the code below
    // works with what came back. Null means the request was not recorded.
    std::shared_ptr<AccessRequest> request = list->Add(made);
    if (!request) {
        LogMessage(kLogCategory,
                   "Invite[%O]: get_access from %A not recorded - too many requests wait for "
                   "the user's decision",
                   key_.get(), &address);
        return;
    }
    // The proof came after the request was recorded as waiting.
    if (request != made && proven && !request->IsDecided() && made->IsDecided())
        list->GetHost().GetListeners().NotifyAccessRequest(request, made->GetGrantedPermissions());

    // This level needs a requester whose version supports it. The refusal is written into the
    // recorded request, so it overrides a grant already made, and the level read next sees it.
    if (access_permissions_ == kAccessLevelV26 &&
        !PeerVersion::SupportsInvitesV26(static_cast<uint32_t>(message.GetInt64("version"))))
        request->SetGrantedPermissions(kAccessLevelRefused);

    const int32_t granted = request->GetGrantedPermissions();
    if (granted == kAccessLevelRefused) {
        DebugLog(kLogCategory, "Invite[%O]: MasterInvite get_key from %A - rejected", key_.get(),
                 &address);
        SetRejected(answer);
        return;
    }
    if (granted == kAccessLevelUndecided) {
        DebugLog(kLogCategory, "Invite[%O]: MasterInvite get_key from %A - pending approval",
                 key_.get(), &address);
        answer.SetText("m", "pending");
        // Without a nonce the requester still learns that it has to wait; it just cannot prove
        // itself in its next request.
        ByteVector nonce = IssueNonce(identity->GetId());
        if (!nonce.empty()) answer.SetByteVector(kAccessProofNonceKey, nonce);
        return;
    }

    const FolderKey* folder_key = folder_ ? folder_->GetFolderKey() : nullptr;
    if (folder_key == nullptr) return;
    // Written ahead of the key material. Each failure below has to take it back, by emptying the
    // answer or turning it into a rejection, or the requester would be told it was approved
    // without receiving a key.
    answer.SetText("m", "access");
    answer.SetText("status", "approved");
    if (folder_key->IsManaged()) {
        // Passed in to say whether the level may still be applied to an existing user. The request
        // is marked as no longer new only after the whole answer was built, so a failure leaves it
        // new for the next attempt.
        bool new_request = request->IsNewRequest();
        if (!FillManagedAccess(identity, granted, &new_request, answer)) {
            answer.ResetToEmpty();
            return;
        }
        if (!new_request) request->ClearNewRequest();
    } else if (!FillUnmanagedKey(*identity, granted, answer)) {
        // The folder's secret cannot give that level: the requester would
        // only find an empty key.
        SetRejected(answer);
        return;
    }
    if (callback_ != nullptr) callback_->OnAccessGranted(this, identity, granted);
    // A count of 2 drops to 1 and the invitation goes on; 1 drops to 0, which makes IsExpired
    // true, so requests still waiting for the user under this secret are removed. At -1 the first
    // test fails and nothing is counted.
    if (approve_count_ > 0 && --approve_count_ == 0) list->RemoveUndecidedForInvite(secret_);
}

// Picks the form of the folder's secret that gives the level and encrypts it to the requester's
// access key. A read-write secret can give read-write or read-only, a read-only secret just
// itself, and the encrypted form needs a secret for an encrypted folder. Other pairs, such as
// read-write asked of a read-only secret, find no text and return false. The caller has already
// made sure that the folder has a key.
bool MasterInvite::FillUnmanagedKey(const UserIdentity& identity, int32_t level,
                                    BencodedDict& answer) {
    std::shared_ptr<SyncSecret> secret = folder_->GetFolderKey()->GetSecret();
    std::string text;
    if (secret) {
        if (level == kAccessLevelReadWrite && secret->IsReadWrite())
            text = secret->GetSecretText();
        else if (level == kAccessLevelEncrypted && secret->IsEncryptedFolder())
            text = secret->GetEncryptedSecretText();
        else if (level == kAccessLevelReadOnly && secret->IsReadWrite())
            text = secret->GetReadOnlySecretText();
        // A read-only secret is its own read-only form.
        else if (level == kAccessLevelReadOnly && secret->GetAccessType() == ACCESS_READ_ONLY)
            text = secret->GetSecretText();
    }
    if (text.empty()) {
        LogMessage(kLogCategory, "Invite[%O]: no key with the requested permission %d found",
                   key_.get(), level);
        return false;
    }
    const std::shared_ptr<RSAPublicKey>& access = identity.GetAccessPublicKey();
    // A requester without an access key gives an empty result, handled below like a failed
    // encryption: the secret is not sent in the clear.
    ByteVector encrypted =
        access ? access->Encrypt(ByteVector(text.data(), text.size())) : ByteVector();
    std::fill(text.begin(), text.end(), '\0');
    if (encrypted.empty()) {
        LogMessage(kLogCategory, "Invite[%O]: the key could not be encrypted for the requester",
                   key_.get());
        return false;
    }
    answer.SetByteVector("key", encrypted);
    return true;
}

// Enters the requester in the folder's access list as far as the level requires, and answers with
// the root certificate, a certificate for the requester and the entries that vouch for them.
// Entries already in the list are reused, so asking again adds no duplicates. The answer is
// written at the very end, after each step that can fail.
bool MasterInvite::FillManagedAccess(const std::shared_ptr<UserIdentity>& identity, int32_t level,
                                     bool* new_request, BencodedDict& answer) {
    auto key = std::dynamic_pointer_cast<ManagedFolderKey>(folder_->GetSharedFolderKey());
    const std::shared_ptr<FolderACL> acl = key ? key->GetFolderACL() : nullptr;
    if (!key || !acl) return false;
    const ByteVector& user_id = identity->GetId();
    const std::shared_ptr<UserIdentity>& own = key->GetIdentity();
    // The folder's own user is left out: its access is not changed by an invitation it answers
    // itself.
    if (!own || own->GetId() != user_id) {
        FolderUsersController users(key, folder_);
        if (std::shared_ptr<FolderUser> user = users.FindUser(user_id)) {
            // A new request sets the user's level. A repeated one follows the level the user has
            // now, which may have changed since the grant: approved as read-write and lowered to
            // read-only later, it gets no write entry below.
            if (*new_request)
                users.SetUserAccessType(*user, level);
            else
                level = user->GetAccessType();
        }
    }
    *new_request = false;

    // Signs each entry and certificate made below, so without a valid one nothing can be granted.
    std::shared_ptr<X509SyncCertificate> authority = key->GetOwnAuthorityCertificate();
    if (!authority || !authority->IsValid()) {
        LogMessage(kLogCategory, "Invite[%O]: no authority certificate to grant access with",
                   key_.get());
        return false;
    }
    const PeerID& owner = key->GetPeerId();
    BaseACLEntry* access = acl->FindAccessEntry(user_id);
    if (access == nullptr) {
        auto made = AccessACLEntry::Create(identity, *authority, owner, 0);
        if (!made) return false;
        // The list takes ownership of the entry; the pointer kept here merely refers to it.
        access = acl->AddEntry(std::move(made));
    }
    // Issued anew for each answer with its own event id, unlike the list entries, which are looked
    // up first. The flag is false for this access certificate and true for the authority
    // certificate issued to an owner below.
    auto certificate = X509SyncCertificate::CreateIssued(
        authority, identity->GetAccessPublicKey(), user_id, false, BaseACLEntry::GenerateEventId());
    const std::shared_ptr<X509SyncCertificate>& root = key->GetRootCertificate();
    if (!certificate || !root) return false;
    const SerializedEntity root_form = root->Serialize();
    const SerializedEntity access_form = certificate->Serialize();
    if (root_form.status != 0 || access_form.status != 0) return false;

    std::vector<const BaseACLEntry*> entries = {access};
    // Levels build on one another: read-only needs the access entry alone, read-write adds a write
    // entry, and owner adds both that and an authority entry.
    if (level == kAccessLevelReadWrite || level == kAccessLevelOwner) {
        BaseACLEntry* write = acl->FindValidWriteEntry(user_id);
        if (write == nullptr) {
            auto made = WriteACLEntry::Create(*identity, *authority, owner);
            if (!made) return false;
            write = acl->AddEntry(std::move(made));
        }
        entries.push_back(write);
    }
    if (level == kAccessLevelOwner) {
        BaseACLEntry* delegated = acl->FindAuthorityEntry(user_id);
        if (delegated == nullptr) {
            auto issued =
                X509SyncCertificate::CreateIssued(authority, identity->GetAuthorityPublicKey(),
                                                  user_id, true, BaseACLEntry::GenerateEventId());
            auto made = issued ? AuthorityACLEntry::Create(issued, *authority, owner, 0) : nullptr;
            if (!made) return false;
            delegated = acl->AddEntry(std::move(made));
        }
        entries.push_back(delegated);
    }
    // This device's own entries go along, as what it signed for the requester rests on them.
    // Either may be null, which the loop below skips.
    entries.push_back(key->GetOwnAccessEntry());
    entries.push_back(key->GetOwnAuthorityEntry());

    std::vector<const BaseACLEntry*> chain;
    for (const BaseACLEntry* entry : entries) {
        if (entry == nullptr) continue;
        std::vector<const BaseACLEntry*> vouching;
        key->CollectEntryChain(entry, vouching);
        // Chains of different entries overlap, so each link is taken once, in the order first met:
        // with {a, r} for one entry and {w, r} for another the result is a, r, w.
        for (const BaseACLEntry* link : vouching)
            if (std::find(chain.begin(), chain.end(), link) == chain.end()) chain.push_back(link);
    }
    answer.SetByteVector("root_cert", root_form);
    answer.SetByteVector("access_cert", access_form);
    BencEntity* list = answer.AddList("acl");
    for (const BaseACLEntry* entry : chain) {
        BencodedDict full;
        // An entry that cannot be serialized is left out, and the answer is still sent with the
        // others.
        if (entry->Serialize(full, false)) list->AsList()->Append(full);
    }
    return true;
}

void MasterInvite::SecondsTick() {
    // One exchange at a time: an approval still being posted holds back the next poll as well.
    if (!use_mobile_proxy_ || push_proxy_url_.empty() || !proxy_connections_.empty() || !context_)
        return;
    if (context_->network_state && context_->network_state->GetType() == NetworkState::NO_NETWORK)
        return;
    // Strictly more than kProxyPollSeconds must have passed since the last poll that was started.
    if (last_proxy_request_ + kProxyPollSeconds >= GetCachedSteadySeconds()) return;
    const std::string valid_till = std::to_string(valid_till_);
    // The lambda captures local values by reference. That works because StartProxyRequest runs it
    // before returning and does not keep it.
    StartProxyRequest(
        "/get_pending_requests.php",
        [&](HttpRequest& request) {
            request.AddParam("invite", secret_);
            request.AddParam("valid_till", valid_till);
            request.AddParam("push_token", "");
            request.AddParam("platform", GetOSName());
            request.AddParam("lang", GetSystemLanguage());
            request.AddParam("version", GetVersionString());
        },
        true);
}

void MasterInvite::StartProxyRequest(const std::string& path,
                                     const std::function<void(HttpRequest&)>& add_params,
                                     bool process_reply) {
    if (!context_ || !context_->http_client || push_proxy_url_.empty()) return;
    // The form carries the invitation secret: never over plain HTTP.
    if (push_proxy_url_.compare(0, 8, "https://") != 0) {
        // Logged once for this object, since the periodic poll would otherwise repeat the line on
        // each attempt.
        if (!proxy_url_refused_)
            LogMessage(kLogCategory, "Invite[%O]: push proxy URL is not an https URL - not used",
                       key_.get());
        proxy_url_refused_ = true;
        return;
    }
    HttpRequest request(HTTP_POST, push_proxy_url_ + path);
    request.serverCheck = TlsServerCheck::kChainAndHostName;
    add_params(request);
    // The exchange may outlast the invitation. A weak reference neither keeps the invitation alive
    // nor leaves the handler with a dangling pointer.
    std::weak_ptr<MasterInvite> self = weak_from_this();
    std::shared_ptr<HttpClientConnection> exchange = context_->http_client->StartRequest(
        std::move(request), [self, process_reply](HttpClientConnection* done) {
            std::shared_ptr<MasterInvite> invite = self.lock();
            // Closed before looking for the invitation, so the exchange ends properly even when
            // the invitation is gone.
            done->Close();
            if (!invite) return;
            // Taken out first: answering may start further exchanges.
            std::shared_ptr<HttpClientConnection> held;
            auto& open = invite->proxy_connections_;
            auto it = std::find_if(open.begin(), open.end(),
                                   [done](const auto& c) { return c.get() == done; });
            if (it != open.end()) {
                // Keeps the exchange alive after it leaves the list, because its response is still
                // read below. With the list emptied of it, the next poll is no longer held back.
                held = *it;
                open.erase(it);
            }
            if (process_reply)
                invite->ProcessHttpResponse(done->response.status, done->response.GetBody());
        });
    if (!exchange) return;
    proxy_connections_.push_back(exchange);
    // Only polls move the time; posting an approval does not delay the next one. An exchange that
    // could not be started returned above, so the next tick may try again.
    if (process_reply) last_proxy_request_ = GetCachedSteadySeconds();
}

void MasterInvite::ProcessHttpResponse(int32_t status, const std::string& body) {
    // Nothing is retried here: a failed or oversized reply is dropped, and the next poll asks
    // again.
    if (status != 200 || body.size() > kMaxProxyReplyBytes) return;
    BencEntity reply;
    const uint8_t* begin = reinterpret_cast<const uint8_t*>(body.data());
    if (BencEntity::Parse(begin, &reply, begin + body.size()) == nullptr || !reply.IsList()) return;
    const BencodedList* requests = reply.AsList();
    for (size_t i = 0; i < requests->GetCount(); ++i) {
        const BencodedDict* request = requests->GetDictAt(i);
        if (request == nullptr) continue;
        BencodedDict answer;
        // An empty address is passed, as the proxy's reply is not read for one here. Each request
        // gets a fresh answer, so nothing carries over from the one before.
        ProcessGetAccess(*request, answer, SockAddr());
        const BencodedDict* stored = request->GetDict("identity");
        // An empty answer means the request was not valid or could not be served, and nothing is
        // posted for it. Pending and rejected answers are posted just like approvals.
        if (stored == nullptr || answer.GetCount() == 0) continue;
        UserIdentity identity(*stored);
        if (identity.IsValid()) PostApproval(identity, answer);
    }
}

void MasterInvite::PostApproval(const UserIdentity& identity, const BencodedDict& answer) {
    // Serialized whole, so the requester gets the same answer through the proxy as it would over a
    // direct connection; the separate fields repeat parts of it beside the bencoded text.
    const std::string reply = answer.SerializeToString();
    StartProxyRequest(
        "/approve_request.php",
        [&](HttpRequest& request) {
            request.AddParam("invite", secret_);
            request.AddParam("m", answer.GetText("m"));
            request.AddParam("status", answer.GetText("status"));
            request.AddParam("platform", GetOSName());
            request.AddParam("identity_id", identity.GetUserId());
            request.AddParam("lang", GetSystemLanguage());
            request.AddParam("version", GetVersionString());
            // Given with its length, because the bencoded answer holds binary keys and
            // certificates that may contain zero bytes.
            request.AddParam("reply", reply.data(), reply.size());
        },
        false);
}
