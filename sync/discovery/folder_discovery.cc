/*
 * Keeps one folder's list of peers and fills it from tracker answers, local-network pings, tunnel
 * requests on incoming connections, known hosts and other discoveries of the same key in this
 * process. Tracker entries, pings and tunnel requests must pass the own-id test and the peers
 * policy before a peer is found or made. Tick expires peers, drives their Update and asks the
 * tracker again. The peers share this object's callback, settings and relay assignment through
 * plain pointers. Two entries may carry one id for a while; ExpirePeers merges them, which is why
 * ticks, tracker answers and pings run it first.
 */
#include "sync/discovery/folder_discovery.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "sync/core/run_context.h"
#include "sync/discovery/discovery_log.h"
#include "sync/discovery/discovery_settings.h"
#include "sync/discovery/lan_discovery.h"
#include "sync/discovery/peers_policy.h"
#include "sync/discovery/tunnel_connection.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/debug_features.h"
#include "sync/logging/pnlog.h"
#include "sync/net/encrypt_handler_pipe.h"
#include "sync/net/network_interfaces.h"
#include "sync/net/network_state.h"
#include "sync/net/sync_packet.h"
#include "sync/settings/folder_config.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_entity.h"

// Reads key_, so it works only inside members of a class that has one.
#define SD_LOG(format, ...) \
    LogMessage(kDiscoveryLogCategory, "SD[%O]: " format, &key_->GetId(), ##__VA_ARGS__)

namespace {

constexpr uint16_t kInProcPort = 8888;

// The 20 bytes of a string value, or false.
bool ReadPeerId(const BencodedDict& dict, const char* key, PeerID* out) {
    size_t length = 0;
    const BencEntity* value = dict.Find(key);
    const char* bytes =
        value != nullptr && value->IsString() ? value->GetStringBytes(&length) : nullptr;
    // A value of another length is refused whole, and the caller's id stays as it was.
    if (bytes == nullptr || length != PeerID::kSize) return false;
    std::memcpy(out->bytes, bytes, PeerID::kSize);
    return true;
}

// A packet names its folders in a single "share" string or in a "shares" list. A "share" that does
// not match still lets the list decide.
bool NamesFolder(const BencodedDict& packet, const ByteVector& id) {
    const BencEntity* share = packet.Find("share");
    if (share != nullptr && share->IsString()) {
        size_t length = 0;
        const char* bytes = share->GetStringBytes(&length);
        // Lengths are compared first, so memcmp never reads past the shorter value.
        if (length == id.size() && std::memcmp(bytes, id.data(), length) == 0) return true;
    }
    const BencodedList* shares = packet.GetList("shares");
    if (shares == nullptr) return false;
    for (size_t i = 0; i < shares->GetCount(); ++i)
        if (shares->GetByteVectorAt(i) == id) return true;
    return false;
}

// A zero or negative setting means no peers, not unlimited ones: a tracker answer then empties the
// list and a tunnel request from an unlisted peer is turned away.
size_t PeersLimit(const RunContext& context) {
    const int32_t limit = context.general_settings->transfer_peers_limit.load();
    return limit > 0 ? static_cast<size_t>(limit) : 0;
}

}  // namespace

// Both outputs are reset before the lookup, so a folder without a configuration yields default
// addresses and not whatever the caller had in them.
void FolderRelayAssignment::GetRelayAddresses(const PeerID& /*own*/, const PeerID& peer,
                                              SockAddr* v4, SockAddr* v6) {
    *v4 = SockAddr(false);
    *v6 = SockAddr(true);
    std::shared_ptr<FolderConfig> config = FolderConfig::GetForKey(key_);
    if (!config) return;
    // The own id is the key's: the configuration combines it with the peer's.
    const ServerAddressPair pair = config->MakeRelayEntry(key_, peer);
    *v4 = pair.ipv4;
    *v6 = pair.ipv6;
}

// The folder configuration and the relay assignment are built from key_, since the parameter has
// been moved from; key_ must therefore be declared before them. Registering comes last:
// PairWithTwins walks the registry for equal keys and would otherwise find this object and pair it
// with itself.
FolderDiscovery::FolderDiscovery(std::shared_ptr<RunContext> context,
                                 std::shared_ptr<DataPipeThreadConfig> config,
                                 std::shared_ptr<FolderKey> key, SyncDiscoveryCallback* callback,
                                 DiscoverySettings* settings)
    : context_(std::move(context)),
      config_(std::move(config)),
      key_(std::move(key)),
      folder_config_(FolderConfig::TakeForKey(key_)),
      callback_(callback),
      settings_(settings),
      relays_(key_) {
    RequestTrackerPeers();
    PairWithTwins();
    context_->discovery->Register(this);
}

// Others may still hold a peer or one of its tunnels, so each peer loses its callback before the
// list lets go of it. The list is cleared here, in the body, because the peers point to relays_,
// which is sure to be alive until the body ends.
FolderDiscovery::~FolderDiscovery() {
    if (context_->tracker) context_->tracker->RemoveListener(this);
    for (const auto& peer : peers_) peer->SetCallback(nullptr);
    context_->discovery->Unregister(this);
    peers_.clear();
}

// Links this discovery with every other one in the process that has the same key. Both sides get a
// peer without an id for one shared in-process address.
void FolderDiscovery::PairWithTwins() {
    for (SyncDiscoveryMember* member : context_->discovery->GetRegistry()) {
        auto* twin = dynamic_cast<FolderDiscovery*>(member);
        if (twin == nullptr || twin->key_->GetId() != key_->GetId()) continue;
        SockAddr address;
        address.family = SockAddr::kInProcFamily;
        // Random bytes give each pair an address of its own; AddKnownHost would refuse one that a
        // peer already has.
        RAND_bytes(address.address, sizeof address.address);
        address.port = kInProcPort;
        std::shared_ptr<DiscoveryPeer> mine = AddKnownHost(address);
        std::shared_ptr<DiscoveryPeer> theirs = twin->AddKnownHost(address);
        if (!mine || !theirs) continue;
        if (key_->IsManaged()) continue;
        // At most one side of a pair is marked. If this key cannot encrypt, the twin's peer for it
        // is marked, even when the twin cannot encrypt either; if only the twin cannot, the peer
        // on this side is marked.
        const bool own_material = key_->CanEncrypt();
        const bool twin_material = twin->key_->CanEncrypt();
        if (!own_material) theirs->set_no_key_material(true);
        if (own_material && !twin_material) mine->set_no_key_material(true);
    }
}

// Peers were given the callback when they were made, so a change must reach each of them as well
// as the member.
void FolderDiscovery::SetCallback(SyncDiscoveryCallback* callback) {
    callback_ = callback;
    for (const auto& peer : peers_) peer->SetCallback(callback);
}

std::shared_ptr<DiscoveryPeer> FolderDiscovery::NewPeer(const PeerID& peer) {
    auto made = std::make_shared<DiscoveryPeer>(context_, config_, peer, key_, callback_, settings_,
                                                &relays_);
    peers_.push_back(made);
    return made;
}

// While two entries share an id the first one wins, which is also the one ExpirePeers keeps when
// it merges them.
std::shared_ptr<DiscoveryPeer> FolderDiscovery::FindPeer(const PeerID& peer) const {
    for (const auto& listed : peers_)
        if (listed->peer_id() == peer) return listed;
    return nullptr;
}

void FolderDiscovery::DropPeer(size_t index) {
    // Keeps the peer alive until the erase is done, so that if this was the last reference its
    // destructor runs against a list that is already consistent.
    std::shared_ptr<DiscoveryPeer> dropped = peers_[index];
    peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(index));
}

void FolderDiscovery::RemovePeer(const PeerID& peer) {
    for (size_t i = 0; i < peers_.size(); ++i) {
        if (peers_[i]->peer_id() != peer) continue;
        // The callback hears of the loss while the peer is still listed.
        if (callback_ != nullptr) callback_->OnPeerLost(peer);
        DropPeer(i);
        return;
    }
}

std::shared_ptr<TunnelConnection> FolderDiscovery::GetPeerTunnel(const PeerID& peer) const {
    std::shared_ptr<DiscoveryPeer> found = FindPeer(peer);
    return found ? found->GetBestTunnel() : nullptr;
}

bool FolderDiscovery::OpenTunneledConnection(const PeerID& peer,
                                             const std::shared_ptr<TunnelledSocket>& stream) {
    std::shared_ptr<DiscoveryPeer> found = FindPeer(peer);
    if (!found) {
        SD_LOG("Failed to open tunneled connection to peer[%04X]: peer hasn't been found",
               peer.GetShortId());
        return false;
    }
    std::shared_ptr<TunnelConnection> tunnel = found->GetBestTunnel();
    // A tunnel that has lost its lower layer counts as no tunnel.
    if (!tunnel || tunnel->lower() == nullptr) {
        SD_LOG("Failed to open tunneled connection to peer[%04X]: there are no tunnels",
               peer.GetShortId());
        return false;
    }
    return tunnel->OpenStream(stream);
}

// Each peer packs its speeds into one number, upload in the low 32 bits and download in the high
// 32. They are summed apart so that a carry from upload cannot run into download. Peers with
// 0x0000000100000002 and 0x0000000200000003 give up 5 and down 3, so the result is
// 0x0000000300000005. A sum past 32 bits wraps.
uint64_t FolderDiscovery::GetTotalSpeed() const {
    uint64_t up = 0;
    uint64_t down = 0;
    for (const auto& peer : peers_) {
        const uint64_t speeds = peer->GetSpeeds();
        up += speeds & 0xFFFFFFFFu;
        down += speeds >> 32;
    }
    return (down & 0xFFFFFFFFu) << 32 | (up & 0xFFFFFFFFu);
}

uint64_t FolderDiscovery::GetSendBufferSize() const {
    uint64_t total = 0;
    for (const auto& peer : peers_) total += peer->GetSendBufferSize();
    return total;
}

// Returns null if any peer already has the address. The new peer carries an empty id, as nothing
// is known yet about who answers there.
std::shared_ptr<DiscoveryPeer> FolderDiscovery::AddKnownHost(const SockAddr& address) {
    for (const auto& peer : peers_)
        if (peer->HasAddress(address) || peer->IsKnownHostAddress(address)) return nullptr;
    std::shared_ptr<DiscoveryPeer> peer = NewPeer(PeerID());
    peer->AddAddress(address, true);
    peer->AddKnownHostAddress(address);
    return peer;
}

void FolderDiscovery::SerializeLogs(BencodedDict& out) {
    for (const auto& peer : peers_) {
        if (!peer->HasPeerId()) continue;
        BencodedDict log;
        peer->WriteLog(log);
        out.Insert(peer->peer_id().ToBase32().c_str(), log);
        // A peer that came back is written from its live log. Its expired log is dropped here, or
        // the loop below would insert a second entry under the same id.
        expired_logs_.erase(peer->peer_id());
    }
    for (const auto& [id, log] : expired_logs_) {
        BencodedDict written;
        log->Write(written, nullptr);
        out.Insert(id.ToBase32().c_str(), written);
    }
}

// Merges entries with equal ids into the earliest one, then drops the expired ones, or every one
// when all is set. After a drop the index stays, because the next peer has moved into that place.
void FolderDiscovery::ExpirePeers(bool all) {
    for (size_t i = 0; i < peers_.size();) {
        std::shared_ptr<DiscoveryPeer> current = peers_[i];
        if (current->HasPeerId()) {
            for (size_t j = i + 1; j < peers_.size();) {
                if (peers_[j]->peer_id() != current->peer_id()) {
                    ++j;
                    continue;
                }
                std::shared_ptr<DiscoveryPeer> later = peers_[j];
                current->Merge(*later);
                // The merged entry may still be referenced elsewhere; without a callback it no
                // longer reports for a peer that the kept entry now stands for.
                later->SetCallback(nullptr);
                peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(j));
            }
        }
        if (!all && !current->IsExpired()) {
            ++i;
            continue;
        }
        // The log outlives its peer so that SerializeLogs can still write it. Peers without an id
        // have no key to store it under.
        if (current->HasPeerId()) expired_logs_[current->peer_id()] = current->log();
        const std::string hex = current->peer_id().ToHex();
        SD_LOG("peer %s expired", hex.c_str());
        DropPeer(i);
    }
}

// Expiry runs even without a network; everything after it needs one. A missing network state
// counts as wired.
void FolderDiscovery::Tick() {
    ExpirePeers(false);
    const auto network =
        context_->network_state ? context_->network_state->GetType() : NetworkState::WIRED_NETWORK;
    if (network == NetworkState::NO_NETWORK) return;
    if ((network == NetworkState::WIFI_NETWORK || network == NetworkState::WIRED_NETWORK) &&
        context_->general_settings->net_allow_lan_connections.load()) {
        // Pings are asked for only in the first kLanPingTicks ticks spent on Wi-Fi or wire with
        // local connections allowed; other ticks do not use up the count.
        ++lan_ping_count_;
        if (lan_ping_count_ <= kLanPingTicks && context_->lan_discovery)
            context_->lan_discovery->RequestPing(key_->GetId(), context_);
    }
    // Iterates over a copy, so the loop stays valid if an Update leads to a change of peers_, and
    // each peer stays alive for its turn.
    const std::vector<std::shared_ptr<DiscoveryPeer>> peers = peers_;
    for (const auto& peer : peers) peer->Update();
    CheckFolderConfig();
    RequestTrackerPeers();
}

// With the tracker off, and relays off by setting or debug switch, the configuration is not
// checked for updates.
void FolderDiscovery::CheckFolderConfig() {
    if (!folder_config_) return;
    const bool trackers = context_->settings->Get<bool>(TS_folder_defaults_use_tracker);
    const bool relays = context_->settings->Get<bool>(TS_folder_defaults_use_relay) &&
                        !HasDebugFeature(debug_feature::kRelayOff);
    if (trackers || relays) folder_config_->CheckUpdate(key_, context_->http_client);
}

void FolderDiscovery::RequestTrackerPeers() {
    if (!context_->tracker || !UsesTracker()) return;
    context_->tracker->RequestPeers(key_, this, settings_->labels());
}

// Turns one tracker entry into a peer. A peer already listed is taken out of peers_ and handed to
// the caller, who must put it back; this keeps it out of the random trimming in OnTrackerMessage.
// A null result leaves both the list and created untouched.
std::shared_ptr<DiscoveryPeer> FolderDiscovery::TakeTrackerPeer(const BencodedDict& entry,
                                                                int32_t index, bool* created) {
    PeerID id;
    if (!ReadPeerId(entry, "p", &id)) {
        SOFT_ASSERT(false);
        return nullptr;
    }
    // The tracker may name this device too, and the folder must not become its own peer.
    if (id == key_->GetPeerId()) return nullptr;
    const std::shared_ptr<PeersPolicy>& policy = settings_->peers_policy();
    // A missing or empty policy admits everyone; only one with entries restricts.
    if (policy && !policy->empty() && !policy->IsListed(id)) {
        SD_LOG("Peer %d - id: %H - disallowed", index, id.bytes);
        return nullptr;
    }
    SD_LOG("Peer %d - id: %H", index, id.bytes);
    // A set, because the lists may repeat an address.
    std::set<SockAddr> candidates;
    // Compact forms are raw bytes: read as strings, never as text.
    auto add = [&candidates](const char* compact, size_t length, int64_t port) {
        SockAddr address;
        if (compact == nullptr ||
            !address.FromCompact(reinterpret_cast<const uint8_t*>(compact), length))
            return;
        // A port outside 1 to 65535, such as the 0 passed for "la", keeps the port that came with
        // the compact form.
        if (port > 0 && port <= 0xFFFF) address.port = static_cast<uint16_t>(port);
        candidates.insert(address);
    };
    auto add_list = [&add](const BencodedList* list, int64_t port, bool also_ipv4_port) {
        for (size_t i = 0; list != nullptr && i < list->GetCount(); ++i) {
            size_t length = 0;
            const char* compact = list->GetStringAt(i, &length);
            add(compact, length, 0);
            // An IPv4 entry is tried with its own port and also with the announced one: a 6-byte
            // entry with port 4000 and "up" 5000 gives candidates on 4000 and 5000. Longer entries
            // are added only as they stand.
            if (also_ipv4_port && (length == 4 || length == 6)) add(compact, length, port);
        }
    };
    const int64_t up = entry.GetInt64("up", 0);
    const int64_t lp = entry.GetInt64("lp", 0);
    add_list(entry.GetList("utp_list"), up, up != 0);
    // TCP addresses take the announced port; without one they are useless.
    const BencodedList* tcp = lp != 0 ? entry.GetList("tcp_list") : nullptr;
    for (size_t i = 0; tcp != nullptr && i < tcp->GetCount(); ++i) {
        size_t length = 0;
        const char* compact = tcp->GetStringAt(i, &length);
        add(compact, length, lp);
    }
    uint64_t la_length = 0;
    const char* la = entry.GetString("la", &la_length);
    add(la, static_cast<size_t>(la_length), 0);
    // This value is a byte string that itself holds an encoded list, so it is parsed a second
    // time. One that does not parse is skipped and the rest of the entry still counts.
    const ByteVector la_list = entry.GetByteVector("la_list");
    if (!la_list.empty()) {
        BencEntity listed;
        if (BencEntity::ParseBytes(la_list, &listed) != nullptr && listed.AsList() != nullptr)
            add_list(listed.AsList(), 0, false);
    }
    std::shared_ptr<DiscoveryPeer> peer;
    for (size_t i = 0; i < peers_.size(); ++i) {
        if (peers_[i]->peer_id() != id) continue;
        peer = peers_[i];
        peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(i));
        break;
    }
    *created = !peer;
    if (!peer) {
        // Built by hand and not with NewPeer, which would append it to peers_ before the limit has
        // been applied.
        peer = std::make_shared<DiscoveryPeer>(context_, config_, id, key_, callback_, settings_,
                                               &relays_);
    }
    for (const SockAddr& address : candidates) {
        // A loopback address would lead back to this machine. The peer is returned even when no
        // address is left.
        if (!IsSpecifiedAddress(address) || address.IsLoopback()) continue;
        SD_LOG("Peer %d - addr: %A", index, &address);
        peer->AddAddress(address, false);
        peer->log()->AddSource(address, DiscoveryLog::kTracker);
    }
    return peer;
}

void FolderDiscovery::OnTrackerMessage(const Tracker::ServerKey& server,
                                       const BencodedDict& message) {
    ExpirePeers(false);
    const BencodedList* entries = message.GetList("peers");
    if (entries == nullptr) {
        SOFT_ASSERT(false);
        return;
    }
    SD_LOG("Got list of %d peers", static_cast<int32_t>(entries->GetCount()));
    std::vector<std::shared_ptr<DiscoveryPeer>> reply;
    for (size_t i = 0; i < entries->GetCount(); ++i) {
        const BencodedDict* entry = entries->GetDictAt(i);
        if (entry == nullptr) {
            SOFT_ASSERT(false);
            continue;
        }
        bool created = false;
        std::shared_ptr<DiscoveryPeer> peer =
            TakeTrackerPeer(*entry, static_cast<int32_t>(i), &created);
        if (!peer) continue;
        // A new peer starts work at once; known ones wait for the next Tick.
        if (created) peer->Update();
        peer->ResetRelayAttempts();
        reply.push_back(std::move(peer));
    }
    // Peers named in this answer take precedence over the others. With a limit of 50, 30 in the
    // reply and 35 still listed, the total is 65, so 15 listed peers chosen at random go and 20
    // stay. With 60 in the reply all listed ones go, and the reply is then cut to 50 from its end.
    const size_t limit = PeersLimit(*context_);
    size_t total = reply.size() + peers_.size();
    while (total > limit && !peers_.empty()) {
        uint64_t random = 0;
        RAND_bytes(reinterpret_cast<uint8_t*>(&random), sizeof random);
        const size_t index = static_cast<size_t>(random % peers_.size());
        SD_LOG("Removing peer %H (limit)", peers_[index]->peer_id().bytes);
        DropPeer(index);
        --total;
    }
    while (reply.size() > limit) reply.pop_back();
    // Counted after the cut, and includes peers that were known before.
    const auto found = static_cast<uint32_t>(reply.size());
    for (auto& peer : reply) peers_.push_back(std::move(peer));
    // Only the IPv4 form is understood; any other length is left alone.
    const ByteVector seen = message.GetByteVector("ea");
    // The last two bytes are the port in network order: 0x1F and 0x90 give 8080.
    if (seen.size() == 6 && context_->tracker)
        context_->tracker->RecordExternalPort(static_cast<uint16_t>(seen[4] << 8 | seen[5]));
    if (callback_ != nullptr) callback_->OnTrackerPeers(server.ipv4, server.ipv6, found);
}

void FolderDiscovery::OnTrackerError(const Tracker::ServerKey& server,
                                     const Tracker::ErrorMap& errors) {
    if (callback_ != nullptr) callback_->OnTrackerError(server.ipv4, server.ipv6, errors);
}

// From 50 peers on the tracker is no longer asked, whatever the configured peers limit is.
bool FolderDiscovery::UsesTracker() const {
    return context_->settings->Get<bool>(TS_folder_defaults_use_tracker) && peers_.size() < 50;
}

// True means the packet was a ping for this folder, even if HandlePing then ignores it because of
// its sender or destination.
bool FolderDiscovery::HandleLanPacket(const BencodedDict& packet, const PacketSource& source) {
    if (HasDebugFeature(debug_feature::kDirectOff)) return false;
    if (!NamesFolder(packet, key_->GetId())) return false;
    if (packet.GetText("m") != "ping") return false;
    HandlePing(packet, source);
    return true;
}

void FolderDiscovery::HandlePing(const BencodedDict& packet, const PacketSource& source) {
    ExpirePeers(false);
    const int mode = context_->settings->Get<int>(TS_folder_defaults_lan_discovery_mode);
    if (!LANDiscovery::AcceptsDestination(mode, source.local)) return;
    PeerID id;
    if (!ReadPeerId(packet, "peer", &id)) {
        SOFT_ASSERT(false);
        return;
    }
    if (id == key_->GetPeerId()) return;
    const std::shared_ptr<PeersPolicy>& policy = settings_->peers_policy();
    if (policy && !policy->empty() && !policy->IsListed(id)) return;
    // The ping's source gives the host, while the port to reach the peer on comes from the packet;
    // without a valid one the source port stays.
    SockAddr address = source.from;
    const int port = packet.GetInt("port", 0);
    if (port > 0 && port <= 0xFFFF) address.port = static_cast<uint16_t>(port);
    SD_LOG("Got ping from peer %A (%H)", &address, id.bytes);
    std::shared_ptr<DiscoveryPeer> peer = FindPeer(id);
    const bool created = !peer;
    if (created) {
        // The limit holds back only new peers; a known one may always refresh its address.
        if (peers_.size() > PeersLimit(*context_)) {
            SD_LOG("Max peers reached, skipping ping from peer %A", &address);
            return;
        }
        peer = NewPeer(id);
    }
    // Only a version still at the legacy value is replaced, so a ping does not override what a
    // tunnel request has reported.
    if (peer->version() == kLegacyProtocolVersion)
        peer->set_version(source.kind == 2 ? 0x02050000 : kLegacyProtocolVersion);
    peer->AddAddress(address, false);
    peer->log()->AddSource(address, DiscoveryLog::kLan);
    // An address belongs to one peer, and the latest ping decides which. Others that have it are
    // dropped; the sender is told apart by pointer, since it has just been given the same address.
    for (size_t i = 0; i < peers_.size();) {
        if (peers_[i] == peer || !peers_[i]->HasAddress(address)) {
            ++i;
            continue;
        }
        SD_LOG("Removing peer %H - has the same addr as %H/%A", peers_[i]->peer_id().bytes,
               id.bytes, &address);
        DropPeer(i);
    }
    if (created) peer->Update();
}

// Nothing to do before the first whole message, which comes through OnCheckPacket.
void FolderDiscovery::OnCheckData(TunnelCheckPipe* /*check*/) {}

void FolderDiscovery::OnCheckConnected(TunnelCheckPipe* /*check*/) {}

void FolderDiscovery::OnCheckError(TunnelCheckPipe* check) {
    if (callback_ != nullptr) {
        const DataPipeError error = check->error();
        callback_->OnPeerError(check->remote_peer(), check->GetDstAddr(), check->GetTransport(),
                               error.code, error.message);
    }
    // Comes last, because the callback's arguments are read from the check.
    check->Release();
}

// Decides on the first message of an incoming connection. It must be a "tunnel_connect" on an
// open, incoming check, from another device that the policy admits. Disabled protocols and
// disallowed peers are sent an error; the other refusals just release the check. What passes
// becomes a tunnel of the peer with that id.
void FolderDiscovery::OnCheckPacket(TunnelCheckPipe* check, const BencodedDict& message) {
    const SockAddr remote = check->GetDstAddr();
    const TRANSPORT transport = check->GetTransport();
    if (!settings_->IsProtocolEnabled(transport, remote)) {
        const std::string text =
            std::string("Protocol ") + TransportName(transport) + " is disabled";
        SD_LOG("%s", text.c_str());
        check->SendErrorAndClose(DataPipeError(SE_NET_PROTOCOL_DISABLED, "SyncDiscovery", text));
        // No return: the refused connection is no longer open, so the checks
        // below release it and stop before any answer or peer is made.
    }
    PeerID id;
    const bool has_id = ReadPeerId(message, "p", &id);
    if (has_id && id == key_->GetPeerId()) {
        SD_LOG("Remote's peerid equals to our peerid");
        check->Release();
        return;
    }
    if (check->state() != DataPipe::OPEN || check->IsOutgoing() || message.Find("m") == nullptr ||
        message.GetText("m") != "tunnel_connect") {
        check->Release();
        return;
    }
    if (!has_id) {
        SOFT_ASSERT(false);
        check->Release();
        return;
    }
    const std::shared_ptr<PeersPolicy>& policy = settings_->peers_policy();
    if (policy && !policy->empty() && !policy->IsListed(id)) {
        SD_LOG("Tunnel request from disallowed peer %H, closing", id.bytes);
        check->SendErrorAndClose(DataPipeError(SE_NET_PEER_DISALLOWED));
        return;
    }
    std::shared_ptr<DiscoveryPeer> peer = FindPeer(id);
    if (!peer) {
        // A peer already listed gets its tunnel even when the list is full.
        if (peers_.size() >= PeersLimit(*context_)) {
            SD_LOG("Peers limit reached");
            check->Release();
            return;
        }
        peer = NewPeer(id);
    }
    const uint32_t version =
        message.Find("v") != nullptr ? ParseProtocolVersion(message.GetText("v")) : kMissingVersion;
    peer->set_version(version);
    // Both sides' preferences are added, and a requester that sends none counts as 100: a local
    // value of 10 then gives 110.
    const int32_t ifp = GetInterfacePreference(*check) + message.GetInt("ifp", 100);
    SockAddr claimed;
    const ByteVector compact = message.GetByteVector("a");
    const bool parsed = !compact.empty() && claimed.FromCompact(compact.data(), compact.size());
    // The requester's claim alone does not make a connection local: its
    // real remote address must be local too.
    const bool local = parsed && (claimed.IsLocal() || claimed.family == SockAddr::kInProcFamily) &&
                       (remote.IsLocal() || remote.family == SockAddr::kInProcFamily);
    // Encryption is dropped only if the connection is local, the requester sent an explicit 0 and
    // this side does not insist. A missing field reads as 1 and keeps it on.
    const bool plain = local && message.GetInt("encryption_required", 1) == 0 &&
                       !settings_->IsLanEncryptionRequired();
    // The answer says what this side decided: the requester follows it.
    peer->SendTunnelAccept(*check, version, !plain);
    if (plain) {
        // The answer was sent before this switch, so it still passes through the encrypting
        // handler; the requester learns from it that plain data follows.
        if (auto* encryption = dynamic_cast<EncryptHandlerPipe*>(check->lower()))
            encryption->SetPassThrough();
        peer->AcceptPlainTunnel(*check, ifp, claimed);
        return;
    }
    // A claim that is absent or cannot be parsed does not stop the tunnel; it is made with a blank
    // address.
    std::shared_ptr<TunnelConnection> tunnel =
        peer->CreateTunnel(*check, ifp, parsed ? claimed : SockAddr());
    peer->log()->AddIncomingTunnel(*tunnel);
}
