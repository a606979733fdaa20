#include "sync/app/manager_notification_host.h"

#include <ctime>

#include "sync/app/sync_manager.h"
#include "sync/core/core_listener_list.h"
#include "sync/core/core_lock.h"
#include "sync/core/run_context.h"
#include "sync/lang/localize.h"
#include "sync/logging/pnlog.h"
#include "sync/mydevices/identity_db.h"
#include "sync/mydevices/master_folder_controller.h"
#include "sync/mydevices/sync_master_folder.h"
#include "sync/notifications/feedback/base_feedback.h"
#include "sync/notifications/feedback/feedback_manager.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/settings_file.h"
#include "sync/util/posix/thrsync_posix.h"

int64_t ManagerNotificationHost::Now() const {
    return GetNotificationsTime();
}

int64_t ManagerNotificationHost::CoreSeconds() const {
    return static_cast<int64_t>(time(nullptr));
}

std::string ManagerNotificationHost::NewId() {
    uint64_t value = 0;
    if (GetRandomBytes(&value, sizeof value) < sizeof value) value = 0;
    return std::to_string(value);
}

void ManagerNotificationHost::Fire(const ApiSerializable& record) {
    SyncManager* manager = manager_.load();
    if (manager == nullptr) return;
    CoreLock lock;
    manager->GetListeners().Notify(&SyncCoreListener::OnEventNotification, record);
}

SyncMasterFolder* ManagerNotificationHost::GetDeviceFolder() {
    SyncManager* manager = manager_.load();
    return manager != nullptr ? manager->GetMasterFolderController().GetMasterFolder() : nullptr;
}

bool ManagerNotificationHost::HasSeveralDevices() {
    SyncMasterFolder* folder = GetDeviceFolder();
    return folder != nullptr && folder->GetDevices().size() > 1;
}

bool ManagerNotificationHost::FindFolderError(const BaseTransfer* folder, int32_t* code) {
    SyncManager* manager = manager_.load();
    if (manager == nullptr || folder == nullptr) return false;
    CoreLock lock;
    for (BaseTransfer* held : manager->GetFolders()) {
        if (held != folder) continue;
        *code = static_cast<int32_t>(held->GetFolderState().GetErrorCode());
        return true;
    }
    return false;
}

bool ManagerNotificationHost::FindIdentityName(const ByteVector& id, std::string* name) {
    SyncManager* manager = manager_.load();
    IdentityDB* identities = manager != nullptr ? manager->GetIdentityDB() : nullptr;
    if (identities == nullptr) return false;
    const std::shared_ptr<UserIdentity> identity = identities->GetIdentity(id, false);
    if (!identity) return false;
    *name = identity->GetUserName();
    return true;
}

ByteVector ManagerNotificationHost::GetOwnUserId() {
    SyncManager* manager = manager_.load();
    if (manager == nullptr || !manager->GetIdentity()) return ByteVector();
    return manager->GetIdentity()->GetId();
}

std::string ManagerNotificationHost::Localize(const char* english) {
    return LocalizeString(english);
}

bool ManagerNotificationHost::IsStateLoaded() {
    SyncManager* manager = manager_.load();
    return manager != nullptr && manager->HasLoadedState();
}

bool ManagerNotificationHost::IsShuttingDown() {
    SyncManager* manager = manager_.load();
    return manager == nullptr || manager->IsStopping();
}

int64_t ManagerNotificationHost::GetInstallTime() {
    // Read, never set here: the installation time is fixed where the
    // settings are first shown; until then this is a new installation.
    const int64_t installed = g_settings.install_time.load();
    return installed != 0 ? installed : Now();
}

size_t ManagerNotificationHost::CountUserFolders() {
    SyncManager* manager = manager_.load();
    return manager != nullptr ? manager->CountUserFolders() : 0;
}

std::vector<BaseTransfer*> ManagerNotificationHost::GetFolders() {
    SyncManager* manager = manager_.load();
    return manager != nullptr ? manager->GetFolders() : std::vector<BaseTransfer*>();
}

size_t ManagerNotificationHost::CountPendingAccessRequests() {
    SyncManager* manager = manager_.load();
    return manager != nullptr ? manager->GetAccessRequests().CountPending() : 0;
}

bool ManagerNotificationHost::AddListener(SyncCoreListener* listener, const char* name) {
    SyncManager* manager = manager_.load();
    return manager != nullptr && manager->AddCoreListener(CoreListenerEntry(listener, name));
}

void ManagerNotificationHost::RemoveListener(SyncCoreListener* listener) {
    if (SyncManager* manager = manager_.load()) manager->RemoveCoreListener(listener);
}

bool ManagerNotificationHost::WasBannerShown() {
    return g_settings.new_sync_banner_was_shown.load();
}

void ManagerNotificationHost::SetBannerShown() {
    g_settings.new_sync_banner_was_shown.store(true);
    SyncManager* manager = manager_.load();
    if (manager != nullptr && manager->IsProgramCore())
        SaveSettings(*manager->GetRunContext()->env);
}

std::shared_ptr<EventNotification> ManagerNotificationHost::GetActiveFeedback() {
    SyncManager* manager = manager_.load();
    if (manager == nullptr || manager->GetFeedbackManager() == nullptr) return nullptr;
    std::shared_ptr<BaseFeedback> report = manager->GetFeedbackManager()->GetActiveFeedback();
    // A report still preparing its first step has told the list nothing yet.
    if (!report || report->GetNotification()->GetReportId() == 0) return nullptr;
    return report->GetNotification();
}
