/*
 * Builds an AutoUpdater whose inputs are callbacks into the manager, so the updater needs no
 * knowledge of SyncManager. Each callback reads its value when it is called, not when the updater
 * is made, so a later check sees the current client, counters and settings. One of them fills
 * request parameters with figures about the user's own devices, taken from the device folder under
 * the core lock.
 */
#include "sync/app/manager_auto_updater.h"

#include <map>

#include "sync/app/sync_manager.h"
#include "sync/core/core_lock.h"
#include "sync/core/desktop/stat.h"
#include "sync/core/run_context.h"
#include "sync/gui/auto_updater.h"
#include "sync/logging/pnlog.h"
#include "sync/mydevices/master_folder_controller.h"
#include "sync/mydevices/md_records.h"
#include "sync/mydevices/sync_master_folder.h"
#include "sync/settings/global_settings.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/strfmt.h"

namespace {

// The user's other devices, how many are online and which versions they run.
void AddDeviceFolderStats(SyncManager* manager, AutoUpdater::Parameters& params) {
    CoreLock lock;
    SyncMasterFolder* device_folder = manager->GetMasterFolderController().GetMasterFolder();
    // With no device folder none of the lp parameters are added, which differs from a folder with
    // nobody online, where lponline is "0".
    if (device_folder == nullptr) return;
    const std::vector<SyncMasterFolder::DeviceInfo>& devices = device_folder->GetDevices();
    // The list is taken to include this device, so three entries give "2". An empty list is tested
    // first because size() - 1 on an unsigned zero would wrap to a huge number.
    params["lpnum"] =
        Strfmt_String("%u", static_cast<unsigned>(devices.empty() ? 0 : devices.size() - 1));
    std::map<uint32_t, uint32_t> versions;
    uint32_t online = 0;
    for (const std::shared_ptr<SyncPeer>& peer : device_folder->GetPeers()) {
        if (!peer) continue;
        for (const SyncMasterFolder::DeviceInfo& device : devices) {
            if (device.GetPeerId() != peer->peer_id()) continue;
            ++versions[device.GetCurVersion()];
            if (peer->IsOnline()) ++online;
            // Peer ids identify one device, so the first match ends the search and a peer is
            // counted at most once. Peers that match no listed device count neither as online nor
            // under a version.
            break;
        }
    }
    params["lponline"] = Strfmt_String("%u", online);
    // Versions are numbered from 1 in ascending order, as the map sorts them. Two peers on version
    // 5 and one on 7 give lpv_1=5, lpv_1_n=2, lpv_2=7 and lpv_2_n=1.
    uint32_t index = 1;
    for (const auto& [version, count] : versions) {
        params[Strfmt_String("lpv_%u", index)] = Strfmt_String("%d", static_cast<int32_t>(version));
        params[Strfmt_String("lpv_%u_n", index)] = std::to_string(count);
        ++index;
    }
}

}  // namespace

std::shared_ptr<AutoUpdater> MakeManagerAutoUpdater(SyncManager* manager) {
    AutoUpdater::Sources sources;
    // The callbacks capture the bare manager pointer, so the manager has to outlive any call the
    // updater makes through them.
    sources.client = [manager] { return manager->GetRunContext()->http_client; };
    sources.state_loaded = [manager] { return manager->HasLoadedState(); };
    sources.server = [] { return GetUpdateServerUrl(); };
    sources.device_folder_stats = [manager](AutoUpdater::Parameters& params) {
        AddDeviceFolderStats(manager, params);
    };
    sources.total_downloaded = [manager] {
        return manager->GetRunContext()->stat->GetTotalDownloaded();
    };
    sources.total_uploaded = [manager] {
        return manager->GetRunContext()->stat->GetTotalUploaded();
    };
    // A state that names no version (a first start's) is no change of
    // version.
    sources.version_changed = [manager] {
        const std::shared_ptr<Stat>& stat = manager->GetRunContext()->stat;
        return stat->GetUpgradeEventsSent() > 0 && !stat->GetUpgradedFrom().empty();
    };
    sources.platform = [manager] { return manager->GetRunContext()->platform; };
    sources.campaign_code = [manager] {
        return static_cast<int32_t>(manager->GetGeneralSettings().campaign_code.load());
    };
    sources.notify_new_version = [manager] {
        manager->GetListeners().Notify(&SyncCoreListener::OnNewVersionAvailable);
    };
    return std::make_shared<AutoUpdater>(std::move(sources));
}
