/*
 * Answers the local API's calls by forwarding them to the manager, adding only what the two
 * interfaces don't share: fallbacks for absent parts, conversions of limits and a few objects made
 * on demand. Rate limits go two ways, into the stored settings and into the running speed
 * scheduler. Language calls go to the front end, and SaveAndApplySettings writes the settings out
 * before applying them to the manager. The device folder's API is built on first use and kept,
 * while each speed test gets a context of its own.
 */
#include "sync/app/manager_api_core.h"

#include "sync/app/apply_settings.h"
#include "sync/app/manager_core_folders.h"
#include "sync/app/sync_manager.h"
#include "sync/core/core_listener_list.h"
#include "sync/core/run_context.h"
#include "sync/discovery/net_speed_test.h"
#include "sync/gui/ui_front_end.h"
#include "sync/keys/access_request_list.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/setting_texts.h"
#include "sync/settings/settings_file.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/torrent_controller.h"

namespace {

// The rate settings take 0 for no limit.
void StoreRateLimit(const char* key, int64_t limit) {
    const uint32_t id = FindSettingId(key);
    // An unknown key is dropped without a log line, unlike a refused value below.
    if (id == kSettingIdNotFound) return;
    // Zero, negative limits and those above INT32_MAX are all stored as 0: 500 stays 500, while -1
    // and 3000000000 both become 0.
    const int64_t value = limit > 0 && limit <= INT32_MAX ? limit : 0;
    if (!SetSettingFromText(id, std::to_string(value)))
        LogMessage(LOG_API, "APIv1: %s %lld refused\n", key, static_cast<long long>(limit));
}

}  // namespace

// A null front end is replaced by the headless one, so front_end_ is never null and the language
// methods can use it unchecked.
ManagerApiCore::ManagerApiCore(SyncManager* manager, std::shared_ptr<UiFrontEnd> front_end)
    : manager_(manager),
      device_(manager),
      front_end_(front_end ? std::move(front_end) : std::make_shared<HeadlessUiFrontEnd>()) {}

ManagerApiCore::~ManagerApiCore() = default;

bool ManagerApiCore::IsStateLoaded() const {
    return manager_->HasLoadedState();
}

CoreFolders& ManagerApiCore::folders() {
    return *manager_->GetCoreFolders();
}

void ManagerApiCore::AddCoreListener(SyncCoreListener* listener, const char* name) {
    manager_->AddCoreListener(CoreListenerEntry(listener, name));
}

// Takes the pointer alone; the name given when adding plays no part here.
void ManagerApiCore::RemoveCoreListener(SyncCoreListener* listener) {
    manager_->RemoveCoreListener(listener);
}

// Passes null for the canonical path, as this interface only reports yes or no; ManagerApiDevice
// has the variant that hands the path back.
bool ManagerApiCore::IsPathAllowed(const std::string& path, int32_t mode) {
    return manager_->IsPathAllowed(path, mode, nullptr);
}

std::vector<BaseTransfer*> ManagerApiCore::GetTransferJobs() {
    return manager_->GetTransferJobs();
}

TransferJob* ManagerApiCore::CreateTransferJob(int32_t type, std::shared_ptr<FolderKey> key,
                                               const std::string& dir, SYNC_ERROR* error) {
    return manager_->CreateTransferJob(type, std::move(key), dir, nullptr, error);
}

bool ManagerApiCore::RemoveTransferJob(BaseTransfer* job) {
    // The delivered files are the user's: only the job's own data goes.
    return manager_->RemoveTransfer(job, true, false);
}

std::string ManagerApiCore::GetDeviceName() {
    return manager_->GetDeviceName();
}

void ManagerApiCore::SetDeviceName(const std::string& name) {
    manager_->SetDeviceName(name);
}

SYNC_ERROR ManagerApiCore::SetIdentity(std::shared_ptr<UserIdentity> identity) {
    return manager_->SetIdentity(std::move(identity));
}

PeerID ManagerApiCore::GetPeerId() {
    return manager_->GetOwnPeerId();
}

// Quitting is a static call on SyncManager, here with exit code 0 and the caller's reason.
void ManagerApiCore::Quit(const std::string& reason) {
    SyncManager::Quit(0, reason.c_str());
}

size_t ManagerApiCore::GetTorrentCount() {
    TorrentController* torrents = manager_->GetTorrentController();
    return torrents != nullptr ? torrents->GetTorrentCount() : 0;
}

void ManagerApiCore::SetGlobalDownloadLimit(int64_t limit) {
    StoreRateLimit("max_dl_rate", limit);
    // The scheduler gets -1 where the setting gets 0, so the two conversions must stay apart: a
    // limit of 0 stores "0" but passes -1 here, while 500 goes to both as 500.
    manager_->GetSpeedScheduler().SetGlobalDownloadLimit(limit > 0 ? limit : -1);
}

void ManagerApiCore::SetGlobalUploadLimit(int64_t limit) {
    StoreRateLimit("max_ul_rate", limit);
    manager_->GetSpeedScheduler().SetGlobalUploadLimit(limit > 0 ? limit : -1);
}

std::string ManagerApiCore::LanguageIdToCode(int32_t id) {
    return front_end_->LanguageIdToCode(id);
}

int32_t ManagerApiCore::LanguageCodeToId(const std::string& code) {
    return front_end_->LanguageCodeToId(code);
}

void ManagerApiCore::LoadLanguage(int32_t id) {
    front_end_->LoadLanguage(id);
}

void ManagerApiCore::SaveAndApplySettings() {
    // The context may be null or carry no environment; the save then uses the default one. Its
    // result isn't looked at, so the settings are applied to the running core either way.
    const std::shared_ptr<RunContext>& context = manager_->GetRunContext();
    // A failed save logs its cause and raises the core's error itself.
    SaveSettings(context && context->env != nullptr ? *context->env : Env::Default());
    ::ApplySettings(manager_, false, false);
}

// Hands out the core's own settings object, not a copy, so a change made through it reaches
// everyone who shares it. Null when there is no run context.
std::shared_ptr<TransferSettings> ManagerApiCore::GetDefaultFolderSettings() {
    const std::shared_ptr<RunContext>& context = manager_->GetRunContext();
    return context ? context->settings : nullptr;
}

std::vector<std::shared_ptr<AccessRequest>> ManagerApiCore::GetAccessRequests() {
    return manager_->GetAccessRequests().GetRequests();
}

void ManagerApiCore::AnswerAccessRequest(const std::shared_ptr<AccessRequest>& request,
                                         int32_t permissions) {
    // Listeners get the answer first; the save is only requested afterwards, so it comes after
    // they have been told.
    manager_->GetListeners().NotifyAccessRequest(request, permissions);
    manager_->RequestSave();
}

MyDevicesApi& ManagerApiCore::my_devices() {
    // The manager makes its device folder's controller after the web server.
    if (!my_devices_)
        my_devices_ = std::make_unique<MasterFolderApi>(
            manager_->GetMasterFolderController(),
            [manager = manager_] { return manager->GetDefaultFolderPath(false); });
    return *my_devices_;
}

std::shared_ptr<NetSpeedTest> ManagerApiCore::NewNetSpeedTest() {
    const std::shared_ptr<RunContext>& core = manager_->GetRunContext();
    const std::shared_ptr<DataPipeThreadConfig>& config = manager_->GetPipeConfig();
    // Null tells the caller that no test can be made: the run context, the pipe config or the
    // discovery service is absent.
    if (!core || !config || !core->discovery) return nullptr;
    auto test = std::make_shared<NetSpeedTest>();
    // The test shares the core's services; its settings are a layer over the
    // core's that no one else reads.
    test->context = std::make_shared<RunContext>(*core);
    // Only the copied context's pointer is replaced here, so the core's context keeps its own
    // settings. The core's settings are passed in as the base of the new layer.
    test->context->settings = std::make_shared<TransferSettings>(core->settings);
    test->config = config;
    return test;
}

bool ManagerApiCore::IsSyncing() {
    return manager_->IsActive();
}

GeneralSettings& ManagerApiCore::GetGeneralSettings() {
    return manager_->GetGeneralSettings();
}

// The pointer is borrowed from the run context, which keeps ownership; callers must not delete it.
// Null without a context or a store.
CloudCredentialsStore* ManagerApiCore::GetCloudCredentials() {
    const std::shared_ptr<RunContext>& context = manager_->GetRunContext();
    return context ? context->cloud_credentials.get() : nullptr;
}

UserNotifications& ManagerApiCore::notifications() {
    return manager_->GetNotifications();
}
