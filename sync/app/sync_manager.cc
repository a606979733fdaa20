#include "sync/app/sync_manager.h"

#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <future>
#include <set>
#include <tuple>

#include "sync/api/desktop/local_api.h"
#include "sync/api/desktop/sync_api.h"
#include "sync/app/apply_settings.h"
#include "sync/app/config_file.h"
#include "sync/app/core_slot.h"
#include "sync/app/core_state_file.h"
#include "sync/app/job_history_sink.h"
#include "sync/app/manager_access_requests.h"
#include "sync/app/manager_api_core.h"
#include "sync/app/manager_auto_updater.h"
#include "sync/app/manager_core_folders.h"
#include "sync/app/manager_desktop_tasks.h"
#include "sync/app/manager_device_folder_core.h"
#include "sync/app/manager_feedback_host.h"
#include "sync/app/manager_notification_host.h"
#include "sync/app/manager_schedule_host.h"
#include "sync/app/manager_ui_core.h"
#include "sync/app/system_resources.h"
#include "sync/app/wndmain.h"
#include "sync/cloud/cloud_back_ends.h"
#include "sync/cloud/cloud_credentials.h"
#include "sync/cloud/s3/requests/s3_object_requests.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/core_state.h"
#include "sync/core/desktop/stat.h"
#include "sync/core/http/http_client.h"
#include "sync/core/profiler.h"
#include "sync/core/run_context.h"
#include "sync/core/sqlite/sqlite.h"
#include "sync/core/work/worker_pool.h"
#include "sync/crypto/aes.h"
#include "sync/discovery/lan_discovery.h"
#include "sync/discovery/relay_connection.h"
#include "sync/discovery/tracker_controller.h"
#include "sync/folder_status/folder_state.h"
#include "sync/folder_status/transfer_error.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/disk_io_cache.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/jobs/torrent_hash_controller.h"
#include "sync/fs/script_launcher.h"
#include "sync/fs/storage/global_file_storage.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/sync_folder_scanner.h"
#include "sync/gui/auto_updater.h"
#include "sync/gui/html_ui_storage.h"
#include "sync/gui/program_ui.h"
#include "sync/gui/sync_ui_listener.h"
#include "sync/gui/ui_front_end.h"
#include "sync/gui/webui/sync_js_api.h"
#include "sync/gui/webui/webui_actions.h"
#include "sync/gui/webui_event_listener.h"
#include "sync/http/http_connection_pool.h"
#include "sync/http/pipe_http_client.h"
#include "sync/http/web_server.h"
#include "sync/http/webui_settings.h"
#include "sync/jobs/transfer_job.h"
#include "sync/keys/access_request_list.h"
#include "sync/keys/acl_users.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/own_peer_id.h"
#include "sync/keys/sync_secret.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/in_mem_log.h"
#include "sync/logging/pnlog.h"
#include "sync/management/managed_client.h"
#include "sync/management/mc_event_handler.h"
#include "sync/management/transfer_events_log.h"
#include "sync/mydevices/identity_db.h"
#include "sync/mydevices/master_folder_controller.h"
#include "sync/mydevices/sync_master_folder.h"
#include "sync/net/connection_pool.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/net/dns_resolver.h"
#include "sync/net/network_reachability.h"
#include "sync/net/network_state.h"
#include "sync/net/network_thread.h"
#include "sync/net/network_wakeup.h"
#include "sync/net/relay_connector.h"
#include "sync/net/sync_discovery.h"
#include "sync/net/sync_packet.h"
#include "sync/net/udp_socket_managers.h"
#include "sync/notifications/crash/crash_handler.h"
#include "sync/notifications/crash/crash_uploader.h"
#include "sync/notifications/email_collection.h"
#include "sync/notifications/feedback/feedback_manager.h"
#include "sync/settings/folder_config.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/settings_core_link.h"
#include "sync/settings/settings_file.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/torrent_controller_impl.h"
#include "sync/torrent/torrent_session.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/entry_controller.h"
#include "sync/transfer/file_index_folders.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/benc_entity.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/exit_status.h"
#include "sync/util/files/storage_paths.h"
#include "sync/util/net/network_lock.h"
#include "sync/util/platform/platform_services.h"
#include "sync/util/platform/system_stats.h"
#include "sync/util/posix/util_posix.h"
#include "sync/util/thread_timer.h"
#include "sync/util/util_helpers.h"
#include "sync/util/version.h"
#include "sync/utp/trace_signal_switch.h"
#include "sync/utp/utp3_context.h"
#include "sync/utp/utp_older_engines.h"

namespace {

// The mailing list's request goes through the core's client to the maker's
// server that "update_server" names.
EmailCollection::Sources MakeEmailSources(SyncManager* manager) {
    EmailCollection::Sources sources;
    sources.client = [manager] { return manager->GetRunContext()->http_client; };
    sources.server = [] { return GetUpdateServerUrl(); };
    sources.client_id = [] { return GetClientId(); };
    const std::shared_ptr<GeneralSettings> general = manager->GetRunContext()->general_settings;
    sources.send_statistics = [general] { return general->send_statistics.load(); };
    sources.is_email_set = [general] { return general->is_email_set.load(); };
    sources.mark_email_set = [general] {
        general->is_email_set.store(true);
        SaveSettings();
    };
    return sources;
}

// The parts of the usage snapshot the core knows: its folders, their peers
// and users, its transfer jobs and the device folder. Read under the core
// lock.
void AddUsageSnapshot(SyncManager* manager, BencodedDict* out) {
    CoreLock lock;
    const int64_t now = GetCachedWallSeconds();
    // The user's usual folders by letter; a folder made at one of them is
    // named by its letter in "kd".
    std::vector<std::pair<std::string, char>> special;
    if (const char* home = getenv("HOME"); home != nullptr && home[0] == '/') {
        const std::string base = home;
        special = {{base, 'H'},
                   {base + "/Documents", 'D'},
                   {base + "/Videos", 'V'},
                   {base + "/Music", 'M'},
                   {base + "/Downloads", 'L'},
                   {base + "/Pictures", 'P'},
                   {base + "/Desktop", 'S'}};
    }
    int64_t fol = 0, fols = 0, fil = 0, sff = 0;
    int64_t secret_counts[5] = {};
    int64_t own_access_counts[5] = {};
    bool deu = false;
    std::set<std::string> peers;
    std::set<ByteVector> users;
    std::string kd;
    for (BaseTransfer* folder : manager->GetFolders()) {
        if (folder->IsServiceFolder()) continue;
        ++fol;
        fols += folder->IsSelectiveSync() ? 1 : 0;
        fil += folder->GetSizeStats().GetTotalFolderSize().GetFiles();
        if (fil == 1) ++sff;
        if (const FolderKey* key = folder->GetFolderKey(); key != nullptr && !key->IsManaged()) {
            if (const std::shared_ptr<SyncSecret> secret = key->GetSecret()) {
                const int32_t type = static_cast<int32_t>(secret->GetAccessType());
                if (type > 0 && type < 5) ++secret_counts[type];
            }
        }
        // A managed folder counts by what this device's own user may do in it.
        if (const std::shared_ptr<FolderUsersController> users = folder->GetUsersController()) {
            if (const std::shared_ptr<FolderUser>& own = users->GetOwnUser()) {
                const int type = own->GetAccessType();
                if (type > 0 && type < 5) ++own_access_counts[type];
            }
        }
        for (const std::shared_ptr<SyncPeer>& peer : folder->GetPeers()) {
            if (!peer) continue;
            if (peer->IsOnline() || now - peer->last_seen() < 86400) deu = true;
            peers.insert(
                std::string(reinterpret_cast<const char*>(peer->peer_id().bytes), PeerID::kSize));
            users.insert(peer->user_id());
        }
        for (const auto& [path, letter] : special)
            if (folder->GetPath() == path) kd += letter;
    }
    int64_t trfc = 0, sent_all = 0, sent_active = 0, received_all = 0, received_active = 0;
    for (BaseTransfer* transfer : manager->GetAllTransfers()) {
        if (transfer->IsServiceFolder()) continue;
        ++trfc;
        const auto* job = dynamic_cast<const TransferJob*>(transfer);
        if (job == nullptr) continue;
        const bool active =
            job->GetState() != TransferJob::kExpired && job->GetTransferStatus() != 10;
        if (job->GetJobType() == TransferJob::kMasterShareFilesJob) {
            ++sent_all;
            sent_active += active ? 1 : 0;
        } else {
            ++received_all;
            received_active += active ? 1 : 0;
        }
    }
    out->SetBool("deu", deu);
    out->SetInt64("fil", fil);
    out->SetInt64("fol", fol);
    out->SetInt64("fols", fols);
    out->SetInt64("peers", static_cast<int64_t>(peers.size()));
    out->SetInt64("users", static_cast<int64_t>(users.size()));
    out->SetInt64("sff", sff);
    out->SetText("kd", kd);
    BencodedDict foli;
    BencodedDict by_secret;
    const char* const kSecretLetters[5] = {nullptr, "W", "R", nullptr, "E"};
    for (int type = 1; type < 5; ++type)
        if (kSecretLetters[type] != nullptr && secret_counts[type] != 0)
            by_secret.SetInt64(kSecretLetters[type], secret_counts[type]);
    foli.Insert("s", by_secret);
    BencodedDict by_own_access;
    const char* const kOwnAccessLetters[5] = {nullptr, "N", "R", "W", "O"};
    for (int type = 1; type < 5; ++type)
        if (own_access_counts[type] != 0)
            by_own_access.SetInt64(kOwnAccessLetters[type], own_access_counts[type]);
    foli.Insert("a", by_own_access);
    out->Insert("foli", foli);
    out->SetInt64("trfc", trfc);
    BencodedDict trf;
    for (const auto& [key, all, active] :
         {std::tuple<const char*, int64_t, int64_t>{"s", sent_all, sent_active},
          std::tuple<const char*, int64_t, int64_t>{"r", received_all, received_active}}) {
        BencodedDict kind;
        if (all != 0) kind.SetInt64("T", all);
        if (active != 0) kind.SetInt64("A", active);
        trf.Insert(key, kind);
    }
    out->Insert("trf", trf);
    if (SyncMasterFolder* device_folder = manager->GetMasterFolderController().GetMasterFolder())
        out->SetInt64("md", static_cast<int64_t>(device_folder->GetDevices().size()));
}

// The usage events go through the core's client to "/e" of the maker's
// server that debug.txt's "update_server" names, only while
// "send_statistics" is on.
Stat::Sources MakeStatSources(SyncManager* manager) {
    Stat::Sources sources;
    const std::shared_ptr<GeneralSettings> general = manager->GetRunContext()->general_settings;
    sources.enabled = [general] { return general->send_statistics.load(); };
    sources.state_loaded = [] { return SyncManager::IsStateLoaded(); };
    sources.started_minimized = [manager] {
        return manager->GetProgramUi().start_minimized.load();
    };
    sources.shutting_down = [manager] { return manager->IsStopping(); };
    // Only the debug option names a statistics address: no statistics
    // domain is configured for this build, so without it nothing is sent.
    sources.server = [] {
        DebugOptions* options = DebugOptions::Get();
        return options != nullptr ? options->GetUpdateServer() : std::string();
    };
    sources.client = [manager] { return manager->GetRunContext()->http_client; };
    sources.clock = [] { return GetCachedSteadySeconds(); };
    sources.common_fields = [manager, general](int64_t created, BencodedDict* out) {
        const std::shared_ptr<PlatformServices> platform = manager->GetRunContext()->platform;
        out->SetText("pl", platform ? platform->GetOSName() : std::string());
        out->SetText("sysver", platform ? platform->GetOSVersion() : std::string());
        out->SetText("cid", GetClientId());
        out->SetText("cv", platform ? platform->GetVersionString() : std::string());
        out->SetInt("cc", general->campaign_code.load());
        out->SetInt64("ssb", created - GetInstallTime());
        out->SetText("b", "sync");
        CoreLock lock;
        const std::shared_ptr<UserIdentity>& identity = manager->GetIdentity();
        if (identity && identity->GetId().size() >= 8) {
            uint64_t uid = 0;
            for (int i = 7; i >= 0; --i) uid = (uid << 8) | identity->GetId()[i];
            out->SetText("uid", std::to_string(uid));
        }
    };
    sources.os_version = [manager] {
        const std::shared_ptr<PlatformServices> platform = manager->GetRunContext()->platform;
        return platform ? platform->GetOSVersion() : std::string();
    };
    sources.campaign_code = [general] {
        return static_cast<int32_t>(general->campaign_code.load());
    };
    sources.client_id = [] { return GetClientId(); };
    sources.snapshot = [manager](BencodedDict* out) { AddUsageSnapshot(manager, out); };
    sources.is_folder_peer = [manager](const PeerID& peer) {
        CoreLock lock;
        for (BaseTransfer* folder : manager->GetFolders())
            for (const auto& held : folder->GetPeers())
                if (held && held->peer_id() == peer) return true;
        return false;
    };
    return sources;
}

SyncManager* g_instance = nullptr;

// The core's errors as the running program sees them: the live services'
// and the device folder's own (its records that cannot be written among
// them). The checks run once the manager is made, on its seconds tick.
CoreState::Environment ProgramCoreStateEnvironment(SyncManager* manager) {
    CoreState::Environment env =
        CoreState::Environment::Live([manager] { return manager->GetRunContext().get(); });
    auto device_folder = [manager]() -> BaseTransfer* {
        return manager->GetMasterFolderController().GetMasterFolder();
    };
    env.device_folder_errors = [device_folder](std::vector<SYNC_ERROR>* errors) {
        BaseTransfer* folder = device_folder();
        if (folder == nullptr) return false;
        for (const std::shared_ptr<BaseTransferError>& record :
             folder->GetFolderState().GetErrorList())
            if (const std::shared_ptr<TransferError> error = record->AsError())
                errors->push_back(error->GetCode());
        return true;
    };
    env.device_folder_has_free_space_error = [device_folder] {
        BaseTransfer* folder = device_folder();
        return folder != nullptr &&
               folder->GetFolderState().HasErrorCode(SE_FS_NOT_ENOUGH_FREE_SPACE);
    };
    // Every error that becomes active is one history record.
    env.announce = [manager, announce = std::move(env.announce)](
                       const std::shared_ptr<BaseCoreError>& record) {
        // Warnings are not history.
        if (record && record->GetType() == BaseError::kError)
            manager->GetHistoryReporter().OnCoreErrorAdded(record);
        if (announce) announce(record);
    };
    return env;
}

// Network changes reach this manager's core: its message thread, its loaded
// state and its reload.
class ManagerNetworkReloader : public NetworkReloader {
public:
    explicit ManagerNetworkReloader(SyncManager* manager) : manager_(manager) {}
    bool Post(std::unique_ptr<DireVazazuDazirud> message) override {
        return manager_->GetMessageThread().PostMessage(std::move(message));
    }
    bool IsStateLoaded() override { return manager_->HasLoadedState(); }
    void ScheduleNetworkChange(NetworkState::ConnectionType type) override {
        manager_->ScheduleNetworkChange(type);
    }

private:
    SyncManager* manager_;
};

// What the entry browser reaches of its core: the folder lists and the
// core's own message thread for its refreshes.
class ManagerEntryHost : public EntryControllerHost {
public:
    explicit ManagerEntryHost(SyncManager& manager) : manager_(manager) {}
    std::vector<BaseTransfer*> GetFolders() override { return manager_.GetFolders(); }
    BaseTransfer* FindTransferById(uint64_t id) override { return manager_.FindTransferById(id); }
    BaseTransfer* FindFolderById(uint64_t id) override { return manager_.FindFolderById(id); }
    bool PostToCoreThread(std::function<void()> call) override {
        return manager_.GetMessageThread().Post(std::move(call));
    }

private:
    SyncManager& manager_;
};

// What the settings code reaches of the running core.
class CoreSettingsLink : public SettingsCoreLink {
public:
    explicit CoreSettingsLink(SyncManager& manager) : manager_(manager) {}
    void RunInMessageThread(std::function<void()> task) override {
        ::RunInMessageThread(std::move(task));
    }
    bool IsStateLoaded() override { return SyncManager::IsStateLoaded(); }
    // Settings code may call these under the network lock, which must never
    // wait for the core lock: the event goes through the core thread unless
    // this thread already holds the core lock.
    void NotifySettingsLoaded() override {
        ::RunInMessageThread([] {
            CoreLock lock;
            GetCoreListenerList().Notify(&SyncCoreListener::OnSettingsLoaded);
        });
    }
    void UpdateSettingsFileError(const char* file_name, bool ok) override {
        manager_.GetCoreState().UpdateSettingsFileError(file_name, ok);
    }
    void NotifySettingChanged(const std::string& key) override {
        ::RunInMessageThread([key] {
            CoreLock lock;
            GetCoreListenerList().Notify(&SyncCoreListener::OnSettingValueChanged, key);
        });
    }

private:
    SyncManager& manager_;
};

// Known answers for the bytes 00..1f.
const char kSha1Answer[] = "AE5BD8EFEA5322C4D9986D06680A781392F9A642";
const char kSha256Answer[] = "630DCD2966C4336691125448BBB25B4FF412A49C732DB2C8ABC1B8581BD710DD";
const char kAesAnswer[] = "0A940BB5416EF045F1C39458C653EA5A07FEEF74E1D5036E900EEE118E949293";

// Without a pool (the core let it go) there is nothing left to release.
void CheckPoolReleased(SyncManager* core, std::weak_ptr<ConnectionPool> pool,
                       std::function<void()> done) {
    std::shared_ptr<ConnectionPool> live = pool.lock();
    if (!live || live->CheckReleased()) {
        done();
        return;
    }
    core->RunOnCoreThreadAfter(SyncManager::kPoolCheckDelayUs,
                               [core, pool, done] { CheckPoolReleased(core, pool, done); });
}

// Handles that do not own: the program's core uses the process's thread and
// listener list, which outlive it.
template <class T>
std::shared_ptr<T> Unowned(T& object) {
    return std::shared_ptr<T>(&object, [](T*) {});
}

}  // namespace

// ---------------------------------------------------------------------------
// The instance

SyncManager* SyncManager::Create() {
    return Create(CoreOptions());
}

SyncManager* SyncManager::Create(CoreOptions given) {
    HARD_ASSERT(g_instance == nullptr);
    CoreOptions options;
    options.front_end = std::move(given.front_end);
    options.ui = std::move(given.ui);
    options.slot = std::move(given.slot);
    options.first_run = given.first_run;
    g_instance = new SyncManager(std::move(options), true);
    // Entries stamp their otimes with the persisted event counter.
    SyncFileEntry::SetEventIdSource([]() -> int64_t { return g_instance->GenerateEventId(); });
    // Access-list entries too: a re-signed entry must rank after its earlier
    // versions on every peer, across restarts.
    BaseACLEntry::SetEventIdSource([]() -> int64_t { return g_instance->GenerateEventId(); });
    return g_instance;
}

bool SyncManager::ProgramCoreExists() {
    return g_instance != nullptr;
}

void SyncManager::Destroy() {
    if (g_instance == nullptr) return;
    // The destructor lets go of the event-id sources once the folders' jobs,
    // which stamp entries through them, have stopped.
    delete g_instance;
    g_instance = nullptr;
    GetCoreListenerList().Clear();
    HARD_ASSERT(SyncFilesController::GetLiveCount() == 0);
}

bool SyncManager::IsStateLoaded() {
    return g_instance != nullptr && g_instance->state_loaded_;
}

void SyncManager::Quit(int exit_code, const char* reason) {
    LogAlways("Quit reason: %s", reason ? reason : "");
    // The program's core ends the run through its own platform services.
    std::shared_ptr<PlatformServices> platform = g_instance != nullptr
                                                     ? g_instance->GetRunContext()->platform
                                                     : std::make_shared<NullPlatformServices>();
    PostDireVazazuDazirud(
        new ShutdownMessage(std::move(platform), exit_code, reason ? reason : ""));
}

SyncManager::SyncManager(CoreOptions options) : SyncManager(std::move(options), false) {}

SyncManager::SyncManager(CoreOptions options, bool program_core)
    : program_core_(program_core),
      options_(std::move(options)),
      notification_host_(std::make_shared<ManagerNotificationHost>(this)),
      notifications_(notification_host_),
      core_state_(std::make_shared<CoreState>(ProgramCoreStateEnvironment(this))),
      state_file_(
          options_.storage_path.empty()
              ? std::string()
              : JoinStoragePath(options_.storage_path, kSyncStateFileName),
          [this](const char* name, bool ok) { core_state_->UpdateSettingsFileError(name, ok); },
          options_.env != nullptr ? *options_.env : Env::Default()) {
    ui_visible_time_ = GetCachedSteadySeconds();
    speed_scheduler_.SetHost(std::make_shared<ManagerScheduleHost>(this));
    run_context_ = std::make_shared<RunContext>();
    if (!program_core_ && options_.general_settings)
        run_context_->general_settings = options_.general_settings;
    email_collection_ = std::make_unique<EmailCollection>(MakeEmailSources(this));
    // Before the statistics' sources, which read it.
    ui_ = options_.ui ? options_.ui : std::make_shared<ProgramUi>();
    if (program_core_) run_context_->stat->Attach(MakeStatSources(this));
    if (options_.env != nullptr) run_context_->env = options_.env;
    run_context_->storage_path = options_.storage_path;
    run_context_->core_state = core_state_;
    run_context_->cloud_credentials = std::make_shared<CloudCredentialsStore>();
    run_context_->s3_endpoints =
        std::make_shared<CloudS3Endpoints>(run_context_->cloud_credentials);
    run_context_->s3_list_versions = std::make_shared<S3ListVersions>();
    access_request_host_ = std::make_unique<ManagerAccessRequestHost>(*this);
    access_requests_ = std::make_shared<AccessRequestList>(*access_request_host_);
    run_context_->access_requests = access_requests_;
    if (program_core_) {
        run_context_->message_thread = Unowned(ZuveZoruzedOruruv::GetInstance());
        run_context_->listeners = Unowned(GetCoreListenerList());
    } else {
        run_context_->message_thread = std::make_shared<ZuveZoruzedOruruv>();
        run_context_->listeners = std::make_shared<CoreListenerList>();
    }
    Network_InitLock();
    // Before the web server, which hands the browser's actions to it.
    run_context_->auto_updater = MakeManagerAutoUpdater(this);
    if (program_core_) webui_settings_ = SettingsFileWebui();
    if (!webui_settings_) webui_settings_ = std::make_shared<WebuiSettings>();
    ui_core_ = std::make_shared<ManagerUiCore>(this);
    front_end_ = options_.front_end ? options_.front_end : std::make_shared<HeadlessUiFrontEnd>();
    page_api_ = CreateSyncJSApi(ui_core_, front_end_);
    run_context_->ui_api = page_api_;
    // Before the state loads: actions asked meanwhile wait for it.
    desktop_tasks_ = std::make_unique<ManagerDesktopTasks>(this);
    CreateNetworkServices();
    // Folders are destroyed before the manager: they may ask it to the end.
    run_context_->is_path_allowed = [this](const std::string& path, int32_t mode,
                                           std::string* canonical) {
        return IsPathAllowed(path, mode, canonical);
    };
    run_context_->default_folder_path = [this] { return GetDefaultFolderPath(true); };
    run_context_->find_identity = [this](const ByteVector& user_id) {
        CoreLock lock;
        IdentityDB* database = GetIdentityDB();
        return database ? database->GetIdentity(user_id, false) : nullptr;
    };
    run_context_->check_new_folder = [this](const std::string& path, const BaseTransfer* folder,
                                            int32_t kind) {
        FolderConflictRequest request;
        request.path = path;
        request.kind = kind;
        if (folder != nullptr) {
            request.key_id = folder->GetKeyId();
            request.selective_sync = folder->IsSelectiveSync();
        }
        return static_cast<int32_t>(CheckFolderConflicts(folder, request));
    };
    run_context_->has_other_folder_at = [this](const std::string& path,
                                               const BaseTransfer* folder) {
        const BaseTransfer* found = FindFolderByPath(path);
        return found != nullptr && found != folder;
    };
    run_context_->folder_place_changed = [this](const BaseTransfer* folder) {
        (void)folder;
        CoreLock lock;
        // The index holds each folder at the place it had when added.
        conflict_index_.Clear();
        RequestSave();
    };
    run_context_->has_folder_with_key = [this](const std::string& folder_id) {
        return HasFolderWithKey(folder_id);
    };
    run_context_->add_identity = [this](std::shared_ptr<UserIdentity> identity) {
        AddIdentityToDB(std::move(identity), false);
    };
    run_context_->user_identity = [this] { return identity_; };
    run_context_->request_save = [this] { RequestSave(); };
    run_context_->has_device_folder = [this] { return GetIdentityDB() != nullptr; };
    device_folder_core_ = std::make_unique<ManagerDeviceFolderCore>(this);
    master_folder_controller_ = std::make_unique<MasterFolderController>(run_context_);
    master_folder_controller_->SetCore(device_folder_core_.get());
    // The hand-over of the device folder's secret looks for the other device
    // as any share does, under this device's own peer id, and its
    // connections encrypt on the core worker pool as the folders' do: before
    // the peers' network is up there is nobody to find.
    master_folder_controller_->SetShareDiscovery(
        [this](const std::shared_ptr<FolderKey>& key,
               SyncDiscoveryCallback* callback) -> std::shared_ptr<FolderPeerDiscovery> {
            if (!pipe_config_) return nullptr;
            auto share =
                SyncTransferSecret::CoreShareDiscovery(run_context_, pipe_config_, GetOwnPeerId());
            return share(key, callback);
        });
    core_folders_ = std::make_shared<ManagerCoreFolders>(this);
    run_context_->folders = core_folders_;
    entry_controller_ =
        std::make_shared<EntryController>(std::make_unique<ManagerEntryHost>(*this));
    torrent_controller_ = std::make_shared<TorrentControllerImpl>(run_context_);
    run_context_->torrents = torrent_controller_;
    run_context_->entry_torrents = torrent_controller_;
    GetListeners().Add(CoreListenerEntry(this, "SyncManager"));
    setlocale(LC_ALL, "en_US.UTF-8");
    if (options_.slot) {
        CoreLock lock;
        options_.slot->Set(this);
    }
}

// ---------------------------------------------------------------------------
// Start

SyncManager::SelfTestCrypto SyncManager::DefaultCrypto() {
    return SelfTestCrypto{CreateSha1, CreateSha2, CreateAes};
}

bool SyncManager::SelfTest(const SelfTestCrypto& crypto, std::string* aes_text) {
    uint8_t bytes[32];
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<uint8_t>(i);
    bool ok = true;

    std::unique_ptr<BaseHash> sha1_hash = crypto.sha1();
    ByteVector sha1;
    if (sha1_hash) sha1 = sha1_hash->Update(bytes, sizeof(bytes)).Final();
    DebugLog(LOG_CORE, "test sha1: %O", static_cast<const StringSerializable*>(&sha1));
    if (sha1.to_hex_string<std::string>() != kSha1Answer) {
        LogMessage(LOG_CORE, "SHA1 test failed");
        ok = false;
    }

    std::unique_ptr<BaseHash> sha2 = crypto.sha2();
    ByteVector digest;
    if (sha2 && sha2->IsAvailable()) digest = sha2->Update(bytes, sizeof(bytes)).Final();
    if (digest.empty()) {
        LogMessage(LOG_CORE, "SHA2 test failed");
        ok = false;
    } else {
        DebugLog(LOG_CORE, "test sha2: %O", static_cast<const StringSerializable*>(&digest));
        if (digest.to_hex_string<std::string>() != kSha256Answer) {
            LogMessage(LOG_CORE, "SHA2 test failed");
            ok = false;
        }
    }

    // AES-128 with the first 16 bytes as the key over all 32 (two blocks).
    std::unique_ptr<BaseAes> aes = crypto.aes();
    uint8_t out[32] = {};
    size_t out_length = sizeof(out);
    bool encrypted = aes && aes->SetKey(bytes) && aes->EncryptBlock(bytes, 32, out, &out_length) &&
                     out_length == 32;
    const std::string cipher_text = ByteVector(out, sizeof(out)).to_hex_string<std::string>();
    if (aes_text != nullptr) *aes_text = cipher_text;
    DebugLog(LOG_CORE, "test aes: %s", cipher_text.c_str());
    if (!encrypted || cipher_text != kAesAnswer) {
        LogMessage(LOG_CORE, "AES test failed");
        ok = false;
    }
    return ok;
}

// The file-hash index reaches the core and the folders' files through these.
static GlobalFileStorage::Environment MakeFileStorageEnvironment(SyncManager* core) {
    GlobalFileStorage::Environment env;
    env.path = JoinStoragePath(core->GetStorageFolder(), "storage.db");
    env.now = [] { return GetSteadySeconds(); };
    env.add_listener = [core](const CoreListenerEntry& entry) {
        return core->AddCoreListener(entry);
    };
    env.remove_listener = [core](SyncCoreListener* listener) {
        return core->RemoveCoreListener(listener);
    };
    env.completion_queue = [core] { return core->GetCompletionQueueId(); };
    env.context = core->GetRunContext();
    env.core_state = &core->GetCoreState();
    SetFileIndexFolderQueries(env);
    env.find_transfer = [core](uint64_t id) { return core->FindTransferById(id); };
    env.find_entry = [](BaseTransfer* folder, const std::string& path) -> const SyncFileEntry* {
        std::shared_ptr<SyncFilesController> controller = folder->GetFilesController();
        return controller ? controller->Trees().FindEntry(path) : nullptr;
    };
    // The archive lies in the folder's preferences folder, below its root.
    env.archive_prefix = [](BaseTransfer* folder) {
        std::shared_ptr<SyncFilesController> controller = folder->GetFilesController();
        if (!controller) return std::string();
        const std::string root = controller->GetRootPath();
        const std::string prefs = controller->Disk().GetPrefsFolderPath();
        if (root.empty() || prefs.size() <= root.size() + 1 ||
            prefs.compare(0, root.size(), root) != 0 || prefs[root.size()] != '/') {
            return std::string();
        }
        return prefs.substr(root.size() + 1).append("/Archive/");
    };
    return env;
}

bool SyncManager::Start(std::shared_ptr<SyncConfig> config) {
    // The program's storage folder is known by now.
    if (run_context_->storage_path.empty()) run_context_->storage_path = GetStoragePath();
    if (config) SetConfig(config);
    if (config_) {
        bool first_run = access(StorageFile("sync.dat").c_str(), F_OK) != 0;
        config_->ApplyToManager(first_run, this);
    }
    StartEventLog();
    ReadStateFile();
    if (const BencodedDict* pending = state_file_.GetPendingState()) {
        // The root layer's own values must be in place before anything reads
        // them; the tags come back with them.
        run_context_->settings->SetFromBencoding(pending->GetDict("sett"));
        LoadAgentTags(pending->GetList("tags"));
    }
    if (program_core_)
        SetCpuSocketForNic(nullptr, run_context_->settings->Get<int>(TS_net_numa_node));

    // The core encrypts and verifies everything it exchanges with these; it
    // must not run on a broken implementation.
    if (!SelfTest(self_test_crypto_)) {
        LogAlways("SyncManager::Start: cryptography self-test failed, the core does not start");
        return false;
    }

    int32_t limit = RaiseFileLimit();
    if (limit > 0) {
        file_limit_.store(limit);
        LogMessage(LOG_CORE, "File limit: %d", limit);
    } else {
        LogMessage(LOG_CORE, "failed to raise file limit, using default %d", file_limit_.load());
    }
    if (program_core_) SetSQLiteTempDirectory();
    CreateServices();
    StartResourceMonitor();
    CreateDiskIOCache();
    if (program_core_) SetProfiling(GetGeneralSettings().profiler_enabled.load());
    history_reporter_.ClearStateFlags();
    history_reporter_.SetCoreErrorCheck([this](int32_t code) {
        return core_state_->HasError(static_cast<SYNC_ERROR>(code), true);
    });
    history_reporter_.SetTrackerConnectionLookup([this](BaseTransfer*, const SockAddr& ipv4,
                                                        const SockAddr& ipv6, int32_t* family,
                                                        int32_t* transport) {
        const std::shared_ptr<Tracker::Server> server =
            run_context_->tracker ? run_context_->tracker->FindServer({ipv4, ipv6}) : nullptr;
        if (!server) return;
        *family = server->GetAddressFamily();
        *transport = server->GetTransport();
    });
    // Its records flow from the core's own events.
    AddCoreListener(CoreListenerEntry(&history_reporter_, "History reporter"));
    StartEventsLogs();

    CoreLock lock;
    core_state_->Start();
    if (program_core_) TorrentSession::StartNetwork();
    StartNetworkThread();
    run_context_->connection_pool->Enable(true);
    StartMessageThread();
    StartPeerDiscovery();
    if (program_core_) {
        settings_link_ = std::make_unique<CoreSettingsLink>(*this);
        SetSettingsCoreLink(settings_link_.get());
    }
    entry_controller_->Init();
    // The browser keeps plain pointers to the folders it watches: it must hear
    // of every folder that goes, and of every entry that changes under them.
    AddCoreListener(CoreListenerEntry(entry_controller_.get(), "EntryController"));
    file_storage_ = std::make_shared<GlobalFileStorage>(MakeFileStorageEnvironment(this), disk_io_);
    // New piece transfers copy from local files it knows of.
    if (auto* torrents = dynamic_cast<TorrentControllerImpl*>(torrent_controller_.get()))
        torrents->SetGlobalFileLookup(file_storage_);
    hash_controller_ = std::make_shared<TorrentHashController>(run_context_);
    run_context_->hash_controller = hash_controller_;
    ScriptLauncher::Hooks script_hooks;
    script_hooks.completion_queue = [this] { return GetCompletionQueueId(); };
    script_launcher_ = std::make_shared<ScriptLauncher>(run_context_, std::move(script_hooks));
    job_output_sink_ = std::make_shared<JobHistorySink>(&history_reporter_);
    // Jobs restored before the launcher existed run their scripts with it.
    for (BaseTransfer* transfer : transfer_jobs_) {
        if (auto* job = dynamic_cast<TransferJob*>(transfer)) {
            job->SetScriptLauncher(script_launcher_);
            job->SetOutputSink(job_output_sink_);
        }
    }
    if (!feedback_manager_) {
        feedback_host_ = std::make_shared<ManagerFeedbackHost>(this);
        feedback_manager_ = std::make_unique<FeedbackManager>(feedback_host_);
    }
    if (program_core_ && IsCrashHandlerInstalled()) StartCrashReports();
    if (local_api_) {
        NetworkLockHolder network;
        local_api_->RegisterV2Routes();
        local_api_->RegisterV3Routes();
    }
    // Binds the peer port (through the session) and starts port mapping.
    return true;
}

void SyncManager::StartNetworkSession() {
    if (!program_core_ || reachability_) return;
    // The state load on the core thread chooses the id the web UI's cookie
    // and the peer handshakes carry.
    WaitForPeerId();
    {
        NetworkLockHolder lock;
        run_context_->session->Enable();
    }
    // Binds the peer port (through the session), which starts port mapping.
    ApplySettings(this, true, true);
    reachability_ = std::make_unique<NetworkReachability>(
        run_context_->network_state, NetworkReachability::Hooks(), run_context_->general_settings);
}

std::string SyncManager::StorageFile(const char* name) const {
    return JoinStoragePath(GetStorageFolder(), name);
}

std::string SyncManager::GetStorageFolder() const {
    return run_context_->storage_path.empty() ? std::string(GetStoragePath())
                                              : run_context_->storage_path;
}

void SyncManager::StartCrashReports() {
    const std::string folder = GetStorageFolder();
    SetCrashReportFolder(folder);
    CrashReportUploader::Sources sources;
    sources.client = [this] { return GetRunContext()->http_client; };
    sources.server = [] { return GetUpdateServerUrl(); };
    sources.storage_folder = folder;
    sources.packed_version = Version::GetCurrent().ToPacked();
    sources.platform = GetRunContext()->platform->GetOSName();
    crash_uploader_ = std::make_unique<CrashReportUploader>(std::move(sources));
    // Sent from the core thread, as every exchange of the client is.
    CrashReportUploader* uploader = crash_uploader_.get();
    GetMessageThread().Post([uploader] { uploader->Start(); });
}

std::shared_ptr<NotificationHost> SyncManager::GetNotificationHost() const {
    return notification_host_;
}

CoreListenerList& SyncManager::GetListeners() {
    return *run_context_->listeners;
}

ZuveZoruzedOruruv& SyncManager::GetMessageThread() {
    return *run_context_->message_thread;
}

void SyncManager::CreateNetworkServices() {
    run_context_->connection_pool = std::make_shared<ConnectionPool>();
    run_context_->discovery = std::make_shared<SyncDiscovery>();
    run_context_->lan_discovery = std::make_shared<LANDiscovery>(run_context_->general_settings);
    Tracker::Controller::Hooks tracker_hooks;
    tracker_hooks.tracker_time = [this](int64_t time) { core_state_->SetTimeDifference(time); };
    tracker_hooks.external_port = [this](uint16_t port) { external_port_.store(port); };
    tracker_hooks.mapped_port = [context = std::weak_ptr<RunContext>(run_context_)](bool tcp) {
        std::shared_ptr<RunContext> live = context.lock();
        return live && live->session ? live->session->GetAnnouncePort(tcp) : uint16_t{0};
    };
    run_context_->tracker = std::make_shared<Tracker::Controller>(
        run_context_, DataPipeThreadConfig::ForMessageThread(run_context_->message_thread),
        std::move(tracker_hooks));
    run_context_->network_state = std::make_shared<NetworkState>();
    run_context_->network_state->SetReloader(std::make_shared<ManagerNetworkReloader>(this));
    run_context_->trace = std::make_shared<InMemLog>();
    // The peer port's UDP sockets stay unbound until the session listens.
    run_context_->udp_managers = std::make_shared<UdpSocketManagers>(
        run_context_->settings,
        std::make_shared<Utp3::EnginesWithUtp3>(std::make_shared<OlderUtpEngines>(),
                                                run_context_->trace),
        !GetGeneralSettings().net_disable_incoming_ipv6.load(), run_context_->general_settings);
    run_context_->udp_managers->shared().trace = run_context_->trace;
    run_context_->relays = std::make_shared<RelayRegistry>(
        run_context_, DataPipeThreadConfig::ForMessageThread(run_context_->message_thread),
        [own = run_context_->own_peer_id] { return own->Get(); });
    TorrentSession::Links session;
    session.network_state = run_context_->network_state;
    session.udp = run_context_->udp_managers;
    session.general = run_context_->general_settings;
    run_context_->session = std::make_shared<TorrentSession>(std::move(session));
    if (program_core_) {
        WebServer::Hooks web;
        web.files = std::make_shared<HtmlUIFiles>(std::shared_ptr<HtmlUIStorage>(ui_, &ui_->files));
        web.webui = webui_settings_;
        web.general = run_context_->general_settings;
        web.peer_id_hex = [own = run_context_->own_peer_id] { return own->Get().ToHex(); };
        auto api_core = std::make_shared<ManagerApiCore>(this, front_end_);
        local_api_ = std::make_shared<LocalApi>(run_context_->message_thread, api_core,
                                                std::make_shared<SyncApi>(api_core));
        web.api = local_api_;
        webui_actions_ = std::make_shared<WebuiActionDispatch>(run_context_->message_thread,
                                                               page_api_, ui_core_);
        web.actions = webui_actions_;
        run_context_->web_server =
            std::make_shared<WebServer>(run_context_->settings, GetStorageFolder(), std::move(web));
        webui_events_ = std::make_shared<WebUIEventListener>(run_context_->web_server);
        UIEventSources sources;
        sources.core_error_active = [state = std::weak_ptr<CoreState>(core_state_)](int32_t code) {
            std::shared_ptr<CoreState> live = state.lock();
            return live && live->HasError(static_cast<SYNC_ERROR>(code), true);
        };
        sources.device_folder_id = [this]() -> uint64_t {
            SyncMasterFolder* folder = master_folder_controller_->GetMasterFolder();
            return folder != nullptr ? folder->GetTransferId() : 0;
        };
        webui_events_->SetEventSources(std::move(sources));
        AddCoreListener(CoreListenerEntry(webui_events_.get(), "WebUISession"));
        // The user interface's listeners hear this core's events from now on.
        ui_->listeners.Attach(
            {[this](const CoreListenerEntry& entry) { return AddCoreListener(entry); },
             [this](SyncCoreListener* listener) { return RemoveCoreListener(listener); }});
        auto usr2 = std::make_shared<TraceSignalSwitch>(run_context_->trace);
        if (!usr2->error().empty()) LogAlways("UDP: %s", usr2->error().c_str());
        run_context_->trace_switch = std::move(usr2);
    }
}

void SyncManager::StartNetworkThread() {
    if (run_context_->network_thread) return;
    auto network = std::make_shared<NetworkThread>(
        run_context_->resolver, run_context_->network_state, run_context_->general_settings);
    // Only the program's core binds the peer port and maps it on the router.
    std::shared_ptr<TorrentSession> session = program_core_ ? run_context_->session : nullptr;
    if (session) {
        std::weak_ptr<TorrentSession> weak = session;
        network->SetSessionTick([weak](bool due, int64_t /*since_pass*/) {
            if (std::shared_ptr<TorrentSession> live = weak.lock()) live->OnNetworkTick(due);
        });
    }
    network->Start();
    run_context_->network_thread = network;
    if (session) {
        NetworkLockHolder lock;
        session->Attach(network.get());
    }
    LogAlways("Network thread started");
    // The process's wake-up reaches the program's own network thread.
    if (program_core_) {
        std::weak_ptr<NetworkThread> weak = network;
        SetNetworkWakeupFunction([weak](bool force) {
            if (std::shared_ptr<NetworkThread> thread = weak.lock()) thread->Wakeup(force);
        });
    }
}

void SyncManager::StopNetworkThread() {
    std::shared_ptr<NetworkThread> network = std::move(run_context_->network_thread);
    if (!network) return;
    // The session's sockets go before the thread that would delete them.
    if (run_context_->session) run_context_->session->Shutdown();
    if (run_context_->web_server) {
        NetworkLockHolder lock;
        run_context_->web_server->Shutdown();
    }
    if (program_core_) SetNetworkWakeupFunction(nullptr);
    network->Stop();
    LogAlways("Network thread stopped, its sockets released");
}

void SyncManager::CreateServices() {
    disk_io_ = std::make_shared<DiskIO>(run_context_);
    run_context_->disk_io = disk_io_;
    worker_pool_ = std::make_shared<WorkerPool>(GetGeneralSettings());
    run_context_->worker_pool = worker_pool_;
    run_context_->resolver = std::make_shared<DnsResolver>();
    run_context_->scanner = std::make_shared<SyncFolderScanner>(run_context_);
    http_pool_ = std::make_shared<HttpConnectionPool>(run_context_, [] { return IsQuitting(); });
    run_context_->http_pool = http_pool_;
    // "cloud:" locations reach their stores with this core's credentials and
    // pool.
    CloudServices cloud;
    cloud.credentials = run_context_->cloud_credentials;
    cloud.pool = http_pool_;
    cloud.s3_list_versions = run_context_->s3_list_versions;
    cloud.pauses = cloud_pauses_;
    cloud.stop = cloud_stop_;
    RegisterCloudStores(cloud);
    // The single exchanges run on the core message thread; their TLS jobs
    // complete through the core worker pool's queue.
    std::shared_ptr<DataPipeThreadConfig> http_config =
        DataPipeThreadConfig::ForMessageThread(run_context_->message_thread);
    std::weak_ptr<WorkerPool> workers = worker_pool_;
    http_config->GetCompletionQueue = [workers] {
        std::shared_ptr<WorkerPool> live = workers.lock();
        return live ? live->GetDefaultCompletionQueue() : -1;
    };
    run_context_->http_client = std::make_shared<PipeHttpClient>(run_context_, http_config);
}

void SyncManager::CreateDiskIOCache() {
    uint64_t configured =
        static_cast<uint64_t>(std::max<int64_t>(0, GetGeneralSettings().diskio_cache_limit.load()));
    disk_cache_ =
        std::make_shared<DiskIOCache>(DiskIOCache::LimitFor(configured, GetTotalMemory()));
    run_context_->disk_cache = disk_cache_;
}

GeneralSettings& SyncManager::GetGeneralSettings() const {
    return *run_context_->general_settings;
}

uint64_t SyncManager::GetDiskCacheLimit() const {
    return disk_cache_ ? disk_cache_->GetLimit() : 0;
}

void SyncManager::SetProfiling(bool enabled) {
    Profiler& profiler = Profiler::GetInstance();
    if (enabled) {
        if (!profiler_thread_.keepRunning) profiler.Start(&profiler_thread_);
    } else {
        profiler.Stop(&profiler_thread_);
    }
}

void SyncManager::SetConfig(std::shared_ptr<SyncConfig> config) {
    CoreLock lock;
    if (config_) RemoveCoreListener(config_.get());
    config_ = std::move(config);
    if (config_) AddCoreListener(CoreListenerEntry(config_.get(), "SyncConfig"));
}

// ---------------------------------------------------------------------------
// The tick

void SyncManager::SecondsTick() {
    if (stopping_) return;
    if (!IsStopped()) {
        for (BaseTransfer* transfer : all_transfers_) transfer->SecondsTick();
        run_context_->discovery->TickAll();
    } else {
        // A stop lasts as long as the network is away or the user wants: a
        // folder's error must reach the pages and notifications meanwhile.
        for (BaseTransfer* transfer : all_transfers_) transfer->ReportErrorChange();
    }
    transfer_totals_ = TransferStats();
    for (const BaseTransfer* transfer : all_transfers_)
        transfer_totals_.Add(transfer->GetTransferStats());
    TickSuspendStates();
    RemoveExpiredJobs(GetCachedSteadySeconds(), GetCachedWallSeconds());
    ScheduleScans();
    if (run_context_->cloud_credentials && run_context_->cloud_credentials->TakeUploadsChanged())
        RequestSave();
    if (!SaveStateIfDue())
        LogMessage(LOG_CORE, "SyncManager::SecondsTick: failes to save configuration file");
    UpdateActivity();
    if (run_context_->web_server) run_context_->web_server->SecondsTick();
    GetListeners().Notify(&SyncCoreListener::OnSecondsTick, GetCachedWallSeconds());
    master_folder_controller_->SecondsTick();
    entry_controller_->SecondsTick();
    notifications_.OnSecondsTick();
    if (program_core_) {
        run_context_->stat->SendStartupEvent();
        DebugOptions::CheckReload();
    }
    if (run_context_->scanner) run_context_->scanner->OnSecondsTick();
    speed_scheduler_.OnSecondsTick();
    core_state_->SecondsTick();
    TickCoreServices();
    torrent_controller_->ForceUnload();
    if (disk_io_) disk_io_->OnSecondsTick();
    if (disk_cache_) disk_cache_->ReleaseIdle(GetCachedSteadySeconds());
    session_stats_.SecondsTick();
}

void SyncManager::ScheduleScans() {
    int64_t now = GetCachedSteadySeconds();
    if (run_context_->settings->Get<bool>(TS_parallel_indexing)) {
        ScheduleScansInParallel(now);
    } else {
        ScheduleScansInTurn(now);
    }
}

void SyncManager::ScheduleScansInParallel(int64_t now) {
    for (BaseTransfer* transfer : all_transfers_) {
        SyncFilesController* controller = transfer->GetFilesController().get();
        if (controller == nullptr || !controller->IsRescanEnabled() ||
            controller->GetFolderError(false) != 0 || controller->IsScanInProgress() ||
            controller->IsTrashScanRunning() || now < controller->GetNextScanTime()) {
            continue;
        }
        controller->StartPeriodicScan();
    }
}

void SyncManager::ScheduleScansInTurn(int64_t now) {
    const bool force_initial = run_context_->settings->Get<bool>(TS_force_start_initial_indexing);
    bool busy = false;
    SyncFilesController* earliest = nullptr;
    for (BaseTransfer* transfer : all_transfers_) {
        SyncFilesController* controller = transfer->GetFilesController().get();
        if (controller == nullptr || controller->GetFolderError(false) != 0 ||
            !controller->IsRescanEnabled()) {
            continue;
        }
        int64_t next = controller->GetNextScanTime();
        if (next < now && (earliest == nullptr || next < earliest->GetNextScanTime())) {
            earliest = controller;
        }
        if (controller->IsScanInProgress() || controller->IsTrashScanRunning()) {
            busy = true;
            continue;
        }
        if (transfer->ShouldPrioritizeInitialIndexing() ||
            (force_initial && controller->IsPeriodicScanEnabled())) {
            controller->StartPeriodicScan();
            busy = true;
        }
    }
    if (!busy && earliest != nullptr && now >= earliest->GetNextScanTime()) {
        earliest->StartPeriodicScan();
    }
}

// ---------------------------------------------------------------------------
// Listeners and transfers

bool SyncManager::AddListener(const CoreListenerEntry& entry) {
    if (g_instance) return g_instance->AddCoreListener(entry);
    if (entry.Get() == nullptr) return false;
    CoreLock lock;
    CoreListenerList& list = GetCoreListenerList();
    if (list.Contains(entry.Get())) return false;
    list.Add(entry);
    return true;
}

bool SyncManager::RemoveListener(SyncCoreListener* listener) {
    if (g_instance) return g_instance->RemoveCoreListener(listener);
    CoreLock lock;
    return GetCoreListenerList().Remove(listener);
}

bool SyncManager::AddCoreListener(const CoreListenerEntry& entry) {
    if (entry.Get() == nullptr) return false;
    CoreLock lock;
    CoreListenerList& list = GetListeners();
    if (list.Contains(entry.Get())) return false;
    list.Add(entry);
    for (BaseTransfer* transfer : all_transfers_) transfer->AddListener(entry);
    return true;
}

bool SyncManager::RemoveCoreListener(SyncCoreListener* listener) {
    CoreLock lock;
    bool found = GetListeners().Remove(listener);
    for (BaseTransfer* transfer : all_transfers_) transfer->RemoveListener(listener);
    return found;
}

// ---------------------------------------------------------------------------
// Small services

bool SyncManager::OnDatagramReceived(const SockAddr& from, const SockAddr& local,
                                     const uint8_t* data, int length) {
    if (stopping_ || data == nullptr || length <= 0) return false;
    size_t size = static_cast<size_t>(length);
    if (SyncPacket::Detect(data, size) != 1) {
        run_context_->stat->AddDirectBytes(size);
        return false;
    }
    PacketSource source;
    source.from = from;
    source.local = local;
    source.kind = SyncPacket::GetType(data, size);
    // The queue is cleared in the destructor before the manager goes.
    return GetMessageThread().Post(
        [this, packet = ByteVector(data, size), source] { ProcessPacket(packet, source); });
}

void SyncManager::ProcessPacket(const ByteVector& packet, const PacketSource& source) {
    BencEntity body;
    if (SyncPacket::ParseBody(packet.data(), packet.size(), body)) {
        run_context_->discovery->HandleLanPacket(body, source);
    }
}

void SyncManager::SetUIVisible(int visible) {
    ui_visible_ = visible;
    ui_visible_time_ = GetCachedSteadySeconds();
}

int32_t SyncManager::GetCompletionQueueId() const {
    return disk_queue_id_.load();
}

void SyncManager::StartMessageThread() {
    ZuveZoruzedOruruv& thread = GetMessageThread();
    // The thread is stopped in the destructor before any of this goes.
    ZuveZoruzedOruruv::Hooks hooks;
    hooks.load_state = [this] { LoadState(); };
    hooks.seconds_tick = [this] { SecondsTick(); };
    hooks.stop_worker_pool = [this] { StopWorkerPool(); };
    thread.SetHooks(std::move(hooks));
    auto wake = [&thread] { thread.WakeForCompletions(); };
    if (disk_io_) {
        uint32_t id = disk_io_->RegisterCompletionQueue(wake);
        disk_queue_id_.store(static_cast<int32_t>(id));
        disk_io_->SetCoreCompletionQueue(static_cast<int32_t>(id));
        std::weak_ptr<DiskIO> disk = disk_io_;
        thread.AddCompleter({"disk completions",
                             [disk, id] {
                                 if (auto pools = disk.lock()) pools->ProcessCompleted(id);
                             },
                             [this, disk, id] {
                                 disk_queue_id_.store(-1);
                                 if (auto pools = disk.lock()) pools->UnregisterCompletionQueue(id);
                             }});
    }
    if (worker_pool_) {
        uint32_t id = worker_pool_->RegisterCompletionQueue(wake);
        worker_pool_->SetDefaultCompletionQueue(id);
        std::weak_ptr<WorkerPool> weak = worker_pool_;
        thread.AddCompleter({"worker completions",
                             [weak, id] {
                                 if (auto pool = weak.lock()) pool->ProcessCompleted(id);
                             },
                             [weak, id] {
                                 if (auto pool = weak.lock()) pool->UnregisterCompletionQueue(id);
                             }});
    }
    if (std::shared_ptr<DnsResolver> resolver = run_context_->resolver) {
        uint32_t id = resolver->RegisterCompletionQueue(wake);
        resolver->SetCompletionQueue(static_cast<int32_t>(id));
        std::weak_ptr<DnsResolver> weak = resolver;
        thread.AddCompleter({"resolver completions",
                             [weak, id] {
                                 if (auto held = weak.lock()) held->ProcessCompleted(id);
                             },
                             [weak, id] {
                                 if (auto held = weak.lock()) held->UnregisterCompletionQueue(id);
                             }});
    }
    thread.Start(&message_thread_);
}

void SyncManager::StopWorkerPool() {
    if (worker_pool_) worker_pool_->Stop();
}

int64_t SyncManager::GenerateEventId() {
    std::lock_guard<std::mutex> hold(event_id_mutex_);
    SOFT_ASSERT(next_event_id_ != -1);
    return ++next_event_id_;
}

void SyncManager::UpdateEventId(int64_t id) {
    std::lock_guard<std::mutex> hold(event_id_mutex_);
    if (static_cast<uint64_t>(id) > static_cast<uint64_t>(next_event_id_)) next_event_id_ = id;
}

bool SyncManager::IsDebugLoggingEnabled() const {
    return DebugOptions::Get() && DebugOptions::Get()->IsDebugLogging();
}

void SyncManager::SetDebugLogging(bool enabled) {
    DebugOptions* options = DebugOptions::Get();
    if (options == nullptr) return;
    // The first start's mask already counts as debug logging but leaves the
    // detail and port-mapping lines out: switching on still brings them.
    const uint32_t wanted = enabled ? DebugOptions::kAllLogBits : DebugOptions::kDefaultLogMask;
    if (options->GetLogMask() == wanted) return;
    const bool was = options->IsDebugLogging();
    options->SetDebugLogging(enabled);
    // The switch outlasts a restart: "debug.txt" is where the masks live.
    options->Save();
    if (was == enabled) return;
    CoreLock lock;
    GetListeners().Notify(&SyncCoreListener::OnDebugLoggingChanged, enabled);
}

// ---------------------------------------------------------------------------
// Shutdown

void SyncManager::WaitForConnectionPoolRelease(std::function<void()> done) {
    std::weak_ptr<ConnectionPool> pool = run_context_->connection_pool;
    GetMessageThread().Post(
        [this, pool, done = std::move(done)] { CheckPoolReleased(this, pool, done); });
}

void SyncManager::RunOnCoreThreadAfter(uint64_t delay_us, std::function<void()> task) {
    // The timer list holds its timers weakly: until it fires, the timer is
    // kept alive by its own callback.
    auto holder = std::make_shared<std::shared_ptr<ThreadTimer>>();
    *holder = std::make_shared<ThreadTimer>(
        [holder, task = std::move(task)]() {
            std::shared_ptr<ThreadTimer> self = std::move(*holder);
            task();
        },
        delay_us, 0);
    GetMessageThread().GetTimers().Add(*holder);
}

SyncManager::~SyncManager() {
    if (program_core_) {
        if (!stopping_) {
            // Its request arms timers on the core message thread, which runs
            // them under this lock.
            CoreLock lock;
            run_context_->stat->SendShutdownEvent();
        }
        NetworkLockHolder network;
        if (run_context_->session) run_context_->session->CloseListeners();
        if (run_context_->web_server) run_context_->web_server->Shutdown();
    }
    // No address change reloads the network of a core that stops.
    reachability_.reset();
    CoreLock lock;
    stopping_ = true;
    GetListeners().Notify(&SyncCoreListener::OnShuttingDown);
    if (webui_events_) {
        RemoveCoreListener(webui_events_.get());
        ui_->listeners.Attach({});
    }
    lock.Unlock();
    page_api_->SetShuttingDown();
    if (agent_page_api_) agent_page_api_->SetShuttingDown();
    lock.Lock();
    master_folder_controller_->PrepareShutdown();
    master_folder_controller_->Shutdown();
    StopEventLog();
    master_folder_controller_->ReleaseFolders();
    entry_controller_->Shutdown();
    RemoveCoreListener(entry_controller_.get());
    lock.Unlock();
    DoShutdown();
    if (program_core_) WaitForShutdownReport();
    // Every folder and its jobs are gone: nothing stamps an entry any more.
    // Cleared earlier, a job still finishing would find no source.
    if (this == g_instance) {
        SyncFileEntry::SetEventIdSource(nullptr);
        BaseACLEntry::SetEventIdSource(nullptr);
    }
    lock.Lock();
    // A speed test's discovery and stream go before the network they use.
    if (local_api_) {
        NetworkLockHolder network;
        local_api_->StopCommands();
    }
    RemoveCoreListener(&history_reporter_);
    if (events_logs_) history_reporter_.RemoveHandler(events_logs_.get());
    if (managed_client_) {
        RemoveCoreListener(managed_client_.get());
        managed_client_->Disconnect(std::string());
        managed_client_.reset();
    }
    if (events_uploader_) {
        history_reporter_.RemoveHandler(events_uploader_.get());
        RemoveCoreListener(events_uploader_.get());
        events_uploader_->SaveMetadata();
        events_uploader_->CancelRequest();
        events_uploader_.reset();
    }
    run_context_->relays->CloseAll();
    // The tracker connections go back to the pool before it is drained.
    run_context_->tracker->Clear();
    run_context_->scanner.reset();
    if (program_core_) {
        run_context_->stat->CancelPending();
        run_context_->stat->Detach();
    }
    run_context_->connection_pool->Enable(false);
    GetMessageThread().Post(
        [discovery = run_context_->discovery, pool = run_context_->connection_pool] {
            discovery->CloseAllPending();
            pool->RunCleanups();
        });
    lock.Unlock();

    if (program_core_) SetProfiling(false);
    if (local_api_) {
        local_api_->StopEvents();
        NetworkLockHolder network;
        local_api_->UnregisterV2Routes();
        local_api_->UnregisterV3Routes();
    }
    feedback_manager_.reset();
    if (feedback_host_) feedback_host_->Detach();
    if (message_thread_.running) WaitForConnectionPool();
    GetMessageThread().Stop(&message_thread_);
    // Its start is a task of the message thread: gone only once that thread is.
    crash_uploader_.reset();
    if (program_core_) SetSettingsCoreLink(nullptr);
    ReleaseServices();
    GetMessageThread().ClearQueue();
    // The folder configurations went into the saved state; a core started
    // again in this process takes them from its own state file.
    if (program_core_) FolderConfig::ResetAll();
    LogAlways("Shutdown. Saving config sync.dat");
    GetListeners().Remove(this);
    // Records the device folder still holds read nothing of this core now.
    notifications_.Stop();
    notification_host_->Detach();
    ReleaseNetworkServices();
    if (options_.slot) {
        CoreLock slot_lock;
        if (options_.slot->Get() == this) options_.slot->Set(nullptr);
    }
}

// Last of all: the core's error checks read the network and tracker state for
// as long as the manager exists.
void SyncManager::ReleaseNetworkServices() {
    run_context_->connection_pool.reset();
    run_context_->discovery.reset();
    run_context_->lan_discovery.reset();
    run_context_->tracker.reset();
    // A report still on its way finds no core to reload.
    if (run_context_->network_state) run_context_->network_state->SetReloader(nullptr);
    run_context_->network_state.reset();
    run_context_->session.reset();
    run_context_->web_server.reset();
    run_context_->ui_api.reset();
    if (run_context_->auto_updater) run_context_->auto_updater->Close();
    run_context_->udp_managers.reset();
    run_context_->relays.reset();
    run_context_->trace_switch.reset();
    run_context_->trace.reset();
}

void SyncManager::WaitForConnectionPool() {
    DebugLog(LOG_CORE, "shutdown: waiting for connection pool");
    auto released = std::make_shared<std::promise<void>>();
    std::future<void> waited = released->get_future();
    WaitForConnectionPoolRelease([released] { released->set_value(); });
    // Without a limit a pool that never empties (or a core thread that no
    // longer runs) would hang the shutdown for good.
    if (waited.wait_for(pool_release_limit_) != std::future_status::ready) {
        LogAlways("shutdown: connection pool not released after %d ms, going on",
                  static_cast<int>(pool_release_limit_.count()));
        return;
    }
    DebugLog(LOG_CORE, "shutdown: connection pool empty");
}

void SyncManager::ReleaseServices() {
    if (file_storage_) file_storage_->Stop();
    file_storage_.reset();
    hash_controller_.reset();
    script_launcher_.reset();
    ReleaseResourceMonitor();
    if (disk_io_) disk_io_->Stop();
    disk_io_.reset();
    UnregisterCloudStores();
    http_pool_.reset();
    disk_cache_.reset();
    StopNetworkThread();
    if (program_core_) TorrentSession::PnShutdown();
    // Copies of the run context may keep the resolver itself: its thread
    // ends here all the same.
    if (run_context_->resolver) run_context_->resolver->Stop();
    run_context_->resolver.reset();
    worker_pool_.reset();
}

void SyncManager::WaitForShutdownReport() {
    // The "shutdown" usage event goes out while the network still runs, for
    // at most 5 seconds: its request completes on the core's threads, so no
    // core lock is held here. Timed with the real steady clock: the cached
    // one may no longer advance.
    const int64_t started = GetSteadySeconds();
    while (!run_context_->stat->IsShutdownReportDone() && GetSteadySeconds() - started <= 5)
        usleep(20000);
}

void SyncManager::DoShutdown() {
    CoreLock lock;
    // Peers and tunnels end before the folders they belong to.
    StopPeerDiscovery();
    // A folder's job that waits on its store (a cloud folder's set-up, its
    // scan) ends now instead of after the store's time-outs and retries:
    // the wait for the folders below would give up on it.
    cloud_stop_->Stop();
    for (BaseTransfer* transfer : all_transfers_) {
        transfer->GetFolderState().SetDownloadPaused(true);
        transfer->GetFolderState().SetUploadPaused(true);
        if (transfer->GetFilesController()) transfer->GetFilesController()->Stop();
    }
    torrent_controller_->UnloadAll();
    WaitForTransfersToUnload(lock);
    if (state_loaded_ && !SaveStateFile()) {
        LogMessage(LOG_CORE, "SyncManager::DoShutdown: failed to save configuration file");
        // The run's changes are lost: the service manager must not see a clean exit.
        int error = state_file_.GetLastWriteError();
        if (program_core_)
            ExitStatus::SetFailure(1, std::string("Can't save the state file ") +
                                          kSyncStateFileName +
                                          (error != 0 ? std::string(": ") + strerror(error) : ""));
    }
    // The lists are empty before the first transfer goes, so that nothing a
    // transfer's destructor reaches sees one already destroyed.
    std::vector<std::unique_ptr<BaseTransfer>> owned;
    owned.swap(owned_transfers_);
    all_transfers_.clear();
    transfer_jobs_.clear();
    folders_.clear();
    owned.clear();
}

void SyncManager::WaitForTransfersToUnload(CoreLock& lock) {
    // Timed with the real steady clock: the cached one may no longer advance.
    const int64_t started = GetSteadySeconds();
    int64_t last_message = 0;
    // Most transfers wait on a job that ends within milliseconds: the passes
    // start close together and space out to the 100 ms a transfer that stays
    // busy is looked at with, so a stop does not wait a whole step for them.
    useconds_t pause = 2000;
    for (;;) {
        BaseTransfer* busy = nullptr;
        for (BaseTransfer* transfer : all_transfers_) {
            if (!transfer->CanUnload()) {
                busy = transfer;
                break;
            }
        }
        int64_t now = GetSteadySeconds();
        if (busy && (last_message == 0 || now - last_message >= 10)) {
            DebugLog(LOG_CORE, "unloading transfer [%p]", static_cast<void*>(busy));
            last_message = now;
        }
        torrent_controller_->ForceUnload();
        if (!busy && torrent_controller_->IsEmpty()) return;
        if (now - started >= unload_limit_seconds_) {
            LogAlways("shutdown: transfers did not unload within %d s, forcing",
                      static_cast<int>(unload_limit_seconds_));
            return;
        }
        lock.Unlock();
        usleep(pause);
        pause = std::min<useconds_t>(pause * 2, 100000);
        lock.Lock();
    }
}
