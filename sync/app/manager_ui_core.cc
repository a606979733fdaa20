/*
 * Carries the user interface's calls to the SyncManager and to the objects reached through it,
 * such as the speed scheduler, the session statistics, the notifications and the run context. The
 * manager pointer is the only state held here, so answers are read at the moment of the call and
 * nothing has to be refreshed. Changes to speed limits and the schedule go to the scheduler first
 * and are then followed by a save request; the device name and the email address are only passed
 * on. Lookups that may find nothing answer with null, false or an empty value, which callers have
 * to check.
 */
#include "sync/app/manager_ui_core.h"

#include <algorithm>

#include "sync/app/apply_settings.h"
#include "sync/app/config_file.h"
#include "sync/app/manager_core_folders.h"
#include "sync/app/sync_manager.h"
#include "sync/app/system_resources.h"
#include "sync/core/core_lock.h"
#include "sync/core/core_state.h"
#include "sync/core/run_context.h"
#include "sync/core/suspend_state.h"
#include "sync/core/sync_log_controller.h"
#include "sync/gui/program_ui.h"
#include "sync/http/webui_settings.h"
#include "sync/jobs/transfer_job.h"
#include "sync/keys/folder_key.h"
#include "sync/mydevices/identity_db.h"
#include "sync/notifications/email_collection.h"
#include "sync/notifications/feedback/base_feedback.h"
#include "sync/notifications/feedback/feedback_manager.h"
#include "sync/settings/global_settings.h"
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
    // Takes the same figure as entries_loaded, so the interface can't see the two differ.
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

// Scans the manager's job list and returns the first job with this id. Null entries are skipped,
// and null comes back when no job matches.
BaseTransfer* ManagerUiCore::FindTransferJob(uint64_t id) {
    for (BaseTransfer* job : manager_->GetTransferJobs())
        if (job != nullptr && job->GetTransferId() == id) return job;
    return nullptr;
}

TransferJob* ManagerUiCore::CreateTransferJob(int32_t type, std::shared_ptr<FolderKey> key,
                                              const std::string& path, SYNC_ERROR* error) {
    // The key is handed over with std::move, so nothing after this call may use it.
    return manager_->CreateTransferJob(type, std::move(key), path, nullptr, error);
}

bool ManagerUiCore::RemoveTransferJob(BaseTransfer* job) {
    // The two flags are fixed here; a caller of this method has no say in them.
    return manager_->RemoveTransfer(job, true, false);
}

// Compares the id in each transfer's key with the wanted one, over GetAllTransfers and not just
// GetFolders. A transfer without a key can't match.
bool ManagerUiCore::HasTransferOfFolder(const ByteVector& folder_id) {
    for (BaseTransfer* transfer : manager_->GetAllTransfers()) {
        const FolderKey* key = transfer != nullptr ? transfer->GetFolderKey() : nullptr;
        if (key != nullptr && key->GetId() == folder_id) return true;
    }
    return false;
}

// When the manager returns null, nothing is saved and the null goes back together with whatever
// the manager put in error.
BaseTransfer* ManagerUiCore::AddFolder(const AddFolderParams& params, SYNC_ERROR* error) {
    BaseTransfer* folder = manager_->AddFolder(params, error);
    // Written before the page hears of it: a crash right after must not
    // lose a folder the user was told of.
    if (folder != nullptr) manager_->SaveStateFile();
    return folder;
}

std::vector<int32_t> ManagerUiCore::GetPauseSources() {
    std::vector<int32_t> sources;
    // Walks the enum values from kUser to kNetworkChange, both included, so the result is in
    // ascending order. This relies on the sources lying between those two; one placed outside them
    // would not be reported.
    for (int32_t source = SuspendState::kUser; source <= SuspendState::kNetworkChange; ++source)
        if (manager_->GetPauseState().IsSet(static_cast<SuspendState::Source>(source)))
            sources.push_back(source);
    return sources;
}

// Both branches name only the kUser source. After a resume, GetPauseSources may still list other
// sources that hold the core paused.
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

bool ManagerUiCore::IsUiDebugOn() {
    // The flag lives in ProgramUi and is read with an atomic load, matching the store in
    // SetUiDebug.
    return manager_->GetProgramUi().debug_ui.load();
}

void ManagerUiCore::SetUiDebug(bool on) {
    manager_->GetProgramUi().debug_ui.store(on);
}

// The leading :: in the body is needed: without it the name would resolve to this method, whose
// parameters don't fit the call.
void ManagerUiCore::ApplySettings(bool notify) {
    ::ApplySettings(manager_, false, notify);
}

// The run context holds the core state weakly. The result is null once that state is gone;
// otherwise the returned pointer keeps it alive for as long as the caller holds it.
std::shared_ptr<CoreState> ManagerUiCore::GetCoreState() {
    return manager_->GetRunContext()->core_state.lock();
}

// Locked from a weak pointer like the core state, so this too can be null.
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

// Takes the highest load of the drives over a window of one second. Averages of 120, 4500 and 0
// give 4500, and no drives at all give 0. Drives that the statistics hide from their own lists
// count here too.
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
    // Without a config the caller gets the default values of UiConfigFacts.
    if (!config) return facts;
    facts.listen_configured = !config->listen.empty();
    // One filled field is enough, so a login without a password already counts.
    facts.credentials_configured =
        !config->password.empty() || !config->password_hash.empty() || !config->login.empty();
    facts.port_configured = config->listening_port > 0;
    return facts;
}

std::vector<std::string> ManagerUiCore::RemoveFoldersOfShare(BaseTransfer* folder,
                                                             bool from_all_devices) {
    // Held across both the check and the removal, so the list can't change between them under this
    // lock.
    CoreLock lock;
    const std::vector<BaseTransfer*> folders = manager_->GetFolders();
    // The pointer is only compared, not dereferenced, before it is found in the current list. A
    // folder that has been removed meanwhile therefore ends in an empty result.
    if (folder == nullptr || std::find(folders.begin(), folders.end(), folder) == folders.end())
        return {};
    std::vector<std::string> removed =
        manager_->RemoveFolderWithCopies(folder, true, false, from_all_devices);
    // A removal that took nothing away leaves the state as it was, so no save is asked for.
    if (!removed.empty()) manager_->RequestSave();
    return removed;
}

bool ManagerUiCore::FindDeviceFolderRecord(uint64_t id, std::string* name) {
    DeviceFolderRecord record;
    // When no record is found, name keeps the value it had.
    if (!manager_->GetCoreFolders()->FindDeviceFolderRecord(id, &record)) return false;
    if (name != nullptr) *name = record.name;
    return true;
}

bool ManagerUiCore::RemoveDeviceFolderRecord(uint64_t id) {
    return manager_->GetCoreFolders()->RemoveDeviceFolderRecord(id);
}

void ManagerUiCore::SetLanDiscovery(BaseTransfer* folder, bool enabled) {
    manager_->GetCoreFolders()->SetLanDiscovery(folder, enabled);
}

void ManagerUiCore::RequestSave() {
    manager_->RequestSave();
}

void ManagerUiCore::SetDeviceName(const std::string& name) {
    manager_->SetDeviceName(name);
}

void ManagerUiCore::SetDebugLogging(bool enabled) {
    manager_->SetDebugLogging(enabled);
}

bool ManagerUiCore::SetDefaultSyncLevel(int32_t level) {
    // The device folder keeps the level; without one there is nothing to
    // keep it in.
    (void)level;
    return false;
}

void ManagerUiCore::SetGlobalDownloadLimit(int64_t limit) {
    // Set before the save is requested, so that the save finds the new limit.
    manager_->GetSpeedScheduler().SetGlobalDownloadLimit(limit);
    manager_->RequestSave();
}

void ManagerUiCore::SetGlobalUploadLimit(int64_t limit) {
    manager_->GetSpeedScheduler().SetGlobalUploadLimit(limit);
    manager_->RequestSave();
}

void ManagerUiCore::SetScheduleRules(const BencEntity& rules) {
    manager_->GetSpeedScheduler().SetRules(rules);
    manager_->RequestSave();
}

bool ManagerUiCore::GetScheduleRules(BencodedList* rules) {
    SpeedScheduler& scheduler = manager_->GetSpeedScheduler();
    // The rules are filled in whether or not the schedule is on; the return value alone tells
    // whether they apply.
    scheduler.GetRules(rules);
    return scheduler.IsEnabled();
}

void ManagerUiCore::DisableSchedule() {
    manager_->GetSpeedScheduler().Disable();
    manager_->RequestSave();
}

std::shared_ptr<TransferSettings> ManagerUiCore::GetDefaultFolderSettings() {
    // This is the run context's own settings object, not a copy: changes made through the pointer
    // reach everyone who shares it.
    return manager_->GetRunContext()->settings;
}

void ManagerUiCore::WriteNotifications(BencodedDict& reply) {
    manager_->GetNotifications().Serialize(reply);
}

int32_t ManagerUiCore::DeleteNotification(const std::string& id) {
    const int32_t result = manager_->GetNotifications().DeleteNotification(id);
    // Zero is the success code. Other codes go back to the caller without a save.
    if (result == 0) manager_->RequestSave();
    return result;
}

bool ManagerUiCore::SendFeedback(const std::string& email, const std::string& issue,
                                 const std::string& text, bool send_logs, bool anonymous) {
    FeedbackManager* reports = manager_->GetFeedbackManager();
    if (reports == nullptr) return false;
    // True says only that a feedback object was returned, not that the report has arrived.
    return reports->SendFeedback(email, issue, text, send_logs, anonymous, {}) != nullptr;
}

bool ManagerUiCore::CancelActiveFeedback() {
    FeedbackManager* reports = manager_->GetFeedbackManager();
    // The shared pointer keeps the report alive through Cancel, even if the feedback manager lets
    // go of it meanwhile.
    const std::shared_ptr<BaseFeedback> active =
        reports != nullptr ? reports->GetActiveFeedback() : nullptr;
    if (!active) return false;
    active->Cancel();
    return true;
}

void ManagerUiCore::SetEmail(const std::string& address, const std::string& target) {
    manager_->GetEmailCollection().SetEmail(address, target);
}

bool ManagerUiCore::IsEmailSet() {
    return manager_->GetEmailCollection().IsEmailSet();
}

int32_t ManagerUiCore::SetIdentity(std::shared_ptr<UserIdentity> identity) {
    return static_cast<int32_t>(manager_->SetIdentity(std::move(identity)));
}

// Null covers two cases: there is no identity database, or it returned no identity for the text.
std::shared_ptr<UserIdentity> ManagerUiCore::FindKnownIdentity(const std::string& text) {
    IdentityDB* known = manager_->GetIdentityDB();
    return known != nullptr ? known->GetIdentityByText(text, false) : nullptr;
}

AccessRequestList* ManagerUiCore::GetAccessRequests() {
    // The address of an object the manager hands out by reference: it is not null, and the caller
    // must not delete it.
    return &manager_->GetAccessRequests();
}

void ManagerUiCore::WriteSpeedStats(BencodedDict& out) {
    manager_->GetSessionStats().WriteSpeedStats(out);
}

void ManagerUiCore::ResetSessionStats() {
    manager_->GetSessionStats().ResetSession();
}

void ManagerUiCore::GetGlobalStats(int32_t kind, BencodedList& out, int64_t from, int64_t to) {
    manager_->GetSessionStats().GetGlobalStats(kind, out, from, to);
}

void ManagerUiCore::WriteDisks(BencodedList& out) {
    manager_->GetSessionStats().WriteDisks(out);
}

void ManagerUiCore::GetDiskStats(int32_t kind, int64_t disk, BencodedList& out, int64_t from,
                                 int64_t to) {
    manager_->GetSessionStats().GetDiskStats(kind, disk, out, from, to);
}

std::shared_ptr<Stat> ManagerUiCore::GetStat() {
    return manager_->GetRunContext()->stat;
}

std::shared_ptr<AutoUpdater> ManagerUiCore::GetAutoUpdater() {
    return manager_->GetRunContext()->auto_updater;
}

std::shared_ptr<PlatformServices> ManagerUiCore::GetPlatform() {
    return manager_->GetRunContext()->platform;
}

WebuiSettings& ManagerUiCore::GetWebuiSettings() {
    // A reference to the manager's settings. Writing through it asks for no save, so the caller
    // has to call RequestSave when the change must last.
    return manager_->GetWebuiSettings();
}

GeneralSettings& ManagerUiCore::GetGeneralSettings() {
    return manager_->GetGeneralSettings();
}

MasterFolderController* ManagerUiCore::GetMasterFolderController() {
    return &manager_->GetMasterFolderController();
}
