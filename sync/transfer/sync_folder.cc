#include "sync/transfer/sync_folder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "sync/core/core_listener_list.h"
#include "sync/core/core_lock.h"
#include "sync/core/folder_conflicts.h"
#include "sync/core/run_context.h"
#include "sync/core/sync_core_listener.h"
#include "sync/core/transfer_event_handler.h"
#include "sync/discovery/peers_policy.h"
#include "sync/folder_status/folder_ui_data.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/folder_databases.h"
#include "sync/fs/folder_entry_view.h"
#include "sync/fs/folder_scans.h"
#include "sync/fs/folder_setup.h"
#include "sync/fs/folder_transfer_gate.h"
#include "sync/fs/null_sync_files_controller.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_link.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/directory_root.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/torrent_controller.h"
#include "sync/transfer/folder_discovery_link.h"
#include "sync/transfer/folder_torrent_streams.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/benc_entity.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/files/system_places.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/sync_serializer.h"
#include "sync/util/util_helpers.h"

namespace {

const char kTypeKey[] = "folder_type";
const char kPathKey[] = "path";
const char kFolderNameKey[] = "name";
const char kSelectiveKey[] = "selective_sync";
const char kSettingsKey[] = "sett";
const char kSizeKey[] = "size";
const char kSizeAccumKey[] = "size_accum";
const char kControllerKey[] = "fc";
const char kPeersKey[] = "peers";
const char kUIDataKey[] = "folderExData";
const char kFolderIdKey[] = "folder_id";
const char kLastSyncKey[] = "last_sync_completed";
const char kEverConnectedKey[] = "ever_connected";
const char kJobIdKey[] = "job_id";
const char kDownTransferredKey[] = "down_transferred";
const char kUpTransferredKey[] = "up_transferred";
const char kDeletePendingKey[] = "delete_pending";
const char kUseKnownHostsKey[] = "use_known_hosts";
const char kPrettyPathKey[] = "pretty_path";
const char kLastModifiedKey[] = "last_modified";
const char kDateAddedKey[] = "date_added";
const char kArchiveKey[] = "archive";
const char kControllerTypeKey[] = "fc_type";
// A directory whose items a sending job adds one by one to the virtual files
// controller (the form that works in iterations).
constexpr int32_t kAddedItemsControllerType = 3;
const char kServiceFolderKey[] = "service_folder";
// The keys the folder's state writes into the record.
const char* const kStateKeys[] = {"paused", "stopped", "errors"};

// The dictionary a streamed writer holds; false when it failed or does not
// parse.
bool ParseStreamed(const SyncSerializer& out, BencEntity* parsed) {
    const uint8_t* begin = out.Data();
    return out.Failed() == 0 && BencEntity::Parse(begin, parsed, begin + out.Length()) != nullptr &&
           parsed->AsDict() != nullptr;
}

// A folder that holds the storage folder, or lies in it, would index the
// program's own files as they change (the log among them, so that every line
// written makes another change) and hand them to peers: the device's identity
// and every folder's secret with them. Both are compared as the disk has
// them, so that a link on either side cannot hide the overlap. The
// application's own (internal) folders may lie in a directory of their own
// inside it (the device folder does), which holds none of those files.
bool OverlapsStorage(const RunContext* context, const std::string& place, bool internal) {
    if (context == nullptr || context->storage_path.empty() || place.empty()) return false;
    const std::string store = ResolveFolderPath(context->storage_path);
    const std::string folder = ResolveFolderPath(place);
    if (IsSameOrAncestorPath(folder.c_str(), store.c_str())) return true;
    return !internal && IsSameOrAncestorPath(store.c_str(), folder.c_str());
}

// The file systems through which the kernel shows itself and its devices
// hold no files of a user's: a folder there would read pseudo-files that
// change or never end, and would make its own folder and files among the
// device nodes. The root of the file system and the folders the whole system
// shares hold the system's own files: synced read-write, any peer could
// write them.
bool OnSystemPlace(const std::string& place) {
    const std::string resolved = ResolveFolderPath(place);
    const std::string what = DescribeKernelFileSystem(resolved);
    if (!what.empty()) {
        LogAlways("Folder \"%s\" is refused: it lies on %s, which holds no files to sync",
                  place.c_str(), what.c_str());
        return true;
    }
    const std::string why = DescribeSystemPlace(resolved);
    if (why.empty()) return false;
    LogAlways("Folder \"%s\" is refused: %s", place.c_str(), why.c_str());
    return true;
}

bool IsUsableKey(const std::shared_ptr<FolderKey>& key) {
    return key && key->IsValid() && !key->GetId().empty();
}

// The directory root's verdict; a folder outside a core is limited by nothing.
bool IsPlaceAllowed(const RunContext* context, const std::string& path, int32_t mode,
                    std::string* resolved) {
    if (context == nullptr || !context->is_path_allowed) {
        if (resolved) *resolved = path;
        return true;
    }
    return context->is_path_allowed(path, mode, resolved);
}

// Hidden entries (a preferences folder among them) do not count: a directory
// that held only those is still a fresh place for a folder.
SYNC_ERROR CheckDirectoryEmpty(const std::string& path, bool can_write) {
    int error = 0;
    if (IsDirectoryEmpty(path, &error)) return SE_NO_ERROR;
    if (error != 0) return SE_FS_NO_PERMISSIONS;
    return can_write ? SE_FS_FOLDER_NOT_EMPTY : SE_FS_RO_FOLDER_NOT_EMPTY;
}

// The place checks shared by every way of making a folder: no place may
// overlap the storage folder or be a place of the system's own; an
// existing directory must lie where folders
// may live and, unless forced, be empty; a missing one is created where the
// directory root allows it. The application's own (internal) folders are
// not held to the directory root, which limits where the user's may go.
SYNC_ERROR PrepareFolderPlace(const RunContext* context, const std::string& path, bool can_write,
                              bool force, bool internal = false) {
    const RunContext* root_judge = internal ? nullptr : context;
    if (path.empty()) return SE_FS_NO_FOLDER;
    // A cloud location is checked by its store when the folder first reaches it.
    if (IsCloudPath(path.c_str())) return SE_NO_ERROR;
    if (OverlapsStorage(context, path, internal) || OnSystemPlace(path))
        return SE_FS_RESTRICTED_AREA;
    if (DirectoryExists(path)) {
        if (!IsPlaceAllowed(root_judge, path, DirectoryRoot::kFolder, nullptr))
            return SE_FS_RESTRICTED_AREA;
        return force ? SE_NO_ERROR : CheckDirectoryEmpty(path, can_write);
    }
    struct stat status;
    if (LstatPath(path, &status) == 0) return SE_FS_NO_FOLDER;
    std::string resolved;
    if (!IsPlaceAllowed(root_judge, path, DirectoryRoot::kFolder, &resolved))
        return SE_FS_RESTRICTED_AREA;
    if (resolved.empty()) resolved = path;
    if (resolved.back() != '/') resolved += '/';
    if (!CreateDirectoriesForPath(resolved.c_str())) return SE_FS_NO_PERMISSIONS;
    return DirectoryExists(path) ? SE_NO_ERROR : SE_FS_NO_PERMISSIONS;
}

// The place of a folder of one file: the file itself, there already, a
// regular file and no link, where folders may live. Nothing is made.
SYNC_ERROR PrepareFilePlace(const RunContext* context, const std::string& path, bool internal) {
    if (path.empty() || path[0] != '/') return SE_FS_NO_FOLDER;
    if (OverlapsStorage(context, path, internal) || OnSystemPlace(path))
        return SE_FS_RESTRICTED_AREA;
    struct stat status;
    if (LstatPath(path, &status) != 0 || !S_ISREG(status.st_mode)) return SE_FS_NO_FOLDER;
    if (!IsPlaceAllowed(internal ? nullptr : context, path, DirectoryRoot::kFolder, nullptr))
        return SE_FS_RESTRICTED_AREA;
    return SE_NO_ERROR;
}

// The directory a folder of one file is indexed from: its file's.
std::string OneFileRoot(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return path;
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// PrepareFolderPlace for a place the directory root allowed, in its resolved
// form: the verdict stands, and the directory is made where the check found
// it to lie. Most places are new, so making the directory comes first: a
// place that is there already refuses it, and only then is looked at.
// Usually only the last component is missing; a longer missing tail is made
// the whole way down.
SYNC_ERROR PrepareAllowedPlace(const RunContext* context, const std::string& resolved,
                               bool can_write, bool force, bool internal) {
    if (resolved.empty()) return SE_FS_NO_FOLDER;
    if (OverlapsStorage(context, resolved, internal) || OnSystemPlace(resolved))
        return SE_FS_RESTRICTED_AREA;
    if (MakeResolvedDirectory(resolved, 0777, false) == 0) return SE_NO_ERROR;
    const int error = errno;
    struct stat status;
    if (LstatPath(resolved, &status) == 0) {
        if (!S_ISDIR(status.st_mode)) return SE_FS_NO_FOLDER;
        return force ? SE_NO_ERROR : CheckDirectoryEmpty(resolved, can_write);
    }
    if (error != ENOENT || !CreateDirectoriesForPath((resolved + '/').c_str()))
        return SE_FS_NO_PERMISSIONS;
    return DirectoryExists(resolved) ? SE_NO_ERROR : SE_FS_NO_PERMISSIONS;
}

}  // namespace

SyncFolder::SyncFolder(std::shared_ptr<RunContext> context)
    : context_(std::move(context)),
      settings_(std::make_shared<TransferSettings>(context_ ? context_->settings : nullptr)),
      peers_policy_(std::make_shared<PeersPolicy>()),
      event_handler_(std::make_unique<NullTransferEventHandler>()) {
    SetTransferId(NextTransferId());
    SetTransferStreams(std::make_shared<FolderTorrentStreams>(this));
    if (context_) GetFolderState().SetMessageThread(context_->message_thread);
    if (context_ && context_->message_thread) CreateTasks(*context_->message_thread);
    // Host names resolve through the core's resolver.
    known_hosts_.SetRunContext(context_);
    while (folder_id_ == 0 && FillSecureRandom(&folder_id_, sizeof folder_id_)) {
    }
    // The layer tells the folder at once what applies now, then each change.
    if (context_ && context_->settings) {
        reactions_ = std::make_unique<SettingsReactions>(this);
        settings_->AddListener(reactions_.get());
    }
}

SyncFolder::~SyncFolder() {
    CoreLock lock;
    if (reactions_) settings_->RemoveListener(reactions_.get());
    // Discovery calls back into the folder until it is gone.
    StopDiscovery();
    ReleaseFilesController();
}

void SyncFolder::EnableLocalSync() {
    local_sync_copy_ = true;
    settings_->Set<std::string>(TS_tunnel_protocols, "inproc", true);
    settings_->Set<int>(TS_folder_defaults_lan_discovery_mode, 0, true);
    settings_->Set<bool>(TS_folder_defaults_use_tracker, false, true);
    settings_->Set<bool>(TS_folder_defaults_use_relay, false, true);
    LogMessage(LOG_CORE, "SF[%s]: enabled local sync mode", LogName().c_str());
}

std::shared_ptr<FolderPeerDiscovery> SyncFolder::CreateDiscovery() {
    if (!IsUsableKey(key_) || IsWaitingForKey() || delete_pending_ || !context_) return nullptr;
    // The discovery reads the folder's own settings.
    auto context = std::make_shared<RunContext>(*context_);
    context->settings = settings_;
    return FolderDiscoveryLink::Create(context, GetPipeConfig(), key_, this, peers_policy_);
}

void SyncFolder::NotifyPermissionChanged() {
    GetListeners().Notify(&SyncCoreListener::OnSyncFolderPermissionChanged,
                          static_cast<BaseTransfer*>(this));
}

void SyncFolder::SecondsTick() {
    BaseTransfer::SecondsTick();
    if (GetFolderState().GetScopeErrorCode(kLocationErrorScope) == SE_FS_NO_FOLDER)
        FixFolderPath(false);
    FolderPeerDiscovery* discovery = GetDiscovery();
    KnownHostTarget* target = discovery != nullptr ? discovery->GetKnownHostTarget() : nullptr;
    if (target != nullptr) known_hosts_.AddPeersTo(*target);
    TickInvites();
}

std::string SyncFolder::LogName() const {
    return key_ ? key_->ToTString() : FolderKey::LogStub().ToTString();
}

std::shared_ptr<SyncFilesController> SyncFolder::MakeFilesController() {
    if (!IsUsableKey(key_) || IsWaitingForKey() || delete_pending_ || path_.empty()) return nullptr;
    if (HoldsOneFile() || fc_type_ == kAddedItemsControllerType)
        return SyncFilesController::Create(settings_, context_, fc_type_);
    return std::make_shared<SyncFilesController>(settings_, context_);
}

bool SyncFolder::SetUpFilesController(const ControllerInit& init) {
    CoreLock lock;
    ReleaseFilesController();
    if (!KeepsFilesController()) return true;
    if (IsUsableKey(key_) && !IsWaitingForKey() && !delete_pending_ &&
        (!context_ || !context_->message_thread)) {
        // Outside a running core nothing could drive the controller's jobs:
        // the null one marks the folder's place and indexes nothing.
        SetFilesController(std::make_shared<NullSyncFilesController>());
        return true;
    }
    std::shared_ptr<SyncFilesController> controller = MakeFilesController();
    if (!controller) return true;
    controller->SetDownloadRequests(this);
    // The preferences folder is the program's own: made here with every
    // right for its owner, whatever the umask would leave, so that the
    // controller's databases, marker and trash can be written into it.
    if (!path_.empty() && path_[0] == '/' && !HoldsOneFile() &&
        fc_type_ != kAddedItemsControllerType) {
        const std::string prefs = FolderSetup::JoinPrefsPath(
            path_, settings_->Get<std::string>(TS_transfer_job_prefs_folder_name));
        if (mkdir(prefs.c_str(), 0700) == 0) chmod(prefs.c_str(), 0700);
    }
    std::shared_ptr<DiskIO> disk_io = context_ ? context_->disk_io.lock() : nullptr;
    if (!init(*controller, std::move(disk_io))) {
        LogMessage(LOG_CORE, "SF[%s]: the folder \"%s\" cannot be indexed", LogName().c_str(),
                   path_.c_str());
        controller->Stop();
        GetFolderState().AddError(
            std::make_shared<TransferCriticalError>(kLocationErrorScope, SE_FS_NO_FOLDER, ""));
        return false;
    }
    // Downloads and uploads of the folder's files go through the core's
    // transfers, which tell the folder of their ends and peers.
    if (std::shared_ptr<TorrentController> torrents = GetTorrentController())
        controller->GetTransferGate().SetTransfers(
            torrents->ForFolder(controller, GetTorrentFolderListener()));
    SetFilesController(std::move(controller));
    return true;
}

bool SyncFolder::CreateFilesController() {
    const std::string name = LogName();
    return SetUpFilesController(
        [&](SyncFilesController& controller, std::shared_ptr<DiskIO> disk_io) {
            SyncFilesController* raw = &controller;
            auto ready = [name, raw] {
                LogMessage(LOG_CORE, "SF[%s]: new folder database, indexing \"%s\"", name.c_str(),
                           raw->GetRootPath().c_str());
            };
            return controller.Init(HoldsOneFile() ? OneFileRoot(path_) : path_, key_,
                                   GetFolderStatePtr(), selective_sync_, this, std::move(disk_io),
                                   ready, GetJobActivityMonitor());
        });
}

bool SyncFolder::LoadFilesController(const BencodedDict& stored) {
    const std::string name = LogName();
    return SetUpFilesController([&](SyncFilesController& controller,
                                    std::shared_ptr<DiskIO> disk_io) {
        SyncFilesController* raw = &controller;
        auto ready = [name, raw] {
            // A database that could not be read loaded nothing: saying
            // "0 entries" would read as an empty folder.
            if (!raw->Databases().IsLoaded()) {
                LogMessage(LOG_CORE, "SF[%s]: folder database not loaded, init complete without it",
                           name.c_str());
                return;
            }
            SyncFileEntryTree* tree = raw->GetTree();
            LogMessage(LOG_CORE, "SF[%s]: folder database loaded, %u entries, init complete",
                       name.c_str(), tree ? tree->GetNodeCount() - 1 : 0u);
        };
        // The database is read by the initialisation job on a disk thread,
        // so that a large folder does not hold the core while it loads.
        return controller.InitFromState(HoldsOneFile() ? OneFileRoot(path_) : path_, key_,
                                        GetFolderStatePtr(), stored, selective_sync_, this,
                                        std::move(disk_io), ready, GetJobActivityMonitor(), true);
    });
}

void SyncFolder::ReleaseFilesController() {
    std::shared_ptr<SyncFilesController> controller = GetFilesController();
    if (!controller) return;
    controller->SetListener(nullptr);
    controller->Stop();
    SetFilesController(nullptr);
}

bool SyncFolder::CanUnload() {
    const std::shared_ptr<SyncFilesController>& controller = GetFilesController();
    return !controller || controller->IsIdle();
}

bool SyncFolder::RemoveSelf(bool keep_files, bool keep_copies) {
    (void)keep_copies;
    CoreLock lock;
    RemoveWaitingDirectory();
    // Whoever keeps the folder in mind lets go of it now.
    GetListeners().Notify(&SyncCoreListener::OnTransferRemoved, static_cast<BaseTransfer*>(this),
                          removing_from_all_devices_);
    if (!keep_files) return RemoveWithFiles();
    if (std::shared_ptr<SyncFilesController> controller = GetFilesController()) {
        // The user's files stay; the folder's databases and marker go.
        controller->CleanupSyncFolder(false, true);
        ReleaseFilesController();
    }
    return true;
}

void SyncFolder::CheckDiskSpace() {
    BaseTransfer::CheckDiskSpace();
    const std::shared_ptr<SyncFilesController>& controller = GetFilesController();
    // The folder's parts raise critical errors only.
    if (!controller || !GetFolderState().HasCriticalError()) return;
    controller->GetScans().RequestRescan();
    controller->QueueRecheck();
}

void SyncFolder::Pause(int32_t reason, const std::string& text) {
    const bool was_paused = GetFolderState().IsPausedBy(FolderState::kAnyPauseReason);
    BaseTransfer::Pause(reason, text);
    if (was_paused) return;
    if (const std::shared_ptr<SyncFilesController>& controller = GetFilesController())
        controller->Suspend();
}

void SyncFolder::Unpause(int32_t reason) {
    BaseTransfer::Unpause(reason);
    // Another reason may still hold the folder.
    if (GetFolderState().IsPausedBy(FolderState::kAnyPauseReason)) return;
    if (const std::shared_ptr<SyncFilesController>& controller = GetFilesController())
        controller->Resume();
}

void SyncFolder::OnFileReport(const std::string& path, int32_t code, const std::string& text) {
    LogMessage(LOG_CORE, "SF[%s]: \"%s\": %d %s", LogName().c_str(), path.c_str(),
               static_cast<int>(code), text.c_str());
}

void SyncFolder::OnOperationFailed(const std::string& path, int32_t code, const std::string& text) {
    OnFileReport(path, code, text);
}

void SyncFolder::OnNoDiskSpace(SyncFileEntry* entry, uint64_t bytes) {
    LogMessage(LOG_CORE, "SF[%s]: not enough disk space for \"%s\" (%Lu bytes)", LogName().c_str(),
               entry ? entry->GetPath().c_str() : "", static_cast<unsigned long long>(bytes));
    OnNotEnoughDiskSpace(entry, bytes);
}

void SyncFolder::NotifyNotEnoughSpace() {
    GetListeners().Notify(&SyncCoreListener::OnNotEnoughSpace, static_cast<BaseTransfer*>(this));
}

void SyncFolder::OnPeriodicScanFinished(bool initial_periodic) {
    const std::shared_ptr<SyncFilesController>& controller = GetFilesController();
    SyncFileEntryTree* tree = controller ? controller->GetTree() : nullptr;
    LogMessage(LOG_CORE, "SF[%s]: indexing finished%s, %u entries", LogName().c_str(),
               initial_periodic ? " (first scan)" : "", tree ? tree->GetNodeCount() - 1 : 0u);
    // A finished pass is written at once: a crash after a first indexing must
    // not cost the whole folder's indexing again at the next start.
    if (controller) controller->Databases().SaveFiles(true, true);
    BaseTransfer::OnPeriodicScanFinished(initial_periodic);
}

void SyncFolder::OnSelectiveSyncModeChanged(int32_t mode, bool flag) {
    (void)flag;
    selective_sync_ = mode != 0;
    GetListeners().Notify(&SyncCoreListener::OnSelectiveSyncModeChanged,
                          static_cast<BaseTransfer*>(this));
}

SYNC_ERROR SyncFolder::InitFromPath(const std::string& path, std::shared_ptr<FolderKey> key,
                                    int32_t kind, bool force) {
    (void)kind;
    // Managed keys come from the management server and are bound to it; this
    // folder can only be made from a secret of its own.
    if (!IsUsableKey(key) || key->IsManaged()) return SE_SM_INVALID_SECRET;
    SYNC_ERROR result = HoldsOneFile() ? PrepareFilePlace(context_.get(), path, IsInternal())
                                       : PrepareFolderPlace(context_.get(), path, key->CanWrite(),
                                                            force, IsInternal());
    if (result != SE_NO_ERROR) return result;
    pretty_path_ = path;
    TakePlace(NormalizePath(path), std::move(key));
    return SE_NO_ERROR;
}

SYNC_ERROR SyncFolder::PrepareNewPlace(const std::string& path, bool force) const {
    return PrepareFolderPlace(context_.get(), path, key_ && key_->CanWrite(), force, IsInternal());
}

SYNC_ERROR SyncFolder::InitFromAllowedPath(const std::string& resolved,
                                           std::shared_ptr<FolderKey> key, int32_t kind,
                                           bool force) {
    if (IsCloudPath(resolved.c_str())) return InitFromPath(resolved, std::move(key), kind, force);
    if (!IsUsableKey(key) || key->IsManaged()) return SE_SM_INVALID_SECRET;
    SYNC_ERROR result = HoldsOneFile() ? PrepareFilePlace(context_.get(), resolved, IsInternal())
                                       : PrepareAllowedPlace(context_.get(), resolved,
                                                             key->CanWrite(), force, IsInternal());
    if (result != SE_NO_ERROR) return result;
    pretty_path_ = resolved;
    // Resolved, the place is its own canonical form: all that NormalizePath
    // would add is the file system's spelling of it.
    TakePlace(GetFileSystemSpelling(resolved), std::move(key));
    return SE_NO_ERROR;
}

SYNC_ERROR SyncFolder::InitNewManaged(const std::string& resolved,
                                      const std::shared_ptr<UserIdentity>& identity, bool force) {
    std::shared_ptr<ManagedFolderKey> key = ManagedFolderKey::CreateForNewFolder(identity);
    if (!key) {
        LogMessage(LOG_CORE, "SF: cannot make the keys of a new managed folder at \"%s\"",
                   resolved.c_str());
        return SE_SM_NO_IDENTITY;
    }
    SYNC_ERROR result =
        IsCloudPath(resolved.c_str())
            ? PrepareFolderPlace(context_.get(), resolved, key->CanWrite(), force, IsInternal())
            : PrepareAllowedPlace(context_.get(), resolved, key->CanWrite(), force, IsInternal());
    if (result != SE_NO_ERROR) return result;
    pretty_path_ = resolved;
    TakePlace(
        IsCloudPath(resolved.c_str()) ? NormalizePath(resolved) : GetFileSystemSpelling(resolved),
        std::move(key));
    return SE_NO_ERROR;
}

void SyncFolder::TakePlace(std::string path, std::shared_ptr<FolderKey> key) {
    // Before the controller is made: it reads them as it starts indexing.
    ApplyFixedSettings();
    path_ = std::move(path);
    key_ = std::move(key);
    ListenToAccessList();
    last_modified_ = GetCachedWallSeconds();
    date_added_ = last_modified_;
    if (CreateFilesController()) OnInitialized();
}

void SyncFolder::ApplyFixedSettings() {
    if (!HasSettingDefinitions()) return;
    settings_->Set<bool>(TS_transfer_job_skip_locked_files, false, true);
}

void SyncFolder::LoadDiscoverySettings(const BencodedDict& record) {
    // Records written before the folder kept the switch have only its
    // settings, which already set it.
    if (record.Find(kUseKnownHostsKey) != nullptr) known_hosts_.LoadSettings(record);
}

SYNC_ERROR SyncFolder::InitFromLink(std::shared_ptr<FolderKey> key, const std::string& path,
                                    const SyncLink& link, bool read_only, bool force, int64_t value,
                                    std::shared_ptr<UserIdentity> identity) {
    (void)value;
    if (!IsUsableKey(key) || !key->IsInvitation()) return SE_SL_INVALID_LINK;
    // Whatever a link offers, a folder joined through it may be asked to
    // write; a non-empty place is refused as for a read-write folder.
    SYNC_ERROR result = PrepareFolderPlace(context_.get(), path, true, force);
    if (result != SE_NO_ERROR) return result;
    path_ = NormalizePath(path);
    pretty_path_ = path;
    last_modified_ = GetCachedWallSeconds();
    date_added_ = last_modified_;
    key_ = std::move(key);
    read_only_invite_ = read_only;
    StartSlaveInvite(link, std::move(identity));
    return SE_NO_ERROR;
}

bool SyncFolder::IsWaitingForKey() const {
    return key_ && key_->IsInvitation();
}

bool SyncFolder::LoadFromDict(const BencodedDict& record) {
    if (!record.IsDict()) return false;
    std::string path = record.GetText(kPathKey);
    if (path.empty()) return false;
    std::shared_ptr<FolderKey> key = LoadKey(record);
    if (!IsUsableKey(key)) return false;
    path_ = path;
    key_ = std::move(key);
    ListenToAccessList();
    folder_type_ = static_cast<int32_t>(record.GetInt64(kTypeKey, 0));
    name_ = record.GetText(kFolderNameKey);
    selective_sync_ = record.GetInt64(kSelectiveKey, 0) != 0;
    delete_pending_ = record.GetInt64(kDeletePendingKey, 0) != 0;
    pretty_path_ = record.GetText(kPrettyPathKey);
    if (pretty_path_.empty()) pretty_path_ = path_;
    archive_ = record.GetInt64(kArchiveKey, 0) != 0;
    fc_type_ = static_cast<int32_t>(record.GetInt64(kControllerTypeKey, 0));
    last_modified_ = record.GetInt64(kLastModifiedKey, 0);
    if (last_modified_ == 0) {
        // A record without the time takes the directory's.
        struct stat status;
        if (LstatPath(path_, &status) == 0) last_modified_ = status.st_mtime;
    }
    // A record from before the folder kept the time it was added has only
    // this time to offer.
    date_added_ = record.GetInt64(kDateAddedKey, last_modified_);
    // The folder reacts to each value as it is set (its priority peers
    // among them).
    settings_->SetFromBencoding(record.GetDict(kSettingsKey));
    ApplyFixedSettings();
    LoadDiscoverySettings(record);
    folder_id_ = static_cast<uint64_t>(record.GetInt64(kFolderIdKey, 0));
    // A record without an id (or with 0) gets one now; the next save keeps it.
    while (folder_id_ == 0 && FillSecureRandom(&folder_id_, sizeof folder_id_)) {
    }
    SOFT_ASSERT(folder_id_ != 0);
    event_handler_->SetIdentity(folder_id_, record.GetText(kJobIdKey), name_);
    // The size figures as last saved, until the statistics pass counts anew.
    if (const BencodedDict* size = record.GetDict(kSizeKey)) GetSizeStats().Load(*size);
    if (const BencodedDict* accum = record.GetDict(kSizeAccumKey)) GetSizeStatsAccum().Load(*accum);
    record_.CopyFrom(record);
    if (const BencodedDict* shown = record.GetDict(kUIDataKey)) {
        ui_data_ = std::make_shared<FolderUIData>(*shown, this);
    }
    record_.Erase(kUIDataKey);
    // The controller's state is saved afresh from the running controller,
    // and the folder state's from the state.
    record_.Erase(kControllerKey);
    record_.Erase(kPeersKey);
    for (const char* key : kStateKeys) record_.Erase(key);
    if (const BencodedList* peers = record.GetList(kPeersKey)) LoadPeers(*peers);
    int64_t last_sync = record.GetInt64(kLastSyncKey, 0);
    // A record from before the folder kept its own time takes its peers'.
    if (last_sync == 0)
        for (const std::shared_ptr<SyncPeer>& peer : GetPeers())
            last_sync = std::max(last_sync, peer->last_sync_completed());
    SetLastSyncCompleted(last_sync);
    SetTransferred(static_cast<uint64_t>(record.GetInt64(kDownTransferredKey, 0)),
                   static_cast<uint64_t>(record.GetInt64(kUpTransferredKey, 0)));
    SetEverConnected(record.GetInt64(kEverConnectedKey, 0) != 0 || !GetPeers().empty());
    GetFolderState().Load(record);
    if (delete_pending_) return RetryPendingRemoval();
    LoadSlaveInvite(record);
    LoadMasterInvites(record);
    if (const BencodedDict* stored = record.GetDict(kControllerKey)) {
        LoadFilesController(*stored);
    } else {
        CreateFilesController();
    }
    return true;
}

bool SyncFolder::Serialize(SyncSerializer& out) const {
    if (!key_) return false;
    BencodedDict record;
    record.CopyFrom(record_);
    if (!SaveKey(record)) return false;
    for (const char* key :
         {kTypeKey, kPathKey, kFolderNameKey, kSelectiveKey, kSettingsKey, kFolderIdKey,
          kDeletePendingKey, kUseKnownHostsKey, kServiceFolderKey, kPrettyPathKey, kLastModifiedKey,
          kDateAddedKey, kArchiveKey, kControllerTypeKey})
        record.Erase(key);
    record.SetInt64(kFolderIdKey, static_cast<int64_t>(folder_id_));
    record.SetInt(kTypeKey, folder_type_);
    // The device folder (1) and the agent's folders (3) are the service kinds.
    record.SetInt(kServiceFolderKey, folder_type_ == 1 || folder_type_ == 3 ? 1 : 0);
    record.SetInt(kUseKnownHostsKey, known_hosts_.IsEnabled() ? 1 : 0);
    record.SetText(kPathKey, path_);
    if (!name_.empty()) record.SetText(kFolderNameKey, name_);
    // The size figures the statistics pass keeps are saved as they are now,
    // so that a restart shows the folder's size before its first pass.
    for (const auto& [key, stats] :
         {std::pair<const char*, const FolderSizeStats*>(kSizeKey, &GetSizeStats()),
          {kSizeAccumKey, &GetSizeStatsAccum()}}) {
        SyncSerializer figures;
        figures.AppendToken(SyncSerializer::DictBegin);
        stats->Save(figures);
        figures.AppendToken(SyncSerializer::DictEnd);
        BencEntity parsed;
        record.Erase(key);
        if (ParseStreamed(figures, &parsed)) record.InsertCopy(key, parsed);
    }
    record.Erase(kLastSyncKey);
    record.SetInt64(kLastSyncKey, GetLastSyncCompleted());
    record.Erase(kDownTransferredKey);
    record.SetInt64(kDownTransferredKey, static_cast<int64_t>(GetDownTransferred()));
    record.Erase(kUpTransferredKey);
    record.SetInt64(kUpTransferredKey, static_cast<int64_t>(GetUpTransferred()));
    record.Erase(kEverConnectedKey);
    record.SetInt(kEverConnectedKey, IsEverConnected() ? 1 : 0);
    SaveSlaveInvite(record);
    SaveMasterInvites(record);
    if (selective_sync_) record.SetInt(kSelectiveKey, 1);
    if (delete_pending_) record.SetInt(kDeletePendingKey, 1);
    record.SetText(kPrettyPathKey, pretty_path_.empty() ? path_ : pretty_path_);
    record.SetInt64(kLastModifiedKey, last_modified_);
    record.SetInt64(kDateAddedKey, date_added_);
    record.SetInt(kArchiveKey, archive_ ? 1 : 0);
    record.SetInt(kControllerTypeKey, fc_type_);
    BencodedDict settings;
    settings_->SaveLocalValues(settings);
    if (settings.GetCount() != 0) record.Insert(kSettingsKey, settings);
    record.Erase(kUIDataKey);
    if (ui_data_) {
        SyncSerializer shown;
        ui_data_->Serialize(shown);
        BencEntity parsed;
        if (ParseStreamed(shown, &parsed)) record.InsertCopy(kUIDataKey, parsed);
    }
    if (const std::shared_ptr<SyncFilesController>& controller = GetFilesController()) {
        // The controller writes its state as the "fc" entry of a dictionary.
        SyncSerializer state;
        state.AppendToken(SyncSerializer::DictBegin);
        controller->SaveState(&state);
        state.AppendToken(SyncSerializer::DictEnd);
        BencEntity parsed;
        if (!ParseStreamed(state, &parsed) || !parsed.AsDict()->GetDict(kControllerKey)) {
            LogMessage(LOG_CORE, "SF[%s]: cannot save the files controller's state",
                       LogName().c_str());
            return false;
        }
        record.InsertCopy(kControllerKey, *parsed.AsDict()->GetDict(kControllerKey));
    }
    SyncSerializer folder_state;
    folder_state.AppendToken(SyncSerializer::DictBegin);
    GetFolderState().Save(folder_state);
    folder_state.AppendToken(SyncSerializer::DictEnd);
    SyncSerializer peer_records;
    peer_records.AppendToken(SyncSerializer::DictBegin);
    peer_records.AppendString(kPeersKey);
    SavePeers(peer_records);
    peer_records.AppendToken(SyncSerializer::DictEnd);
    BencEntity peers;
    if (!ParseStreamed(peer_records, &peers)) {
        LogMessage(LOG_CORE, "SF[%s]: cannot save the folder's peers", LogName().c_str());
        return false;
    }
    BencEntity state_keys;
    if (!ParseStreamed(folder_state, &state_keys)) {
        LogMessage(LOG_CORE, "SF[%s]: cannot save the folder's state", LogName().c_str());
        return false;
    }
    for (const char* key : kStateKeys) {
        record.Erase(key);
        if (const BencEntity* value = state_keys.AsDict()->Find(key))
            record.InsertCopy(key, *value);
    }
    // A folder that never met a peer keeps its record as it was.
    record.Erase(kPeersKey);
    if (!GetPeers().empty()) record.InsertCopy(kPeersKey, *peers.AsDict()->Find(kPeersKey));
    out.AppendEntity(record);
    return out.Failed() == 0;
}

namespace {

// The value of a setting of type T; false for another type or none.
template <class T>
bool ValueOf(const TransferSettings::BaseVal* value, T* out) {
    if (value == nullptr || value->kind() != TransferSettings::KindOf<T>()) return false;
    *out = static_cast<const TransferSettings::TypedVal<T>*>(value)->Get();
    return true;
}

// Whether the setting changed: it had no value before, or another one.
template <class T>
bool Changed(const T& now, const TransferSettings::BaseVal* previous) {
    T before{};
    return !ValueOf(previous, &before) || before != now;
}

}  // namespace

void SyncFolder::OnTransferSettingChanged(uint64_t id, const TransferSettings::BaseVal* value,
                                          const TransferSettings::BaseVal* previous) {
    switch (id) {
        case TS_pause_if:
            ProcessPauseIfSetting();
            return;
        case TS_folder_defaults_known_hosts: {
            // A changed list replaces the hosts; an empty one leaves the
            // switch as the user set it.
            std::string text;
            if (ValueOf(value, &text) && Changed(text, previous))
                known_hosts_.OnSettingChanged(text);
            return;
        }
        case TS_transfer_events_logging_level: {
            int level = 0;
            if (ValueOf(value, &level) && Changed(level, previous))
                event_handler_->SetLoggingLevel(level);
            return;
        }
        case TS_folder_defaults_limit_peers_to: {
            TransferSettings::StringList peers;
            if (ValueOf(value, &peers) && Changed(peers, previous)) peers_policy_->SetPeers(peers);
            return;
        }
        case TS_folder_defaults_transfer_priority: {
            int type = 0;
            if (ValueOf(value, &type)) ApplyFilePriority(type);
            return;
        }
        case TS_priority_peers: {
            std::string text;
            if (!ValueOf(value, &text)) return;
            std::string before;
            ApplyReferencePeers(text, ValueOf(previous, &before) ? &before : nullptr);
            return;
        }
        default:
            return;
    }
}

void SyncFolder::SetFolderId(uint64_t id) {
    if (id == 0 || id == folder_id_) return;
    folder_id_ = id;
    event_handler_->SetIdentity(folder_id_, record_.GetText(kJobIdKey), name_);
    if (context_ && context_->request_save) context_->request_save();
}

void SyncFolder::SetEventHandler(std::unique_ptr<TransferEventHandler> handler) {
    event_handler_ = handler ? std::move(handler) : std::make_unique<NullTransferEventHandler>();
    event_handler_->SetIdentity(folder_id_, record_.GetText(kJobIdKey), name_);
    if (reactions_)
        event_handler_->SetLoggingLevel(settings_->Get<int>(TS_transfer_events_logging_level));
}

std::string SyncFolder::GetKeyId() const {
    if (!key_) return std::string();
    const ByteVector& id = key_->GetId();
    return std::string(id.begin(), id.end());
}

ByteVector SyncFolder::GetShareId() const {
    return key_ ? key_->GetId() : ByteVector();
}

bool SyncFolder::CanWrite() const {
    return key_ && key_->CanWrite();
}

std::string SyncFolder::GetFolderName() const {
    size_t slash = path_.find_last_of('/');
    if (slash == std::string::npos) return path_;
    if (slash + 1 == path_.size()) return slash == 0 ? path_ : std::string();
    return path_.substr(slash + 1);
}

std::shared_ptr<FolderUIData> SyncFolder::GetFolderUIData() {
    if (!ui_data_) ui_data_ = std::make_shared<FolderUIData>(this);
    return ui_data_;
}
