// The user identity at the manager: replacing it with the folders bound to
// the old one, its place in the device folder's identity database, and the
// management client the manager makes.
#include <memory>

#include "sync/app/config_file.h"
#include "sync/app/job_engine_host.h"
#include "sync/app/managed_client_host.h"
#include "sync/app/manager_action_host.h"
#include "sync/app/manager_events_host.h"
#include "sync/app/manager_policy_host.h"
#include "sync/app/sync_manager.h"
#include "sync/core/desktop/stat.h"
#include "sync/core/run_context.h"
#include "sync/fs/disk_io.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/management/managed_client.h"
#include "sync/management/management_actions.h"
#include "sync/management/mc_event_handler.h"
#include "sync/management/policy_applier.h"
#include "sync/management/tls_management_connector.h"
#include "sync/mydevices/master_folder_controller.h"
#include "sync/mydevices/sync_master_folder.h"
#include "sync/transfer/base_transfer.h"

// Opens the way for SetIdentity, which answers SE_SM_NOT_INITIALIZED until this has run.
void SyncManager::OnBeforeFoldersLoaded() {
    folders_loading_reached_ = true;
}

// Replaces the identity, or clears it when given null. The checks come first, so a refused call
// changes nothing. After them the order is fixed: old folders out, new identity in, database
// entry, listeners, save request.
SYNC_ERROR SyncManager::SetIdentity(std::shared_ptr<UserIdentity> identity) {
    if (!folders_loading_reached_) return SE_SM_NOT_INITIALIZED;
    CoreLock lock;
    SyncMasterFolder* device_folder = master_folder_controller_->GetMasterFolder();
    // Having no device folder is acceptable; one that exists but is not ready yet blocks the
    // change.
    if (device_folder != nullptr && !device_folder->IsReady()) return SE_OPERATION_DENIED;
    if (identity) {
        if (!identity->IsValid()) return SE_SM_INVALID_IDENTITY;
        // Setting the current identity again must not reach the removal below, which would drop
        // its folders. It trips the soft assert, yet the caller still gets success.
        if (identity_ && identity_->IsSameAs(*identity)) {
            SOFT_ASSERT(!"the identity set is the current one");
            return SE_NO_ERROR;
        }
    }
    DebugLog(LOG_CORE, "Set new identity: %s", identity ? identity->GetUserId().c_str() : "NULL");
    // Skipped only when there was no identity and none is coming. Going from none to a first
    // identity still clears managed folders and invitations.
    if (!(identity_ == nullptr && identity == nullptr)) RemoveFoldersOfIdentity();
    identity_ = std::move(identity);
    // The argument has been moved from, so the member is used from here on. AddIdentityToDB takes
    // the core lock again while this method still holds it.
    if (identity_) AddIdentityToDB(identity_, true);
    // Sent after the member and the database are updated, so a listener that asks for the identity
    // gets the new one. Clearing is announced too.
    GetListeners().Notify(&SyncCoreListener::OnIdentityChanged);
    if (identity_) run_context_->stat->SendEvent("syncMD", "userIdentitySet");
    RequestSave();
    return SE_NO_ERROR;
}

// Folders bound to the old identity go before the new one is installed, so
// that no listener ever sees them beside a foreign identity. Removing from the
// end keeps the indexes of the folders still to visit.
void SyncManager::RemoveFoldersOfIdentity() {
    for (size_t i = folders_.size(); i-- > 0;) {
        // Guards the index in case one removal shrank the list by more than one entry.
        if (i >= folders_.size()) continue;
        BaseTransfer* folder = folders_[i];
        const FolderKey* key = folder->GetFolderKey();
        // Folders without a key, or with a key that is neither managed nor an invitation, survive
        // the change of identity.
        if (key == nullptr || !(key->IsManaged() || key->IsInvitation())) continue;
        RemoveFolder(folder, true, false);
    }
    // Jobs are walked the same way, but only a managed key counts here; invitations are not
    // tested.
    for (size_t i = transfer_jobs_.size(); i-- > 0;) {
        if (i >= transfer_jobs_.size()) continue;
        BaseTransfer* job = transfer_jobs_[i];
        const FolderKey* key = job->GetFolderKey();
        if (key != nullptr && key->IsManaged()) RemoveTransfer(job, false, false);
    }
}

// Returns nothing to the caller on failure: a missing database is only logged, and the identity is
// then not recorded.
void SyncManager::AddIdentityToDB(std::shared_ptr<UserIdentity> identity, bool own) {
    if (!identity) {
        SOFT_ASSERT(!"no identity to add");
        return;
    }
    CoreLock lock;
    IdentityDB* database = GetIdentityDB();
    if (database == nullptr) {
        LogMessage(LOG_CORE, "Unable to add identity '%s' to DB, DB is NULL",
                   identity->GetUserId().c_str());
        return;
    }
    database->AddIdentity(std::move(identity), own);
}

// Null while there is no device folder. The pointer is borrowed from that folder, not owned by the
// caller.
IdentityDB* SyncManager::GetIdentityDB() {
    SyncMasterFolder* device_folder = master_folder_controller_->GetMasterFolder();
    return device_folder ? &device_folder->GetIdentityDB() : nullptr;
}

void SyncManager::StartManagedClient(const BencodedDict* state) {
    if (!config_) return;
    CoreLock lock;
    // Tested under the lock, so two callers cannot both build a client; a later call does nothing.
    if (managed_client_) return;
    ManagedClient::Services services;
    services.host = std::make_shared<SyncManagerClientHost>(this);
    services.connector = std::make_shared<TlsManagementConnector>(run_context_, pipe_config_);
    auto policy_host = std::make_shared<ManagerPolicyHost>(this);
    auto applier =
        std::make_shared<PolicyApplier>(policy_host, nullptr, run_context_->general_settings);
    auto job_engine = std::make_shared<ManagerJobEngine>(this);
    services.jobs = job_engine->GetJobsMap();
    // The file-system actions run one at a time on a worker of their own.
    const int64_t actions_drive = disk_io_ ? disk_io_->AddVirtualDrive(1) : -1;
    // Without disk I/O the actions get a null pool and drive -1.
    auto actions = std::make_shared<ManagementActions>(disk_io_, actions_drive,
                                                       std::make_shared<ManagerActionHost>(this));
    services.receiver = std::make_shared<ManagementActionsReceiver>(actions, applier);
    MCEventHandler::Services events;
    events.settings = run_context_->settings;
    events.disk_io = disk_io_;
    events.storage_path = run_context_->storage_path;
    events.host = std::make_shared<ManagerEventsHost>(this);
    events.general_settings = run_context_->general_settings;
    events_uploader_ = std::make_shared<MCEventHandler>(std::move(events));
    events_uploader_->Init();
    // Registered before the reporter closes: it hears every record.
    history_reporter_.AddHandler(events_uploader_.get());
    // Both registrations take a raw pointer, so the events_uploader_ member has to keep the
    // handler alive while they stand.
    AddCoreListener(CoreListenerEntry(events_uploader_.get(), "MCEventHandler"));
    services.uploader = events_uploader_;
    managed_client_ = std::make_shared<ManagedClient>(run_context_, std::move(services));
    // The client's services hold these objects, so they had to exist before it. They receive the
    // client only now, ahead of Init, so that each is connected when the client starts.
    actions->SetClient(managed_client_);
    events_uploader_->SetClient(managed_client_);
    ConnectPolicyApplier(*applier, *policy_host, managed_client_);
    ConnectJobEngine(*applier, *policy_host, job_engine, managed_client_);
    managed_client_->Init(state, config_->management_server);
    AddCoreListener(CoreListenerEntry(managed_client_.get(), "Managed Client listener"));
    managed_client_->CheckConnection(true);
}
