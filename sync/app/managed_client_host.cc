/*
 * Answers the management client's questions about the device and its folders by reading the
 * manager and writing into bencoded reports the caller supplies. A folder is known by the hex id
 * of its key; TransferId gives an empty id to service folders and folders without a key, and that
 * is how the listing and the status report leave them out. The methods that walk the folders or
 * notify listeners take the core lock themselves. TransferId takes none, so its caller must keep
 * the transfer alive.
 */
#include "sync/app/managed_client_host.h"

#include <algorithm>

#include "sync/app/session_stat_controller.h"
#include "sync/app/sync_manager.h"
#include "sync/app/system_resources.h"
#include "sync/core/core_lock.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/core_state.h"
#include "sync/core/desktop/stat.h"
#include "sync/core/run_context.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/folder_transfer_gate.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/management/agent_reports.h"
#include "sync/net/network_thread.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/transfer_job_facts.h"
#include "sync/util/path_macros.h"
#include "sync/util/platform/platform_services.h"
#include "sync/util/util_helpers.h"
#include "sync/util/version.h"

// Takes a reading of one transfer with a separate getter call per figure. The detailed report in
// manager_action_host.cc uses it too, so a change here shows in both reports.
TrafficFigures TransferTrafficFigures(BaseTransfer& transfer) {
    TrafficFigures figures;
    figures.eta_up = transfer.GetUpEta();
    figures.eta_down = transfer.GetDownEta();
    figures.left_up = transfer.GetUpRemaining();
    figures.left_down = transfer.GetDownRemaining();
    figures.speed_up = transfer.GetUpSpeed();
    figures.speed_down = transfer.GetDownSpeed();
    figures.disconnects = transfer.GetDisconnects();
    figures.uploaded = transfer.GetUpTransferred();
    figures.downloaded = transfer.GetDownTransferred();
    figures.files_downloaded = transfer.GetFilesDownloaded();
    figures.connections = transfer.GetPeers().size();
    // The busy count is signed and the figure is not: without the clamp a count of -1 would turn
    // into an enormous number instead of 0.
    figures.active_connections = static_cast<uint64_t>(std::max(transfer.GetBusyPeers(), 0));
    return figures;
}

namespace {

// The core's totals: what is left and how long it takes is the most any
// folder needs; counts add up. Speeds and bytes moved are the core's own.
void AddTraffic(TrafficFigures& total, const TrafficFigures& one) {
    // Folders move side by side, so the longest estimate stands for the whole: 60 and 300 give
    // 300, not 360.
    total.eta_up = std::max(total.eta_up, one.eta_up);
    total.eta_down = std::max(total.eta_down, one.eta_down);
    // What is left is summed, so 10 and 20 give 30. Speeds and the uploaded and downloaded amounts
    // are not touched here; WriteStatus sets them after its loop.
    total.left_up += one.left_up;
    total.left_down += one.left_down;
    total.disconnects += one.disconnects;
    total.files_downloaded += one.files_downloaded;
    total.connections += one.connections;
    total.active_connections += one.active_connections;
}

}  // namespace

ManagedDeviceFacts SyncManagerClientHost::DescribeDevice() {
    CoreLock lock;
    ManagedDeviceFacts facts;
    facts.peer_id_base32 = manager_->GetOwnPeerId().ToBase32();
    facts.device_name = manager_->GetDeviceName();
    facts.version = Version::GetCurrentFull().ToString(3);
    // A core of no platform (the null services) describes no machine.
    const std::shared_ptr<PlatformServices>& platform = manager_->GetRunContext()->platform;
    // Without a platform these fields keep the initial values of ManagedDeviceFacts.
    if (platform) {
        facts.ui_version = platform->GetVersionString();
        facts.os = platform->GetOSName();
        facts.os_version = platform->GetOSVersion();
        facts.hostname = platform->GetComputerName();
        facts.os_user = platform->GetFullUserName();
        facts.cpu_model = platform->GetCpuModel();
        facts.can_restart = platform->CanRestart();
    }
    std::string storage = manager_->GetGeneralSettings().folders_storage_path.Copy();
    // An unset storage path falls back to the downloads macro. Both cases go through the expansion
    // below, so macros in a configured path work as well.
    if (storage.empty()) storage = "%DOWNLOADS%";
    facts.storage = ExpandPathMacros(storage, PathMacroMap());
    facts.bind_port = manager_->GetGeneralSettings().actual_bind_port.load();
    facts.tags = manager_->GetAgentTags().ToBencoding();
    facts.macros = GetPathMacros(PathMacroMap());
    return facts;
}

bool SyncManagerClientHost::IsShuttingDown() {
    return manager_->IsStopping();
}

bool SyncManagerClientHost::HasSettingsAccessError() {
    return manager_->GetCoreState().HasError(SE_SETTINGS_NO_ACCESS, false);
}

// The arguments are unnamed because the listener call carries neither of them: listeners hear that
// the state changed, not what it became.
void SyncManagerClientHost::NotifyClientState(int32_t, const std::string&) {
    CoreLock lock;
    manager_->GetListeners().Notify(&SyncCoreListener::OnManagedClientStateChanged);
}

void SyncManagerClientHost::NotifyConnectionError(int32_t, const std::string&) {
    CoreLock lock;
    manager_->GetListeners().Notify(&SyncCoreListener::OnManagedClientDisconnected);
}

// Empty stands for three cases at once: a null transfer, a service folder and a folder with no
// key. Callers test only for empty, so a real id must never be empty.
std::string SyncManagerClientHost::TransferId(BaseTransfer* transfer) {
    if (transfer == nullptr || transfer->IsServiceFolder()) return std::string();
    const FolderKey* key = transfer->GetFolderKey();
    return key != nullptr ? key->GetIdHex() : std::string();
}

// Being a set, the result holds an id once even if two transfers share it.
std::set<std::string> SyncManagerClientHost::ListTransferIds() {
    CoreLock lock;
    std::set<std::string> ids;
    for (BaseTransfer* transfer : manager_->GetAllTransfers()) {
        std::string id = TransferId(transfer);
        if (!id.empty()) ids.insert(std::move(id));
    }
    return ids;
}

// Writes one entry in `shares` for each chosen folder, then the totals, the pause flag and the
// core's errors. A null `only` chooses every folder, an empty set none. The caller must have put
// the `shares` list in the report; without it the entries are skipped, but the rest is still
// written.
void SyncManagerClientHost::WriteStatus(const std::set<std::string>* only, BencodedDict* report) {
    CoreLock lock;
    BencodedList* shares = report->GetList("shares");
    TrafficFigures total;
    for (BaseTransfer* transfer : manager_->GetAllTransfers()) {
        const std::string id = TransferId(transfer);
        if (id.empty() || (only != nullptr && only->count(id) == 0) || shares == nullptr) continue;
        BencodedDict* entry = shares->AppendDict();
        entry->SetText("id", id);
        entry->SetText("status", transfer->GetStatusName());
        entry->SetInt("num_peers", static_cast<int32_t>(transfer->GetPeers().size()));
        // The cast gives null for a transfer that carries no job facts, and its entry then has no
        // finish time at all.
        if (const auto* job = dynamic_cast<const TransferJobFacts*>(transfer))
            entry->SetInt64("finish_time", job->GetJobFinishTime());
        const FolderSizeStats sizes = transfer->GetCombinedSizeStats();
        entry->SetInt64("size", static_cast<int64_t>(sizes.GetTotalFolderSize().GetSize()));
        WriteFolderSizes(*entry->AddDict("transfer_size")->AsDict(), sizes);
        WriteFolderErrors(transfer->GetFolderState().GetRecords(), *entry);
        WriteTrafficStats(*entry, TransferTrafficFigures(*transfer));
        const std::shared_ptr<SyncFilesController>& files = transfer->GetFilesController();
        // A folder with no files controller or no tree is still reported, just without the hash
        // and its timestamp.
        if (files && files->GetTree() != nullptr) {
            const ByteVector hash = files->GetTree()->GetTreeHash();
            SyncFileEntryTree::WriteHashText(*entry, "tree_hash", hash, hash.size());
            entry->SetInt64("tree_ts", files->GetTransferGate().GetTreeTimestamp());
        }
    }
    // A second pass is needed because the first one skips folders outside `only`, while the totals
    // cover them all: with A chosen out of A and B, `shares` holds A and `total` counts both.
    for (BaseTransfer* transfer : manager_->GetAllTransfers()) {
        if (TransferId(transfer).empty()) continue;
        AddTraffic(total, TransferTrafficFigures(*transfer));
    }
    total.speed_up = manager_->GetUploadSpeed();
    total.speed_down = manager_->GetDownloadSpeed();
    total.uploaded = manager_->GetRunContext()->stat->GetTotalUploaded();
    total.downloaded = manager_->GetRunContext()->stat->GetTotalDownloaded();
    WriteTrafficStats(*report->AddDict("total")->AsDict(), total);
    // A value the caller may have left under this key is dropped before the current one is
    // written.
    report->Erase("paused");
    report->SetBool("paused", manager_->GetPauseState().IsSet(SuspendState::kAny));
    BencodedList* errors = report->AddList("errors")->AsList();
    for (const CoreErrorInfo& error : manager_->GetCoreState().GetErrors(false)) {
        // The agent's own connection is the server's to see, not to be told.
        if (error.code == SE_NO_NETWORK || error.code == SE_NO_MANAGEMENT_SERVER_CONNECTION ||
            error.code == SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT)
            continue;
        BencodedDict* item = errors->AppendDict();
        item->SetText("code", SyncErrorToName(static_cast<SYNC_ERROR>(error.code)));
        item->SetText("description", error.text);
    }
}

void SyncManagerClientHost::WriteResources(BencodedDict* report) {
    const std::shared_ptr<PlatformServices>& platform = manager_->GetRunContext()->platform;
    // Without a platform the three memory keys are absent rather than zero, so a reader must not
    // rely on them.
    if (platform) {
        report->SetInt64("total_memory", static_cast<int64_t>(platform->GetTotalMemory()));
        report->SetInt64("free_memory", static_cast<int64_t>(platform->GetFreeMemory()));
        report->SetInt64("process_used_memory",
                         static_cast<int64_t>(platform->GetProcessMemoryUsage()));
    }
    report->SetInt("cpu_load", static_cast<int32_t>(SystemResources::GetCpuLoad()));
    report->SetInt("process_cpu_load", static_cast<int32_t>(SystemResources::GetProcessCpuLoad()));
    // The lock is taken only here, so the memory and CPU readings above do not hold up the core.
    CoreLock lock;
    const std::shared_ptr<DiskIO> disk = manager_->GetDiskIO();
    // The load is a fraction and the report wants whole percent, cut down: 0.5 gives 50 and 0.129
    // gives 12.
    report->SetInt("disk_load", disk ? static_cast<int32_t>(disk->GetMaxDriveLoad() * 100) : 0);
    report->SetInt64("uptime", GetSecondsSinceStart());
    // The list is added before the resources are looked up, so a core without them reports an
    // empty list, not a missing key.
    BencodedList* volumes = report->AddList("volumes")->AsList();
    if (const SystemResources* resources = manager_->GetSystemResources())
        WriteVolumes(*volumes, resources->GetDrives());
}

// Writes session averages over `seconds`. The first argument of GetAverage picks the series: 0 for
// cpu, 1 for dn, 2 for up, 3 for mem. The keys are not written in that order, so mind the numbers
// when adding one.
bool SyncManagerClientHost::WriteStats(int64_t seconds, BencodedDict* stats) {
    CoreLock lock;
    const SessionStatController& session = manager_->GetSessionStats();
    stats->SetInt64("cpu", static_cast<int64_t>(session.GetAverage(0, seconds)));
    stats->SetInt64("mem", static_cast<int64_t>(session.GetAverage(3, seconds)));
    stats->SetInt64("up", static_cast<int64_t>(session.GetAverage(2, seconds)));
    stats->SetInt64("dn", static_cast<int64_t>(session.GetAverage(1, seconds)));
    // This key is left out while there is no instance, whereas `ntl` below is written as 0 when
    // there is no network thread.
    if (ZuveZoruzedOruruv::HasInstance())
        stats->SetInt64("mtl",
                        static_cast<int64_t>(ZuveZoruzedOruruv::GetInstance().GetLoad() * 100));
    const std::shared_ptr<NetworkThread>& network = manager_->GetRunContext()->network_thread;
    stats->SetInt64("ntl", network ? static_cast<int64_t>(network->GetLoad() * 100) : 0);
    const std::vector<SessionStatController::DiskAverage> disks = session.GetDiskAverages(seconds);
    // The list `d` exists only when there is a disk to put in it.
    if (!disks.empty()) {
        BencodedList* list = stats->AddList("d")->AsList();
        for (const SessionStatController::DiskAverage& disk : disks) {
            BencodedDict* item = list->AppendDict();
            item->SetInt64("id", disk.id);
            item->SetInt64("l", disk.load);
            item->SetInt64("q", static_cast<int64_t>(disk.queue));
            item->SetInt64("r", static_cast<int64_t>(disk.read));
            item->SetInt64("w", static_cast<int64_t>(disk.write));
        }
    }
    // The result is true on every path: a part that cannot be read makes the dict shorter or a
    // figure zero, it does not fail the call.
    return true;
}
