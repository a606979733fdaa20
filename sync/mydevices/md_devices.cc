// The device records of the device folder: loading every device's files and
// merging them into memory, writing them back, and dropping this device's
// own folder-mode files.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/desktop/stat.h"
#include "sync/core/run_context.h"
#include "sync/logging/pnlog.h"
#include "sync/mydevices/md_files.h"
#include "sync/mydevices/sync_master_folder.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/files/file_ops.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/string/string_parse.h"
#include "sync/util/util_helpers.h"

// Reads the mode files under a device's directory into `stored`. The folder list has to be loaded
// first, because a mode for an id that is not in `folders_` is skipped. One bad file is passed
// over without losing the others.
void SyncMasterFolder::LoadFolderModes(const std::string& dir, DeviceInfo* stored) const {
    const std::string modes_dir = dir + "/folders";
    std::vector<std::string> names;
    if (!DirectoryExists(modes_dir) || ListDirectory(&names, modes_dir, false) != 0) return;
    for (const std::string& name : names) {
        const uint64_t id = MdFolderIdOfName(name);
        // An id of 0 stands for a name that is no folder id, so stray files in the directory are
        // ignored.
        if (id == 0) continue;
        bool known = false;
        for (const FolderInfo& folder : folders_) known = known || folder.GetId() == id;
        if (!known) continue;
        BencodedDict dict;
        if (!MdLoadBencodeFile(modes_dir + "/" + name, &dict)) {
            LogMessage(LOG_MYDEVICES, "MD[%O]: Skip unreadable folder mode %s", LogName(),
                       (modes_dir + "/" + name).c_str());
            continue;
        }
        FolderMode mode(dict);
        // The name decides which folder the file is for.
        if (!mode.IsValid() || mode.GetId() != id) continue;
        stored->SetFolderMode(mode);
    }
}

// Merges the modes in memory with those read from disk and leaves the result in `stored`. The disk
// copy replaces a clean mode; a changed or memory-only mode is kept if its folder is active; modes
// found only on disk are added. With 1 clean, 2 changed and 3 changed for a removed folder, and 1
// to 4 on disk, the result has 2 from memory and 1, 3 and 4 from disk. True means that a mode from
// memory was kept and has to be written.
bool SyncMasterFolder::MergeFolderModes(const DeviceInfo& existing, DeviceInfo* stored) const {
    bool changed = false;
    std::vector<FolderMode> merged;
    for (const FolderMode& mode : existing.GetFolderModes()) {
        const FolderMode* from_disk = nullptr;
        for (const FolderMode& candidate : stored->GetFolderModes())
            if (candidate.GetId() == mode.GetId()) from_disk = &candidate;
        if (from_disk != nullptr && !mode.IsDirty()) {
            merged.push_back(*from_disk);
            continue;
        }
        // A mode for a folder that is gone or has a status other than 0 is not carried over from
        // memory, so that it is not written out anew.
        bool active = false;
        for (const FolderInfo& folder : folders_)
            active = active || (folder.GetId() == mode.GetId() && folder.GetStatus() == 0);
        if (active) {
            merged.push_back(mode);
            changed = true;
        }
    }
    for (const FolderMode& mode : stored->GetFolderModes()) {
        bool present = false;
        for (const FolderMode& kept : merged) present = present || kept.GetId() == mode.GetId();
        if (!present) merged.push_back(mode);
    }
    stored->SetFolderModes(merged);
    return changed;
}

// Reads each device directory and merges it into `devices_`: for other devices the files win,
// apart from local changes not yet written, while for this device memory wins, apart from the
// name. Differences that the files lack are written back at the end.
bool SyncMasterFolder::LoadDevices() {
    DebugLog(LOG_MYDEVICES, "MD[%O]: Loading devices", LogName());
    KindState& state = State(MdRecordKind::Devices);
    if (disconnected_) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: [load devices] aborted: MD is disconnected", LogName());
        return false;
    }
    if (!core_->IsStateLoaded()) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: [load devices] sync manager is not initialized",
                 LogName());
        return false;
    }
    if (waiting_identity_ || !core_->GetIdentity()) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: [load devices] no identity", LogName());
        return false;
    }
    if (state.loading) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: loading devices is already in progress", LogName());
        return false;
    }
    if (initial_loading_pending_) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: [load devices] Waiting for initial loading", LogName());
        return false;
    }
    // All refusals come before this line and nothing returns between it and EndLoad, so the
    // loading state can't be left on.
    BeginLoad(MdRecordKind::Devices);
    bool changed = false;
    bool incompatible_seen = false;
    const PeerID own = core_->GetPeerId();
    const std::string devices_dir = GetFullPath("devices");
    std::vector<std::string> names;
    // A missing or unreadable directory is not taken as "no devices": the records in memory stay,
    // and the save at the end writes them out.
    if (!DirectoryExists(devices_dir) || ListDirectory(&names, devices_dir, false) != 0) {
        changed = true;
    } else {
        const size_t start_count = devices_.size();
        size_t matched = 0;
        bool self_seen = false;
        for (const std::string& name : names) {
            const std::string dir = devices_dir + "/" + name;
            BencodedDict info;
            if (!FileExists(dir + "/info.dat") || !MdLoadBencodeFile(dir + "/info.dat", &info)) {
                LogMessage(LOG_MYDEVICES, "MD[%O]: Skip device %s: no readable record", LogName(),
                           name.c_str());
                continue;
            }
            BencodedDict diff;
            const bool has_diff = FileExists(dir + "/info_diff.dat");
            // The diff is optional. If it can't be read, it is replaced by an empty one, whatever
            // the load left in it, and the main record is used alone.
            if (has_diff && !MdLoadBencodeFile(dir + "/info_diff.dat", &diff))
                diff = BencodedDict();
            DeviceInfo stored(info, diff);
            // A record stands in the directory of its own peer id only.
            if (!stored.IsValid() || stored.GetPeerId().ToBase32() != name) {
                LogMessage(LOG_MYDEVICES, "MD[%O]: Skip invalid device record %s", LogName(),
                           name.c_str());
                continue;
            }
            const bool is_self = stored.GetPeerId() == own;
            self_seen = self_seen || is_self;
            const int64_t now = GetCachedWallSeconds();
            // This device does not expire, nor does one whose last-seen time is -1. The age must
            // exceed the limit: with a limit of 100 seconds, a device seen at 1000 is kept at 1100
            // and dropped at 1101. It is dropped from memory only; its files stay.
            if (!is_self && stored.GetLastSeen() != -1 &&
                now - stored.GetLastSeen() > core_->GetDeviceExpirationSeconds()) {
                DebugLog(LOG_MYDEVICES, "MD[%O]: Ignore loading of expired device: %s", LogName(),
                         name.c_str());
                for (auto it = devices_.begin(); it != devices_.end(); ++it) {
                    if (it->GetPeerId() != stored.GetPeerId()) continue;
                    DebugLog(LOG_MYDEVICES, "MD[%O]: Unloading expired device", LogName());
                    devices_.erase(it);
                    break;
                }
                continue;
            }
            if (!stored.IsDisconnected()) LoadFolderModes(dir, &stored);
            stored.AttachSink(this);
            DeviceInfo* existing = FindDevice(stored.GetPeerId());
            if (existing == nullptr) {
                if (stored.IsDisconnected()) continue;
                DebugLog(LOG_MYDEVICES, "MD[%O]: new device found  %s (%s)", LogName(),
                         stored.GetName().c_str(), name.c_str());
                if (stored.IsIncompatible()) {
                    LogMessage(LOG_MYDEVICES, "MD[%O]: Incompatible device detected: %s (%s)",
                               LogName(), stored.GetName().c_str(), name.c_str());
                    incompatible_seen = true;
                }
                // Copied first, because the move below empties `stored` and the listeners still
                // need the id.
                const PeerID found = stored.GetPeerId();
                devices_.push_back(std::move(stored));
                if (const RunContext* context = GetRunContext();
                    context != nullptr && context->listeners)
                    context->listeners->Notify(&SyncCoreListener::OnMasterFolderDeviceConnected,
                                               found.ToByteVector());
                // Two records mean this device and at least one other. The flag is set before the
                // event is sent, and later loads don't send it again while it stands.
                if (!already_connected_ && devices_.size() >= 2) {
                    already_connected_ = true;
                    if (const RunContext* context = GetRunContext(); context != nullptr)
                        context->stat->SendEvent("syncMD", "connect");
                }
                continue;
            }
            // Another device marked as disconnected is dropped. The same mark on this device's own
            // record contradicts memory, since a disconnected device does not get as far as
            // loading, so the record is kept and written back.
            if (stored.IsDisconnected()) {
                if (is_self) {
                    ++matched;
                    changed = true;
                } else {
                    devices_.erase(devices_.begin() + (existing - devices_.data()));
                }
                continue;
            }
            if (!is_self) {
                if (stored.GetMinVersion() != existing->GetMinVersion() &&
                    stored.IsIncompatible()) {
                    LogMessage(LOG_MYDEVICES, "MD[%O]: Incompatible device detected: %s (%s)",
                               LogName(), stored.GetName().c_str(), name.c_str());
                    incompatible_seen = true;
                }
                // A rename made here and not yet written stays a change to
                // write: the stored copy knows nothing of it.
                const bool renamed_here =
                    existing->IsDirty() && existing->GetName() != stored.GetName();
                if (renamed_here) stored.SetName(existing->GetName());
                stored.FillDefaultModeForFolders(folders_);
                if (MergeFolderModes(*existing, &stored)) changed = true;
                // `existing` points into `devices_` and is dead after this erase, so the name and
                // modes are taken from it before. The new record goes to the end; the loop walks
                // directory names, so the changed order does not disturb it.
                devices_.erase(devices_.begin() + (existing - devices_.data()));
                stored.ClearDirty();
                // The mark is set after ClearDirty, which would otherwise wipe it and leave the
                // new name unwritten.
                if (renamed_here) {
                    stored.MarkDirty();
                    changed = true;
                }
                devices_.push_back(std::move(stored));
                ++matched;
                continue;
            }
            // A name in the files that differs from the one in memory is taken as a rename of this
            // device made elsewhere, and is passed on to the core.
            if (existing->GetName() != stored.GetName()) {
                existing->SetName(stored.GetName());
                core_->SetDeviceName(stored.GetName());
            }
            // Compared after the name has been taken over, so a rename alone is not a difference.
            // Any other one means that the file is out of date and must be rewritten from memory.
            if (existing->DiffersFrom(stored)) existing->MarkDirty();
            if (MergeFolderModes(*existing, &stored)) changed = true;
            existing->SetFolderModes(stored.GetFolderModes());
            if (existing->IsDirtyWithChildren(true)) changed = true;
            // The diff has been taken in by now. Left in place, it would be applied again at the
            // next load and could undo a later rename. The scanner is told so that it notices the
            // removal. Diffs of other devices are not deleted here.
            if (has_diff) {
                DeleteFile(dir + "/info_diff.dat");
                TellScanner(dir + "/info_diff.dat");
            }
            ++matched;
        }
        // Reached when no valid record of this device was read, be it missing or unreadable. Any
        // copy in memory is dropped first, so that the device is not listed twice.
        if (!self_seen) {
            DebugLog(LOG_MYDEVICES, "MD[%O]: Recreate current device", LogName());
            for (auto it = devices_.begin(); it != devices_.end(); ++it) {
                if (it->GetPeerId() != own) continue;
                devices_.erase(it);
                break;
            }
            DeviceInfo self = MakeSelfDevice(folders_);
            self.AttachSink(this);
            self.MarkDirty();
            devices_.push_back(std::move(self));
        }
        // Fewer matches than records at the start means that some in memory have no counterpart on
        // disk: with 3 in memory and 2 of them matched, the list is written out. New devices are
        // not counted in `matched`.
        if (matched != start_count) changed = true;
    }
    incompatible_device_ = incompatible_seen;
    // Must come before the save, because SaveDevices refuses to run while the devices are marked
    // as loading.
    EndLoad(MdRecordKind::Devices);
    if (changed && !incompatible_device_) SaveDevices();
    if (const RunContext* context = GetRunContext(); context != nullptr && context->listeners)
        context->listeners->Notify(&SyncCoreListener::OnMasterFolderDevicesLoaded);
    return true;
}

bool SyncMasterFolder::SaveDevices() {
    DebugLog(LOG_MYDEVICES, "MD[%O]: Saving devices", LogName());
    if (!core_->IsStateLoaded()) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: [save devices] sync manager is not initialized",
                 LogName());
        return false;
    }
    if (waiting_identity_ || !core_->GetIdentity()) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: [save devices] no identity", LogName());
        return false;
    }
    if (incompatible_device_) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: [save devices] incompatible device detected", LogName());
        return false;
    }
    if (GetKindState(MdRecordKind::Devices).loading) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: [save devices] loading devices is in progress", LogName());
        return false;
    }
    // A disconnected device still writes its own record, which is how the others can learn of it,
    // but leaves the records of the other devices alone.
    if (disconnected_) {
        DebugLog(LOG_MYDEVICES,
                 "MD[%O]: [save devices] device is disconnected: save self device info", LogName());
        DeviceInfo* self = FindSelfDevice();
        return self != nullptr && SaveDevice(*self);
    }
    BeginSave(MdRecordKind::Devices);
    // One failed record does not stop the rest from being written; it only makes the result false.
    bool ok = true;
    for (DeviceInfo& device : devices_)
        if (!SaveDevice(device)) ok = false;
    EndSave(MdRecordKind::Devices);
    return ok;
}

// Deletes the mode files in this device's own directory. The modes in memory are not touched, nor
// are the files of other devices.
void SyncMasterFolder::CleanSelfFolderModes() {
    DebugLog(LOG_MYDEVICES, "MD[%O]: [clean self folder modes] start", LogName());
    const std::string dir = GetFullPath("devices/" + core_->GetPeerId().ToBase32() + "/folders");
    if (!DirectoryExists(dir)) {
        DebugLog(LOG_MYDEVICES,
                 "MD[%O]: [clean self folder modes] can't clean folder modes: directory does'n "
                 "exists",
                 LogName());
        return;
    }
    std::vector<std::string> names;
    if (ListDirectory(&names, dir, false) != 0) return;
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        // The file is deleted before the scanner is told, so that the scanner finds it gone when
        // it looks at the path.
        DeleteFile(path);
        TellScanner(path);
        DebugLog(LOG_MYDEVICES, "MD[%O]: [clean self folder modes] remove file %s", LogName(),
                 path.c_str());
    }
}
