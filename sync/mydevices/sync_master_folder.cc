/*
 * Runs the device folder, whose files are the records of the user's devices and folders. InitNew
 * or LoadFromDict ends in StartDeviceFolder, which registers for the core's events and calls Init
 * if the core's state is already loaded; Init builds the folder list and this device's own record
 * and writes that record. Changed records report their kind, which sets a pending flag that
 * EndSave later clears. Record writes pass through two helpers that note success or failure, so
 * the folder shows at most one write error at a time. Once disconnected, the folder does not start
 * and ignores the core's events handled here.
 */
#include "sync/mydevices/sync_master_folder.h"

#include <errno.h>
#include <string.h>

#include <cstdio>
#include <utility>

#include "sync/core/core_listener_list.h"
#include "sync/core/core_lock.h"
#include "sync/core/run_context.h"
#include "sync/folder_status/transfer_error.h"
#include "sync/fs/sync_folder_scanner.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/mydevices/md_files.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/files/file_ops.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/platform/platform_texts.h"
#include "sync/util/sync_serializer.h"
#include "sync/util/util_helpers.h"

namespace {

// "a.b.c" packed as a << 24 | b << 16 | c.
uint32_t PackedVersion(const std::string& text) {
    // "2.7.3" gives 0x2070003, so packed versions compare as plain numbers. The first two parts
    // keep 8 bits and the last 16. A text without three numbers gives 0, which is below
    // kMinVersion.
    unsigned a = 0, b = 0, c = 0;
    if (sscanf(text.c_str(), "%u.%u.%u", &a, &b, &c) != 3) return 0;
    return (a & 0xFF) << 24 | (b & 0xFF) << 16 | (c & 0xFFFF);
}

// The oldest version this build works with: 2.0.0.
constexpr uint32_t kMinVersion = 0x2000000;

}  // namespace

std::vector<MdFolderInfo> NullDeviceFolderCore::GetFolderRecords() const {
    return {};
}

SyncMasterFolder::SyncMasterFolder(std::shared_ptr<RunContext> context)
    : ServiceFolder(std::move(context)) {
    SetFolderType(kFolderType);
}

SyncMasterFolder::~SyncMasterFolder() {
    // core_events_ is part of this object, so it must leave the listener list before the object
    // goes, or the list would point at freed memory. A folder that never registered needs neither
    // the lock nor the removal.
    if (listening_on_) {
        CoreLock lock;
        listening_on_->Remove(&core_events_);
    }
}

void SyncMasterFolder::OnNetworkChanged() {
    DebugLog(LOG_MYDEVICES, "MD[%O]: OnNetworkChanged", LogName());
    if (disconnected_) return;
    UpdateSelfNetworkInfo();
}

void SyncMasterFolder::OnNewIdentityAdded() {
    DebugLog(LOG_MYDEVICES, "MD[%O]: OnNewIdentityAdded", LogName());
    if (disconnected_) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: MD is disconnected", LogName());
        return;
    }
    // No record is marked dirty here, so the pending save is set directly instead of arriving
    // through OnRecordKindDirty.
    State(MdRecordKind::Identities).save_pending = true;
}

const SyncMasterFolder::KindState& SyncMasterFolder::GetKindState(MdRecordKind kind) const {
    // The remainder keeps any kind value inside the array; a value past its end would land on
    // another kind's slot.
    return kinds_[static_cast<size_t>(kind) % kinds_.size()];
}

SyncMasterFolder::KindState& SyncMasterFolder::State(MdRecordKind kind) {
    return kinds_[static_cast<size_t>(kind) % kinds_.size()];
}

void SyncMasterFolder::OnRecordKindDirty(MdRecordKind kind) {
    // None stands for no stored kind, so it must not set a pending save on any slot.
    if (kind == MdRecordKind::None) return;
    // A notification marked used tells it only this way.
    if (kind == MdRecordKind::Notifications) ++notifications_version_;
    // This only notes that a save is due. Nothing is written here, so several changes can share
    // one save.
    State(kind).save_pending = true;
}

void SyncMasterFolder::BeginLoad(MdRecordKind kind) {
    KindState& state = State(kind);
    // Loads of one kind must not nest: each BeginLoad needs its EndLoad before the next one. Saves
    // follow the same rule with their own flag.
    SOFT_ASSERT(!state.loading);
    state.loading = true;
}

void SyncMasterFolder::EndLoad(MdRecordKind kind) {
    KindState& state = State(kind);
    SOFT_ASSERT(state.loading);
    state.loading = false;
    state.loaded = true;
    state.reload_pending = false;
}

void SyncMasterFolder::BeginSave(MdRecordKind kind) {
    KindState& state = State(kind);
    SOFT_ASSERT(!state.saving);
    state.saving = true;
}

void SyncMasterFolder::EndSave(MdRecordKind kind) {
    KindState& state = State(kind);
    SOFT_ASSERT(state.saving);
    state.saving = false;
    // The request is cleared when the pair closes, not when it opens, so whoever needs another
    // save must ask for it after this call.
    state.save_pending = false;
}

// The log format takes an object, not a text, so the stub serves as the name while the folder has
// no key.
const StringSerializable* SyncMasterFolder::LogName() const {
    if (const FolderKey* key = GetFolderKey()) return key;
    return &log_stub_;
}

// Answers whether work on the records may go on, and logs under `tag` the first reason why not.
// The order decides which reason is logged when several hold: a disconnected folder is reported as
// such even if it has no identity either.
bool SyncMasterFolder::CheckReady(const char* tag) const {
    const StringSerializable* name = LogName();
    if (disconnected_) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: [%s] Aborted: master folder is disconnected", name, tag);
        return false;
    }
    if (!core_->IsStateLoaded()) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: [%s] Aborted: sync manager is not initialized", name, tag);
        return false;
    }
    if (waiting_identity_ || !core_->GetIdentity()) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: [%s] Aborted: no identity", name, tag);
        return false;
    }
    if (incompatible_device_) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: [%s] Aborted: incompatible device detected", name, tag);
        return false;
    }
    if (initial_loading_pending_) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: [%s] Waiting for initial loading", name, tag);
        return false;
    }
    return true;
}

std::string SyncMasterFolder::GetFullPath(const std::string& relative) const {
    return GetDirectory() + "/" + relative;
}

SyncFolderScanner* SyncMasterFolder::Scanner() const {
    const RunContext* context = GetRunContext();
    return context != nullptr ? context->scanner.get() : nullptr;
}

void SyncMasterFolder::TellScanner(const std::string& path) const {
    // A folder without a run context has no scanner, and then there is no one to tell.
    if (SyncFolderScanner* scanner = Scanner()) scanner->NotifyPathChanged(path, true);
}

bool SyncMasterFolder::EnsureDirectory(const std::string& path) {
    // An empty path counts as present, so nothing is created for it.
    if (path.empty() || DirectoryExists(path)) return true;
    if (!MdEnsureDirectory(path)) {
        // errno must be read straight after the failed call, since any call in between may change
        // it.
        NoteWriteFailure(errno);
        return false;
    }
    TellScanner(path);
    return true;
}

// ---- failed writes ----

void SyncMasterFolder::NoteWriteFailure(int error) {
    // Set for every failure, even when the error shown to the user stays the same.
    write_failed_ = true;
    // A full disk is the one the user can mend by freeing space; any other
    // failure means the device folder's place cannot be written.
    const SYNC_ERROR code =
        error == ENOSPC || error == EDQUOT ? SE_FS_NOT_ENOUGH_FREE_SPACE : SE_FS_NO_PERMISSIONS;
    LogMessage(LOG_MYDEVICES, "MD[%O]: Can't write the device folder's records: %d (%s)", LogName(),
               error, strerror(error));
    // The same error is already shown, so a second one is not added. A different code replaces the
    // old: ENOSPC followed by EACCES removes SE_FS_NOT_ENOUGH_FREE_SPACE and adds
    // SE_FS_NO_PERMISSIONS.
    if (save_error_ == code) return;
    if (save_error_ != SE_NO_ERROR) GetFolderState().RemoveError(kFolderErrorScope, save_error_);
    save_error_ = code;
    GetFolderState().AddError(
        std::make_shared<TransferError>(kFolderErrorScope, code, std::string(strerror(error))));
}

// Takes back what NoteWriteFailure showed, using the remembered code to find the error. It does
// nothing when no error is shown, so it can be called after any good save.
void SyncMasterFolder::ClearSaveError() {
    if (save_error_ == SE_NO_ERROR) return;
    LogMessage(LOG_MYDEVICES, "MD[%O]: The device folder's records are written again", LogName());
    GetFolderState().RemoveError(kFolderErrorScope, save_error_);
    save_error_ = SE_NO_ERROR;
}

int SyncMasterFolder::UpdateRecordFile(const MdSerializable& record, const std::string& path) {
    // Successful calls need not reset errno, so an old value could pass for the reason of this
    // failure. If it is still 0 after a failure, EIO is reported instead.
    errno = 0;
    const int result = MdUpdateBencodeFile(record, path, Scanner());
    // A result that is neither kMdWriteFailed nor 0 sets neither flag; the caller still gets it
    // and decides.
    if (result == kMdWriteFailed)
        NoteWriteFailure(errno != 0 ? errno : EIO);
    else if (result == 0)
        write_succeeded_ = true;
    return result;
}

bool SyncMasterFolder::SaveRecordFile(const std::string& path, const BencodedDict& dict) {
    errno = 0;
    if (MdSaveBencodeFile(path, dict, Scanner())) {
        write_succeeded_ = true;
        return true;
    }
    NoteWriteFailure(errno != 0 ? errno : EIO);
    return false;
}

void SyncMasterFolder::Init() {
    InitWithCurrentFolders();
    // InitWithCurrentFolders has just added the own record, so it is missing here only when the
    // core has no peer id set.
    if (DeviceInfo* self = FindSelfDevice(); self == nullptr || !SaveDevice(*self)) {
        LogMessage(LOG_MYDEVICES, "MD[%O]: [init] Can't save self device", LogName());
        SOFT_ASSERT(!"the own device record was not written");
    }
    UpdateSelfDefaultMode();
    // The next step reloads whatever the other devices wrote meanwhile.
    change_ticks_ = 1;
    initialized_ = true;
    // Listeners are told last, when the folder list and the own record are in place.
    if (const RunContext* context = GetRunContext(); context != nullptr && context->listeners)
        context->listeners->Notify(&SyncCoreListener::OnMasterFolderInitialized);
}

SyncMasterFolder::DeviceInfo* SyncMasterFolder::FindDevice(const PeerID& peer) {
    // The pointer leads into devices_ and must not be kept across a change of that list;
    // InitWithCurrentFolders, for one, empties it.
    for (DeviceInfo& device : devices_)
        if (device.GetPeerId() == peer) return &device;
    return nullptr;
}

SyncMasterFolder::DeviceInfo* SyncMasterFolder::FindSelfDevice() {
    const PeerID own = core_->GetPeerId();
    // Without this check an unset own id could match a record whose id is unset as well.
    return own.IsSet() ? FindDevice(own) : nullptr;
}

SyncMasterFolder::DeviceInfo SyncMasterFolder::MakeSelfDevice(
    const std::vector<FolderInfo>& folders) const {
    DeviceInfo device;
    device.SetPeerId(core_->GetPeerId());
    device.SetName(core_->GetDeviceName());
    device.SetDisconnected(disconnected_);
    device.SetCurVersion(PackedVersion(GetVersionString()));
    device.SetMinVersion(kMinVersion);
    device.SetType(2);
    std::string ip;
    std::string mac;
    core_->GetNetworkInfo(&ip, &mac);
    device.SetIp(ip);
    device.SetMac(mac);
    for (const FolderInfo& folder : folders) {
        FolderMode mode;
        mode.SetId(folder.GetId());
        DeviceFolderView view;
        // A folder with selective sync is recorded as mode 1 and any other as mode 2. One that the
        // core does not find keeps the initial values of FolderMode.
        if (core_->FindFolder(folder.GetId(), &view)) {
            mode.SetAdded(true);
            mode.SetMode(view.selective ? 1 : 2);
        } else {
            SOFT_ASSERT(!"a folder of the core's list is not in the core");
        }
        device.SetFolderMode(mode);
    }
    device.UpdateLastSeen(GetCachedWallSeconds());
    return device;
}

void SyncMasterFolder::InitWithCurrentFolders() {
    folders_ = core_->GetFolderRecords();
    for (FolderInfo& folder : folders_) {
        folder.AttachSink(this);
        // The records were just taken from the core and hold no change of their own, so they start
        // clean and Init does not have to write them.
        folder.ClearDirtyWithChildren(true);
    }
    devices_.clear();
    DeviceInfo self = MakeSelfDevice(folders_);
    self.AttachSink(this);
    // The sink is attached first so that this mark reaches the folder. Without the mark,
    // SaveDevice could find nothing to write and Init would leave no file for this device.
    self.MarkDirty();
    devices_.push_back(std::move(self));
    // Must follow the push_back, because it looks the own record up in devices_.
    UpdateSelfDiskSpace();
}

// ---- this device's own record ----

int32_t SyncMasterFolder::GetDefaultSyncLevel() const {
    // The level is -1 until the connect mode is set, 0 when folders are not added by themselves,
    // and otherwise 1, or 2 when GetAod() holds. Aod alone changes nothing: without automatic
    // adding the level stays 0.
    if (!connect_mode_initialized_) return -1;
    if (!core_->GetAutoAddFolders()) return 0;
    return core_->GetAod() ? 2 : 1;
}

void SyncMasterFolder::SetConnectModeInitialized(bool initialized) {
    if (connect_mode_initialized_ == initialized) return;
    connect_mode_initialized_ = initialized;
    // The own record gets its new default before the folders of other devices are applied, so both
    // steps work from the same level.
    UpdateSelfDefaultMode();
    // The folders of other devices join at the level now chosen.
    if (initialized) ApplyFoldersChanges();
}

void SyncMasterFolder::UpdateSelfDefaultMode() {
    DeviceInfo* self = FindSelfDevice();
    if (self == nullptr) return;
    const int32_t level = GetDefaultSyncLevel();
    if (level != self->GetDefaultMode()) {
        // The record logs the change; a new default may change which modes
        // need a file of their own.
        self->SetDefaultMode(level);
    }
    DebugLog(LOG_MYDEVICES, "MD[%O]: Updated default mode to: %d", LogName(),
             self->GetDefaultMode());
}

bool SyncMasterFolder::UpdateSelfDiskSpace() {
    if (disconnected_) return false;
    DeviceInfo* self = FindSelfDevice();
    DeviceDiskFigures figures;
    // The figures are set together or not at all; a failed query leaves the earlier ones in the
    // record.
    if (self == nullptr || !core_->GetDiskFigures(&figures)) return false;
    self->SetUsedBySync(figures.used_by_sync);
    self->SetTotalSpace(figures.total_space);
    self->SetFreeSpace(figures.free_space);
    return true;
}

// Does not look at disconnected_ itself; OnNetworkChanged checks that before calling.
void SyncMasterFolder::UpdateSelfNetworkInfo() {
    DeviceInfo* self = FindSelfDevice();
    if (self == nullptr) return;
    std::string ip;
    std::string mac;
    core_->GetNetworkInfo(&ip, &mac);
    self->SetIp(ip);
    self->SetMac(mac);
}

// ---- writing a device ----

bool SyncMasterFolder::SaveDeviceModes(DeviceInfo& device, const std::string& dir, bool own) {
    const std::string modes_dir = dir + "/folders";
    // A disconnected device keeps no mode files, so the whole directory goes, and a directory that
    // is already gone counts as success.
    if (device.IsDisconnected()) {
        if (DirectoryExists(modes_dir)) {
            DeleteDirectory(modes_dir);
            TellScanner(modes_dir);
        }
        return true;
    }
    if (!EnsureDirectory(modes_dir)) return false;
    bool ok = true;
    const int32_t def_mode = device.GetDefaultMode();
    for (const FolderMode& mode : device.GetFolderModes()) {
        if (!mode.IsDirty()) continue;
        const std::string path =
            modes_dir + "/" + std::to_string(static_cast<int64_t>(mode.GetId()));
        // This device's modes that match its default get no file. With a default of 2, an added
        // folder in mode 2 is skipped and one in mode 1 is written; with 0 or -1, a folder that is
        // not added is skipped too. Once a file exists it is always updated, or it would go on
        // telling the old mode.
        if (own && !FileExists(path)) {
            const bool at_default = def_mode != 0 && def_mode != -1
                                        ? mode.IsAdded() && mode.GetMode() == def_mode
                                        : !mode.IsAdded() || mode.GetMode() == def_mode;
            if (at_default) continue;
        }
        // One failed file does not stop the others; it only turns the final answer to false.
        if (UpdateRecordFile(mode, path) != 0) ok = false;
    }
    return ok;
}

bool SyncMasterFolder::SaveDevice(DeviceInfo& device) {
    if (!device.IsDirtyWithChildren(true)) return true;
    const std::string dir = GetFullPath("devices/" + device.GetPeerId().ToBase32());
    if (!EnsureDirectory(dir)) {
        // The marks are cleared although nothing was written. EnsureDirectory has already noted
        // the failure in write_failed_, and a later SaveDevice does nothing until the record is
        // marked again.
        device.ClearDirtyWithChildren(true);
        return false;
    }
    const bool own = device.GetPeerId() == core_->GetPeerId();
    bool ok = true;
    if (device.IsDirty()) {
        if (own) {
            // Only this device's own info.dat is written here. Changes to another device's record
            // go into info_diff.dat beside it, so its info.dat is read but left as it is.
            ok = UpdateRecordFile(device, dir + "/info.dat") == 0;
        } else {
            BencodedDict info;
            BencodedDict diff;
            MdLoadBencodeFile(dir + "/info.dat", &info);
            // The diff already on disk is loaded first, so that ToDiffDict starts from the earlier
            // changes and not from an empty dictionary.
            MdLoadBencodeFile(dir + "/info_diff.dat", &diff);
            device.ToDiffDict(info, diff);
            ok = SaveRecordFile(dir + "/info_diff.dat", diff);
        }
    }
    // Runs even if the record itself could not be written, so the modes still get their chance to
    // reach the disk.
    if (!SaveDeviceModes(device, dir, own)) ok = false;
    device.ClearDirtyWithChildren(true);
    return ok;
}

// ---- life cycle ----

namespace {

// The device folder's own flags in its record of the core's state.
const char kWaitingIdentityKey[] = "waiting_identity";
const char kDisconnectedKey[] = "disconnected";
const char kAlreadyConnectedKey[] = "alreadyConnected";
const char kConnectModeKey[] = "isConnectModeInitialized";
// The folder's own record's keys of its place.
const char kPathKey[] = "path";
const char kPrettyPathKey[] = "pretty_path";

}  // namespace

void SyncMasterFolder::InitNew() {
    LogMessage(LOG_MYDEVICES, "MD[init]: Master Folder: create");
    // CheckReady refuses work while either of these two flags is set, so a new folder stays idle
    // until both are cleared.
    waiting_identity_ = true;
    initial_loading_pending_ = true;
    // A folder that already carries an error is not started: it registers no listener and Init is
    // not run.
    const SYNC_ERROR error = GetFolderState().GetErrorCode();
    if (error != SE_NO_ERROR) {
        LogMessage(LOG_MYDEVICES, "MD[init]: Master Folder: failed to create %d",
                   static_cast<int>(error));
        return;
    }
    SetSelectiveSync(false);
    StartDeviceFolder();
}

bool SyncMasterFolder::LoadFromDict(const BencodedDict& record) {
    LogMessage(LOG_MYDEVICES, "MD[init]: Master Folder: load");
    // The device folder lives directly in the storage folder, under its own
    // name, wherever the storage folder stood when the record was written.
    BencodedDict placed;
    placed.CopyFrom(record);
    // The last part of the stored path is the folder's name. "/old/store/Devices/" loses its
    // trailing slash and gives "Devices", which under the storage folder "/new" becomes
    // "/new/Devices". A path without any slash is taken whole, because npos + 1 is 0.
    std::string stored = record.GetText(kPathKey);
    while (stored.size() > 1 && stored.back() == '/') stored.pop_back();
    const std::string name = stored.substr(stored.rfind('/') + 1);
    const std::string storage = core_->GetStorageFolder();
    // An empty name or "." would mean the storage folder itself, and ".." its parent, so in these
    // cases the stored path is kept.
    if (!storage.empty() && !name.empty() && name != "." && name != "..") {
        const std::string path = NormalizePath(storage + "/" + name);
        if (path != stored) {
            LogMessage(LOG_MYDEVICES, "MD[init]: the device folder is in the storage folder: %s",
                       path.c_str());
            placed.Erase(kPathKey);
            placed.SetText(kPathKey, path.c_str());
            // The pretty path describes the old place, so it must not stay beside the new path.
            placed.Erase(kPrettyPathKey);
        }
    }
    // The base class gets the corrected copy, since the caller's record is const.
    if (!ServiceFolder::LoadFromDict(placed)) return false;
    waiting_identity_ = record.GetInt64(kWaitingIdentityKey, 0) != 0;
    disconnected_ = record.GetInt64(kDisconnectedKey, 0) != 0;
    already_connected_ = record.GetInt64(kAlreadyConnectedKey, 0) != 0;
    connect_mode_initialized_ = record.GetInt64(kConnectModeKey, 0) != 0;
    identity_wait_state_ = 2;
    // Must come after the flags are read: a disconnected folder is stopped inside by
    // disconnected_.
    StartDeviceFolder();
    return true;
}

// The base class writes its record into a serializer of its own. That is parsed back so the four
// flags can join the same dictionary, which is where LoadFromDict looks for them.
bool SyncMasterFolder::Serialize(SyncSerializer& out) const {
    SyncSerializer own;
    if (!ServiceFolder::Serialize(own) || own.Failed() != 0) return false;
    BencEntity parsed;
    const uint8_t* begin = own.Data();
    if (BencEntity::Parse(begin, &parsed, begin + own.Length()) == nullptr) return false;
    BencodedDict* record = parsed.AsDict();
    if (record == nullptr) return false;
    for (const auto& [key, value] :
         {std::pair<const char*, bool>(kWaitingIdentityKey, waiting_identity_),
          {kDisconnectedKey, disconnected_},
          {kAlreadyConnectedKey, already_connected_},
          {kConnectModeKey, connect_mode_initialized_}}) {
        // Whatever the base wrote under this key gives way to the current flag.
        record->Erase(key);
        record->SetInt(key, value ? 1 : 0);
    }
    // `out` is first touched here, so a failure above leaves nothing half written in it.
    out.AppendEntity(parsed);
    return true;
}

void SyncMasterFolder::StartDeviceFolder() {
    CoreLock lock;
    // Files removed in the device folder are records that went away, never
    // the user's files: nothing of it goes to the trash.
    SetDeleteToTrash(false);
    // A disconnected folder stops here: ready_ is not set, no listener is added and Init does not
    // run.
    if (disconnected_) return;
    ready_ = true;
    if (const RunContext* context = GetRunContext();
        context != nullptr && context->listeners && !listening_on_) {
        // Remembering the list keeps a second call from registering twice and tells the destructor
        // where to remove the entry.
        listening_on_ = context->listeners;
        listening_on_->Add(CoreListenerEntry(&core_events_, "SyncMasterFolder::Init"));
        // Folders that were there before hear of the device folder too.
        core_->ShareListeners();
    }
    // If the core's state is not loaded yet, this call leaves the folder registered but not
    // initialized.
    if (core_->IsStateLoaded()) Init();
}
