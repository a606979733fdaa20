#include "sync/app/manager_ui_core.h"

#include "sync/app/apply_settings.h"
#include "sync/app/config_file.h"
#include "sync/app/sync_manager.h"
#include "sync/core/core_lock.h"
#include "sync/core/core_state.h"
#include "sync/core/run_context.h"
#include "sync/core/suspend_state.h"
#include "sync/core/sync_log_controller.h"
#include "sync/mac/system_resources.h"
#include "sync/transfer/base_transfer.h"
#include "sync/util/benc_entity.h"

bool ManagerUiCore::IsStateLoaded() {
    return manager_->HasLoadedState();
}

UiLoadProgress ManagerUiCore::GetLoadProgress() {
    const CoreStateLoadProgress& progress = manager_->GetLoadProgress();
    UiLoadProgress out;
    out.total = progress.GetExpected();
    out.loaded = progress.GetLoaded();
    out.entries_total = progress.GetTotalEntries();
    out.entries_loaded = progress.GetLoadedEntries();
    out.entries_current = progress.GetLoadedEntries();
    out.avg_speed = progress.GetRate();
    return out;
}

std::vector<BaseTransfer*> ManagerUiCore::GetFolders() {
    return manager_->GetFolders();
}

std::vector<BaseTransfer*> ManagerUiCore::GetTransferJobs() {
    return manager_->GetTransferJobs();
}

BaseTransfer* ManagerUiCore::FindFolderById(uint64_t id) {
    return manager_->FindFolderById(id);
}

BaseTransfer* ManagerUiCore::FindTransferJob(uint64_t id) {
    for (BaseTransfer* job : manager_->GetTransferJobs())
        if (job != nullptr && job->GetTransferId() == id) return job;
    return nullptr;
}

BaseTransfer* ManagerUiCore::AddFolder(const AddFolderParams& params, SYNC_ERROR* error) {
    BaseTransfer* folder = manager_->AddFolder(params, error);
    if (folder != nullptr) manager_->RequestSave();
    return folder;
}

std::vector<int32_t> ManagerUiCore::GetPauseSources() {
    std::vector<int32_t> sources;
    for (int32_t source = SuspendState::kUser; source <= SuspendState::kNetworkChange; ++source)
        if (manager_->GetPauseState().IsSet(static_cast<SuspendState::Source>(source)))
            sources.push_back(source);
    return sources;
}

void ManagerUiCore::PauseByUser(bool pause) {
    if (pause)
        manager_->Pause(SuspendState::kUser, 0);
    else
        manager_->Resume(SuspendState::kUser);
}

bool ManagerUiCore::IsPathAllowed(const std::string& path, int32_t mode, std::string* canonical) {
    return manager_->IsPathAllowed(path, mode, canonical);
}

std::string ManagerUiCore::GetDefaultFolderPath() {
    return manager_->GetDefaultFolderPath(false);
}

void ManagerUiCore::Quit(const std::string& reason) {
    SyncManager::Quit(0, reason.c_str());
}

void ManagerUiCore::ApplySettings(bool notify) {
    ::ApplySettings(false, notify);
}

std::shared_ptr<CoreState> ManagerUiCore::GetCoreState() {
    return manager_->GetRunContext()->core_state.lock();
}

std::shared_ptr<SyncLogController> ManagerUiCore::GetHistory() {
    return manager_->GetRunContext()->history.lock();
}

std::shared_ptr<UserIdentity> ManagerUiCore::GetIdentity() {
    return manager_->GetIdentity();
}

uint32_t ManagerUiCore::GetDownloadSpeed() {
    return manager_->GetDownloadSpeed();
}

uint32_t ManagerUiCore::GetUploadSpeed() {
    return manager_->GetUploadSpeed();
}

int64_t ManagerUiCore::GetDiskLoad() {
    int64_t largest = 0;
    for (const SessionStatController::DiskAverage& disk :
         manager_->GetSessionStats().GetDiskAverages(1))
        if (disk.load > largest) largest = disk.load;
    return largest;
}

std::string ManagerUiCore::GetDeviceName() {
    return manager_->GetDeviceName();
}

bool ManagerUiCore::IsDebugLoggingEnabled() {
    return manager_->IsDebugLoggingEnabled();
}

int64_t ManagerUiCore::GetCpuLoad() {
    return SystemResources::GetCpuLoad();
}

void ManagerUiCore::WriteFolderStats(BencodedList& out) {
    manager_->GetSessionStats().WriteFolderStats(out);
}

UiConfigFacts ManagerUiCore::GetConfigFacts() {
    UiConfigFacts facts;
    const std::shared_ptr<SyncConfig> config = manager_->GetConfig();
    if (!config) return facts;
    facts.listen_configured = !config->listen.empty();
    facts.credentials_configured =
        !config->password.empty() || !config->password_hash.empty() || !config->login.empty();
    facts.port_configured = config->listening_port > 0;
    return facts;
}
