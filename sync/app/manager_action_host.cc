#include "sync/app/manager_action_host.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <thread>

#include "sync/app/config_file.h"
#include "sync/app/sync_manager.h"
#include "sync/core/core_lock.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/discovery/net_speed_test.h"
#include "sync/folder_status/folder_state.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/transfer_events_archive_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/peer_id.h"
#include "sync/logging/pnlog.h"
#include "sync/management/agent_reports.h"
#include "sync/management/managed_client.h"
#include "sync/net/data_pipe.h"
#include "sync/notifications/feedback/agent_events_logs_feedback.h"
#include "sync/notifications/feedback/base_feedback.h"
#include "sync/notifications/feedback/feedback_manager.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_settings.h"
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
    return Strfmt_String("%04d/%02d/%02d %02d:%02d:%02d GMT%s%d", local.tm_year + 1900,
                         local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                         offset < -3599 ? "" : "+", static_cast<int>(offset / 3600));
}

// The transfer's log of this hour: "events_log_<id>_<hour>.txt" in a folder
// of the events root (named for the transfer); empty when there is none.
std::string FindCurrentEventsLog(const std::string& root, const std::string& id, int64_t hour) {
    const std::string name = Strfmt_String("events_log_%s_%Ld.txt", id.c_str(), hour);
    DIR* folders = opendir(root.c_str());
    if (folders == nullptr) return std::string();
    std::string found;
    while (const dirent* entry = readdir(folders)) {
        const std::string folder = entry->d_name;
        if (folder == "." || folder == "..") continue;
        const std::string path = root + "/" + folder + "/" + name;
        struct stat info {};
        if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            found = path;
            break;
        }
    }
    closedir(folders);
    return found;
}

}  // namespace

void ManagerActionHost::WriteDetailedInfo(BencodedDict* report) {
    CoreLock lock;
    BencodedList* transfers = report->GetList("transfers");
    for (BaseTransfer* transfer : manager_->GetAllTransfers()) {
        if (transfer == nullptr || transfer->IsServiceFolder() || transfers == nullptr) continue;
        const FolderKey* key = transfer->GetFolderKey();
        BencodedDict* entry = transfers->AppendDict();
        entry->SetText("id", key != nullptr ? key->GetIdHex() : std::string());
        entry->SetText("status", transfer->GetStatusName());
        entry->SetText("name", transfer->GetFolderName());
        entry->SetInt("priority", transfer->GetPriority());
        WriteFolderErrors(transfer->GetFolderState().GetRecords(), *entry);
        BencodedDict* fs = entry->AddDict("fs")->AsDict();
        fs->SetText("path", transfer->GetPath());
        BencodedList* peers = entry->AddList("peers")->AsList();
        for (const std::shared_ptr<SyncPeer>& peer : transfer->GetPeers()) {
            if (!peer) continue;
            BencodedDict* item = peers->AppendDict();
            item->SetText("id", peer->peer_id().ToHex());
            item->SetBool("online", peer->IsOnline());
            item->SetText("name", peer->name());
            item->SetInt64("last_seen", peer->last_seen());
            item->SetInt64("last_availability_synced", peer->last_availability_time());
            item->SetInt64("last_synced", peer->last_sync_completed());
            item->SetInt64("download_queue_size",
                           static_cast<int64_t>(peer->wanted_queue().size()));
            item->SetInt64("download_set_size", static_cast<int64_t>(peer->downloading().size()));
            const SockAddr& address = peer->IsOnline() ? peer->address() : peer->last_address();
            item->SetText("address", Strfmt_String("%A", &address));
            item->SetText("tunnel_transport",
                          TransportName(static_cast<TRANSPORT>(peer->transport())));
        }
    }
    BencodedDict* base = report->GetDict("base");
    if (base == nullptr) return;
    BencodedList* errors = base->AddList("errors")->AsList();
    for (const CoreErrorInfo& error : manager_->GetCoreState().GetErrors(false)) {
        BencodedDict* item = errors->AppendDict();
        item->SetText("code", SyncErrorToName(static_cast<SYNC_ERROR>(error.code)));
        item->SetText("description", error.text);
    }
    base->SetText("peerid", manager_->GetOwnPeerId().ToHex());
    base->SetText("name", manager_->GetDeviceName());
    BencodedDict* limits = base->AddDict("limits")->AsDict();
    limits->SetInt64("up", int64_t{g_settings.max_ul_rate.load()} * 1024);
    limits->SetInt64("down", int64_t{g_settings.max_dl_rate.load()} * 1024);
    BencodedDict* cpu = base->AddDict("cpu")->AsDict();
    cpu->SetInt("cores", static_cast<int32_t>(std::thread::hardware_concurrency()));
    const std::shared_ptr<PlatformServices>& platform = manager_->GetRunContext()->platform;
    cpu->SetText("model", platform ? platform->GetCpuModel() : std::string());
    base->SetText("date", LocalDateText());
}

void ManagerActionHost::WriteActiveConnections(BencodedList* connections) {
    CoreLock lock;
    for (BaseTransfer* transfer : manager_->GetAllTransfers()) {
        if (transfer == nullptr || transfer->IsServiceFolder()) continue;
        const FolderState& state = transfer->GetFolderState();
        if (state.IsPausedBy(~0u) || state.IsStopped()) continue;
        const FolderKey* key = transfer->GetFolderKey();
        const FolderPeerDiscovery* discovery = transfer->GetDiscovery();
        if (key == nullptr || discovery == nullptr) continue;
        for (const std::shared_ptr<SyncPeer>& peer : transfer->GetPeers()) {
            if (!peer || !peer->IsOnline() || !peer->sync_connection()) continue;
            int32_t priority = 0;
            uint32_t down = 0;
            uint32_t up = 0;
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
            item->SetInt64("dd", static_cast<int64_t>(peer->figures().down_bytes));
            item->SetInt64("ud", static_cast<int64_t>(peer->figures().up_bytes));
        }
    }
}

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
            return false;
        }
        const FolderPeerDiscovery* discovery = transfer->GetDiscovery();
        if (discovery == nullptr) continue;
        const uint64_t speeds = discovery->GetTotalSpeed();
        up += speeds & 0xFFFFFFFFu;
        down += speeds >> 32;
        const std::shared_ptr<SyncFilesController>& files = transfer->GetFilesController();
        if (!files) continue;
        if (disk_io)
            disk += static_cast<int64_t>(disk_io->GetDriveLoad(files->GetFolderDriveId()) * 100);
        if (std::shared_ptr<JobActivityMonitor> own = files->GetActivityMonitor())
            monitor.MergeFrom(*own);
    }
    constexpr int32_t kTransferring = 9;
    constexpr int32_t kResourceUsage = 10;
    if (up != 0 || down != 0)
        monitor.SetJobInfo(kTransferring, Strfmt_String("up: %Y/s, down: %Y/s", up, down));
    JobActivityMonitorSerializer serializer;
    serializer.Collect(monitor);
    const double mt =
        ZuveZoruzedOruruv::HasInstance() ? ZuveZoruzedOruruv::GetInstance().GetLoad() : 0;
    const int64_t mt_percent = static_cast<int64_t>(mt * 100);
    if (!serializer.IsEmpty() && (disk != 0 || mt_percent > 0)) {
        JobActivityMonitor usage(2147483647u);
        usage.SetJobInfo(kResourceUsage, Strfmt_String("disk: %Ld%%, mt: %Ld%%", disk, mt_percent));
        serializer.Collect(usage);
    }
    *activity = serializer.ToDict();
    return true;
}

bool ManagerActionHost::IsDeviceNameFixed() {
    const std::shared_ptr<SyncConfig> config = manager_->GetConfig();
    return config && !config->device_name.empty();
}

bool ManagerActionHost::SetDeviceName(const std::string& name) {
    manager_->SetDeviceName(name);
    return true;
}

uint32_t ManagerActionHost::RestartApplication() {
    const std::shared_ptr<PlatformServices>& platform = manager_->GetRunContext()->platform;
    // A restart under way is the platform's to tell (kRestartUnderWay).
    if (!platform) return ENOSYS;
    return platform->RestartApplication();
}

std::vector<std::string> ManagerActionHost::GetMountedVolumes() {
    const std::shared_ptr<PlatformServices>& platform = manager_->GetRunContext()->platform;
    return platform ? platform->GetMountedVolumes() : std::vector<std::string>();
}

std::shared_ptr<NetSpeedTest> ManagerActionHost::NewSpeedTest(std::shared_ptr<FolderKey> key,
                                                              const BencodedDict* preferences) {
    const std::shared_ptr<RunContext>& core = manager_->GetRunContext();
    const std::shared_ptr<DataPipeThreadConfig>& config = manager_->GetPipeConfig();
    if (!core || !config || !core->discovery || !core->settings) return nullptr;
    auto test = std::make_shared<NetSpeedTest>();
    // The test shares the core's services; its settings are a layer over the
    // core's that no one else reads.
    test->context = std::make_shared<RunContext>(*core);
    test->context->settings = std::make_shared<TransferSettings>(core->settings);
    if (preferences != nullptr) test->context->settings->SetFromBencoding(preferences);
    if (key) key->SetPeerId(manager_->GetOwnPeerId());
    test->folder_key = std::move(key);
    test->config = config;
    return test;
}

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
    if (!disk) return;
    archives_ = std::make_shared<TransferEventsArchiveController>(disk, events_root_);
    archives_->ScanForEventLogs();
}

bool ManagerActionHost::StartEventsLogsUpload(const ManagedEventsLogsUpload& upload) {
    // Archives written before this start are known only once the scan has
    // listed them.
    if (!archives_) {
        StartEventsLogsUploadNow(upload);
        return true;
    }
    std::weak_ptr<TransferEventsArchiveController> weak = archives_;
    archives_->CallWhenScanned(upload.token, [this, weak, upload] {
        if (weak.lock()) StartEventsLogsUploadNow(upload);
    });
    return true;
}

void ManagerActionHost::StartEventsLogsUploadNow(const ManagedEventsLogsUpload& upload) {
    CoreLock lock;
    FeedbackManager* feedback = manager_->GetFeedbackManager();
    const std::shared_ptr<ManagedClient>& client = manager_->GetManagedClient();
    if (feedback == nullptr) return;
    const int64_t now = time(nullptr);
    const int64_t hour = now - now % 3600;
    EventsLogSource source;
    const TransferEventsArchiveController* archives = archives_.get();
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
    source.current_log = [client, root, hour](const std::string& id) -> std::string {
        if (!client || id.empty() || client->FindJob(id) == nullptr) return std::string();
        return FindCurrentEventsLog(root, id, hour);
    };
    feedback->StartEventsLogsUpload(
        upload.server, upload.token, upload.folders.size(),
        SelectEventsLogs(upload.folders, upload.rules.get(), now, source), upload.estimate);
}

void ManagerActionHost::CancelEventsLogsUpload(const std::string& token) {
    if (archives_) archives_->CancelWhenScanned(token);
    CoreLock lock;
    if (FeedbackManager* feedback = manager_->GetFeedbackManager()) feedback->CancelUpload(token);
}
