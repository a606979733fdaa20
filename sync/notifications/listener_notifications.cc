/*
 * Translates core callbacks into notification records and passes them to the owning controller,
 * which reports whether each was added. The host supplies listener registration, the user's own id
 * and the flag that the banner was shown. The owner is held by reference, so it must outlive this
 * object. Events arrive between Register and Unregister, and the destructor does the latter if it
 * is still due.
 */
#include "sync/notifications/listener_notifications.h"

#include <string>

#include "sync/folder_status/folder_state.h"
#include "sync/keys/acl_users.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/notifications/event_notifications_controller.h"
#include "sync/notifications/notification_host.h"
#include "sync/notifications/notification_kinds.h"
#include "sync/settings/sync_error.h"
#include "sync/transfer/base_transfer.h"

namespace {

// The folder's access errors.
constexpr int32_t kAccessScope = 2;

}  // namespace

SyncListenerNotificationsController::SyncListenerNotificationsController(
    std::shared_ptr<NotificationHost> host, EventNotificationsController& owner)
    : host_(std::move(host)), owner_(owner) {}

SyncListenerNotificationsController::~SyncListenerNotificationsController() {
    Unregister();
}

void SyncListenerNotificationsController::Unregister() {
    if (registered_) host_->RemoveListener(this);
    registered_ = false;
}

// The flag takes AddListener's result, so a refused registration can be tried again and is not
// later removed.
void SyncListenerNotificationsController::Register() {
    if (!registered_) registered_ = host_->AddListener(this, "SyncListenerNotificationsController");
}

void SyncListenerNotificationsController::OnSyncFolderPermissionChanged(BaseTransfer* transfer) {
    if (transfer == nullptr) return;
    const std::string id_text = std::to_string(transfer->GetTransferId());
    const std::shared_ptr<FolderKey> key = transfer->GetSharedFolderKey();
    if (!key || !key->IsManaged()) {
        LogMessage(LOG_NOTIFICATIONS,
                   "Listener notifications: Permissions are changed for unmanaged folder %s",
                   id_text.c_str());
        return;
    }
    // The cast relies on the IsManaged test above; the local key keeps the object alive while its
    // ACL is read.
    const auto* managed = static_cast<const ManagedFolderKey*>(key.get());
    const std::shared_ptr<FolderACL>& acl = managed->GetFolderACL();
    const ByteVector own_id = host_->GetOwnUserId();
    const BaseACLEntry* own = acl && !own_id.empty() ? acl->FindEntryByUserId(own_id) : nullptr;
    int32_t access = 0;
    // Revocation is tested before the missing entry because a user who lost access may have no ACL
    // entry left. Access is then 1 and the record is made even with a null entry; otherwise a
    // missing entry ends the call without a record.
    if (transfer->GetFolderState().GetScopeErrorCode(kAccessScope) == SE_FS_ACCESS_REVOKED) {
        access = 1;
    } else if (own == nullptr) {
        LogMessage(LOG_NOTIFICATIONS,
                   "Listener notifications: Failed to find ACL entry for folder %s",
                   id_text.c_str());
        return;
    } else {
        const std::shared_ptr<FolderUsersController> users = transfer->GetUsersController();
        std::shared_ptr<FolderUser> user = users ? users->FindUser(own_id) : nullptr;
        // A user the controller does not know, or a folder without a controller, is reported as
        // access 0.
        access = user ? user->GetAccessType() : 0;
    }
    auto record = std::make_shared<ACLEventNotification>(host_);
    record->Init(transfer, own, access);
    const bool added = owner_.AddNotification(record);
    DebugLog(LOG_NOTIFICATIONS,
             "Listener notifications: create notification for new folder acceess %d id = %s, "
             "added = %d",
             access, record->GetId().c_str(), added ? 1 : 0);
}

void SyncListenerNotificationsController::OnNotEnoughSpace(BaseTransfer* transfer) {
    auto record = std::make_shared<FolderErrorNotification>(host_);
    // Init decides whether the transfer yields a record; on false nothing reaches the owner.
    if (!record->Init(transfer, kNotEnoughSpaceError)) return;
    const bool added = owner_.AddNotification(record);
    DebugLog(LOG_NOTIFICATIONS,
             "Listener notifications: create notification for disk full event folder = %s, id = "
             "%s, added = %d",
             record->GetFolderIdText().c_str(), record->GetId().c_str(), added ? 1 : 0);
}

// The shown flag is set after both additions have succeeded. If either fails, the flag stays clear
// and the next device folder event tries again.
void SyncListenerNotificationsController::AddFirstLaunchBanner() {
    if (host_->WasBannerShown()) return;
    if (!owner_.AddNotification(
            std::make_shared<NewSyncEventNotification>(host_, kNewVersionEvent, false))) {
        LogMessage(LOG_NOTIFICATIONS,
                   "Listener notifications: Failed to add 3.0 Vudi first time launch notification");
        return;
    }
    // The true argument makes the copy that appears a week later.
    if (!owner_.AddNotification(
            std::make_shared<NewSyncEventNotification>(host_, kNewVersionEvent, true))) {
        LogMessage(LOG_NOTIFICATIONS,
                   "Listener notifications: Failed to schedule 3.0 Vudi first time launch "
                   "notification in a week");
        return;
    }
    host_->SetBannerShown();
}
