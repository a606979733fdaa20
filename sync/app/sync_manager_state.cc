// SyncManager's side of "sync.dat": reading it at start, rebuilding the state
// on the core message thread, the empty start, and the saves.
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/app/config_file.h"
#include "sync/app/manager_desktop_tasks.h"
#include "sync/app/sync_manager.h"
#include "sync/app/wndmain.h"
#include "sync/cloud/cloud_credentials.h"
#include "sync/core/core_listener_list.h"
#include "sync/core/desktop/stat.h"
#include "sync/core/run_context.h"
#include "sync/core/upgrade.h"
#include "sync/desktop/desktop_logic.h"
#include "sync/jobs/transfer_job.h"
#include "sync/keys/access_request_list.h"
#include "sync/keys/own_peer_id.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "sync/management/managed_client.h"
#include "sync/mydevices/master_folder_controller.h"
#include "sync/mydevices/sync_master_folder.h"
#include "sync/settings/folder_config_cache.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/settings_file.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/storage_paths.h"
#include "sync/util/platform/system_info.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/sync_serializer.h"
#include "sync/util/util_helpers.h"

namespace {

// "<file>: <errno text>" of a save that failed.
std::string UnsavedFileText(const char* file_name, int error) {
    return std::string(file_name) + ": " + (error != 0 ? strerror(error) : "not written");
}

// The manager's part of the one-time conversions of an earlier version's
// state. Folders of this build keep no access list, connection history or
// upgrade record of their own yet, so those steps find nothing to convert.
class ManagerUpgradeSteps : public Upgrade::StateUpgradeSteps {
public:
    ManagerUpgradeSteps(bool use_gui, GeneralSettings& general)
        : StateUpgradeSteps(general), use_gui_(use_gui) {}

    void AddFoldersParentToFavourites() override {
        if (!use_gui_ || general().folders_storage_path.Copy().empty()) return;
        // No file manager keeps favourites for a headless core.
        LogMessage(LOG_FS, "Folders' parent is not added to favourites: no file manager");
    }
    void AddAccessListIdentities() override {}
    void MarkEverConnectedFolders() override {}
    void RecordUpgradedFrom(uint32_t packed_version) override { (void)packed_version; }

private:
    bool use_gui_;
};

}  // namespace

OwnPeerIdKeeper SyncManager::PeerIdKeeper() {
    return OwnPeerIdKeeper(program_core_ ? GetGeneralSettings().peer_id : other_core_peer_id_,
                           *run_context_->own_peer_id);
}

PeerID SyncManager::GetOwnPeerId() const {
    return run_context_->own_peer_id->Get();
}

bool SyncManager::ReadStateFile() {
    // Taken and released first so that a read never overlaps a core pass.
    { CoreLock lock; }
    return state_file_.Read();
}

void SyncManager::SettlePeerId() {
    {
        std::lock_guard<std::mutex> hold(peer_id_mutex_);
        peer_id_settled_ = true;
    }
    peer_id_settled_cv_.notify_all();
}

void SyncManager::WaitForPeerId() {
    std::unique_lock<std::mutex> hold(peer_id_mutex_);
    // A stop asked for meanwhile may end the load before it chooses.
    while (!peer_id_settled_ && !stopping_)
        peer_id_settled_cv_.wait_for(hold, std::chrono::milliseconds(100));
}

void SyncManager::LoadState() {
    // Whichever way the load ends, the listeners waiting for the id go on.
    struct PeerIdSettler {
        SyncManager* manager;
        ~PeerIdSettler() { manager->SettlePeerId(); }
    } settle_peer_id{this};
    if (stopping_) return;
    if (state_file_.IsDowngrade()) {
        // Nothing is loaded, so nothing is saved: the run ends with the reason
        // (another core of the process stays unloaded instead).
        if (program_core_)
            Quit(1, state_file_.GetDowngradeMessage().c_str());
        else
            LogAlways("%s", state_file_.GetDowngradeMessage().c_str());
        return;
    }
    CoreLock lock;
    run_context_->stat->SetLoadStart(static_cast<int64_t>(time(nullptr)));
    std::unique_ptr<BencodedDict> pending = state_file_.TakePendingState();
    if (!pending) pending = std::make_unique<BencodedDict>();
    lock.Unlock();
    Upgrade::BackupStateOnVersionChange(*pending);
    lock.Lock();
    if (stopping_) return;
    const BencodedDict& state = *pending;

    const CoreStateHeader header = CoreStateFile::ReadHeader(state);
    bool ordinary_folder_seen = false;
    OwnPeerIdKeeper peer_id = PeerIdKeeper();
    if (!header.has_version || header.version != kStateVersion)
        run_context_->stat->SendUpgradeEvent(header.has_version ? header.version.c_str() : nullptr);
    if (state_file_.PrepareLoad(state, peer_id)) {
        SettlePeerId();
        device_name_ = header.device;
        {
            std::lock_guard<std::mutex> hold(event_id_mutex_);
            next_event_id_ = header.next_event_id;
        }
        // Restored before any transfer exists, without a limit or an action.
        if (header.paused && run_context_->settings->Get<bool>(TS_allow_pause_from_ui))
            pause_state_.Set(SuspendState::kUser, 0, nullptr);
        if (const BencodedDict* stored = state.GetDict("identity"))
            identity_ = std::make_shared<UserIdentity>(*stored);
        // Whatever its origin, an identity that is not whole is dropped.
        if (identity_ && !identity_->IsValid()) identity_.reset();
        run_context_->stat->Load(state);
        session_stats_.Start();
        if (const BencodedDict* cloud = state.GetDict("cloud"))
            run_context_->cloud_credentials->Load(*cloud);
        FolderConfigCache::Load(state);
        ordinary_folder_seen = LoadStateRecords(state, header.total_entries);
        notifications_.Load(state.GetDict("notifications"));
        access_requests_->Load(state);
        LoadAgentTags(state.GetList("tags"));
    } else {
        StartWithEmptyConfig();
    }
    if (!ordinary_folder_seen) GetListeners().Notify(&SyncCoreListener::OnBeforeFoldersLoaded);
    if (header.has_version && header.version != kStateVersion) {
        ManagerUpgradeSteps steps(config_ && config_->use_gui, GetGeneralSettings());
        Upgrade::UpgradeState(header.version, steps);
    }
    // Also after an empty start: a missing schedule is the default one.
    speed_scheduler_.Load(state.GetDict("speed_schedule"));
    last_expiry_check_ = GetCachedSteadySeconds();
    state_loaded_ = true;
    run_context_->stat->SetLoadEnd(static_cast<int64_t>(time(nullptr)));
    if (SyncMasterFolder* device_folder = master_folder_controller_->GetMasterFolder())
        device_folder->Init();
    GetListeners().Notify(&SyncCoreListener::OnConfigLoaded);
    if (config_ && config_->management_server && !config_->management_server->host.empty())
        StartManagedClient(state.GetDict("HVN"));
    // Whoever keeps history records has registered by now; a later handler
    // would see only part of the history.
    history_reporter_.CloseRegistration();
    NotifyDesktopLogicStateLoaded();
    // The actions asked while the state loaded, in their order.
    if (desktop_tasks_) desktop_tasks_->logic().RunDelayedTasks();
}

bool SyncManager::LoadStateRecords(const BencodedDict& state, int64_t total_entries) {
    const BencodedList* folders = state.GetList("folders");
    const BencodedList* jobs = state.GetList("transfer_jobs");
    size_t folder_count = folders ? folders->GetCount() : 0;
    size_t job_count = jobs ? jobs->GetCount() : 0;
    load_progress_.Begin(static_cast<int64_t>(folder_count + job_count), total_entries,
                         static_cast<int64_t>(GetMicroseconds()));

    bool ordinary_folder_seen = false;
    for (size_t i = 0; i < folder_count; ++i) {
        const BencEntity* record = folders->GetAt(i);
        const BencodedDict* dict = record->AsDict();
        int64_t type = dict ? dict->GetInt64("folder_type", 0) : 0;
        if (!ordinary_folder_seen && type == 0) {
            ordinary_folder_seen = true;
            GetListeners().Notify(&SyncCoreListener::OnBeforeFoldersLoaded);
        }
        std::unique_ptr<BaseTransfer> folder =
            dict ? CreateTransfer(static_cast<int32_t>(type)) : nullptr;
        if (folder && folder->LoadFromDict(*dict)) {
            const int64_t entries = folder->GetTreeFileCount();
            BaseTransfer* added = AddLoadedFolder(std::move(folder));
            if (auto* device_folder = dynamic_cast<SyncMasterFolder*>(added))
                master_folder_controller_->AttachFolder(device_folder);
            load_progress_.RecordLoaded(entries, static_cast<int64_t>(GetMicroseconds()));
            continue;
        }
        // A folder removed with its files whose removal is now settled
        // leaves no record behind.
        const auto* shared = dynamic_cast<const SyncFolder*>(folder.get());
        if (shared != nullptr && shared->IsRecordDropped()) {
            load_progress_.RecordSkipped();
            continue;
        }
        // A record this run cannot load goes back into the next save as it was.
        state_file_.KeepUnloadedFolder(*record);
        load_progress_.RecordSkipped();
    }
    for (size_t i = 0; i < job_count; ++i) {
        const BencEntity* record = jobs->GetAt(i);
        const BencodedDict* dict = record->AsDict();
        std::unique_ptr<TransferJob> job = dict ? TransferJob::Load(run_context_, *dict) : nullptr;
        if (job) {
            const int64_t entries = job->GetTreeFileCount();
            AddTransferJob(std::move(job));
            load_progress_.RecordLoaded(entries, static_cast<int64_t>(GetMicroseconds()));
            continue;
        }
        // A record of a kind this build does not make goes back into the
        // next save as it was.
        state_file_.KeepUnloadedTransferJob(*record);
        load_progress_.RecordSkipped();
    }
    return ordinary_folder_seen;
}

void SyncManager::StartWithEmptyConfig() {
    OwnPeerIdKeeper peer_id = PeerIdKeeper();
    state_file_.ChoosePeerIdForEmptyStart(peer_id);
    SettlePeerId();
    device_name_ = GetComputerName();
    {
        std::lock_guard<std::mutex> hold(event_id_mutex_);
        next_event_id_ = 0;
    }
    run_context_->stat->Load(BencodedDict());
    // The program's first start on this storage: the event waits in the
    // statistics' queue for the first tick.
    if (program_core_ && options_.first_run) run_context_->stat->SendInstallEvent();
    session_stats_.Start();
    notifications_.Load(nullptr);
    CoreLock lock;
    // The peer id lives in the settings file; both files are written together
    // so that the next start finds the same identity.
    std::vector<std::string> unsaved;
    if (program_core_ && !SaveSettings(*run_context_->env))
        unsaved.push_back(UnsavedFileText(kSettingsFileName, GetSettingsSaveError()));
    if (!SaveStateFile()) {
        LogMessage(LOG_CORE,
                   "SyncManager::StartWithEmptyConfig: failed to save configuration file");
        unsaved.push_back(UnsavedFileText(kSyncStateFileName, state_file_.GetLastWriteError()));
    }
    // A new storage folder on a full disk would otherwise run on with nothing
    // kept, and the log that would say so cannot be written either.
    if (!unsaved.empty()) {
        std::string text = "Can't save the new state in " + GetStorageFolder() + " (";
        for (size_t i = 0; i < unsaved.size(); ++i) text += (i ? ", " : "") + unsaved[i];
        LogConsoleError(text + "): nothing this run does is kept until a save succeeds");
    }
}

bool SyncManager::SaveStateFile() {
    CoreLock lock;
    return state_file_.SaveNow(*this);
}

bool SyncManager::SaveStateIfDue() {
    CoreLock lock;
    // Before the state is loaded there is only an empty one to write.
    if (!state_loaded_) return true;
    return state_file_.SaveIfDue(*this, GetCachedSteadySeconds());
}

int32_t SyncManager::GetSaveInterval() {
    return GetGeneralSettings().config_save_interval.load();
}

int64_t SyncManager::GetNextEventId() {
    std::lock_guard<std::mutex> hold(event_id_mutex_);
    return next_event_id_ < 0 ? 0 : next_event_id_;
}

// Each live folder writes its own record (jobs join once they can be made); the
// records kept from the load are written by the state file itself.
bool SyncManager::SerializeFolders(SyncSerializer& out) {
    for (BaseTransfer* folder : folders_)
        if (!folder->Serialize(out)) return false;
    return true;
}

bool SyncManager::SerializeTransferJobs(SyncSerializer& out) {
    for (BaseTransfer* job : transfer_jobs_)
        if (!job->Serialize(out)) return false;
    return true;
}

void SyncManager::SaveStatistics(SyncSerializer& out) {
    run_context_->stat->Save(out);
}

bool SyncManager::SaveSections(SyncSerializer& out) {
    if (identity_) {
        BencodedDict identity;
        if (!identity_->Save(identity)) return false;
        out.AppendString("identity").AppendEntity(identity);
    }
    BencodedDict cloud;
    run_context_->cloud_credentials->Save(cloud);
    out.AppendString("cloud").AppendEntity(cloud);
    FolderConfigCache::Save(out);
    access_requests_->Save(out);
    BencodedDict notifications;
    notifications_.Save(notifications);
    out.AppendString("notifications").AppendEntity(notifications);
    if (managed_client_) {
        out.AppendString("HVN").AppendToken(SyncSerializer::DictBegin);
        managed_client_->SaveState(out);
        out.AppendToken(SyncSerializer::DictEnd);
    }
    out.AppendString("speed_schedule").AppendToken(SyncSerializer::DictBegin);
    speed_scheduler_.Save(out);
    out.AppendToken(SyncSerializer::DictEnd);
    BencodedDict root_settings;
    run_context_->settings->SaveLocalValues(root_settings);
    out.AppendString("sett").AppendEntity(root_settings);
    agent_tags_.Serialize(out);
    return true;
}
