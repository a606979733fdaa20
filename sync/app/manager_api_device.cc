/*
 * Gives the API's device handlers their view of the manager: identity, pause and stop state, rate
 * limits, update checks, management server and tags. Most calls pass straight through. Pausing and
 * stopping are recorded per source, so the setters here change one source while the general
 * queries ask about any. Questions about the desktop go to a headless front end owned by this
 * object, and CheckForUpdates falls back to the core's updater when that front end starts nothing.
 */
#include "sync/app/manager_api_device.h"

#include "sync/app/apply_settings.h"
#include "sync/app/sync_manager.h"
#include "sync/core/core_lock.h"
#include "sync/core/run_context.h"
#include "sync/gui/auto_updater.h"
#include "sync/gui/ui_front_end.h"
#include "sync/keys/access_request_list.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/management/managed_client.h"
#include "sync/mydevices/identity_db.h"
#include "sync/mydevices/master_folder_controller.h"
#include "sync/mydevices/sync_master_folder.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/settings_file.h"

// Makes its own headless front end, so the answers about language, user name and auto start don't
// come from the front end given to ManagerApiCore.
ManagerApiDevice::ManagerApiDevice(SyncManager* manager)
    : manager_(manager), front_end_(std::make_unique<HeadlessUiFrontEnd>()) {}

ManagerApiDevice::~ManagerApiDevice() = default;

std::string ManagerApiDevice::GetPeerIdText() {
    return manager_->GetOwnPeerId().ToBase32();
}

std::string ManagerApiDevice::GetDeviceName() {
    return manager_->GetDeviceName();
}

void ManagerApiDevice::SetDeviceName(const std::string& name) {
    manager_->SetDeviceName(name);
}

// Asks about any source, while SetUserPaused sets and clears only the user's, so the two aren't a
// matching getter and setter.
bool ManagerApiDevice::IsPaused() {
    return manager_->GetPauseState().IsSet(SuspendState::kAny);
}

void ManagerApiDevice::SetUserPaused(bool paused) {
    if (paused)
        manager_->Pause(SuspendState::kUser, 0);
    else
        manager_->Resume(SuspendState::kUser);
}

bool ManagerApiDevice::IsDebugLoggingEnabled() {
    return manager_->IsDebugLoggingEnabled();
}

void ManagerApiDevice::SetDebugLogging(bool enabled) {
    manager_->SetDebugLogging(enabled);
}

std::string ManagerApiDevice::GetDefaultFolderPath() {
    return manager_->GetDefaultFolderPath(false);
}

bool ManagerApiDevice::IsPathAllowed(const std::string& path, int32_t mode,
                                     std::string* canonical) {
    return manager_->IsPathAllowed(path, mode, canonical);
}

// Goes to the scheduler only: nothing is stored in the settings, and the values pass as given,
// without ManagerApiCore's change of 0 to -1.
void ManagerApiDevice::SetGlobalRateLimits(int32_t download, int32_t upload) {
    manager_->GetSpeedScheduler().SetGlobalDownloadLimit(download);
    manager_->GetSpeedScheduler().SetGlobalUploadLimit(upload);
}

// The leading :: is needed in the body: without it the name would find this one-argument member,
// which hides the global function.
void ManagerApiDevice::ApplySettings(bool reopen_listeners) {
    ::ApplySettings(manager_, reopen_listeners, true);
}

void ManagerApiDevice::Quit(int exit_code) {
    SyncManager::Quit(exit_code, "");
}

// Needs a run context to exist, as GetPlatform does; the settings returned are the core's shared
// ones.
std::shared_ptr<TransferSettings> ManagerApiDevice::GetCoreSettings() {
    return manager_->GetRunContext()->settings;
}

std::shared_ptr<UserIdentity> ManagerApiDevice::GetIdentity() {
    return manager_->GetIdentity();
}

SYNC_ERROR ManagerApiDevice::SetIdentity(std::shared_ptr<UserIdentity> identity) {
    return manager_->SetIdentity(std::move(identity));
}

SYNC_ERROR ManagerApiDevice::CreateDeviceFolder() {
    return manager_->GetMasterFolderController().SetSecret(std::string(), 0, 0);
}

// Appends to *out without clearing it and skips records that hold no identity. False means there
// is no database, while true with nothing added means that no identities are known.
bool ManagerApiDevice::GetKnownIdentities(std::vector<std::shared_ptr<UserIdentity>>* out) {
    IdentityDB* database = manager_->GetIdentityDB();
    if (database == nullptr) return false;
    database->ForEach([out](const IdentityDB::IdentityDbRecord& record) {
        if (record.GetIdentity()) out->push_back(record.GetIdentity());
    });
    return true;
}

// Null stands both for no match and for no database.
std::shared_ptr<UserIdentity> ManagerApiDevice::FindKnownIdentity(const std::string& text) {
    IdentityDB* database = manager_->GetIdentityDB();
    return database != nullptr ? database->GetIdentityByText(text, false) : nullptr;
}

AccessRequestList* ManagerApiDevice::GetAccessRequests() {
    return &manager_->GetAccessRequests();
}

SyncLogController* ManagerApiDevice::GetHistory() {
    return manager_->GetEventLog();
}

// Gives -1 when there is no device folder, a value SetDefaultSyncLevel refuses.
int32_t ManagerApiDevice::GetDefaultSyncLevel() {
    SyncMasterFolder* folder = manager_->GetMasterFolderController().GetMasterFolder();
    return folder != nullptr ? folder->GetDefaultSyncLevel() : -1;
}

bool ManagerApiDevice::SetDefaultSyncLevel(int32_t level) {
    SyncMasterFolder* folder = manager_->GetMasterFolderController().GetMasterFolder();
    // Checked before anything is stored, so a refused call leaves the settings as they were.
    if (folder == nullptr || level < 0 || level > 2) return false;
    manager_->GetGeneralSettings().md_auto_add_folders.store(level != 0);
    // Level 0 turns md_auto_add_folders off and leaves is_aod at its last value; 1 stores true and
    // false, 2 stores true and true. Both flags are set before the folder is told to update its
    // mode, and the save comes last.
    if (level != 0) manager_->GetGeneralSettings().is_aod.store(level == 2);
    folder->SetConnectModeInitialized(true);
    folder->UpdateSelfDefaultMode();
    SaveSettings();
    return true;
}

std::shared_ptr<PlatformServices> ManagerApiDevice::GetPlatform() {
    return manager_->GetRunContext()->platform;
}

std::string ManagerApiDevice::GetFullUserName() {
    return front_end_->GetFullUserName();
}

bool ManagerApiDevice::IsCheckForUpdateEnabled() {
    return front_end_->IsCheckForUpdateEnabled();
}

// Changes nothing: the request is only logged, and IsCheckForUpdateEnabled answers as before.
void ManagerApiDevice::SetCheckForUpdate(bool enabled) {
    LogMessage(LOG_API, "REST API: no desktop: the update check stays %s (asked %s)",
               front_end_->IsCheckForUpdateEnabled() ? "on" : "off", enabled ? "on" : "off");
}

bool ManagerApiDevice::IsAutoStartEnabled() {
    return front_end_->IsAutoStartEnabled();
}

bool ManagerApiDevice::CheckForUpdates() {
    // Without a desktop update framework the core asks the update server
    // itself, as the pages' own action does.
    if (front_end_->CheckForUpdates()) return true;
    // Held as a shared pointer of its own, so the updater stays alive through the call. The
    // method's true means that a check was asked for, not that an update was found.
    const std::shared_ptr<AutoUpdater> updater = manager_->GetRunContext()->auto_updater;
    if (!updater) {
        LogMessage(LOG_API, "REST API: no update check to start: this program has no updater");
        return false;
    }
    updater->CheckNewVersion(AutoUpdater::kForced);
    return true;
}

std::string ManagerApiDevice::LanguageIdToCode(int32_t id) {
    return front_end_->LanguageIdToCode(id);
}

int32_t ManagerApiDevice::LanguageCodeToId(const std::string& code) {
    return front_end_->LanguageCodeToId(code);
}

void ManagerApiDevice::LoadLanguage(int32_t id) {
    front_end_->LoadLanguage(id);
}

// The two branches mirror each other: pause, then stop; on the way back transfers start first and
// the pause is lifted last. Only the kLocalApi source is touched, and seconds is ignored when
// resuming.
void ManagerApiDevice::SetClientApiPaused(bool paused, int32_t seconds) {
    if (paused) {
        manager_->Pause(SuspendState::kLocalApi, seconds);
        manager_->Stop(SuspendState::kLocalApi, seconds);
    } else {
        manager_->StartTransfers(SuspendState::kLocalApi);
        manager_->Resume(SuspendState::kLocalApi);
    }
}

bool ManagerApiDevice::IsTransfersStopped() {
    return manager_->GetStopState().IsSet(SuspendState::kAny);
}

// Reads only the local API's own entry, so transfers may be stopped by another source whatever
// this returns.
int32_t ManagerApiDevice::GetClientApiStopSeconds() {
    return manager_->GetStopState().GetValue(SuspendState::kLocalApi);
}

// On false, without a management client, neither output string is written.
bool ManagerApiDevice::GetManagementServer(std::string* address, std::string* state) {
    const std::shared_ptr<ManagedClient>& client = manager_->GetManagedClient();
    if (!client) return false;
    *address = client->GetServerAddress();
    *state = ManagedClient::GetStateName(client->GetState());
    return true;
}

AgentTags ManagerApiDevice::GetAgentTags() {
    return manager_->GetAgentTags();
}

void ManagerApiDevice::SetAgentTags(const AgentTags& tags) {
    // Takes the core lock itself, unlike the other methods here.
    CoreLock lock;
    manager_->UpdateAgentTags(tags, true);
}
