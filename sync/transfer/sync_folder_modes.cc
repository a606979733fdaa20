/*
 * Switches selective sync on or off, builds the archive path and status text, and reacts to
 * changes in the folder's file entries. A mode switch goes through the files controller when there
 * is one, and is applied here directly otherwise. The entry callbacks run the BaseTransfer handler
 * first and then NoteChange, which keeps the newest entry time in last_modified_ and, for local
 * changes, looks for times too far in the future. The archive totals and status text are read
 * afresh on each call.
 */
#include <algorithm>
#include <string>
#include <utility>

#include "sync/core/core_listener_list.h"
#include "sync/core/desktop/stat.h"
#include "sync/core/run_context.h"
#include "sync/core/sync_core_listener.h"
#include "sync/core/sync_log_controller.h"
#include "sync/fs/folder_strategy_keeper.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/lang/localize.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/folder_size_stats.h"
#include "sync/transfer/slave_invite.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

// A refusal returns an error without calling `done`. With a controller, SE_NO_ERROR means only
// that the switch was handed over together with `done`; this method then leaves selective_sync_ as
// it is.
SYNC_ERROR SyncFolder::SetSelectiveSync(bool mode, int32_t source, std::function<void()> done) {
    if (mode && archive_) {
        DebugLog(LOG_CORE, "SF[%s]: Can't set selective sync mode for archive folder",
                 LogName().c_str());
        return SE_OPERATION_DENIED;
    }
    // Nothing to switch, so no event is sent and no nesting check is made, but `done` still runs
    // because the caller may be waiting for it.
    if (mode == selective_sync_) {
        if (done) done();
        return SE_NO_ERROR;
    }
    const std::shared_ptr<SyncFilesController>& controller = GetFilesController();
    if (mode) {
        // A selective folder may not hold another folder nor lie in one.
        const std::string root = controller ? controller->GetRootPath() : path_;
        // Only switching on is checked. Without a context or its hook the place counts as free.
        const int32_t nested = context_ && context_->check_new_folder
                                   ? context_->check_new_folder(root, this, folder_type_)
                                   : SE_NO_ERROR;
        if (nested != SE_NO_ERROR) {
            DebugLog(LOG_CORE, "SF[%s]: Can't set selective sync mode for nested folder, error %d",
                     LogName().c_str(), static_cast<int>(nested));
            return static_cast<SYNC_ERROR>(nested);
        }
    }
    if (context_) context_->stat->SendSelectiveSyncModeEvent(mode, source);
    if (controller) {
        // The controller reports the new mode back once its strategy is in
        // place (OnSelectiveSyncModeChanged).
        controller->GetStrategyKeeper().ChangeSelectiveMode(mode ? 1 : 0, mode, std::move(done));
        return SE_NO_ERROR;
    }
    // Without a controller there is no strategy to replace and nobody to report back, so the field
    // is set before `done` runs and can read it.
    selective_sync_ = mode;
    if (done) done();
    return SE_NO_ERROR;
}

// Joins the parts with single slashes: "/data/docs", "prefs" and "Archive" give
// "/data/docs/prefs/Archive".
std::string SyncFolder::GetArchivePath() const {
    std::string archive;
    for (const std::string& part :
         {path_, settings_->Get<std::string>(TS_transfer_job_prefs_folder_name),
          std::string("Archive")}) {
        if (part.empty()) continue;
        // A path that already ends in a slash, such as the root "/", gets no second one.
        if (!archive.empty() && archive.back() != '/') archive += '/';
        archive += part;
    }
    return archive;
}

// Both pointers must be valid. The totals stay zero when there is no controller or no trash
// folder.
void SyncFolder::GetArchiveInfo(uint32_t* files, uint64_t* bytes) const {
    *files = 0;
    *bytes = 0;
    const std::shared_ptr<SyncFilesController>& controller = GetFilesController();
    const std::shared_ptr<SyncTrashFolder> trash =
        controller ? controller->Disk().GetTrashFolder() : nullptr;
    if (trash) trash->GetScanStats(files, bytes);
}

// The first match wins: a folder error hides the invite's state, and an invite in any state hides
// the size line.
std::string SyncFolder::GetStatusMessage() const {
    const int32_t error = GetFolderState().GetErrorCode();
    if (error != SE_NO_ERROR) return SyncErrorToText(static_cast<SYNC_ERROR>(error));
    // A folder joined through a link says how its request for the key fares.
    if (const std::shared_ptr<SlaveInvite>& invite = GetSlaveInvite()) {
        switch (invite->state()) {
            case SlaveInvite::kPending:
                return LocalizeString("Pending receipt of master secret");
            case SlaveInvite::kRefused:
                return LocalizeString("Access to folder rejected");
            case SlaveInvite::kExpired:
                return LocalizeString("Access request expired");
            default:
                return LocalizeString("Waiting for connection");
        }
    }
    const FolderSizeStats::SizeInfo& on_disk = GetSizeStats().GetPayloadSizeOnDisk();
    const std::shared_ptr<SyncFilesController>& controller = GetFilesController();
    // Either sign is enough: a controller that is busy, or one that is idle while a scan is still
    // in progress.
    const bool indexing = controller && (!controller->IsIdle() || controller->IsScanInProgress());
    return Strfmt_String(
        LocalizeString("%Lu in %d files%s"), static_cast<unsigned long long>(on_disk.GetSize()),
        static_cast<int>(on_disk.GetFiles()), indexing ? LocalizeString(" (Indexing...)") : "");
}

void SyncFolder::NoteChange(const SyncFileEntry* entry, bool local) {
    if (entry == nullptr) return;
    // The time only moves forward: with 500 stored, an entry dated 450 leaves it at 500. Remote
    // entries count too.
    last_modified_ = std::max(last_modified_, entry->GetTime());
    if (!local) return;
    // A file dated ahead of this device's clock by more than peers forgive
    // would look newer than every later edit made elsewhere.
    const int64_t allowed = GetGeneralSettings().sync_max_time_diff.load();
    // The limit itself is still accepted: with 600 allowed and a clock at 10000, a time of 10600
    // passes and 10601 is reported. The entry is only reported here, not changed.
    if (entry->GetMTime() - allowed > GetCachedWallSeconds())
        GetListeners().Notify(&SyncCoreListener::OnInvalidModificationTime,
                              static_cast<const SyncFileEntry*>(entry),
                              static_cast<BaseTransfer*>(this));
}

void SyncFolder::OnEntryAdded(SyncFileEntry* entry) {
    BaseTransfer::OnEntryAdded(entry);
    NoteChange(entry, true);
}

void SyncFolder::OnEntryUpdated(SyncFileEntry* entry) {
    BaseTransfer::OnEntryUpdated(entry);
    NoteChange(entry, true);
}

void SyncFolder::OnLocalFileUpdated(SyncFileEntry* entry) {
    BaseTransfer::OnLocalFileUpdated(entry);
    NoteChange(entry, true);
}

// A removal counts as a change as well, with the time the removed entry carries.
void SyncFolder::OnEntryRemoved(SyncFileEntry* entry) {
    BaseTransfer::OnEntryRemoved(entry);
    NoteChange(entry, true);
}

// Only the entry at the new place is noted; the old one goes to the base handler alone.
void SyncFolder::OnEntryMoved(SyncFileEntry* old_entry, SyncFileEntry* new_entry) {
    BaseTransfer::OnEntryMoved(old_entry, new_entry);
    NoteChange(new_entry, true);
}

void SyncFolder::OnRemoteEntryAdded(SyncFileEntry* entry) {
    BaseTransfer::OnRemoteEntryAdded(entry);
    NoteChange(entry, false);
}

// The steps narrow down: every non-null entry updates last_modified_, only files reach the
// listeners, and history is written last, if the folder keeps one.
void SyncFolder::OnRemoteEntryUpdated(SyncFileEntry* entry) {
    BaseTransfer::OnRemoteEntryUpdated(entry);
    NoteChange(entry, false);
    if (entry == nullptr || entry->GetType() != kEntryFile) return;
    GetListeners().Notify(&SyncCoreListener::OnRemoteFileChanged,
                          static_cast<const SyncFileEntry*>(entry),
                          static_cast<BaseTransfer*>(this));
    // A folder on its way out keeps no history.
    if (IsInternal()) return;
    std::shared_ptr<SyncLogController> history = GetHistory();
    if (!history) return;
    // The device that wrote the version is the one it came from.
    const ByteVector owner = entry->GetOwner().ToByteVector();
    history->AddRemoteFileUpdatedEvent(GetHistoryFolder(), entry->GetPath(), owner, owner);
}

void SyncFolder::OnRemoteEntryDeleted(SyncFileEntry* entry) {
    BaseTransfer::OnRemoteEntryDeleted(entry);
    NoteChange(entry, false);
}

// The count itself is not passed on; listeners receive only the folder.
void SyncFolder::OnInvalidatedCountChanged(uint32_t invalidated_count) {
    (void)invalidated_count;
    ScheduleUpdatePeersStat("OnInvalidatedFileCountChanged");
    GetListeners().Notify(&SyncCoreListener::OnInvalidatedFileCountChanged,
                          static_cast<BaseTransfer*>(this));
}
