// The folder list of the device folder applied to this device: folders that
// other devices added or removed are added or removed here as this device's
// mode for them, or its default sync level, says; and the operations through
// which a folder of the list is added here or set on any device.
//
// Every run recomputes what to do from the lists and the local core, so a
// run cut short is caught up by the next. A folder refused by default is
// remembered as a mode with "added" off, so that it is not asked again.
//
// Threads: core message thread (under the core lock).
#include <string>

#include "sync/core/core_listener_list.h"
#include "sync/core/folders_storage_path.h"
#include "sync/core/run_context.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/pnlog.h"
#include "sync/mydevices/sync_master_folder.h"
#include "sync/util/files/file_names.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/util_helpers.h"

namespace {

// The folder kind of a folder kept as an archive.
constexpr int32_t kArchiveFolderKind = 5;

// The range constructor keeps zero bytes, so a binary share id survives the copy whole.
// ApplyFoldersChanges uses it to pass a key id to FindFolderOfShare.
std::string BytesOf(const ByteVector& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// A key of the encrypted-folder family that also reads the content.
bool HasReadKey(const FolderKey& key) {
    // Managed keys and keys outside the encrypted family answer false before their secret is
    // looked at; a key without a secret also counts as unable to read.
    if (key.IsManaged() || !key.IsEncryptedFolder()) return false;
    const std::shared_ptr<SyncSecret> secret = key.GetSecret();
    return secret && secret->GetAccessType() != ACCESS_ENCRYPTED;
}

// Which of two records of one share stays: true for `a`.
bool FirstStays(const MdFolderInfo& a, const MdFolderInfo& b) {
    // Both keys are dereferenced unchecked: the caller must have made sure that neither record
    // lacks one, as MergeDuplicateFolders does.
    const FolderKey& ka = *a.GetKey();
    const FolderKey& kb = *b.GetKey();
    // Rights are weighed only when both keys are unmanaged: a writing key beats one that can't
    // write, and of two that can't write the one that reads content wins. In the other cases the
    // larger id stays: of ids 7 and 9 with equal rights, 9 stays in whichever order they come. So
    // for differing ids the choice rests on the records and not on their place in the list.
    if (!ka.IsManaged() && !kb.IsManaged()) {
        if (ka.CanWrite() != kb.CanWrite()) return ka.CanWrite();
        if (!ka.CanWrite() && HasReadKey(ka) != HasReadKey(kb)) return HasReadKey(ka);
    }
    return a.GetId() > b.GetId();
}

}  // namespace

// Turns a sync level into the selective flag: 1 is selective, 2 is all files. Anything else
// asserts and comes out as all files, so levels 0 and -1, which mean that the folder is not held,
// have to be handled before the call.
bool SyncMasterFolder::SelectiveFromMode(int32_t mode) const {
    if (mode == 1) return true;
    if (mode == 2) return false;
    DebugLog(LOG_MYDEVICES, "MD[%O]: Trying to get selective sync flag from unconvertable value %d",
             LogName(), mode);
    SOFT_ASSERT(!"a sync level that is neither selective nor all files");
    return false;
}

// The lookup is by the key's id and not by its rights, so a read-only key finds the record of the
// same share that holds a writing key.
const SyncMasterFolder::FolderInfo* SyncMasterFolder::FindFolderByKey(const FolderKey* key) const {
    if (key == nullptr || !key->IsValid()) return nullptr;
    return FindFolderByKeyId(key->GetId());
}

const SyncMasterFolder::FolderInfo* SyncMasterFolder::FindFolderByKeyId(
    const ByteVector& id) const {
    // An empty id matches nothing, even a record whose key would give an empty id. The result
    // points into `folders_` and is good only until that vector changes.
    if (id.empty()) return nullptr;
    for (const FolderInfo& folder : folders_)
        if (folder.GetStatus() == 0 && folder.GetKey() && folder.GetKey()->GetId() == id)
            return &folder;
    return nullptr;
}

// Tells whether this device's mode file for the folder is known to the file tree but its content
// has not arrived. ApplyFoldersChanges then waits instead of acting on the default level.
bool SyncMasterFolder::IsFolderModeFilePending(uint64_t id) const {
    const PeerID own = core_->GetPeerId();
    const std::shared_ptr<SyncFilesController>& controller = GetFilesController();
    if (!own.IsSet() || !controller) return false;
    // The id is written as a signed number, so an id with the top bit set gives a negative file
    // name: the id with all 64 bits set is looked up as "-1".
    const std::string path =
        "devices/" + own.ToBase32() + "/folders/" + std::to_string(static_cast<int64_t>(id));
    const SyncFileEntry* entry = controller->Trees().FindEntry(path);
    return entry != nullptr && entry->IsCreated(true) && !entry->IsDownloaded(true);
}

// Compares each pair of records and drops one of any two live ones whose keys have the same id.
// With equal rights and ids 3, 9, 5 in the list, 3 loses to 9 and is erased, the comparison starts
// again at the record behind 9, and 5 is erased in turn, leaving 9.
void SyncMasterFolder::MergeDuplicateFolders() {
    // Written as `i + 1 < size` because `size - 1` would wrap round on an empty list. The size is
    // read again on each pass, since the loop body shrinks the list.
    for (size_t i = 0; i + 1 < folders_.size(); ++i) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: [apply] Processing folder \"%s\" (%Lu)", LogName(),
                 folders_[i].GetName().c_str(), folders_[i].GetId());
        for (size_t j = i + 1; j < folders_.size();) {
            FolderInfo& a = folders_[i];
            FolderInfo& b = folders_[j];
            const bool duplicates = a.GetKey() && b.GetKey() && !a.IsDeleted() && !b.IsDeleted() &&
                                    a.GetKey()->GetId() == b.GetKey()->GetId();
            if (!duplicates) {
                ++j;
                continue;
            }
            const bool keep_a = FirstStays(a, b);
            const size_t dropped = keep_a ? j : i;
            // Both ids are copied out before the erase, which shifts the records and leaves `a` or
            // `b` referring to another one. What is kept under the dropped id is moved over first,
            // while both records are still listed.
            const uint64_t kept_id = keep_a ? a.GetId() : b.GetId();
            const uint64_t dropped_id = folders_[dropped].GetId();
            ChangeInternalFolderId(dropped_id, kept_id);
            folders_.erase(folders_.begin() + static_cast<std::ptrdiff_t>(dropped));
            // The record now in the dropped one's place is compared next;
            // `a` dropped restarts the pairs of the record now at `i`.
            if (!keep_a) j = i + 1;
        }
    }
}

void SyncMasterFolder::FillDefaultModes(DeviceInfo& device) {
    // A device whose user has not chosen a level yet has no default to give:
    // a mode filled in now would read as "not held" once the level is chosen,
    // and the folders listed meanwhile would never join.
    if (device.GetDefaultMode() == -1) return;
    device.FillDefaultModeForFolders(folders_);
}

// Brings the local core in line with the list in one pass: duplicates are merged, then each folder
// is removed, added, switched or left alone according to its record and this device's mode for it.
// True means that the pass ran, not that it changed anything or that each add worked; false means
// that it was not ready, had no own device record, or had an empty list.
bool SyncMasterFolder::ApplyFoldersChanges() {
    DebugLog(LOG_MYDEVICES, "MD[%O]: Apply folders changes", LogName());
    if (!CheckReady("apply folders changes")) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: Failed to apply folder changes", LogName());
        return false;
    }
    if (FindSelfDevice() == nullptr) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: [apply] can't find info about current device", LogName());
        return false;
    }
    if (folders_.empty()) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: [apply] there is no folders in array", LogName());
        return false;
    }
    // Read once, so that each folder without a mode is judged by the same level throughout the
    // pass.
    const int32_t default_level = GetDefaultSyncLevel();
    DebugLog(LOG_MYDEVICES,
             "MD[%O]: [apply] settings: ConnectModeInitialized %d, defaultsynclevel %d", LogName(),
             connect_mode_initialized_ ? 1 : 0, default_level);
    MergeDuplicateFolders();

    bool changed = false;
    // Adding a folder tells this folder of it, which may append a record:
    // the list is walked by index over the records there were.
    const size_t count = folders_.size();
    for (size_t i = 0; i < count && i < folders_.size(); ++i) {
        // A copy, because adding a folder may append to `folders_` and move its elements while
        // this record is still in use.
        const FolderInfo f = folders_[i];
        const uint64_t id = f.GetId();
        const char* name = f.GetName().c_str();
        DeviceFolderView view;
        // Deletion is checked before any mode: a folder removed from all devices goes away here
        // even if this device's own mode still says "added".
        if (f.IsDeleted()) {
            if (core_->FindFolder(id, &view)) {
                DebugLog(LOG_MYDEVICES,
                         "MD[%O]: [apply] remove folder \"%s\" (%Lu) because it was remotely "
                         "removed from all devices",
                         LogName(), name, id);
                // Its files stay where they are: a removal elsewhere never
                // takes what this device holds.
                core_->RemoveFoldersOfShare(id);
                changed = true;
            }
            continue;
        }
        // Looked up again for each folder, since a pointer into the device list should not be held
        // across the core calls made for the folder before.
        DeviceInfo* self = FindSelfDevice();
        if (self == nullptr) break;
        const FolderMode* mode = self->FindFolderMode(id);
        if (mode == nullptr) {
            // The user's choice for this folder is on its way. Applying the default now could add
            // a folder that the arriving file refuses, or the reverse, so the decision is left to
            // a later run.
            if (IsFolderModeFilePending(id)) {
                DebugLog(LOG_MYDEVICES, "MD[%O]: [apply] waiting folder mode file for \"%s\" (%Lu)",
                         LogName(), name, id);
                changed = true;
                continue;
            }
            // Until the connect mode is initialized the default level says nothing about what the
            // user wants, so the folder is neither added nor refused here.
            if (!connect_mode_initialized_) {
                DebugLog(LOG_MYDEVICES,
                         "MD[%O]: [apply] skip \"%s\" (%Lu), default mode is not initialized",
                         LogName(), name, id);
                changed = true;
                continue;
            }
            DebugLog(LOG_MYDEVICES, "MD[%O]: [apply] add folder \"%s\" (%Lu) in default mode %d",
                     LogName(), name, id, default_level);
            // Levels 0 and -1 mean "do not hold". The refusal is stored as a mode with "added"
            // off; the next run finds that mode, sees a folder that is neither local nor added,
            // and passes over it.
            if (default_level == 0 || default_level == -1) {
                FolderMode refused;
                refused.SetId(id);
                refused.SetAdded(false);
                refused.SetMode(default_level);
                self->SetFolderMode(refused);
                self->MarkDirty();
                // `refused` is a local object handed to SetFolderMode, so the mode held by the
                // device is looked up again and marked there.
                if (FolderMode* held = self->FindFolderMode(id)) held->MarkDirty();
            } else {
                AddFolderToCurrentDevice(f, SelectiveFromMode(default_level), nullptr,
                                         std::string(), false, false);
            }
            changed = true;
            continue;
        }
        // Both values are taken out of `mode` now; the pointer is not used again once
        // ChangeInternalFolderId and the core calls below may have altered the modes.
        const bool added = mode->IsAdded();
        const int32_t level = mode->GetMode();
        bool local = core_->FindFolder(id, &view);
        // The same share may be held here under another id than the listed one, for example when
        // it was added on its own. It is then found by the share id, and `view` describes that
        // local folder.
        if (!local && f.GetKey() && core_->FindFolderOfShare(BytesOf(f.GetKey()->GetId()), &view)) {
            local = true;
            // The notes of the share go to the id that stays.
            const FolderKey& listed = *f.GetKey();
            // The local id stays only when both keys are unmanaged and the local one can write
            // while the listed one can't, the same preference as in FirstStays. Otherwise the
            // listed id stays.
            if (view.unmanaged && !listed.IsManaged() && view.can_write && !listed.CanWrite())
                ChangeInternalFolderId(id, view.id);
            else
                ChangeInternalFolderId(view.id, id);
        }
        // From here `local` and `added` give four cases: neither needs nothing, local alone is
        // removed, both compares the selective flag, and added alone is added below.
        if (!local && !added) continue;
        if (local && !added) {
            DebugLog(
                LOG_MYDEVICES,
                "MD[%O]: [apply] remove folder \"%s\" (%Lu) because of custom mode: autoadd = 0",
                LogName(), name, id);
            // After the id change above the core may know the folder by either id, so it is asked
            // for the listed one first and the id found by share is used otherwise.
            core_->RemoveFoldersOfShare(core_->FindFolder(id, nullptr) ? id : view.id);
            changed = true;
            continue;
        }
        const bool selective = SelectiveFromMode(level);
        if (local) {
            // A folder already in the right mode leaves `changed` alone, so a pass that finds
            // everything in place notifies no listener.
            if (view.selective == selective) continue;
            const uint64_t local_id = core_->FindFolder(id, nullptr) ? id : view.id;
            DebugLog(LOG_MYDEVICES,
                     "MD[%O]: [apply] change folder mode \"%s\" (%Lu) to custom mode: autoadd = 1 "
                     "ss = %d",
                     LogName(), name, id, selective ? 1 : 0);
            const SYNC_ERROR error = core_->SetSelectiveSync(local_id, selective);
            if (error != SE_NO_ERROR)
                LogMessage(LOG_MYDEVICES,
                           "MD[%O]: [apply] change folder mode \"%s\" (%Lu) to custom mode: "
                           "autoadd = 1 ss = %d failed: %d",
                           LogName(), name, id, selective ? 1 : 0, static_cast<int>(error));
            changed = true;
            continue;
        }
        DebugLog(LOG_MYDEVICES,
                 "MD[%O]: [apply] add folder \"%s\" (%Lu) in custom mode: autoadd = 1 ss = %d",
                 LogName(), name, id, selective ? 1 : 0);
        AddFolderToCurrentDevice(f, selective, nullptr, std::string(), false, false);
        changed = true;
    }
    // Done after the loop, which tells an undecided folder by its missing mode on this device.
    // This device is in `devices_` too, so filling first could hide such folders from the loop.
    for (DeviceInfo& device : devices_) {
        DebugLog(LOG_MYDEVICES,
                 "MD[%O]: FillDefaultModeForFolders for device \"%s\" (%s) mode = %d", LogName(),
                 device.GetName().c_str(), device.GetPeerId().ToBase32().c_str(),
                 device.GetDefaultMode());
        FillDefaultModes(device);
    }
    // One notification for the whole pass, sent once the lists have settled. Folders that were put
    // off count as a change as well.
    if (changed) {
        if (const RunContext* context = GetRunContext(); context != nullptr && context->listeners)
            context->listeners->Notify(&SyncCoreListener::OnMasterFolderFoldersChanged);
    }
    return true;
}

// Checks the record, picks a directory, prepares a key of its own for the folder and hands all of
// it to the core. `record` is still read after the core has added the folder, so it must not be an
// element of `folders_`, which the add may reallocate; the callers here pass a copy.
BaseTransfer* SyncMasterFolder::AddFolderToCurrentDevice(const FolderInfo& record, bool selective,
                                                         SYNC_ERROR* error, const std::string& path,
                                                         bool force, bool archive) {
    DebugLog(LOG_MYDEVICES, "MD[%O]: Add folder (%Lu) to current device", LogName(),
             record.GetId());
    // Callers may pass a null `error`; the local stands in for it, so the code below can write
    // `result` without checking.
    SYNC_ERROR ignored = SE_NO_ERROR;
    SYNC_ERROR& result = error != nullptr ? *error : ignored;
    if (!record.IsValid() || record.IsDeleted()) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: Invalid folder specified", LogName());
        result = SE_UNKNOWN_ERROR;
        return nullptr;
    }
    if (core_->FindFolder(record.GetId(), nullptr)) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: Folder is already added", LogName());
        result = SE_SM_DUPLICATE_FOLDER;
        return nullptr;
    }
    std::string place = path;
    if (place.empty()) {
        // The name came from another device: it names one directory in the
        // folders location, as a name the user typed would, or nothing.
        const std::string name = LimitFileNameLength(record.GetName());
        // The names "." and ".." would stand for the folders location itself or its parent, so
        // they are refused along with invalid names. A path given by the caller skips this check
        // and the numbering below.
        if (!IsValidFileName(name) || name == "." || name == "..") {
            LogMessage(LOG_MYDEVICES, "MD[%O]: Folder (%Lu) has a name that is no folder name",
                       LogName(), record.GetId());
            result = SE_FS_RESTRICTED_AREA;
            return nullptr;
        }
        const std::string first = GetDefaultFoldersStoragePath(GetGeneralSettings()) + "/" + name;
        place = first;
        // Each try is built from `first` and not from the last try: with "Photos" and "Photos (1)"
        // taken, the next is "Photos (2)" and not "Photos (1) (2)". The suffix has at most 14
        // characters for a 32-bit counter, well within the buffer.
        for (int counter = 1; DirectoryExists(place); ++counter) {
            char suffix[32];
            snprintf(suffix, sizeof suffix, " (%d)", counter);
            place = first + suffix;
        }
    }
    // The folder gets its own key object, so setting the access list below does not alter the key
    // held by the record.
    std::shared_ptr<FolderKey> key = record.GetKey()->Clone();
    if (!key) {
        result = SE_UNKNOWN_ERROR;
        return nullptr;
    }
    if (auto* managed = dynamic_cast<ManagedFolderKey*>(key.get()))
        managed->SetFolderACL(record.GetAcl());
    // A key with encrypted access can't read the content, so there is nothing for selective sync
    // to choose from and the folder is taken whole.
    if (selective && !key->IsManaged()) {
        const std::shared_ptr<SyncSecret> secret = key->GetSecret();
        if (secret && secret->GetAccessType() == ACCESS_ENCRYPTED) {
            DebugLog(
                LOG_MYDEVICES,
                "MD[%O]: Detected encrypted folder in selective sync mode. Changed to sync all.",
                LogName());
            selective = false;
        }
    }
    AddFolderParams params;
    params.path = place;
    params.key = key;
    params.selective_sync = selective;
    params.force = force;
    if (archive) params.kind = kArchiveFolderKind;
    // The record's id is passed on so that later runs find the local folder by it.
    params.folder_id = record.GetId();
    // Cleared because the caller's variable may hold an older error, which would be logged as the
    // reason if the core returned null without setting one.
    result = SE_NO_ERROR;
    BaseTransfer* added = core_->AddFolder(params, &result);
    if (added == nullptr) {
        if (result != SE_NO_ERROR)
            LogMessage(LOG_MYDEVICES, "MD[%O]: Folder not added. Error %d: %s", LogName(),
                       static_cast<int>(result), SyncErrorToText(result).c_str());
        return nullptr;
    }
    LogMessage(LOG_MYDEVICES, "MD[%O]: Folder (%Lu) successfully added", LogName(), record.GetId());
    // Open invitations follow the folder to every device that holds it.
    for (const InviteInfo& invite : record.GetInvites()) {
        // A refused invitation is only logged: the folder has been added by now and is returned
        // all the same.
        if (core_->AddRecordedInvite(*record.GetKey(), invite.GetKey(), invite.GetInvite()) ==
            DeviceFolderCore::InviteResult::kRefused)
            LogMessage(LOG_MYDEVICES, "MD[%O]: Folder (%Lu) failed to construct MasterInvite",
                       LogName(), record.GetId());
    }
    return added;
}

BaseTransfer* SyncMasterFolder::AddFolder(uint64_t id, bool selective, SYNC_ERROR* error,
                                          const std::string& path, bool force, bool archive) {
    const FolderInfo* record = FindFolder(id);
    if (record == nullptr) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: [AddFolder] invalid folder id", LogName());
        if (error != nullptr) *error = SE_UNKNOWN_ERROR;
        return nullptr;
    }
    // A copy: adding the folder may change the list.
    const FolderInfo copy = *record;
    return AddFolderToCurrentDevice(copy, selective, error, path, force, archive);
}

// The default level has to be 1 or 2 here, since it goes straight through SelectiveFromMode.
BaseTransfer* SyncMasterFolder::AddFolderWithDefaultMode(uint64_t id, SYNC_ERROR* error,
                                                         const std::string& path, bool force,
                                                         bool archive) {
    return AddFolder(id, SelectiveFromMode(GetDefaultSyncLevel()), error, path, force, archive);
}

// Only the two ids are passed on, and AddFolderToDevice finds the live records itself, so the
// arguments may be copies.
bool SyncMasterFolder::SetFolderModeOnDevice(const FolderInfo& record, const DeviceInfo& device,
                                             int32_t mode) {
    DebugLog(LOG_MYDEVICES, "MD[%O]: Add folder \"%s\" (%Lu) to device \"%s\" (%s) mode %d",
             LogName(), record.GetName().c_str(), record.GetId(), device.GetName().c_str(),
             device.GetPeerId().ToBase32().c_str(), mode);
    return AddFolderToDevice(record.GetId(), device.GetPeerId(), mode);
}

// For another device this only stores the wanted mode in its record, and that device acts on it
// when the record reaches it; for this device the folder is added to the core at once. True
// therefore means that the request was accepted, not that the folder is held.
bool SyncMasterFolder::AddFolderToDevice(uint64_t id, const PeerID& peer, int32_t mode) {
    DebugLog(LOG_MYDEVICES, "MD[%O]: Add folder (%Lu) to device (%s)", LogName(), id,
             peer.ToBase32().c_str());
    FolderInfo* record = FindFolder(id);
    if (record == nullptr) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: [AddFolderToDevice] invalid folder id", LogName());
        return false;
    }
    DeviceInfo* device = FindDevice(peer);
    if (device == nullptr) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: [AddFolderToDevice] invalid peer id", LogName());
        return false;
    }
    if (!record->IsValid() || record->IsDeleted()) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: [AddFolderToDevice] Invalid folder specified", LogName());
        return false;
    }
    if (!(peer == core_->GetPeerId())) {
        // Levels 0 and -1 are stored as a mode with "added" off, and the others with it on. The
        // level itself is stored unchanged, so -1 is not replaced by a default as it is for this
        // device below.
        const bool added = mode != 0 && mode != -1;
        if (FolderMode* held = device->FindFolderMode(id)) {
            held->SetAdded(added);
            held->SetMode(mode);
            DebugLog(LOG_MYDEVICES,
                     "MD[%O]: [AddFolderToDevice] found folder (%Lu) mode on device; set added: "
                     "%d, set mode: %d",
                     LogName(), id, added ? 1 : 0, mode);
        } else {
            FolderMode created;
            created.SetId(id);
            created.SetAdded(added);
            created.SetMode(mode);
            device->SetFolderMode(created);
            if (FolderMode* stored = device->FindFolderMode(id)) stored->MarkDirty();
            DebugLog(LOG_MYDEVICES,
                     "MD[%O]: [AddFolderToDevice] folder (%Lu) mode not found; creating new: "
                     "added: %d, mode: %d",
                     LogName(), id, added ? 1 : 0, mode);
        }
        return true;
    }
    if (mode == -1) {
        mode = GetDefaultSyncLevel();
        DebugLog(LOG_MYDEVICES,
                 "MD[%O]: [AddFolderToDevice] mode == NONE setting it to default: %d", LogName(),
                 mode);
    }
    if (mode == 1 || mode == 2) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: [AddFolderToDevice] adding folder with mode: %d",
                 LogName(), mode);
        // `record` points into `folders_`, which the add may reallocate.
        const FolderInfo copy = *record;
        AddFolderToCurrentDevice(copy, SelectiveFromMode(mode), nullptr, std::string(), false,
                                 false);
    } else if (mode == 0) {
        SOFT_ASSERT(!"this device's own mode set to not held");
    }
    return true;
}

// Enters a folder held locally into the list and stores this device's mode for it. A record
// already listed under the id is left as it is.
void SyncMasterFolder::AddNewFolder(const FolderInfo& local, bool selective) {
    DebugLog(LOG_MYDEVICES, "MD[%O]: Add new folder to Master Folder", LogName());
    if (FindFolder(local.GetId()) == nullptr) {
        FolderInfo record = local;
        record.AttachSink(this);
        record.MarkDirty();
        folders_.push_back(std::move(record));
    }
    DeviceInfo* self = FindSelfDevice();
    if (self == nullptr) return;
    // An earlier refusal must be overwritten: with "added" still off, the next ApplyFoldersChanges
    // would see a local folder that is not wanted and remove it again.
    if (FolderMode* mode = self->FindFolderMode(local.GetId())) {
        mode->SetAdded(true);
        mode->SetMode(selective ? 1 : 2);
    } else {
        FolderMode created;
        created.SetId(local.GetId());
        created.SetAdded(true);
        created.SetMode(selective ? 1 : 2);
        self->SetFolderMode(created);
        if (FolderMode* stored = self->FindFolderMode(local.GetId())) stored->MarkDirty();
    }
    // Comes after this device's own mode is stored, so the level chosen here is in place before
    // any defaults are filled in.
    for (DeviceInfo& device : devices_) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: FillDefaultModeForFolders for device '%s' mode = %d",
                 LogName(), device.GetPeerId().ToBase32().c_str(), device.GetDefaultMode());
        FillDefaultModes(device);
    }
}
