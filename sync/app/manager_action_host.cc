/*
 * Carries out what the management console asks of the core: detailed and live reports, scan
 * histories, device actions, speed tests and log uploads. The report writers take the core lock
 * and fill lists and dicts the caller has prepared, so a container that is absent usually means a
 * section that is skipped. An events log upload runs in two stages: the constructor starts a scan
 * of the archives, and a request waits for that scan under its token before its logs are chosen
 * and handed to the feedback manager.
 */
#include "sync/app/manager_action_host.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>

#include "sync/app/config_file.h"
#include "sync/app/managed_client_host.h"
#include "sync/app/sync_manager.h"
#include "sync/core/core_lock.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/core_state.h"
#include "sync/core/run_context.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/discovery/net_speed_test.h"
#include "sync/discovery/tracker_controller.h"
#include "sync/discovery/tracker_server.h"
#include "sync/folder_status/folder_state.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/folder_scans.h"
#include "sync/fs/folder_strategy_keeper.h"
#include "sync/fs/folder_upkeep.h"
#include "sync/fs/jobs/entry_job_queue.h"
#include "sync/fs/scan_history.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/transfer_events_archive_controller.h"
#include "sync/jobs/transfer_job.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/peer_id.h"
#include "sync/logging/pnlog.h"
#include "sync/management/agent_reports.h"
#include "sync/management/managed_client.h"
#include "sync/net/data_pipe.h"
#include "sync/net/network_interfaces.h"
#include "sync/notifications/feedback/agent_events_logs_feedback.h"
#include "sync/notifications/feedback/base_feedback.h"
#include "sync/notifications/feedback/feedback_manager.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/torrent_controller.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/folder_peer_discovery.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/files/storage_paths.h"
#include "sync/util/platform/platform_services.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

namespace {

// "YYYY/MM/DD hh:mm:ss GMT+h": the sign is the number's own when the offset
// is an hour or more behind UTC.
std::string LocalDateText() {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    const int64_t offset = GetUtcOffsetSeconds();
    // The division cuts the offset to whole hours towards zero: 19800 seconds give GMT+5, -18000
    // give GMT-5 with the minus coming from the number, and -1800 give GMT+0.
    return Strfmt_String("%04d/%02d/%02d %02d:%02d:%02d GMT%s%d", local.tm_year + 1900,
                         local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                         offset < -3599 ? "" : "+", static_cast<int>(offset / 3600));
}

// The transfer's log of this hour: "events_log_<id>_<hour>.txt" in a folder
// of the events root (named for the transfer); empty when there is none.
std::string FindCurrentEventsLog(const std::string& root, const std::string& id, int64_t hour) {
    // `hour` is the Unix time at which the hour began, so the name fits the log of that one hour
    // and no older log can match.
    const std::string name = Strfmt_String("events_log_%s_%Ld.txt", id.c_str(), hour);
    DIR* folders = opendir(root.c_str());
    // A root that cannot be opened reads as no log, not as an error.
    if (folders == nullptr) return std::string();
    std::string found;
    // The folder's name is not worked out from the id; each folder is probed, and the id within
    // the file name decides. An entry that is no directory simply fails the lstat below.
    while (const dirent* entry = readdir(folders)) {
        const std::string folder = entry->d_name;
        if (folder == "." || folder == "..") continue;
        const std::string path = root + "/" + folder + "/" + name;
        struct stat info {};
        // lstat does not follow links, so a symbolic link of this name is passed over, as a
        // directory would be.
        if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            found = path;
            // Leaving the loop rather than the function lets the directory handle be closed below.
            break;
        }
    }
    closedir(folders);
    return found;
}

// The file-system figures of a folder's files controller.
void WriteFolderFiles(SyncFilesController& files, DiskIO* disk_io, BencodedDict* fs) {
    fs->SetText("path", files.GetRootPath());
    EntryJobQueue& queue = files.GetJobQueue();
    // Running jobs, a scan or a trash scan each make the folder count as indexing; the next key
    // tells of the scan alone.
    fs->SetBool("indexing", queue.GetRunningCount() > 0 || files.IsScanInProgress() ||
                                files.IsTrashScanRunning());
    fs->SetBool("indexing_new_files", files.IsScanInProgress());
    // Immediate jobs are counted apart from the four priority queues: 2 immediate ones and queues
    // of 1, 0, 4 and 0 make 7.
    int64_t waiting = static_cast<int64_t>(queue.GetImmediateCount());
    for (FCPriority priority = 0; priority <= 3; ++priority)
        waiting += static_cast<int64_t>(queue.GetQueuedCount(priority));
    fs->SetInt64("remote_files_to_process", waiting);
    // The entries are collected only to be counted; the pointers are not used beyond that.
    std::vector<SyncFileEntry*> locked;
    files.GetUpkeep().GetLockedFiles(&locked, size_t{1} << 20);
    fs->SetInt64("locked_files", static_cast<int64_t>(locked.size()));
    // No separate count of file-system errors is kept: an entry with one is
    // what the locked count counts.
    fs->SetInt64("fs_errors_number", static_cast<int64_t>(locked.size()));
    fs->SetInt64("invalidated_files",
                 static_cast<int64_t>(files.GetStrategyKeeper().GetInvalidatedCount()));
    // The queue is that of the drive the folder lies on, so folders on one drive share it. Without
    // disk pools the figure is 0.
    fs->SetInt64("disk_io_queue_size",
                 disk_io != nullptr
                     ? static_cast<int64_t>(disk_io->GetQueueLength(files.GetFolderDriveId()))
                     : 0);
    BencodedDict* queues = fs->AddDict("job_queues_size")->AsDict();
    // The position in this array is the priority number, 0 to 3. Another priority level needs a
    // name here as well as new bounds in both loops, or the lookup runs past the end.
    const char* const names[] = {"idle", "low", "normal", "high"};
    for (FCPriority priority = 0; priority <= 3; ++priority)
        queues->SetInt64(names[priority], static_cast<int64_t>(queue.GetQueuedCount(priority)));
}

// A tracker server as the console sees it: where, over what, and whether
// it is connected now.
void WriteTrackerEntry(const Tracker::Server& server, BencodedDict* entry) {
    const Tracker::ServerKey& key = server.key();
    // The whole test before the question mark is the condition, so a server with no specified IPv4
    // address is shown by its IPv6 one.
    const SockAddr& address =
        server.GetAddressFamily() == 30 || !IsSpecifiedAddress(key.ipv4) ? key.ipv6 : key.ipv4;
    entry->SetText("address", Strfmt_String("%A", &address));
    const int32_t transport = server.GetTransport();
    // A known transport decides by itself. While it is unknown, the server's current index
    // decides: either of the two UTP slots reads as uTP, anything else as TCP.
    const bool utp =
        transport == TRANSPORT_UTP || transport == TRANSPORT_UTP2 ||
        (transport == TRANSPORT_UNKNOWN &&
         (server.current_index() == Tracker::UTP_V4 || server.current_index() == Tracker::UTP_V6));
    entry->SetText("protocol", utp ? "uTP" : "TCP");
    entry->SetBool("connected", server.state() == Tracker::Server::CONNECTED);
}

// The global settings of the advanced tables whose values differ from their
// defaults; passwords and their digests are never written.
void WriteChangedGlobalSettings(BencodedDict* out) {
    std::vector<uint32_t> ids;
    CollectSettingIds(ids, kSettingManaged | kSettingAdvanced);
    for (uint32_t id : ids) {
        const SettingEntry* entry = GetSettingEntry(id);
        // The key becomes the name in the dict, so an entry without one cannot be written. Secrets
        // are dropped here, before their value is ever read as text.
        if (entry == nullptr || entry->key == nullptr || IsSecretSetting(id)) continue;
        const std::optional<std::string> value = GetSettingValueText(id, kSettingTextNormal, true);
        if (!value) continue;
        const std::optional<std::string> initial = GetSettingDefaultText(id, kSettingTextNormal);
        // Both sides are compared as text made in the same format. A setting with no default text
        // to compare with counts as changed and is written.
        if (initial && *initial == *value) continue;
        const SettingKind kind = GetSettingKind(id);
        // The text is turned back into the setting's own kind, so a reader gets a number for "42"
        // and a flag for "true" or "1". Kinds other than these stay text.
        if (kind == kSettingBool) {
            out->SetBool(entry->key, *value == "true" || *value == "1");
        } else if (kind == kSettingInt32 || kind == kSettingInt8 || kind == kSettingInt64) {
            out->SetInt64(entry->key, strtoll(value->c_str(), nullptr, 10));
        } else {
            out->SetText(entry->key, *value);
        }
    }
}

}  // namespace

// Fills the sections the caller has put in the report. `transfers`, `trackers` and `settings` are
// each skipped when absent, but a missing `base` ends the method, and `settings`, which comes
// after it, is then not filled either.
void ManagerActionHost::WriteDetailedInfo(BencodedDict* report) {
    CoreLock lock;
    // What "changed" means: against the built-in values, never against
    // layers a user or policy set.
    auto defaults = std::make_shared<TransferSettings>();
    // This one set of defaults serves the comparison for each folder and, at the end, for the
    // core's own settings.
    TransferSettings::InitDefinitions(defaults);
    const std::shared_ptr<DiskIO> disk_io = manager_->GetDiskIO();
    BencodedList* transfers = report->GetList("transfers");
    for (BaseTransfer* transfer : manager_->GetAllTransfers()) {
        if (transfer == nullptr || transfer->IsServiceFolder() || transfers == nullptr) continue;
        // Only a transfer of kind 1 is tried as a job. For the others `job` stays null, which
        // leaves out the job's keys further down.
        const auto* job =
            transfer->GetTransferKind() == 1 ? dynamic_cast<TransferJob*>(transfer) : nullptr;
        // This test has to come before the entry is appended, or an expired job would leave an
        // empty dict in the list.
        if (job != nullptr && job->GetState() == TransferJob::kExpired) continue;
        const FolderKey* key = transfer->GetFolderKey();
        BencodedDict* entry = transfers->AppendDict();
        // A folder without a key is still listed, with an empty id, whereas the status report in
        // managed_client_host.cc leaves it out.
        entry->SetText("id", key != nullptr ? key->GetIdHex() : std::string());
        entry->SetText("type", GetTransferSettingsScopeName(transfer->GetTransferKind()));
        entry->SetText("status", transfer->GetStatusName());
        entry->SetText("name", transfer->GetFolderName());
        entry->SetInt("priority", transfer->GetPriority());
        if (const std::shared_ptr<TransferSettings> own = transfer->GetStateSettings()) {
            // The values go to a local dict first, so that a folder with nothing changed gets no
            // `sett` key.
            BencodedDict sett;
            own->SaveChangedValues(sett, defaults);
            if (sett.GetCount() > 0) entry->Insert("sett", sett);
        }
        WriteFolderErrors(transfer->GetFolderState().GetRecords(), *entry);
        if (job != nullptr) {
            entry->SetText("transfer_type", job->GetTypeName());
            entry->SetText("state", TransferJob::GetStateName(job->GetState()));
        }
        if (const std::shared_ptr<SyncFilesController>& files = transfer->GetFilesController())
            WriteFolderFiles(*files, disk_io.get(), entry->AddDict("fs")->AsDict());
        WriteTrafficStats(*entry->AddDict("statistics")->AsDict(),
                          TransferTrafficFigures(*transfer));
        WriteFolderSizes(*entry->AddDict("size")->AsDict(), transfer->GetCombinedSizeStats());
        BencodedList* peers = entry->AddList("peers")->AsList();
        for (const std::shared_ptr<SyncPeer>& peer : transfer->GetPeers()) {
            if (!peer) continue;
            BencodedDict* item = peers->AppendDict();
            item->SetText("id", peer->peer_id().ToHex());
            item->SetBool("online", peer->IsOnline());
            item->SetText("name", peer->name());
            item->SetInt64("last_seen", peer->last_seen());
            item->SetInt64("last_availability_synced", peer->last_availability_time());
            // The folder keeps no time of the peer's last state message; the
            // last data it sent is the nearest that is kept.
            item->SetInt64("last_state_synced", peer->last_data_received());
            item->SetInt64("last_synced", peer->last_sync_completed());
            item->SetInt64("download_queue_size",
                           static_cast<int64_t>(peer->wanted_queue().size()));
            item->SetInt64("download_set_size", static_cast<int64_t>(peer->downloading().size()));
            // An offline peer is shown at the last address kept for it.
            const SockAddr& address = peer->IsOnline() ? peer->address() : peer->last_address();
            item->SetText("address", Strfmt_String("%A", &address));
            item->SetText("tunnel_transport",
                          TransportName(static_cast<TRANSPORT>(peer->transport())));
        }
    }
    const std::shared_ptr<RunContext>& context = manager_->GetRunContext();
    if (BencodedList* trackers = report->GetList("trackers");
        trackers != nullptr && context && context->tracker) {
        for (const std::shared_ptr<Tracker::Server>& server : context->tracker->GetLiveServers())
            WriteTrackerEntry(*server, trackers->AppendDict());
    }
    BencodedDict* base = report->GetDict("base");
    if (base == nullptr) return;
    BencodedList* errors = base->AddList("errors")->AsList();
    // No error codes are filtered here, unlike in the status report, so errors about the agent's
    // own connection appear too.
    for (const CoreErrorInfo& error : manager_->GetCoreState().GetErrors(false)) {
        BencodedDict* item = errors->AppendDict();
        item->SetText("code", SyncErrorToName(static_cast<SYNC_ERROR>(error.code)));
        item->SetText("description", error.text);
    }
    TorrentController* torrents = manager_->GetTorrentController();
    base->SetInt64("torrents_count",
                   torrents != nullptr ? static_cast<int64_t>(torrents->GetTorrentCount()) : 0);
    base->SetText("peerid", manager_->GetOwnPeerId().ToHex());
    base->SetText("name", manager_->GetDeviceName());
    BencodedDict* limits = base->AddDict("limits")->AsDict();
    // The rate is multiplied by 1024 for the report. It is widened to 64 bits first, because a
    // setting of 5000000 gives 5120000000, which does not fit in 32.
    limits->SetInt64("up", int64_t{manager_->GetGeneralSettings().max_ul_rate.load()} * 1024);
    limits->SetInt64("down", int64_t{manager_->GetGeneralSettings().max_dl_rate.load()} * 1024);
    BencodedDict* cpu = base->AddDict("cpu")->AsDict();
    // The standard library may answer 0 here when it cannot tell the number of cores.
    cpu->SetInt("cores", static_cast<int32_t>(std::thread::hardware_concurrency()));
    const std::shared_ptr<PlatformServices>& platform = context->platform;
    cpu->SetText("model", platform ? platform->GetCpuModel() : std::string());
    base->SetText("date", LocalDateText());
    if (BencodedDict* settings = report->GetDict("settings")) {
        // The changed global settings and the core's changed transfer settings land in the same
        // dict, the transfer settings second.
        WriteChangedGlobalSettings(settings);
        if (context->settings) context->settings->SaveChangedValues(*settings, defaults);
    }
}

// Adds one item for each online peer that has a sync connection, in folders that are neither
// paused nor stopped. A device that shares two such folders appears twice, once under each `jid`.
void ManagerActionHost::WriteActiveConnections(BencodedList* connections) {
    CoreLock lock;
    for (BaseTransfer* transfer : manager_->GetAllTransfers()) {
        if (transfer == nullptr || transfer->IsServiceFolder()) continue;
        const FolderState& state = transfer->GetFolderState();
        // The mask has all bits set, so a pause from any source counts.
        if (state.IsPausedBy(~0u) || state.IsStopped()) continue;
        const FolderKey* key = transfer->GetFolderKey();
        const FolderPeerDiscovery* discovery = transfer->GetDiscovery();
        if (key == nullptr || discovery == nullptr) continue;
        for (const std::shared_ptr<SyncPeer>& peer : transfer->GetPeers()) {
            if (!peer || !peer->IsOnline() || !peer->sync_connection()) continue;
            int32_t priority = 0;
            uint32_t down = 0;
            uint32_t up = 0;
            // Speeds are asked for only when the peer has a tunnel. Otherwise `t`, `dn` and `up`
            // are all written as 0, so a tunnel of priority 0 cannot be told from none by `t`
            // alone.
            const bool tunnel = discovery->FindPeerTunnelPriority(peer->peer_id(), &priority);
            if (tunnel) discovery->FindPeerTunnelSpeeds(peer->peer_id(), &down, &up);
            BencodedDict* item = connections->AppendDict();
            item->SetText("jid", key->GetIdHex());
            item->SetText("pid", peer->peer_id().ToBase32());
            item->SetInt("t", tunnel ? priority : 0);
            // The tunnel's measured delay is not kept where this can read it.
            item->SetInt("rtt", -1);
            item->SetInt64("dn", down);
            item->SetInt64("up", up);
            // These two are the byte counts kept with the peer, while `dn` and `up` above are the
            // tunnel's speeds.
            item->SetInt64("dd", static_cast<int64_t>(peer->figures().down_bytes));
            item->SetInt64("ud", static_cast<int64_t>(peer->figures().up_bytes));
        }
    }
}

// Merges the job monitors, speeds and disk loads of the folders asked for into one picture. False
// means there is no management client or an id is unknown. `activity` is assigned only at the very
// end, so a failed call leaves it as it was.
bool ManagerActionHost::WriteTransfersActivity(const std::set<std::string>& ids,
                                               BencodedList* activity) {
    CoreLock lock;
    const std::shared_ptr<ManagedClient>& client = manager_->GetManagedClient();
    if (!client) return false;
    // No job counts as stuck here: the console sees what runs, not alarms.
    JobActivityMonitor monitor(2147483647u);
    uint64_t up = 0;
    uint64_t down = 0;
    int64_t disk = 0;
    const std::shared_ptr<DiskIO> disk_io = manager_->GetDiskIO();
    for (const std::string& id : ids) {
        BaseTransfer* transfer = client->FindJob(id);
        if (transfer == nullptr) {
            LogMessage(LOG_CORE,
                       "MCRealtimeTransfersActivitySession error: not found transfer with id: %s",
                       id.c_str());
            // One unknown id fails the whole request, rather than giving sums that silently lack a
            // folder.
            return false;
        }
        const FolderPeerDiscovery* discovery = transfer->GetDiscovery();
        // A folder without discovery is passed over entirely: its disk load and its jobs are not
        // counted either.
        if (discovery == nullptr) continue;
        // Both speeds come packed in one 64-bit value, upload in the low half and download in the
        // high half: 0x0000000200000003 adds 3 to `up` and 2 to `down`.
        const uint64_t speeds = discovery->GetTotalSpeed();
        up += speeds & 0xFFFFFFFFu;
        down += speeds >> 32;
        const std::shared_ptr<SyncFilesController>& files = transfer->GetFilesController();
        if (!files) continue;
        if (disk_io)
            disk += static_cast<int64_t>(disk_io->GetDriveLoad(files->GetFolderDriveId()) * 100);
        // A folder with no monitor of its own still counts with its speeds and disk load, which
        // are already added by now.
        if (std::shared_ptr<JobActivityMonitor> own = files->GetActivityMonitor())
            monitor.MergeFrom(*own);
    }
    constexpr int32_t kTransferring = 9;
    constexpr int32_t kResourceUsage = 10;
    // The speeds are told only when something moves, so idle folders do not make the report look
    // active.
    if (up != 0 || down != 0)
        monitor.SetJobInfo(kTransferring, Strfmt_String("up: %Y/s, down: %Y/s", up, down));
    JobActivityMonitorSerializer serializer;
    serializer.Collect(monitor);
    const double mt =
        ZuveZoruzedOruruv::HasInstance() ? ZuveZoruzedOruruv::GetInstance().GetLoad() : 0;
    const int64_t mt_percent = static_cast<int64_t>(mt * 100);
    // Resource usage is told only beside other activity: if nothing was collected above, a busy
    // disk alone adds no line. It needs a second monitor because the first has already been
    // collected, and it is that first result which is tested for being empty.
    if (!serializer.IsEmpty() && (disk != 0 || mt_percent > 0)) {
        JobActivityMonitor usage(2147483647u);
        usage.SetJobInfo(kResourceUsage, Strfmt_String("disk: %Ld%%, mt: %Ld%%", disk, mt_percent));
        serializer.Collect(usage);
    }
    *activity = serializer.ToDict();
    return true;
}

// Writes each folder's connectivity under its id, then the trackers' status. An empty `ids`
// chooses every folder here, while in WriteTransfersActivity it chooses none. Ids that match no
// folder are ignored without an error, and the trackers are written whatever ids were asked for.
void ManagerActionHost::WriteConnectivity(const std::set<std::string>& ids, BencodedDict* payload) {
    CoreLock lock;
    BencodedDict* transfers = payload->GetDict("transfers");
    for (BaseTransfer* transfer : manager_->GetAllTransfers()) {
        if (transfer == nullptr || transfer->IsServiceFolder() || transfers == nullptr) continue;
        const FolderState& state = transfer->GetFolderState();
        if (state.IsPausedBy(~0u) || state.IsStopped()) continue;
        const FolderKey* key = transfer->GetFolderKey();
        const FolderPeerDiscovery* discovery = transfer->GetDiscovery();
        if (key == nullptr || discovery == nullptr) continue;
        const std::string id = key->GetIdHex();
        if (!ids.empty() && ids.count(id) == 0) continue;
        BencodedDict peers;
        discovery->WriteConnectivity(peers);
        transfers->Insert(id.c_str(), peers);
    }
    const std::shared_ptr<RunContext>& context = manager_->GetRunContext();
    BencodedDict* trackers = payload->GetDict("trackers");
    if (trackers != nullptr && context && context->tracker) context->tracker->GetStatus(*trackers);
}

// Null can mean no management client, an unknown id, a transfer of a kind other than 0, or a
// folder with no files controller. The shared pointer keeps the controller alive for the caller
// after the lock here is released.
std::shared_ptr<SyncFilesController> ManagerActionHost::FindScanFolder(const std::string& id) {
    CoreLock lock;
    const std::shared_ptr<ManagedClient>& client = manager_->GetManagedClient();
    BaseTransfer* transfer = client ? client->FindJob(id) : nullptr;
    // A job's scans are its own business, not the console's.
    if (transfer == nullptr || transfer->GetTransferKind() != 0) return nullptr;
    return transfer->GetFilesController();
}

// Writes the finished history first and at most one planned record after it, so a planned pass is
// the last item in the list.
void ManagerActionHost::WriteFolderScans(SyncFilesController& folder, BencodedList* scans) {
    CoreLock lock;
    for (const ScanHistoryRecord& record : folder.GetScans().GetHistory())
        record.Serialize(scans->AppendDict());
    // With rescans off there is no next pass to announce, and while a scan runs none is announced
    // either.
    if (!folder.IsRescanEnabled() || folder.IsScanInProgress()) return;
    // The planned next pass, as the console draws it: a fresh record with
    // its due time.
    ScanHistoryRecord next;
    next.Reset();
    next.status = ScanHistoryRecord::kNone;
    // The due time is kept on the steady clock and the record wants wall time. Clearing the lowest
    // bit makes both 1000 and 1001 come out as 1000, so a one-second wobble of the conversion
    // within such a pair leaves the record the same.
    next.start_time =
        SteadyToWallSeconds(folder.GetScans().GetNextPeriodicScanTime()) & ~int64_t{1};
    next.Serialize(scans->AppendDict());
}

// The name is fixed when the configuration gives one. SetDeviceName below does not test for this,
// so a caller that has to respect it must ask here first.
bool ManagerActionHost::IsDeviceNameFixed() {
    const std::shared_ptr<SyncConfig> config = manager_->GetConfig();
    return config && !config->device_name.empty();
}

bool ManagerActionHost::SetDeviceName(const std::string& name) {
    manager_->SetDeviceName(name);
    return true;
}

// The result is an error number: ENOSYS when there is no platform to do the restart, otherwise
// whatever the platform returns.
uint32_t ManagerActionHost::RestartApplication() {
    const std::shared_ptr<PlatformServices>& platform = manager_->GetRunContext()->platform;
    // A restart under way is the platform's to tell (kRestartUnderWay).
    if (!platform) return ENOSYS;
    return platform->RestartApplication();
}

// No platform gives an empty list, the same as a platform that reports no volumes.
std::vector<std::string> ManagerActionHost::GetMountedVolumes() {
    const std::shared_ptr<PlatformServices>& platform = manager_->GetRunContext()->platform;
    return platform ? platform->GetMountedVolumes() : std::vector<std::string>();
}

// Sets up a speed test without starting it. Null means the core lacks its context, pipe
// configuration, discovery or settings. `key` may be null, in which case the test gets no folder
// key.
std::shared_ptr<NetSpeedTest> ManagerActionHost::NewSpeedTest(std::shared_ptr<FolderKey> key,
                                                              const BencodedDict* preferences) {
    const std::shared_ptr<RunContext>& core = manager_->GetRunContext();
    const std::shared_ptr<DataPipeThreadConfig>& config = manager_->GetPipeConfig();
    if (!core || !config || !core->discovery || !core->settings) return nullptr;
    auto test = std::make_shared<NetSpeedTest>();
    // The test shares the core's services; its settings are a layer over the
    // core's that no one else reads.
    test->context = std::make_shared<RunContext>(*core);
    // The copied context still points at the core's own settings until this line. The layer has to
    // be in place before the preferences are applied, or they would be written into the settings
    // the whole core uses.
    test->context->settings = std::make_shared<TransferSettings>(core->settings);
    if (preferences != nullptr) test->context->settings->SetFromBencoding(preferences);
    // This has to come before the move below, which leaves `key` null. The key object is shared,
    // so whoever else holds it sees this device's peer id as well.
    if (key) key->SetPeerId(manager_->GetOwnPeerId());
    test->folder_key = std::move(key);
    test->config = config;
    return test;
}

// True means the feedback manager gave back an upload; how the upload ends is not known here.
bool ManagerActionHost::StartLogsUpload(const ManagedLogsUpload& upload) {
    CoreLock lock;
    FeedbackManager* feedback = manager_->GetFeedbackManager();
    if (feedback == nullptr) return false;
    return feedback->StartLogsUpload(upload.server, upload.ping_url, upload.token,
                                     upload.include_file_tree, {upload.from, upload.to},
                                     upload.include_dumps) != nullptr;
}

ManagerActionHost::ManagerActionHost(SyncManager* manager)
    : manager_(manager), events_root_(std::string(GetStoragePath()) + "/events") {
    // Without disk pools (a core being torn down) no archive can be listed.
    std::shared_ptr<DiskIO> disk = manager_->GetDiskIO();
    // `archives_` then stays null, and an events log upload goes ahead at once with the current
    // logs alone.
    if (!disk) return;
    archives_ = std::make_shared<TransferEventsArchiveController>(
        disk, events_root_, manager_->GetRunContext()->general_settings);
    // The scan is started last, on a finished controller. Requests that arrive before it is done
    // wait in CallWhenScanned.
    archives_->ScanForEventLogs();
}

bool ManagerActionHost::StartEventsLogsUpload(const ManagedEventsLogsUpload& upload) {
    // Archives written before this start are known only once the scan has
    // listed them.
    if (!archives_) {
        // With no controller there is no scan to wait for, so the upload starts within this call.
        StartEventsLogsUploadNow(upload);
        return true;
    }
    // The callback is handed to the very controller it refers to. A shared pointer in it would
    // make the controller keep itself alive for as long as the request waits, hence the weak one.
    std::weak_ptr<TransferEventsArchiveController> weak = archives_;
    // The token names the waiting request, and CancelEventsLogsUpload uses the same token to
    // withdraw it.
    archives_->CallWhenScanned(upload.token, [this, weak, upload] {
        if (weak.lock()) StartEventsLogsUploadNow(upload);
    });
    return true;
}

// The second stage: describes where logs can be found through the callbacks in `source`, lets
// SelectEventsLogs choose by the request's rules, and passes the choice on. It takes the core lock
// itself, since it may run from the scan's callback.
void ManagerActionHost::StartEventsLogsUploadNow(const ManagedEventsLogsUpload& upload) {
    CoreLock lock;
    FeedbackManager* feedback = manager_->GetFeedbackManager();
    const std::shared_ptr<ManagedClient>& client = manager_->GetManagedClient();
    if (feedback == nullptr) return;
    const int64_t now = time(nullptr);
    // Rounds down to the start of the hour, as the current log's file name has it: 7384 - 7384 %
    // 3600 = 7200.
    const int64_t hour = now - now % 3600;
    EventsLogSource source;
    const TransferEventsArchiveController* archives = archives_.get();
    // Without archives these three callbacks are left unset, and `current_log` is the only one
    // given.
    if (archives != nullptr) {
        source.archives_in_range = [archives](const std::string& id, int64_t from, int64_t to) {
            return archives->GetArchivesInRange(id, from, to);
        };
        source.archives_for_day = [archives](const std::string& id, int64_t day, uint32_t mask) {
            return archives->GetArchivesForHours(id, day, mask);
        };
        source.all_archives = [archives](const std::string& id) {
            return archives->GetAllArchives(id);
        };
    }
    const std::string root = events_root_;
    // The lambda holds its own shared pointer to the client and its own copy of the root. It gives
    // a log only for an id the client knows as a job; any other id yields an empty path.
    source.current_log = [client, root, hour](const std::string& id) -> std::string {
        if (!client || id.empty() || client->FindJob(id) == nullptr) return std::string();
        return FindCurrentEventsLog(root, id, hour);
    };
    // The count passed here is the number of folders asked for, which may differ from the number
    // of logs the selection finds.
    feedback->StartEventsLogsUpload(
        upload.server, upload.token, upload.folders.size(),
        SelectEventsLogs(upload.folders, upload.rules.get(), now, source), upload.estimate);
}

// Covers both stages: first a request still waiting for the scan, then an upload already begun. In
// the opposite order, a scan ending between the two steps could start an upload that nothing
// cancels. The waiting request is withdrawn before the core lock is taken, a lock its callback
// would need too.
void ManagerActionHost::CancelEventsLogsUpload(const std::string& token) {
    if (archives_) archives_->CancelWhenScanned(token);
    CoreLock lock;
    if (FeedbackManager* feedback = manager_->GetFeedbackManager()) feedback->CancelUpload(token);
}
