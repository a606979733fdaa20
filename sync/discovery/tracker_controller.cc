/*
 * Turns folders' requests for peers into get_peers dictionaries, sends them through the servers of
 * their trackers and hands the answers back. Subscriptions hold the servers by shared_ptr while
 * servers_ holds weak references, so a server goes once no subscription or other caller keeps it.
 * RequestPeers sends only over connected servers and queues nothing; OnStateChanged sends the
 * request when a server connects. Listener calls can change the subscriptions, so they run over
 * copied lists and ask IsSubscribed before each call.
 */
#include "sync/discovery/tracker_controller.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/net/local_addresses.h"
#include "sync/net/network_interfaces.h"
#include "sync/net/network_thread.h"
#include "sync/settings/folder_config.h"
#include "sync/settings/global_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"

namespace Tracker {

namespace {

bool AllZero(const SockAddr& address) {
    for (uint8_t byte : address.address)
        if (byte != 0) return false;
    return true;
}

// The port counts too: the same address bytes on ports 3000 and 3001 do not match. A candidate
// therefore needs the bound port, set by WithPort, before it can match the bind address.
bool SameHost(const SockAddr& a, const SockAddr& b) {
    return a.family == b.family && a.port == b.port &&
           std::memcmp(a.address, b.address, sizeof a.address) == 0;
}

SockAddr WithPort(SockAddr address, uint16_t port) {
    address.port = port;
    return address;
}

void SetCompact(BencodedDict& out, const char* key, const SockAddr& address) {
    ByteVector bytes;
    address.AppendCompact(bytes, true);
    out.SetByteVector(key, bytes);
}

// A share that is missing or not a string matches no id. At length 0 memcmp is skipped, since the
// pointers may then be null.
bool Named(const BencodedDict& message, const ByteVector& id) {
    const BencEntity* share = message.Find("share");
    if (share == nullptr || !share->IsString()) return false;
    size_t length = 0;
    const char* bytes = share->GetStringBytes(&length);
    return length == id.size() && (length == 0 || std::memcmp(bytes, id.data(), length) == 0);
}

}  // namespace

bool IsAnnounceableAddress(const SockAddr& candidate, const SockAddr& bind,
                           const GeneralSettings& general) {
    const bool bind_unspecified = !IsSpecifiedAddress(bind);
    // An unspecified bind address names no interface to keep to, so under this setting nothing at
    // all is announced.
    if (general.use_only_bind_interface.load() && bind_unspecified) return false;
    // A specified bind address admits only itself, port included; the checks below still apply to
    // it, so a loopback bind address is not announced either.
    if (!bind_unspecified && !SameHost(candidate, bind)) return false;
    if (candidate.family != AF_INET && candidate.family != AF_INET6 &&
        candidate.family != SockAddr::kInProcFamily)
        return false;
    if (candidate.IsLoopback() || AllZero(candidate) || !IsSpecifiedAddress(candidate))
        return false;
    if (!IsAddressFamilyAllowed(candidate, general)) return false;
    return !candidate.IsLinkLocal();
}

Controller::Controller(std::shared_ptr<RunContext> context,
                       std::shared_ptr<DataPipeThreadConfig> config, Hooks hooks)
    : context_(std::move(context)), config_(std::move(config)), hooks_(std::move(hooks)) {}

Controller::~Controller() = default;

int64_t Controller::Now() const {
    return context_->message_thread->Now();
}

// Null both for a key never seen and for one whose server is gone: the entry stays in servers_
// after its server is destroyed, until GetServer overwrites it or Clear empties the map.
std::shared_ptr<Server> Controller::FindServer(const ServerKey& key) const {
    auto found = servers_.find(key);
    return found == servers_.end() ? nullptr : found->second.lock();
}

// The map keeps only a weak reference, so the caller must hold the result; a new server that
// nobody holds is destroyed again at once.
std::shared_ptr<Server> Controller::GetServer(const ServerKey& key) {
    std::shared_ptr<Server> server = FindServer(key);
    if (!server) {
        server = std::make_shared<Server>(context_, config_, key, this, hooks_.build_stack);
        servers_[key] = server;
    }
    // Runs for existing servers as well, which is how a folder's repeated requests revive a lost
    // tracker. StartConnecting returns early while a connection is up or the pause after a failure
    // lasts.
    server->StartConnecting();
    return server;
}

// A listener has one subscription, found by its pointer; a later call may change its servers but
// not its key. Without a config or trackers the call changes nothing, and requested_ stays as it
// was.
void Controller::RequestPeers(const std::shared_ptr<FolderKey>& key, IMessageListener* listener,
                              const std::set<std::string>& labels) {
    std::shared_ptr<FolderConfig> config = FolderConfig::GetForKey(key);
    if (!config || config->GetTrackers().Empty()) return;
    const bool ha = GeneralSettingsOf(context_.get()).tracker_mode.Copy() == "ha";
    // These strong references keep new servers alive until the subscription takes them, and let a
    // server found in both the old and the new set survive the exchange.
    std::unordered_set<std::shared_ptr<Server>> servers;
    if (ha) {
        for (const ServerAddressEntry& entry : config->GetTrackers().Entries())
            servers.insert(GetServer({entry.ipv4, entry.ipv6}));
    } else {
        const ServerAddressPair pair = config->MakeTrackerEntry(key);
        servers.insert(GetServer({pair.ipv4, pair.ipv6}));
    }
    const int64_t now = Now();
    auto found = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                              [listener](const Subscription& s) { return s.listener == listener; });
    bool send = false;
    if (found == subscriptions_.end()) {
        subscriptions_.push_back({listener, key, std::move(servers), now});
        found = subscriptions_.end() - 1;
        send = true;
    } else if (found->servers == servers) {
        // Strictly more than the interval: with the last request at 1000, a call at 1300 sends
        // nothing and one at 1301 sends.
        send = now - found->last_request > kRepeatSeconds;
    } else {
        // Read before the move below, which leaves the local set without its servers.
        const size_t size = servers.size();
        found->servers = std::move(servers);
        // A changed tracker is asked at once when it is the only one. With several in "ha" mode
        // the change alone sends nothing before the interval is over; a server that still has to
        // connect gets its request from OnStateChanged.
        send = !ha || size == 1 || now - found->last_request > kRepeatSeconds;
    }
    if (send) {
        // Set even if no server is connected and SendRequest skips them all; the request made on
        // connecting does not depend on this time.
        found->last_request = now;
        SendRequest(*found, labels);
    }
    requested_.store(true);
}

void Controller::SendRequest(Subscription& subscription, const std::set<std::string>& labels) {
    BencodedDict request;
    BuildRequest(request, subscription.key, labels);
    // Sending may end in a listener call; the set is walked on a copy.
    const std::unordered_set<std::shared_ptr<Server>> servers = subscription.servers;
    for (const std::shared_ptr<Server>& server : servers) {
        if (server->state() != Server::CONNECTED) continue;
        DebugLog(kTrackerLogCategory, "TRACKER[%A, %A] requesting peers for [%O]",
                 &server->key().ipv4, &server->key().ipv6, &subscription.key->GetId());
        server->Send(request);
    }
}

// Once its subscriptions are gone, IsSubscribed is false for the listener, so a loop in
// OnStateChanged or OnMessage that already copied its pointer no longer calls it.
void Controller::RemoveListener(IMessageListener* listener) {
    // The servers this frees are destroyed after the list is consistent.
    std::vector<Subscription> removed;
    for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
        if (it->listener == listener) {
            removed.push_back(std::move(*it));
            it = subscriptions_.erase(it);
        } else {
            ++it;
        }
    }
}

// The old subscriptions are released at the end of the scope, when both containers are already
// empty, so servers destroyed by it find no stale entries. requested_ and preferred_ keep their
// values.
void Controller::Clear() {
    std::vector<Subscription> removed = std::move(subscriptions_);
    subscriptions_.clear();
    servers_.clear();
}

bool Controller::IsDisconnected() const {
    for (const auto& [key, weak] : servers_) {
        std::shared_ptr<Server> server = weak.lock();
        if (server && server->state() == Server::CONNECTED) return false;
    }
    return true;
}

void Controller::GetStatus(BencodedDict& out) const {
    for (const auto& [key, weak] : servers_)
        if (std::shared_ptr<Server> server = weak.lock()) server->AddStatus(out);
}

std::vector<std::shared_ptr<Server>> Controller::GetLiveServers() const {
    std::vector<std::shared_ptr<Server>> live;
    for (const auto& [key, weak] : servers_)
        if (std::shared_ptr<Server> server = weak.lock()) live.push_back(std::move(server));
    return live;
}

void Controller::RecordExternalPort(uint16_t port) const {
    if (hooks_.external_port) hooks_.external_port(port);
}

// Optional keys are left out rather than sent empty or zero: la, la_list, labels, lp and up appear
// only when there is something to put in them.
void Controller::BuildRequest(BencodedDict& out, const std::shared_ptr<FolderKey>& key,
                              const std::set<std::string>& labels) const {
    out.SetText("m", "get_peers");
    out.SetInt("pv", 2);
    out.SetString("peer", key->GetPeerId().bytes, PeerID::kSize);
    const ByteVector& id = key->GetId();
    out.SetString("share", id.data(), id.size());

    const GeneralSettings& general = GeneralSettingsOf(context_.get());
    const auto bound = static_cast<uint16_t>(general.actual_bind_port.load());
    const SockAddr bind = WithPort(GetBindAddress(general), bound);
    // The bind address is tested against itself, so only the general rules decide; an unspecified
    // one fails and leaves la out.
    const bool has_la = IsAnnounceableAddress(bind, bind, general);
    if (has_la) SetCompact(out, "la", bind);
    const SockAddr la_candidate = has_la ? bind : GetBindAddress(general);
    BencodedList list;
    list.MakeList();
    // With la set, each interface address either equals the bind address and is skipped or differs
    // from it and is refused, so la_list comes out only when la does not.
    for (const auto& [name, entry] : GetNetworkInterfaces(0)) {
        for (const SockAddr& address : entry.addresses) {
            const SockAddr candidate = WithPort(address, bound);
            if (SameHost(candidate, la_candidate) ||
                !IsAnnounceableAddress(candidate, bind, general))
                continue;
            ByteVector compact;
            candidate.AppendCompact(compact, true);
            list.AppendByteVector(compact);
        }
    }
    // The list goes in as one byte string holding its serialized form, not as a nested list.
    if (list.GetCount() > 0) out.SetByteVector("la_list", BencEntity::SerializeToByteVector(list));
    if (!labels.empty()) {
        BencEntity* added = out.AddList("labels");
        BencodedList* names = added != nullptr ? added->AsList() : nullptr;
        if (names != nullptr)
            for (const std::string& label : labels) names->AppendText(label.c_str());
    }
    // A configured external port wins for both protocols: 8000 gives lp and up 8000. With 0 the
    // hook is asked for each, so mappings of 7001 for TCP and 0 for UDP give lp 7001 and no up.
    const int32_t external = general.external_port.load();
    const int32_t tcp = external != 0        ? external
                        : hooks_.mapped_port ? hooks_.mapped_port(true)
                                             : 0;
    const int32_t udp = external != 0        ? external
                        : hooks_.mapped_port ? hooks_.mapped_port(false)
                                             : 0;
    if (tcp != 0) out.SetInt("lp", tcp);
    if (udp != 0) out.SetInt("up", udp);
}

std::vector<IMessageListener*> Controller::ListenersOf(
    const std::shared_ptr<Server>& server) const {
    std::vector<IMessageListener*> listeners;
    for (const Subscription& subscription : subscriptions_)
        if (subscription.servers.count(server) != 0) listeners.push_back(subscription.listener);
    return listeners;
}

bool Controller::IsSubscribed(IMessageListener* listener) const {
    return std::any_of(subscriptions_.begin(), subscriptions_.end(),
                       [listener](const Subscription& s) { return s.listener == listener; });
}

// CONNECTED and FAILED are acted on; other states pass without effect. A server also reports
// CONNECTED again when it moves to a better connection, and the requests are then repeated over
// that one.
void Controller::OnStateChanged(const std::shared_ptr<Server>& server, int32_t state) {
    if (state == Server::CONNECTED) {
        // preferred_ is shared by the servers through GetPreferredIndex and picks the connection
        // StartConnecting tries first. This pass can lower it but not raise it.
        for (const auto& [key, weak] : servers_) {
            std::shared_ptr<Server> live = weak.lock();
            if (live) preferred_ = std::min(preferred_, live->current_index());
        }
        BencodedDict request;
        for (Subscription& subscription : subscriptions_) {
            if (subscription.servers.count(server) == 0) continue;
            DebugLog(kTrackerLogCategory, "TRACKER[%A, %A] requesting peers for [%O]",
                     &server->key().ipv4, &server->key().ipv6, &subscription.key->GetId());
            request.ResetToEmpty();
            // Sent without labels, since a subscription does not store them, and without touching
            // last_request.
            BuildRequest(request, subscription.key, {});
            server->Send(request);
        }
    } else if (state == Server::FAILED) {
        const ErrorMap errors = server->GetErrors();
        // One listener's reaction may remove another, so each is checked again just before its
        // call.
        for (IMessageListener* listener : ListenersOf(server))
            if (IsSubscribed(listener)) listener->OnTrackerError(server->key(), errors);
    }
}

// A time of 0 counts as absent. The clock hook runs even for messages without a share, which go no
// further.
void Controller::OnMessage(const std::shared_ptr<Server>& server, const BencodedDict& message) {
    const int64_t time = message.GetInt64("time", 0);
    if (time != 0) {
        DebugLog(kTrackerLogCategory, "Tracker [%A, %A] time is %t", &server->key().ipv4,
                 &server->key().ipv6, static_cast<uint64_t>(time));
        if (hooks_.tracker_time) hooks_.tracker_time(time);
    }
    const BencEntity* share = message.Find("share");
    if (share == nullptr || !share->IsString()) return;
    std::vector<IMessageListener*> listeners;
    // Matching goes by folder id alone; whether the subscription holds the sending server is not
    // asked.
    for (const Subscription& subscription : subscriptions_)
        if (Named(message, subscription.key->GetId())) listeners.push_back(subscription.listener);
    for (IMessageListener* listener : listeners)
        if (IsSubscribed(listener)) listener->OnTrackerMessage(server->key(), message);
}

}  // namespace Tracker
