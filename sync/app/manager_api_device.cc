#include "sync/app/manager_api_device.h"

#include "sync/app/apply_settings.h"
#include "sync/app/core_state_file.h"
#include "sync/app/sync_manager.h"
#include "sync/core/run_context.h"
#include "sync/gui/ui_front_end.h"
#include "sync/logging/pnlog.h"

ManagerApiDevice::ManagerApiDevice(SyncManager* manager)
    : manager_(manager), front_end_(std::make_unique<HeadlessUiFrontEnd>()) {}

ManagerApiDevice::~ManagerApiDevice() = default;

std::string ManagerApiDevice::GetPeerIdText() {
    return GetOwnPeerId().ToBase32();
}

std::string ManagerApiDevice::GetDeviceName() {
    return manager_->GetDeviceName();
}

void ManagerApiDevice::SetDeviceName(const std::string& name) {
    manager_->SetDeviceName(name);
}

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

void ManagerApiDevice::SetGlobalRateLimits(int32_t download, int32_t upload) {
    manager_->GetSpeedScheduler().SetGlobalDownloadLimit(download);
    manager_->GetSpeedScheduler().SetGlobalUploadLimit(upload);
}

void ManagerApiDevice::ApplySettings(bool reopen_listeners) {
    ::ApplySettings(reopen_listeners, true);
}

void ManagerApiDevice::Quit(int exit_code) {
    SyncManager::Quit(exit_code, "");
}

std::shared_ptr<TransferSettings> ManagerApiDevice::GetCoreSettings() {
    return manager_->GetRunContext()->settings;
}

std::string ManagerApiDevice::GetFullUserName() {
    return front_end_->GetFullUserName();
}

bool ManagerApiDevice::IsCheckForUpdateEnabled() {
    return front_end_->IsCheckForUpdateEnabled();
}

void ManagerApiDevice::SetCheckForUpdate(bool enabled) {
    LogMessage(LOG_API, "REST API: no desktop: the update check stays %s (asked %s)",
               front_end_->IsCheckForUpdateEnabled() ? "on" : "off", enabled ? "on" : "off");
}

bool ManagerApiDevice::IsAutoStartEnabled() {
    return front_end_->IsAutoStartEnabled();
}

void ManagerApiDevice::CheckForUpdates() {
    LogMessage(LOG_API, "REST API: no desktop: no update check to start");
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
