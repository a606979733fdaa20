/*
 * Supplies the notifications with what they need of the core: clocks, folders, identities,
 * settings, listeners and the facts sent when messages are fetched. The methods that need the
 * manager load an atomic pointer and test it, and without a manager they give a null, empty, zero
 * or false answer, or use the process-wide settings. Only the firing of events, the search for a
 * folder's error and the gathering of fetch facts take the core lock here; the other methods leave
 * locking to the caller or to what they call.
 */
#include "sync/app/manager_notification_host.h"

#include <ctime>
#include <set>

#include "sync/app/sync_manager.h"
#include "sync/app/wndmain.h"
#include "sync/core/core_listener_list.h"
#include "sync/core/core_lock.h"
#include "sync/core/desktop/stat.h"
#include "sync/core/http/pooled_http_connection.h"
#include "sync/core/run_context.h"
#include "sync/keys/access_request_list.h"
#include "sync/lang/localize.h"
#include "sync/logging/pnlog.h"
#include "sync/mydevices/identity_db.h"
#include "sync/mydevices/master_folder_controller.h"
#include "sync/mydevices/sync_master_folder.h"
#include "sync/notifications/feedback/base_feedback.h"
#include "sync/notifications/feedback/feedback_manager.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/settings_file.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/posix/thrsync_posix.h"

int64_t ManagerNotificationHost::Now() const {
    return GetNotificationsTime();
}

// This is the system's wall clock, whereas Now() asks the notifications' own time function; the
// two need not agree, so times from one should not be measured against the other.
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
    // Held across the whole notification, so listeners called from Notify run with the core lock
    // taken.
    CoreLock lock;
    manager->GetListeners().Notify(&SyncCoreListener::OnEventNotification, record);
}

SyncMasterFolder* ManagerNotificationHost::GetDeviceFolder() {
    SyncManager* manager = manager_.load();
    return manager != nullptr ? manager->GetMasterFolderController().GetMasterFolder() : nullptr;
}

bool ManagerNotificationHost::HasSeveralDevices() {
    SyncMasterFolder* folder = GetDeviceFolder();
    // A single device in the list is not enough, and a missing device folder also answers false.
    return folder != nullptr && folder->GetDevices().size() > 1;
}

bool ManagerNotificationHost::FindFolderError(const BaseTransfer* folder, int32_t* code) {
    SyncManager* manager = manager_.load();
    if (manager == nullptr || folder == nullptr) return false;
    CoreLock lock;
    for (BaseTransfer* held : manager->GetFolders()) {
        // The given pointer is only compared, and the error is read through the manager's own
        // pointer. A folder the manager no longer holds therefore gives false without being
        // touched, and code keeps its old value.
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
    // On every false answer name is left as it was, so the caller must not read it as a result.
    if (!identity) return false;
    *name = identity->GetUserName();
    return true;
}

ByteVector ManagerNotificationHost::GetOwnUserId() {
    SyncManager* manager = manager_.load();
    // The empty id means that there is no manager or no identity yet.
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
    // No manager counts as shutting down, the opposite default to IsStateLoaded, so that in both
    // cases the caller learns that the core is not usable.
    return manager == nullptr || manager->IsStopping();
}

// Works without a manager too, by way of the process-wide settings, which must exist then. The
// install time and the banner flag are read through it and so need no manager.
GeneralSettings& ManagerNotificationHost::Settings() const {
    SyncManager* manager = manager_.load();
    return manager != nullptr ? manager->GetGeneralSettings() : *ProcessGeneralSettings();
}

int64_t ManagerNotificationHost::GetInstallTime() {
    // Read, never set here: the installation time is fixed where the
    // settings are first shown; until then this is a new installation.
    const int64_t installed = Settings().install_time.load();
    return installed != 0 ? installed : Now();
}

size_t ManagerNotificationHost::CountUserFolders() {
    SyncManager* manager = manager_.load();
    return manager != nullptr ? manager->CountUserFolders() : 0;
}

std::vector<BaseTransfer*> ManagerNotificationHost::GetFolders() {
    SyncManager* manager = manager_.load();
    // The pointers remain the manager's and no core lock is taken here, so the caller must make
    // sure that the folders live as long as it uses the list.
    return manager != nullptr ? manager->GetFolders() : std::vector<BaseTransfer*>();
}

size_t ManagerNotificationHost::CountPendingAccessRequests() {
    SyncManager* manager = manager_.load();
    return manager != nullptr ? manager->GetAccessRequests().CountPending() : 0;
}

bool ManagerNotificationHost::AddListener(SyncCoreListener* listener, const char* name) {
    SyncManager* manager = manager_.load();
    // False without a manager: the listener is then not registered and will hear nothing.
    return manager != nullptr && manager->AddCoreListener(CoreListenerEntry(listener, name));
}

void ManagerNotificationHost::RemoveListener(SyncCoreListener* listener) {
    if (SyncManager* manager = manager_.load()) manager->RemoveCoreListener(listener);
}

bool ManagerNotificationHost::WasBannerShown() {
    return Settings().new_sync_banner_was_shown.load();
}

void ManagerNotificationHost::SetBannerShown() {
    // The flag is set before saving so that the saved settings include it. Only the program's own
    // core writes the file; for any other core the flag changes in memory alone.
    Settings().new_sync_banner_was_shown.store(true);
    SyncManager* manager = manager_.load();
    if (manager != nullptr && manager->IsProgramCore())
        SaveSettings(*manager->GetRunContext()->env);
}

std::shared_ptr<EventNotification> ManagerNotificationHost::GetActiveFeedback() {
    SyncManager* manager = manager_.load();
    if (manager == nullptr || manager->GetFeedbackManager() == nullptr) return nullptr;
    // The report is held in a shared pointer for the rest of the method, so it cannot vanish
    // between the test of its id and the return of its notification.
    std::shared_ptr<BaseFeedback> report = manager->GetFeedbackManager()->GetActiveFeedback();
    // A report still preparing its first step has told the list nothing yet.
    if (!report || report->GetNotification()->GetReportId() == 0) return nullptr;
    return report->GetNotification();
}

bool ManagerNotificationHost::GetMessageFetchFacts(MessageFetchFacts* facts) {
    SyncManager* manager = manager_.load();
    // A false answer comes before anything is written to facts. Past this point the counters are
    // added to, not set, so the caller must pass in facts that start at zero.
    if (manager == nullptr || !manager->IsProgramCore()) return false;
    const std::shared_ptr<Stat>& stat = manager->GetRunContext()->stat;
    // Only the debug option names the message server, as for the usage
    // events: without it no request leaves the machine.
    DebugOptions* options = DebugOptions::Get();
    facts->server = options != nullptr ? options->GetUpdateServer() : std::string();
    facts->common_query = stat->GetCommonParametersQuery();
    facts->campaign_code = static_cast<int32_t>(manager->GetGeneralSettings().campaign_code.load());
    facts->client_id = GetClientId();
    facts->first_engagement = stat->GetFirstEngagementTime();
    facts->referred_peers = stat->CountReferredPeers();
    // The :: picks the free function, not this class's method of the same name, which falls back
    // to Now().
    const int64_t since = static_cast<int64_t>(time(nullptr)) - ::GetInstallTime();
    // A clock set back can make the difference negative. It is cut to 0, because a cast of -5 to
    // unsigned 64 bits would give 18446744073709551611.
    facts->since_install = since > 0 ? static_cast<uint64_t>(since) : 0;
    // Needed from here to the end, as the loop walks the core's raw transfer pointers and their
    // peers.
    CoreLock lock;
    // Collects raw peer ids, so a peer met in three folders is counted once. The length is passed
    // explicitly because an id may contain zero bytes, which would otherwise end the string early.
    std::set<std::string> peers;
    for (BaseTransfer* transfer : manager->GetAllTransfers()) {
        if (transfer->IsServiceFolder()) continue;
        ++facts->transfers;
        for (const std::shared_ptr<SyncPeer>& peer : transfer->GetPeers())
            if (peer)
                peers.insert(std::string(reinterpret_cast<const char*>(peer->peer_id().bytes),
                                         PeerID::kSize));
        // Jobs count as transfers and their peers count too, but they stop here, before folders
        // and files. With one service folder, two folders and one job, transfers is 3 and folders
        // is 2.
        if (transfer->IsJob()) continue;
        ++facts->folders;
        facts->files += transfer->GetSizeStats().GetTotalFolderSize().GetFiles();
    }
    facts->peers = peers.size();
    const std::shared_ptr<UserIdentity>& identity = manager->GetIdentity();
    // The loop below reads exactly the first eight bytes, so a shorter id leaves has_user unset.
    if (identity && identity->GetId().size() >= 8) {
        facts->has_user = true;
        // Takes the bytes from the last to the first, making the first one the lowest: an id
        // starting 01 02, followed by six zero bytes, gives 0x0201, that is 513.
        for (int i = 7; i >= 0; --i) facts->user = (facts->user << 8) | identity->GetId()[i];
    }
    return true;
}

std::shared_ptr<PooledHttpConnection> ManagerNotificationHost::NewServerConnection() {
    SyncManager* manager = manager_.load();
    // A new connection is asked for on each call, over the HTTP client that the core's run context
    // holds.
    return manager != nullptr ? CreateHttpClientConnection(manager->GetRunContext()->http_client)
                              : nullptr;
}

std::string ManagerNotificationHost::GetUILanguage() {
    return GetUILanguageCode();
}

void ManagerNotificationHost::RequestSave() {
    // Without a manager the request is simply dropped.
    if (SyncManager* manager = manager_.load()) manager->RequestSave();
}
