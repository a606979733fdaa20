// The device folder's periodic step and what it does with the files other
// devices wrote: a file that arrives or goes marks its record kind for a
// reload; once the folder has fetched what its peers offer (or ten steps
// have passed) the marked kinds are reloaded once, folders and devices as a
// message of their own on the core's thread. Between reloads the kinds
// changed here are saved.
//
// Threads: core message thread (under the core lock).
#include <string>

#include "sync/fs/sync_file_entry.h"
#include "sync/logging/pnlog.h"
#include "sync/mydevices/sync_master_folder.h"
#include "sync/util/util_helpers.h"

namespace {

// The most steps a reload waits for the folder to fetch its peers' files.
constexpr int32_t kMaxChangeTicks = 10;

// The kind of the records under a top-level name of the device folder;
// None for any other name ("identity.dat" among them).
MdRecordKind KindOfPath(const std::string& path) {
    size_t start = 0;
    while (start < path.size() && path[start] == '/') ++start;
    const size_t end = path.find('/', start);
    const std::string first = path.substr(start, end == std::string::npos ? end : end - start);
    static const struct {
        const char* name;
        MdRecordKind kind;
    } kKinds[] = {
        {"devices", MdRecordKind::Devices},
        {"folders", MdRecordKind::Folders},
        {"identities", MdRecordKind::Identities},
        {"notifications", MdRecordKind::Notifications},
        {"localstorage", MdRecordKind::LocalStorage},
        {"commands", MdRecordKind::Commands},
    };
    for (const auto& entry : kKinds)
        if (first == entry.name) return entry.kind;
    return MdRecordKind::None;
}

}  // namespace

bool SyncMasterFolder::IsUpToDateWithPeers() const {
    return HasNothingToDownload();
}

void SyncMasterFolder::SecondsTick() {
    ServiceFolder::SecondsTick();
    PeriodicStep();
}

void SyncMasterFolder::PeriodicStep() {
    const int64_t now = core_->GetSeconds();
    if (!disconnected_ && now - last_disk_space_update_ > core_->GetUpdateIntervalSeconds() &&
        UpdateSelfDiskSpace()) {
        last_disk_space_update_ = now;
        if (now - last_seen_update_ > core_->GetLastSeenIntervalSeconds()) {
            if (DeviceInfo* self = FindSelfDevice()) self->UpdateLastSeen(GetCachedWallSeconds());
            last_seen_update_ = now;
        }
    }
    if (change_ticks_ <= 0) {
        SavePendingKinds();
        return;
    }
    if (change_ticks_ <= kMaxChangeTicks && !IsUpToDateWithPeers()) {
        ++change_ticks_;
        return;
    }
    if (initial_loading_pending_)
        DebugLog(LOG_MYDEVICES, "MD[%O]: Initial loading done", LogName());
    initial_loading_pending_ = false;
    if (incompatible_device_) {
        LoadDevices();
        // Nothing else happens while a device of an incompatible version is
        // there: the next step looks again.
        if (incompatible_device_) return;
    }
    if (GetKindState(MdRecordKind::Devices).reload_pending ||
        GetKindState(MdRecordKind::Folders).reload_pending) {
        if (!core_->PostReload(this))
            DebugLog(LOG_MYDEVICES, "MD[%O]: [reload] not posted", LogName());
    }
    if (GetKindState(MdRecordKind::Identities).reload_pending) LoadIdentityDB();
    if (GetKindState(MdRecordKind::Notifications).reload_pending) LoadNotifications();
    if (GetKindState(MdRecordKind::LocalStorage).reload_pending) LoadLocalStorage();
    if (GetKindState(MdRecordKind::Commands).reload_pending) LoadCommands();
    change_ticks_ = 0;
}

void SyncMasterFolder::SavePendingKinds() {
    write_failed_ = false;
    write_succeeded_ = false;
    bool saved = false;
    if (GetKindState(MdRecordKind::Devices).save_pending) {
        saved = true;
        SaveDevices();
    }
    if (GetKindState(MdRecordKind::Folders).save_pending) {
        saved = true;
        SaveFolders();
    }
    if (GetKindState(MdRecordKind::Identities).save_pending) {
        saved = true;
        SaveIdentityDB();
    }
    if (GetKindState(MdRecordKind::Notifications).save_pending) {
        saved = true;
        SaveNotifications();
    }
    if (GetKindState(MdRecordKind::LocalStorage).save_pending) {
        saved = true;
        SaveLocalStorage();
    }
    if (GetKindState(MdRecordKind::Commands).save_pending) {
        saved = true;
        SaveCommands();
    }
    // A pass that wrote records and had no write fail shows that they can
    // be written again.
    if (saved && write_succeeded_ && !write_failed_) ClearSaveError();
}

void SyncMasterFolder::RunReload() {
    if (initial_loading_pending_) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: [reload] Waiting for initial loading", LogName());
        return;
    }
    // Each step checks its own preconditions; a refused one does not stop
    // the next.
    LoadFolders();
    LoadDevices();
    ApplyFoldersChanges();
}

void SyncMasterFolder::EnsureLoaded(MdRecordKind kind) {
    if (kind == MdRecordKind::None || GetKindState(kind).loaded) return;
    switch (kind) {
        case MdRecordKind::Devices:
        case MdRecordKind::Folders:
            RunReload();
            break;
        case MdRecordKind::Identities:
            LoadIdentityDB();
            break;
        case MdRecordKind::Notifications:
            LoadNotifications();
            break;
        case MdRecordKind::LocalStorage:
            LoadLocalStorage();
            break;
        case MdRecordKind::Commands:
            LoadCommands();
            break;
        case MdRecordKind::None:
            break;
    }
}

void SyncMasterFolder::OnRecordFileArrived(const std::string& path) {
    DebugLog(LOG_MYDEVICES, "MD[%O]: OnFileDownloadCompleted", LogName());
    if (disconnected_) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: MD is disconnected", LogName());
        return;
    }
    if (waiting_identity_) LoadIdentity();
    if (path.empty()) {
        SOFT_ASSERT(!"a file of the device folder without a path");
        return;
    }
    const MdRecordKind kind = KindOfPath(path);
    if (kind != MdRecordKind::None) State(kind).reload_pending = true;
    change_ticks_ = 1;
}

void SyncMasterFolder::OnRecordFileRemoved(const std::string& path) {
    DebugLog(LOG_MYDEVICES, "MD[%O]: OnRemoteFileRemoved", LogName());
    if (disconnected_) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: MD is disconnected", LogName());
        return;
    }
    if (path.empty()) {
        SOFT_ASSERT(!"a file of the device folder without a path");
        return;
    }
    const MdRecordKind kind = KindOfPath(path);
    if (kind != MdRecordKind::None) State(kind).reload_pending = true;
    remote_removal_seen_ = true;
}

void SyncMasterFolder::OnRemoteBatchApplied() {
    DebugLog(LOG_MYDEVICES, "MD[%O]: OnFinishedProcessingFilesFromRemote", LogName());
    if (disconnected_) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: MD is disconnected", LogName());
        return;
    }
    if (!remote_removal_seen_) return;
    remote_removal_seen_ = false;
    if (waiting_identity_) LoadIdentity();
    change_ticks_ = 1;
}

void SyncMasterFolder::OnEntryComplete(SyncFileEntry* entry) {
    ServiceFolder::OnEntryComplete(entry);
    if (entry != nullptr) OnRecordFileArrived(entry->GetPath());
}

void SyncMasterFolder::OnRemoteEntryDeleted(SyncFileEntry* entry) {
    ServiceFolder::OnRemoteEntryDeleted(entry);
    if (entry != nullptr) OnRecordFileRemoved(entry->GetPath());
}

void SyncMasterFolder::OnRemoteWorkDone() {
    ServiceFolder::OnRemoteWorkDone();
    OnRemoteBatchApplied();
}
