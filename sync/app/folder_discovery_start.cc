/*
 * Keeps one running discovery per usable folder, keyed by transfer id. Each Tick first starts what
 * is missing, then drops entries whose folder did not turn up in the list, and last feeds known
 * hosts to the discoveries that remain. An entry owns everything its discovery points to, so
 * erasing the entry is what stops the discovery.
 */
#include "sync/app/folder_discovery_start.h"

#include <set>
#include <utility>

#include "sync/app/core_state_file.h"
#include "sync/core/folder_key.h"
#include "sync/core/run_context.h"
#include "sync/discovery/discovery_settings.h"
#include "sync/discovery/folder_discovery.h"
#include "sync/discovery/peers_policy.h"
#include "sync/discovery/sync_discovery_callback.h"
#include "sync/logging/pnlog.h"
#include "sync/net/known_hosts.h"
#include "sync/transfer/sync_folder.h"

namespace {

// The folder's side: what the discovery tells it goes to the log.
class LoggingFolderSide : public NullSyncDiscoveryCallback {
public:
    explicit LoggingFolderSide(std::shared_ptr<FolderKey> key) : key_(std::move(key)) {}

    void OnPeerFound(const PeerID& peer, const SockAddr& address, TRANSPORT transport,
                     uint32_t version, const ByteVector&, bool) override {
        // The version packs its parts as 8, 8 and 16 bits: 0x02070005 prints as 2.7.5.
        const std::string text = std::to_string(version >> 24) + "." +
                                 std::to_string(version >> 16 & 0xFF) + "." +
                                 std::to_string(version & 0xFFFF);
        LogMessage(LOG_DISCOVERY, "SF[%O] [%04X]: Found peer %H %A transport:%s version: %s",
                   &key_->GetId(), peer.GetShortId(), peer.bytes, &address,
                   TransportName(transport), text.c_str());
    }
    void OnPeerLost(const PeerID& peer) override {
        LogMessage(LOG_DISCOVERY, "SF[%O] [%04X]: peer lost", &key_->GetId(), peer.GetShortId());
    }

private:
    std::shared_ptr<FolderKey> key_;
};

}  // namespace

// The discovery gets bare pointers to side and settings, so both must live as long as it does. The
// folder is not owned and may be gone before this entry is.
struct FolderDiscoveryStarts::Started {
    SyncFolder* folder = nullptr;
    std::shared_ptr<FolderKey> key;
    std::unique_ptr<LoggingFolderSide> side;
    std::unique_ptr<DiscoverySettings> settings;
    std::unique_ptr<FolderDiscovery> discovery;

    // The callback is cleared first, so the discovery no longer points at the side while it is
    // torn down.
    ~Started() {
        // The discovery goes first: its peers still hold the settings.
        if (discovery) discovery->SetCallback(nullptr);
        discovery.reset();
    }
};

FolderDiscoveryStarts::FolderDiscoveryStarts(std::shared_ptr<RunContext> context,
                                             std::shared_ptr<DataPipeThreadConfig> config)
    : context_(std::move(context)), config_(std::move(config)) {}

FolderDiscoveryStarts::~FolderDiscoveryStarts() {
    Clear();
}

void FolderDiscoveryStarts::Clear() {
    folders_.clear();
}

void FolderDiscoveryStarts::Tick(const std::vector<BaseTransfer*>& transfers) {
    std::set<uint64_t> live;
    for (BaseTransfer* transfer : transfers) {
        auto* folder = dynamic_cast<SyncFolder*>(transfer);
        // A folder without a key, or still waiting for one, is left out of live, so a discovery it
        // had earlier is stopped below.
        if (folder == nullptr || !folder->GetKey() || folder->IsWaitingForKey()) continue;
        const uint64_t id = folder->GetTransferId();
        live.insert(id);
        auto found = folders_.find(id);
        // The id alone is not enough: a new folder object under a known id gets a new entry, and
        // the old one is destroyed when the map slot is assigned.
        if (found != folders_.end() && found->second->folder == folder) continue;
        auto started = std::make_unique<Started>();
        started->folder = folder;
        started->key = folder->GetKey();
        // A key made from a secret alone speaks for this device.
        if (!started->key->GetPeerId().IsSet()) started->key->SetPeerId(GetOwnPeerId());
        // The context is copied so that the folder's settings replace the shared ones for this
        // discovery only; context_ keeps its own.
        auto context = std::make_shared<RunContext>(*context_);
        context->settings = folder->GetSettings();
        started->side = std::make_unique<LoggingFolderSide>(started->key);
        started->settings =
            std::make_unique<DiscoverySettings>(context, std::make_shared<PeersPolicy>());
        started->discovery = std::make_unique<FolderDiscovery>(
            context, config_, started->key, started->side.get(), started->settings.get());
        // Host names resolve through the core's resolver.
        folder->GetKnownHosts().SetRunContext(context_);
        folders_[id] = std::move(started);
    }
    for (auto it = folders_.begin(); it != folders_.end();) {
        // Stale entries are erased before their folder pointer is used, so the call below reaches
        // only folders seen in this Tick.
        if (live.count(it->first) == 0) {
            it = folders_.erase(it);
            continue;
        }
        it->second->folder->GetKnownHosts().AddPeersTo(*it->second->discovery);
        ++it;
    }
}
