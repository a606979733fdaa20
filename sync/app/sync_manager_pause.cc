// Pause, stop, the global upload and download pause, the network reload and
// the per-second activity record of the manager.
#include <memory>

#include "sync/app/apply_settings.h"
#include "sync/app/sync_manager.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/core_state.h"
#include "sync/core/desktop/stat.h"
#include "sync/core/run_context.h"
#include "sync/discovery/lan_discovery.h"
#include "sync/discovery/tracker_controller.h"
#include "sync/http/http_connection_pool.h"
#include "sync/logging/pnlog.h"
#include "sync/management/managed_client.h"
#include "sync/net/connection_pool.h"
#include "sync/net/network_state.h"
#include "sync/net/relay_connector.h"
#include "sync/net/sync_discovery.h"
#include "sync/settings/folder_config_cache.h"
#include "sync/settings/setting_texts.h"
#include "sync/torrent/torrent_controller.h"
#include "sync/torrent/torrent_session.h"
#include "sync/transfer/base_transfer.h"
#include "sync/util/net/network_lock.h"
#include "sync/util/util_helpers.h"

namespace {

// Data counts as moving this long after the last packet found its transfer.
constexpr int64_t kRecentPacketSeconds = 3;

// Tries the change on the core message thread; while a reload still runs it
// tries again a little later rather than reposting at once, which would keep
// the core thread spinning under the core lock until the reload ends.
void RetryNetworkChange(SyncManager* manager, int32_t type) {
    // ChangeNetwork returns false only while another reload is running, so true ends the retries.
    // A stopping manager ends them too, without a reload.
    if (manager->IsStopping() || manager->ChangeNetwork(type)) return;
    manager->RunOnCoreThreadAfter(SyncManager::kNetworkRetryDelayUs,
                                  [manager, type] { RetryNetworkChange(manager, type); });
}

}  // namespace

// ---------------------------------------------------------------------------
// Pause and stop

void SyncManager::Pause(SuspendState::Source source, int32_t seconds) {
    CoreLock lock;
    DebugLog(LOG_CORE, "paused: %d", static_cast<int>(source));
    // Read before Set adds the source. A second source is only recorded, since the first one
    // already paused the transfers and told the listeners.
    const bool was_running = pause_state_.Empty();
    // The callback hands the lifted source to Resume, so it takes the same path as an explicit
    // resume.
    pause_state_.Set(source, seconds, [this](SuspendState::Source lifted) { Resume(lifted); });
    if (!was_running) return;
    GetListeners().Notify(&SyncCoreListener::OnSyncPaused);
    for (BaseTransfer* transfer : all_transfers_) {
        if (!transfer->IsServiceFolder()) transfer->Pause(kGlobalPauseReason, std::string());
    }
}

void SyncManager::Resume(SuspendState::Source source) {
    CoreLock lock;
    DebugLog(LOG_CORE, "resumed: %d", static_cast<int>(source));
    pause_state_.Remove(source);
    // Sources add up, and the last one to go resumes the transfers. With kUser and
    // kManagementServer both set, Resume(kUser) ends here and everything stays paused.
    if (!pause_state_.Empty()) return;
    for (BaseTransfer* transfer : all_transfers_) transfer->Unpause(kGlobalPauseReason);
    ResetIdleTime();
    GetListeners().Notify(&SyncCoreListener::OnSyncResumed);
}

void SyncManager::Stop(SuspendState::Source source, int32_t seconds) {
    CoreLock lock;
    DebugLog(LOG_CORE, "stop transfers %d", static_cast<int>(source));
    // Recorded before the loop, because the service folder test below must already count this
    // source.
    stop_state_.Set(source, seconds,
                    [this](SuspendState::Source lifted) { StartTransfers(lifted); });
    torrent_controller_->UnloadAll();
    FolderConfigCache::KeepAll();
    // Service folders keep running only while the management server is the sole source. If
    // kNetworkChange is set as well, they are stopped with the rest.
    const bool keep_service_folders = stop_state_.IsOnlySource(SuspendState::kManagementServer);
    for (BaseTransfer* transfer : all_transfers_) {
        if (keep_service_folders && transfer->IsServiceFolder()) continue;
        transfer->Stop(0);
    }
    ResetIdleTime();
}

void SyncManager::StartTransfers(SuspendState::Source source) {
    CoreLock lock;
    DebugLog(LOG_CORE, "start transfers %d", static_cast<int>(source));
    stop_state_.Remove(source);
    if (IsStopped()) return;
    NetworkState& network = *run_context_->network_state;
    // Type and Wi-Fi name are read once, so that the whole loop judges its transfers against the
    // same network.
    const int32_t type = network.GetType();
    const std::string wifi = network.GetWifiName();
    for (BaseTransfer* transfer : all_transfers_) {
        // A transfer refused here is only logged; the loop goes on to the next one.
        if (transfer->IsNetworkAllowed(type, wifi)) {
            transfer->Start(0);
        } else {
            DebugLog(LOG_CORE,
                     "Start transfers: transfer %Lu is not allowed in current network (type:%d "
                     "ssid:%s)",
                     static_cast<unsigned long long>(transfer->GetTransferId()), type,
                     wifi.c_str());
        }
    }
    ResetIdleTime();
}

bool SyncManager::IsStopped() const {
    // A stop held by the management server alone does not count as stopped. No source gives false,
    // kManagementServer alone gives false, and kManagementServer with kNetworkChange gives true.
    return !stop_state_.Empty() && !stop_state_.IsOnlySource(SuspendState::kManagementServer);
}

void SyncManager::TickSuspendStates() {
    pause_state_.Tick();
    stop_state_.Tick();
}

void SyncManager::SetUploadPaused(bool paused) {
    // This flag is separate from the sources in pause_state_, so Resume does not reset it. Service
    // folders are left out, as they are in Pause.
    upload_paused_ = paused;
    for (BaseTransfer* transfer : all_transfers_) {
        if (!transfer->IsServiceFolder()) transfer->GetFolderState().SetUploadPaused(paused);
    }
}

void SyncManager::SetDownloadPaused(bool paused) {
    download_paused_ = paused;
    for (BaseTransfer* transfer : all_transfers_) {
        if (!transfer->IsServiceFolder()) transfer->GetFolderState().SetDownloadPaused(paused);
    }
}

// ---------------------------------------------------------------------------
// Network change

void SyncManager::ScheduleNetworkChange(int32_t connection_type) {
    // Tried on the calling thread first; a retry is posted only if a reload is already running.
    if (ChangeNetwork(connection_type)) return;
    // The core's queue and timers are cleared before the manager goes.
    GetMessageThread().Post([this, connection_type] { RetryNetworkChange(this, connection_type); });
}

bool SyncManager::ChangeNetwork(int32_t connection_type) {
    CoreLock lock;
    // The flag stays set across the wait for the connection pool, after this call has returned and
    // released the core lock, so it is the flag that keeps two reloads from overlapping.
    if (network_reload_running_) return false;
    network_reload_running_ = true;
    LogMessage(LOG_CORE, "We are about network reload");
    const bool has_network = connection_type != NetworkState::NO_NETWORK;
    {
        // The inner braces limit the network lock to the session's port mapping and listeners; it
        // is released before the LAN discovery is stopped.
        NetworkLockHolder network;
        if (run_context_->session) {
            run_context_->session->ShutdownPortMapping();
            run_context_->session->CloseListeners();
        }
    }
    // Stopping closes the LAN discovery's sockets without the network lock
    // (the network thread closes its listeners); it takes only its own.
    if (has_network) run_context_->lan_discovery->Stop();
    core_state_->UpdateNetworkError(has_network);
    // Zero seconds sets no time limit: this source is lifted by the StartTransfers call in
    // FinishNetworkChange.
    Stop(SuspendState::kNetworkChange, 0);
    run_context_->relays->CloseAll();
    if (managed_client_) managed_client_->Stop();
    if (http_pool_) http_pool_->SuspendForNetworkRestart();
    run_context_->discovery->ResetAll();
    run_context_->tracker->Clear();
    // Disabled before the cleanups run, and kept so until FinishNetworkChange enables it again.
    run_context_->connection_pool->Enable(false);
    run_context_->connection_pool->RunCleanups();
    // The task holds its own copy of the discovery pointer and does not use the manager.
    GetMessageThread().Post(
        [discovery = run_context_->discovery] { discovery->CloseAllPending(); });
    WaitForConnectionPoolRelease([this, connection_type] { FinishNetworkChange(connection_type); });
    // True means the reload has begun, not that it is over; the rest happens in
    // FinishNetworkChange.
    return true;
}

void SyncManager::FinishNetworkChange(int32_t connection_type) {
    CoreLock lock;
    const bool has_network = connection_type != NetworkState::NO_NETWORK;
    // Enabled before the transfers start again further down.
    run_context_->connection_pool->Enable(true);
    if (has_network) {
        run_context_->lan_discovery->Init();
        ApplySettings(this, true, true);
    }
    if (managed_client_) managed_client_->Resume();
    // Without a network the kNetworkChange source stays set, so transfers remain stopped until a
    // later reload finishes with a network. Losing Wi-Fi and regaining it therefore takes two
    // reloads, and only the second starts them.
    if (has_network) StartTransfers(SuspendState::kNetworkChange);
    if (http_pool_) http_pool_->Resume();
    GetListeners().Notify(&SyncCoreListener::OnNetworkChanged);
    LogMessage(LOG_CORE, "Network reloaded");
    // Cleared last, so a listener that asks for another change from OnNetworkChanged is refused at
    // first and served by the retry.
    network_reload_running_ = false;
}

// ---------------------------------------------------------------------------
// Activity

void SyncManager::UpdateActivity() {
    // Emptied first because each transfer adds its share to the same record.
    activity_.Clear();
    for (BaseTransfer* transfer : all_transfers_) transfer->AddActivity(activity_);
    const int64_t now = GetCachedSteadySeconds();
    // A stopped or paused core counts as inactive even if the transfers reported activity.
    if (IsStopped() || !pause_state_.Empty()) {
        active_ = false;
    } else {
        // One sign of work is enough. With the last packet at second 100, that test still holds at
        // 102 but fails at 103, as 3 is not below 3.
        active_ = activity_.upload_activity.load() != 0 ||
                  activity_.download_activity.load() != 0 || !torrent_controller_->IsEmpty() ||
                  now - last_packet_time_ < kRecentPacketSeconds;
    }
    activity_.total_uploaded = run_context_->stat->GetTotalUploaded();
    activity_.total_downloaded = run_context_->stat->GetTotalDownloaded();
    if (active_) {
        idle_time_ = 0;
        idle_reference_ = 0;
        return;
    }
    // A zero reference means no idle stretch has begun, so the first idle pass only sets it. Idle
    // passes at seconds 50, 51 and 53 add 0, 1 and 2, making idle_time_ 3.
    if (idle_reference_ != 0) idle_time_ += now - idle_reference_;
    idle_reference_ = now;
}

void SyncManager::ResetIdleTime() {
    // Both go together: with the old reference kept, the next idle pass would add the time from
    // before the reset.
    idle_time_ = 0;
    idle_reference_ = 0;
}

Torrent* SyncManager::FindTorrentForConnection(const PeerLogin& login) {
    // Returns before the packet time is set, so connections arriving at a stopped core do not make
    // it look active.
    if (IsStopped()) return nullptr;
    for (BaseTransfer* transfer : all_transfers_) {
        Torrent* torrent = transfer->FindTorrentForConnection(login);
        if (torrent != nullptr) {
            // Set only when a transfer claims the login; UpdateActivity reads it to treat the core
            // as active for a short while. The first transfer with a match wins.
            last_packet_time_ = GetCachedSteadySeconds();
            return torrent;
        }
    }
    return nullptr;
}
