/*
 * Finds ways to reach one remote device for one folder and keeps the resulting tunnels, best
 * first. Update dials the addresses with check connections; OnCheckConnected sends the opening
 * message and OnCheckPacket judges the answer. Connections from the other side are taken in by
 * AcceptPlainTunnel and wait for OnCheckData. Both ways end in CreateTunnel, which moves the pipes
 * below the check under a new tunnel. UpdateBestTunnel then sorts the list and reports the peer,
 * and OnTunnelClosed removes a tunnel and lets dialling start over when it was the last.
 */
#include "sync/discovery/discovery_peer.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "sync/core/run_context.h"
#include "sync/crypto/x509_certificate.h"
#include "sync/discovery/discovery_log.h"
#include "sync/discovery/discovery_settings.h"
#include "sync/discovery/sync_discovery_callback.h"
#include "sync/discovery/tunnel_compressor.h"
#include "sync/discovery/tunnel_connection.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/debug_features.h"
#include "sync/logging/pnlog.h"
#include "sync/net/connection_pool.h"
#include "sync/net/encrypt_handler.h"
#include "sync/net/encrypt_handler_pipe.h"
#include "sync/net/network_state.h"
#include "sync/net/tls_encrypt_handlers.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/util_helpers.h"

// Every line names the folder, the device and how many addresses it has.
#define PD_LOG(format, ...)                                                            \
    LogMessage(kDiscoveryLogCategory, "PD[%O] [%04X] (a:%u): " format, &key_->GetId(), \
               peer_.GetShortId(), AddressCount(), ##__VA_ARGS__)

namespace {

// Tried in this order for LAN and WAN addresses; in-process and relay addresses have one transport
// of their own.
constexpr TRANSPORT kDirectTransports[] = {TRANSPORT_TCP, TRANSPORT_UTP, TRANSPORT_UTP2,
                                           TRANSPORT_UTP3};
// Assumed for the other side when its answer names no preference.
constexpr int32_t kDefaultIfp = 100;

bool IsInProc(const SockAddr& address) {
    return address.family == SockAddr::kInProcFamily;
}

const char* EncryptionName(DataPipe& pipe) {
    const char* name = pipe.GetEncryptionProtocolStr();
    return name != nullptr ? name : "none";
}

}  // namespace

// Packs major, minor and patch into one comparable number: "3.1.2" becomes 0x03010002. The
// trailing %c catches leftovers: "3.1.2b" converts four fields instead of three and is refused.
// Refused text gives 0xFFFFFFFF, which passes any "newer than" test.
uint32_t ParseProtocolVersion(const std::string& text) {
    unsigned major = 0, minor = 0, patch = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &tail) != 3 ||
        major > 255 || minor > 255 || patch > 0xFFFF)
        return 0xFFFFFFFFu;
    return major << 24 | minor << 16 | patch;
}

// ---------------------------------------------------------------------------
// Addresses and their transports

DiscoveryPeer::TransportState::~TransportState() {
    // Checks still held here are released with the state. Code that takes a check over moves the
    // pointer out first, which leaves the slot null and the release to that code.
    if (outgoing) outgoing->Release();
    if (incoming) incoming->Release();
}

DiscoveryPeer::PeerAddr::PeerAddr(const DiscoverySettings* settings)
    : address_(false), settings_(settings) {}

DiscoveryPeer::AddressKind DiscoveryPeer::PeerAddr::Classify(const SockAddr& address) {
    if (IsInProc(address)) return ADDR_INPROC;
    if (IsUnspecifiedAddress(address)) return ADDR_UNSPECIFIED;
    return address.IsLocal() ? ADDR_LAN : ADDR_WAN;
}

void DiscoveryPeer::PeerAddr::SetAddress(const SockAddr& address, AddressKind kind) {
    // Setting the same address again must not clear transports_, which holds the attempt counts
    // and the running checks.
    if (address == address_ && kind_ != ADDR_UNSPECIFIED) return;
    address_ = address;
    // ADDR_UNSPECIFIED asks for classification. Classify has no answer for relays, so a relay
    // address must come with ADDR_RELAY given, or it would be dialled as an ordinary LAN or WAN
    // address.
    kind_ = kind != ADDR_UNSPECIFIED ? kind : Classify(address);
    transports_.clear();
    switch (kind_) {
        case ADDR_LAN:
        case ADDR_WAN:
            // Indexing the map is what creates the entry, with a fresh state.
            for (TRANSPORT transport : kDirectTransports) transports_[transport];
            break;
        case ADDR_INPROC:
            transports_[TRANSPORT_INPROC];
            break;
        case ADDR_RELAY:
            transports_[TRANSPORT_RELAY];
            break;
        default:
            break;
    }
}

bool DiscoveryPeer::PeerAddr::IsTransportDone(TRANSPORT transport) {
    TransportState& state = transports_[transport];
    // The limit is passed, not just reached: were kMaxAttempts 3, a fourth dial would still be
    // made and the transport be done after it. A check under way keeps the transport open unless
    // the settings disable it.
    if (!state.IsBusy() && state.attempts > kMaxAttempts) return true;
    return settings_ != nullptr && !settings_->IsProtocolEnabled(transport, address_);
}

// An address is used up when each transport of its kind is done. Update then drops it from the
// list, and IsExpired counts it as no further hope.
bool DiscoveryPeer::PeerAddr::IsExhausted() {
    if (kind_ == ADDR_RELAY) return IsTransportDone(TRANSPORT_RELAY);
    if (kind_ == ADDR_INPROC) return IsTransportDone(TRANSPORT_INPROC);
    for (TRANSPORT transport : kDirectTransports)
        if (!IsTransportDone(transport)) return false;
    return true;
}

void DiscoveryPeer::PeerAddr::ResetAttempts() {
    for (auto& [transport, state] : transports_) state.ResetAttempts();
}

// ---------------------------------------------------------------------------
// The peer

DiscoveryPeer::DiscoveryPeer(std::shared_ptr<RunContext> context,
                             std::shared_ptr<DataPipeThreadConfig> config, const PeerID& peer,
                             std::shared_ptr<FolderKey> key, SyncDiscoveryCallback* callback,
                             DiscoverySettings* settings, RelayAssignment* relays)
    : context_(std::move(context)),
      config_(std::move(config)),
      peer_(peer),
      key_(std::move(key)),
      callback_(callback),
      relay_hold_off_start_(GetCachedSteadySeconds()),
      settings_(settings),
      relays_(relays),
      log_(std::make_shared<DiscoveryLog>()) {}

DiscoveryPeer::~DiscoveryPeer() {
    if (HasPeerId() && callback_ != nullptr) callback_->OnPeerLost(peer_);
    std::vector<std::shared_ptr<TunnelConnection>> tunnels;
    // The list is emptied before closing, so code reached from Close finds no tunnels here. The
    // closed callbacks hold a weak pointer that can no longer be locked at this point, so
    // OnTunnelClosed does not run on a half-destroyed peer.
    tunnels.swap(tunnels_);
    for (const auto& tunnel : tunnels) tunnel->Close();
}

// Returns the listed entry or a new one, and null for an address that cannot be dialled: another
// family, or an unspecified address that is not in-process. With `reset`, an address already
// listed gets its attempts back too.
std::shared_ptr<DiscoveryPeer::PeerAddr> DiscoveryPeer::AddAddress(const SockAddr& address,
                                                                   bool reset) {
    if (address.family != AF_INET && address.family != AF_INET6 && !IsInProc(address))
        return nullptr;
    if (IsUnspecifiedAddress(address) && !IsInProc(address)) return nullptr;
    std::shared_ptr<PeerAddr> found;
    for (const auto& listed : addresses_)
        if (listed->address() == address) found = listed;
    if (!found) {
        found = std::make_shared<PeerAddr>(settings_);
        found->SetAddress(address, ADDR_UNSPECIFIED);
        addresses_.push_back(found);
    }
    if (reset) found->ResetAttempts();
    return found;
}

void DiscoveryPeer::AddKnownHostAddress(const SockAddr& address) {
    log_->AddSource(address, DiscoveryLog::kKnownHost);
    // Kept apart from addresses_: this call alone does not make Update dial the address.
    known_hosts_.insert(address);
}

bool DiscoveryPeer::HasAddress(const SockAddr& address) const {
    for (const auto& listed : addresses_)
        if (listed->address() == address) return true;
    return false;
}

// The choice of relay takes both peer ids, so without the remote's id there is nothing to choose
// by.
bool DiscoveryPeer::RelaysAllowed() const {
    return HasPeerId() && context_->settings->Get<bool>(TS_folder_defaults_use_relay) &&
           !HasDebugFeature(debug_feature::kRelayOff);
}

// One round of upkeep: keeps the best tunnel alive, drops used-up addresses, dials the direct
// paths and, failing any tunnel, the relays. It can run often, since TryConnect does its own
// spacing and counting.
void DiscoveryPeer::Update() {
    if (auto best = GetBestTunnel()) best->SendKeepAlive();
    for (auto it = addresses_.begin(); it != addresses_.end();) {
        if ((*it)->IsExhausted()) {
            // Copied because the erase below may destroy the entry, and the log line still needs
            // the address.
            const SockAddr removed = (*it)->address();
            it = addresses_.erase(it);
            PD_LOG("Removing address %A", &removed);
        } else {
            ++it;
        }
    }
    const auto network =
        context_->network_state ? context_->network_state->GetType() : NetworkState::WIRED_NETWORK;
    // Walks a copy, so the loop stays valid and the entries stay alive if a dial leads back into
    // code that changes addresses_.
    const std::vector<std::shared_ptr<PeerAddr>> addresses = addresses_;
    for (const auto& address : addresses) {
        // LAN addresses are passed over without a network or on a mobile one, which spends none of
        // their attempts. With no network state object the network counts as wired and they are
        // tried.
        if (address->kind() == ADDR_LAN &&
            (network == NetworkState::NO_NETWORK || network == NetworkState::MOBILE_NETWORK))
            continue;
        if (address->kind() == ADDR_INPROC) {
            TryConnect(*address, TRANSPORT_INPROC);
            continue;
        }
        for (TRANSPORT transport : kDirectTransports) TryConnect(*address, transport);
    }
    // Choosing the relay addresses hashes the server list: each folder's
    // peers do it every second, so only while relays may be used.
    if (!RelaysAllowed()) return;
    SockAddr v4(false);
    SockAddr v6(true);
    if (relays_ != nullptr) relays_->GetRelayAddresses(key_->GetPeerId(), peer_, &v4, &v6);
    UpdateRelayAddress(relay_v4_, v4);
    UpdateRelayAddress(relay_v6_, v6);
    // Relays are the last resort. The hold-off counts from the peer's creation or the last
    // ResetRelayAttempts that found no tunnels, and gives the direct paths a head start.
    if (tunnels_.empty() &&
        GetCachedSteadySeconds() - relay_hold_off_start_ >= kRelayHoldOffSeconds) {
        for (auto* relay : {&relay_v4_, &relay_v6_})
            if (*relay) TryConnect(**relay, TRANSPORT_RELAY);
    }
}

void DiscoveryPeer::UpdateRelayAddress(std::shared_ptr<PeerAddr>& relay, const SockAddr& address) {
    // An unspecified address leaves the present relay in place. The same address keeps its state
    // and attempt count; a different one starts afresh.
    if (IsUnspecifiedAddress(address)) return;
    if (relay && relay->address() == address) return;
    relay = std::make_shared<PeerAddr>(settings_);
    relay->SetAddress(address, ADDR_RELAY);
}

// True when there is no tunnel and no path left to try. Relay addresses count just while relays
// are allowed, so switching them off can let a peer expire that was waiting for one.
bool DiscoveryPeer::IsExpired() {
    if (!tunnels_.empty()) return false;
    for (const auto& address : addresses_)
        if (!address->IsExhausted()) return false;
    if (RelaysAllowed()) {
        for (auto* relay : {&relay_v4_, &relay_v6_})
            if (*relay && !(*relay)->IsExhausted()) return false;
    }
    return true;
}

void DiscoveryPeer::ResetAttempts() {
    for (const auto& address : addresses_) address->ResetAttempts();
    ResetRelayAttempts();
}

void DiscoveryPeer::ResetRelayAttempts() {
    // While a tunnel is up the relays are not needed, so neither their attempts nor the hold-off
    // is touched.
    if (!tunnels_.empty()) return;
    for (auto* relay : {&relay_v4_, &relay_v6_})
        if (*relay) (*relay)->ResetAttempts();
    relay_hold_off_start_ = GetCachedSteadySeconds();
}

std::shared_ptr<TunnelConnection> DiscoveryPeer::GetBestTunnel() const {
    // The front is the best because UpdateBestTunnel sorts the list after each tunnel that is
    // added, removed or merged.
    return tunnels_.empty() ? nullptr : tunnels_.front();
}

uint64_t DiscoveryPeer::GetSpeeds() const {
    uint64_t up = 0;
    uint64_t down = 0;
    for (const auto& tunnel : tunnels_) {
        const uint32_t activity = tunnel->GetActivity();
        if ((activity & 1) != 0) up += tunnel->GetUpSpeed();
        if ((activity & 0x100) != 0) down += tunnel->GetDownSpeed();
    }
    // Download goes to the upper half and upload to the lower: up 5 and down 7 give
    // 0x0000000700000005. The masks keep a sum beyond 32 bits from spilling into the other half.
    return (down & 0xFFFFFFFFu) << 32 | (up & 0xFFFFFFFFu);
}

uint64_t DiscoveryPeer::GetSendBufferSize() const {
    uint64_t total = 0;
    for (const auto& tunnel : tunnels_) total += tunnel->GetSendBufSize();
    return total;
}

void DiscoveryPeer::WriteLog(BencodedDict& out) const {
    log_->Write(out, GetBestTunnel().get());
}

// Dials one address over one transport if nothing speaks against it. A disabled protocol or a full
// connection pool is logged as the outcome, while a busy, used-up or recently tried transport
// returns silently. None of these refusals counts as an attempt.
void DiscoveryPeer::TryConnect(PeerAddr& address, TRANSPORT transport) {
    TransportState& state = address.State(transport);
    if (IsInProc(address.address()) && transport != TRANSPORT_INPROC) return;
    if (settings_ != nullptr && !settings_->IsProtocolEnabled(transport, address.address())) {
        log_->SetResult(address.address(), transport, SE_NET_PROTOCOL_DISABLED, "Disabled");
        return;
    }
    if (!context_->connection_pool->CanAcceptConnections()) {
        log_->SetResult(address.address(), transport, SE_CONNECTION_THROTTLING, "Throttled");
        return;
    }
    if (state.IsBusy() || state.attempts > kMaxAttempts) return;
    const int64_t now = GetCachedSteadySeconds();
    // Zero means not tried yet, so a first attempt need not wait.
    if (state.last_attempt != 0 && now - state.last_attempt < kAttemptSpacingSeconds) return;
    if (!IsBetterThanBest(address.address(), transport)) {
        // A path that could not beat the present tunnel is not worth dialling, and its old failure
        // would mislead in the log.
        log_->ClearFailure(address.address(), transport);
        return;
    }
    ++state.attempts;
    state.last_attempt = now;
    std::shared_ptr<TunnelCheckPipe> check = context_->connection_pool->MakeConnectionInt(
        new TunnelCheckPipe(config_, context_, this, key_, peer_));
    // Stored before Connect, so that a result reported during that call can already find its state
    // through FindCheckState.
    state.outgoing = check;
    // Beyond the local network encryption is not optional; within it the setting decides.
    const bool encrypt =
        !address.address().IsLocal() || context_->settings->Get<bool>(TS_lan_encrypt_data);
    const SockAddr target = address.address();
    check->Connect(target, transport, encrypt);
    PD_LOG("checking tunnel[%p] connection to %A/%s", static_cast<void*>(check.get()), &target,
           TransportName(transport));
}

bool DiscoveryPeer::IsBetterThanBest(const SockAddr& address, TRANSPORT transport) {
    if (tunnels_.empty()) return true;
    const bool prefer_utp2_lan = context_->settings->Get<bool>(TS_prefer_utp2_lan);
    // Strictly greater: a path of equal priority is not dialled beside the present best tunnel.
    return GetTransportPriority(transport, address.IsLocal(), prefer_utp2_lan) >
           tunnels_.front()->GetPriority();
}

// Finds the transport state that holds `check` in either slot, relays included, as they live
// outside addresses_. Null means the check has already been let go. The result points into the
// address's own map and is good as long as that address lives.
DiscoveryPeer::TransportState* DiscoveryPeer::FindCheckState(const TunnelCheckPipe* check,
                                                             PeerAddr** where) {
    std::vector<PeerAddr*> all;
    for (auto* relay : {&relay_v4_, &relay_v6_})
        if (*relay) all.push_back(relay->get());
    for (const auto& address : addresses_) all.push_back(address.get());
    for (PeerAddr* address : all) {
        for (auto& [transport, state] : address->transports()) {
            if (state.outgoing.get() == check || state.incoming.get() == check) {
                if (where != nullptr) *where = address;
                return &state;
            }
        }
    }
    return nullptr;
}

// Introduces this side on a connected check: its version, its peer id, its interface preference,
// whether it insists on encryption, and the compact form of the address it reached. The answer
// comes back to OnCheckPacket.
void DiscoveryPeer::OnCheckConnected(TunnelCheckPipe* check) {
    BencodedDict message;
    message.SetText("m", "tunnel_connect");
    message.SetText("v", "3.1.2");
    message.SetString("p", key_->GetPeerId().bytes, PeerID::kSize);
    message.SetInt("ifp", GetInterfacePreference(*check));
    message.SetInt("encryption_required", settings_->IsLanEncryptionRequired() ? 1 : 0);
    ByteVector compact;
    check->GetDstAddr().AppendCompact(compact, true);
    message.SetByteVector("a", compact);
    check->Send(message);
}

// Judges the answer to a check. An accepted answer with the right peer id becomes a tunnel;
// anything else falls through to the end, where the reason is logged and the check released.
void DiscoveryPeer::OnCheckPacket(TunnelCheckPipe* check, const BencodedDict& message) {
    // Whatever happens, the check connection goes: the state lets go of it
    // now, and this call keeps it alive until it is released.
    std::shared_ptr<TunnelCheckPipe> held;
    TransportState* state = FindCheckState(check, nullptr);
    if (state == nullptr) {
        check->Release();
        return;
    }
    held = state->outgoing.get() == check ? std::move(state->outgoing) : std::move(state->incoming);
    DataPipeError failure = check->error();
    const SockAddr remote = check->GetDstAddr();
    const TRANSPORT transport = check->GetTransport();
    const std::string kind = message.GetText("m");
    // The usual answer is "tunnel_accept". A "tunnel_connect" counts just from an in-process
    // remote, and is answered below with an accept of its own.
    const bool candidate =
        kind == "tunnel_accept" || (kind == "tunnel_connect" && IsInProc(remote));
    if (kind == "error") {
        failure =
            DataPipeError(message.GetInt("code", 0), "SyncDiscovery", message.GetText("message"));
    } else if (candidate) {
        // An answer without a version is told apart from one whose version cannot be read, which
        // ParseProtocolVersion turns into 0xFFFFFFFF.
        const uint32_t version = message.Find("v") != nullptr
                                     ? ParseProtocolVersion(message.GetText("v"))
                                     : kMissingVersion;
        size_t length = 0;
        const BencEntity* p = message.Find("p");
        const char* bytes = p != nullptr && p->IsString() ? p->GetStringBytes(&length) : nullptr;
        // The length must be exact before the copy into the fixed-size id. An id that is absent or
        // of another length ends as an unexpected answer below.
        if (bytes != nullptr && length == PeerID::kSize) {
            PeerID remote_id;
            std::copy(bytes, bytes + PeerID::kSize, remote_id.bytes);
            // A peer known by address alone takes the id of its first answer. From then on a
            // different id is refused, so one object does not mix two devices.
            if (!HasPeerId()) peer_ = remote_id;
            if (remote_id == peer_) {
                version_ = version;
                // Encryption is dropped just when the remote is local and both sides agree to it.
                // An answer that does not mention it counts as requiring it.
                const bool plain = remote.IsLocal() &&
                                   message.GetInt("encryption_required", 1) == 0 &&
                                   !settings_->IsLanEncryptionRequired();
                if (plain) {
                    if (auto* encryption = dynamic_cast<EncryptHandlerPipe*>(check->lower()))
                        encryption->SetPassThrough();
                }
                // Sent before CreateTunnel, which takes the pipes away from the check and releases
                // it.
                if (kind == "tunnel_connect") SendTunnelAccept(*check, version, !plain);
                // The preferences of both sides are added: 100 here and an answer without "ifp"
                // make 200.
                const int32_t ifp =
                    GetInterfacePreference(*check) + message.GetInt("ifp", kDefaultIfp);
                // The state outlives the call: reordering the list moves
                // only its pointers.
                std::shared_ptr<TunnelConnection> tunnel = CreateTunnel(*check, ifp, remote);
                state->tunnel = tunnel;
                log_->SetSuccess(tunnel->GetDstAddr(), tunnel->GetTransport());
                return;
            }
            PD_LOG("Invalid remote's peerid: %H", remote_id.bytes);
            // An error the check already carries is closer to the cause and is not overwritten.
            if (failure.code == 0)
                failure = DataPipeError(SE_NET_PEER_DISALLOWED, "SyncDiscovery",
                                        "the peer answered with another peer id");
        }
    }
    if (failure.code == 0) {
        // Without a reason the line would read "SE_NO_ERROR": say what
        // happened. A peer whose folders have no id of this secret closes
        // the connection at its encryption layer, before any answer.
        failure = kind.empty()
                      ? DataPipeError(SE_ENC_FORBIDDEN_BY_REMOTE, "SyncDiscovery",
                                      "the peer closed the connection before answering: it "
                                      "does not share this folder under this secret, or "
                                      "refused the connection")
                      : DataPipeError(SE_NET_STREAM_ERROR, "SyncDiscovery",
                                      "unexpected answer \"" + kind + "\"");
    }
    log_->SetResult(remote, transport, failure.code, failure.ToString());
    const std::string error_text = failure.ToString();
    PD_LOG("failed to open tunnel[%p] to %A/%s - error: %s enc: %s, tunnels: %u",
           static_cast<void*>(check), &remote, TransportName(transport), error_text.c_str(),
           EncryptionName(*check), static_cast<uint32_t>(tunnels_.size()));
    check->Release();
}

void DiscoveryPeer::OnCheckError(TunnelCheckPipe* check) {
    TransportState* state = FindCheckState(check, nullptr);
    if (state == nullptr) return;
    // The local pointer keeps the check alive through the callback and the release, now that the
    // state has let go of it.
    std::shared_ptr<TunnelCheckPipe> held =
        state->outgoing.get() == check ? std::move(state->outgoing) : std::move(state->incoming);
    const SockAddr remote = check->GetDstAddr();
    const TRANSPORT transport = check->GetTransport();
    const DataPipeError error = check->error();
    log_->SetResult(remote, transport, error.code, error.ToString());
    if (callback_ != nullptr)
        callback_->OnPeerError(peer_, remote, transport, error.code, error.message);
    check->Release();
}

// Turns an incoming check into a tunnel once its first data is there. The check must sit in the
// incoming slot, where AcceptPlainTunnel put it; one found elsewhere is released. Preference and
// address are those handed to SetOwner at that time.
void DiscoveryPeer::OnCheckData(TunnelCheckPipe* check) {
    TransportState* state = FindCheckState(check, nullptr);
    if (state == nullptr || state->incoming.get() != check) {
        check->Release();
        return;
    }
    std::shared_ptr<TunnelCheckPipe> held = std::move(state->incoming);
    std::shared_ptr<TunnelConnection> tunnel = CreateTunnel(*check, check->ifp(), check->address());
    log_->AddIncomingTunnel(*tunnel);
}

// Takes over a check from the discovery's pending list and parks it as incoming under the remote's
// address. No tunnel exists yet: that waits for OnCheckData.
void DiscoveryPeer::AcceptPlainTunnel(TunnelCheckPipe& check, int32_t ifp,
                                      const SockAddr& address) {
    std::shared_ptr<PeerAddr> where = AddAddress(check.GetDstAddr(), false);
    std::shared_ptr<PendingTunnelCheck> pending =
        check.run_context()->discovery->TakePending(&check);
    auto held = std::dynamic_pointer_cast<TunnelCheckPipe>(pending);
    if (!where || !held) {
        // Nowhere to keep it: an address that cannot be dialled, or a
        // connection no longer pending.
        check.Release();
        return;
    }
    TransportState& state = where->State(check.GetTransport());
    // One incoming check per address and transport: the newer connection replaces the one still
    // waiting.
    if (state.incoming) state.incoming->Release();
    state.incoming = std::move(held);
    check.SetOwner(this, ifp, address);
}

void DiscoveryPeer::SendTunnelAccept(TunnelCheckPipe& check, uint32_t version, bool encrypted) {
    BencodedDict message;
    message.SetText("m", "tunnel_accept");
    message.SetText("v", "3.1.2");
    message.SetString("p", key_->GetPeerId().bytes, PeerID::kSize);
    // The folder's own wish alone would let a requester that this side keeps
    // encrypted (its real address not local) go unencrypted, and every
    // attempt on that path would fail.
    message.SetInt("encryption_required",
                   encrypted || settings_->IsLanEncryptionRequired() ? 1 : 0);
    // With the packing of ParseProtocolVersion the limit reads 2.4.65535, so the preference goes
    // to requesters from 2.5.0 on.
    if (version > 0x0204FFFF) message.SetInt("ifp", GetInterfacePreference(check));
    check.Send(message);
}

// Builds a tunnel on the pipes of a successful check and releases the check. The caller must hold
// its own reference to the check, as both callers do, because it is used up to the release near
// the end.
std::shared_ptr<TunnelConnection> DiscoveryPeer::CreateTunnel(TunnelCheckPipe& check, int32_t ifp,
                                                              const SockAddr& address) {
    // The queued bytes first: they belong to the tunnel.
    ArenaSpan queued = check.TakeQueued();
    // From here on the pipes no longer belong to the check, so releasing it later leaves the
    // connection open for the tunnel.
    DataPipe* stack = check.DetachLower();
    if (auto* encryption = dynamic_cast<EncryptHandlerPipe*>(stack)) {
        if (EncryptHandler* handler = encryption->handler()) {
            // Once set, the mark stays for later tunnels of this peer and goes out with each
            // OnPeerFound.
            if (key_->CanEncrypt() && handler->GetKeyType() == 4) encrypted_peer_ = true;
            auto* tls = dynamic_cast<PeerTLSEncryptHandler*>(handler);
            // The certificate id is taken once, from the first tunnel of a managed folder that
            // yields one.
            if (certificate_id_.empty() && key_->IsManaged() && tls != nullptr) {
                if (auto certificate = tls->GetPeerCertificate())
                    certificate_id_ = certificate->GetSubjectId();
            }
        }
    }
    std::shared_ptr<TunnelConnection> tunnel = context_->connection_pool->MakeConnectionInt(
        new TunnelConnection(config_, context_, peer_, key_->GetPeerId(), version_, ifp, address));
    DataPipe* top = tunnel.get();
    if (context_->settings->Get<bool>(TS_tunnel_compress_stream)) {
        auto* compressor = new TunnelCompressor(config_, context_);
        compressor->SetLower(stack);
        tunnel->SetLower(compressor);
        // `top` is the layer directly above the old pipes: the compressor when there is one, else
        // the tunnel itself.
        top = compressor;
    } else {
        tunnel->SetLower(stack);
    }
    // A weak pointer, since the tunnel is owned by this peer: a strong one would form a cycle and
    // neither would be freed.
    std::weak_ptr<DiscoveryPeer> weak = weak_from_this();
    tunnel->SetClosedCallback([weak](TunnelConnection* closed) {
        if (auto peer = weak.lock()) peer->OnTunnelClosed(closed);
    });
    tunnel->SetIncomingStreamCallback(
        [weak](TunnelConnection* on, const std::shared_ptr<TunnelledSocket>& stream) {
            if (auto peer = weak.lock()) peer->OnIncomingStream(on, stream);
        });
    if (settings_ != nullptr) settings_->OnTunnelCreated(tunnel);
    tunnels_.push_back(tunnel);
    DataPipe* lowest = stack;
    while (lowest != nullptr && lowest->lower() != nullptr) lowest = lowest->lower();
    PD_LOG("Got tunnel[%p] to %A/%s, enc: %s, tunnels: %u socketPipe=%p",
           static_cast<void*>(tunnel.get()), &address, tunnel->GetTransportStr(),
           EncryptionName(*tunnel), static_cast<uint32_t>(tunnels_.size()),
           static_cast<void*>(lowest));
    // Bytes that came in behind the handshake are fed in just above the old pipes, as if they
    // arrived now. This has to wait until layers and callbacks are in place, and passes through
    // the compressor, or its stream would miss its beginning.
    if (!queued.empty() && stack != nullptr) top->DataPipeOnData(stack, std::move(queued));
    check.Release();
    UpdateBestTunnel();
    return tunnel;
}

void DiscoveryPeer::UpdateBestTunnel() {
    if (tunnels_.empty()) return;
    // Best first. The stable sort keeps equal tunnels in their order, and new ones are appended,
    // so a newcomer that is merely as good does not displace the present best.
    std::stable_sort(tunnels_.begin(), tunnels_.end(),
                     [](const std::shared_ptr<TunnelConnection>& a,
                        const std::shared_ptr<TunnelConnection>& b) { return a->Compare(*b) > 0; });
    TunnelConnection& best = *tunnels_.front();
    const SockAddr remote = best.GetDstAddr();
    const SockAddr local = best.GetLocalAddr();
    PD_LOG("best tunnel now is [%p] - %A<->%A/%s (%s), ifp: %d, out: %d, tunnels: %u",
           static_cast<void*>(&best), &remote, &local, best.GetTransportStr(), EncryptionName(best),
           best.ifp(), best.IsOutgoing() ? 1 : 0, static_cast<uint32_t>(tunnels_.size()));
    for (auto it = addresses_.begin(); it != addresses_.end(); ++it) {
        if (SockAddr::CompareAddress((*it)->address(), remote) == 0) continue;
        std::rotate(addresses_.begin(), it, it + 1);
        break;
    }
    // Runs after each sort that leaves a tunnel, not just for the first one, so the callback must
    // accept repeated reports of the same peer.
    if (callback_ != nullptr)
        callback_->OnPeerFound(peer_, remote, best.GetTransport(), version_, certificate_id_,
                               encrypted_peer_);
}

// Takes a closed tunnel off the list, lets its path be tried again, and reports the loss of the
// peer when it was the last one. A tunnel that is not listed, such as one already removed or
// handed to another peer by Merge, changes nothing.
void DiscoveryPeer::OnTunnelClosed(TunnelConnection* tunnel) {
    auto found = std::find_if(tunnels_.begin(), tunnels_.end(),
                              [tunnel](const auto& listed) { return listed.get() == tunnel; });
    if (found == tunnels_.end()) return;
    // Keeps the tunnel alive to the end of this function, past the point where the list and the
    // transport state drop it.
    std::shared_ptr<TunnelConnection> held = *found;
    const SockAddr remote = tunnel->GetDstAddr();
    const DataPipeError error = tunnel->error();
    const std::string error_text = error.ToString();
    PD_LOG("Lost%stunnel[%p] to %A/%s - error: %s, enc: %s",
           found == tunnels_.begin() ? " best " : " ", static_cast<void*>(tunnel), &remote,
           tunnel->GetTransportStr(), error_text.c_str(), EncryptionName(*tunnel));
    // Code 0 is an ordinary close and is not reported as an error.
    if (error.code != 0 && callback_ != nullptr)
        callback_->OnPeerError(peer_, remote, tunnel->GetTransport(), error.code, error.message);
    tunnel->Close();
    std::vector<PeerAddr*> all;
    for (auto* relay : {&relay_v4_, &relay_v6_})
        if (*relay) all.push_back(relay->get());
    for (const auto& address : addresses_) all.push_back(address.get());
    bool cleared = false;
    for (PeerAddr* address : all) {
        for (auto& [transport, state] : address->transports()) {
            // The first state that refers to the tunnel is cleared, and its attempts start over so
            // that the path can be dialled again.
            if (cleared || state.tunnel.get() != tunnel) continue;
            state.tunnel.reset();
            state.ResetAttempts();
            cleared = true;
        }
    }
    tunnels_.erase(std::find(tunnels_.begin(), tunnels_.end(), held));
    UpdateBestTunnel();
    if (!tunnels_.empty()) return;
    if (HasPeerId() && callback_ != nullptr) callback_->OnPeerLost(peer_);
    // With no tunnel left, the direct addresses get fresh attempts at once while the relays wait
    // out a new hold-off. ResetRelayAttempts does nothing while tunnels are listed, so it has to
    // follow the removal above.
    for (const auto& address : addresses_) address->ResetAttempts();
    ResetRelayAttempts();
}

void DiscoveryPeer::OnIncomingStream(TunnelConnection* /*tunnel*/,
                                     const std::shared_ptr<TunnelledSocket>& stream) {
    if (callback_ != nullptr) callback_->OnIncomingConnection(peer_, stream);
}

// Takes over what `other` knows and holds. Addresses are copied as new entries with attempts of
// their own, and tunnels move across unless this peer has an equal one. Such duplicates stay with
// `other` and are closed when it is destroyed.
void DiscoveryPeer::Merge(DiscoveryPeer& other) {
    PD_LOG("Merge peer");
    for (const auto& address : other.addresses_) {
        if (HasAddress(address->address())) continue;
        auto fresh = std::make_shared<PeerAddr>(settings_);
        fresh->SetAddress(address->address(), ADDR_UNSPECIFIED);
        addresses_.push_back(std::move(fresh));
    }
    std::weak_ptr<DiscoveryPeer> weak = weak_from_this();
    for (auto it = other.tunnels_.begin(); it != other.tunnels_.end();) {
        TunnelConnection& tunnel = **it;
        const SockAddr remote = tunnel.GetDstAddr();
        const bool duplicate = std::any_of(tunnels_.begin(), tunnels_.end(), [&](const auto& own) {
            return own->Compare(tunnel) == 0;
        });
        if (duplicate) {
            PD_LOG("Ignored tunnel[%p] to %A/%s(%s) - out: %d, total tunnels: %u",
                   static_cast<void*>(&tunnel), &remote, tunnel.GetTransportStr(),
                   EncryptionName(tunnel), tunnel.IsOutgoing() ? 1 : 0,
                   static_cast<uint32_t>(tunnels_.size()));
            ++it;
            continue;
        }
        // The callbacks still point at `other`. They are replaced before the move, or a later
        // close would be looked up in the wrong peer and this list would keep a dead tunnel.
        tunnel.SetClosedCallback([weak](TunnelConnection* closed) {
            if (auto peer = weak.lock()) peer->OnTunnelClosed(closed);
        });
        tunnel.SetIncomingStreamCallback(
            [weak](TunnelConnection* on, const std::shared_ptr<TunnelledSocket>& stream) {
                if (auto peer = weak.lock()) peer->OnIncomingStream(on, stream);
            });
        // Added here before it is erased there, so `tunnel` remains a valid reference for the log
        // line.
        tunnels_.push_back(*it);
        it = other.tunnels_.erase(it);
        PD_LOG("Merged tunnel[%p] to %A/%s(%s) - out: %d, total tunnels: %u",
               static_cast<void*>(&tunnel), &remote, tunnel.GetTransportStr(),
               EncryptionName(tunnel), tunnel.IsOutgoing() ? 1 : 0,
               static_cast<uint32_t>(tunnels_.size()));
    }
    version_ = std::max(version_, other.version_);
    // The moved tunnels were appended unsorted; this puts the best in front again and reports the
    // peer with the version just chosen.
    UpdateBestTunnel();
    known_hosts_.insert(other.known_hosts_.begin(), other.known_hosts_.end());
}
