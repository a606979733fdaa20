// What the files controller does with a file-system event: the checks made at
// once, the look at the disk (through the event-check job), and the decision
// between a new, changed, removed, renamed or locked path.
//
// A path that cannot be examined is never taken for a removal unless the
// examination said it is gone (ENOENT, ENOTDIR), and a removal is believed
// only while the folder's root and marker are in place, so that an unmounted
// drive never spreads deletions to the peers. Renames are recognised through
// the file-id map from the new path of a move, which the folder scanner posts
// first.
//
// Threads: the core message thread (or under the core lock), except
// IsDriveAvailable and the ignore-list questions, which any thread may ask.
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "sync/core/core_lock.h"
#include "sync/core/patterns/sync_ignore_list.h"
#include "sync/core/run_context.h"
#include "sync/core/scheduled_task.h"
#include "sync/core/transfer_setting_id.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/fs/fs_path_context.h"
#include "sync/fs/jobs/check_file_on_fs_event_job.h"
#include "sync/fs/jobs/new_entry_job.h"
#include "sync/fs/jobs/read_streams_job.h"
#include "sync/fs/jobs/verify_jobs.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/sync_folder_scanner.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/logging/pnlog.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/files/unicode_forms.h"
#include "sync/util/util_helpers.h"

namespace {

std::string LastComponent(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

FSEventOptions MakeOptions(bool check_on_disk, bool report_back, bool self_repost,
                           bool verify_drive, const ScanRequest& scan) {
    FSEventOptions options;
    options.check_on_disk = check_on_disk;
    options.report_back = report_back;
    options.self_repost = self_repost;
    options.verify_drive = verify_drive;
    options.scan = scan;
    return options;
}

// A periodic scan that is still running: its own pass reaches the folders.
bool IsRunningPeriodicScan(const ScanRequest& request) {
    return request.record && request.record->periodic &&
           request.record->status == ScanHistoryRecord::kRunning;
}

void StopEntryTransfer(EntryTorrents& torrents, SyncFileEntry* entry) {
    if (entry != nullptr && entry->HasTorrentFile(torrents))
        entry->RemoveTorrentFile(torrents, "file changed");
}

}  // namespace

// ---------------------------------------------------------------------------
// Where events come from

bool SyncFilesController::ScanPathNow(const std::string& path, bool notification) {
    if (stopping_ || ToLocalPath(path).empty()) return false;
    FSPathContext context(path, *this);
    ScanRequest scan;
    scan.prioritized = notification;
    return OnFSEvent(context, MakeOptions(true, true, true, true, scan));
}

void SyncFilesController::OnRootFolderEvent() {
    LogMessage(LOG_FS, "FC[%O]: got fs event for root folder, maybe it was moved", &GetLogKey());
    // Whether the path still names the folder held is asked at once: until
    // it is known, changes in a folder moved away would read as changes here
    // (the checks of this tick's events complete after it and drop theirs).
    // The scheduled check then pauses watching as for any marker error.
    if (mutex_file_.IsInitialized()) mutex_file_.Check(true);
    if (ScheduledTask* task = FindTask("CheckMutex")) task->RunNow("root folder event");
    listener_->OnRootFolderMoved();
}

void SyncFilesController::ProcessNewEntry(const NewEntryRecord& record) {
    AddIndexedEntry(record);
}

void SyncFilesController::HandleFSEvent(const std::string& path, bool check_parent,
                                        bool notify_scanner, bool self_repost, bool check_drive,
                                        const ScanRequest& request) {
    if (ToLocalPath(path).empty()) return;
    FSPathContext context(path, *this);
    OnFSEvent(context,
              MakeOptions(check_parent, notify_scanner, self_repost, check_drive, request));
}

bool SyncFilesController::CheckMissingPath(SyncFileEntry* entry) {
    FSPathContext context(entry, *this);
    if (context.components.empty()) return false;
    OnFSEvent(context, MakeOptions(true, false, false, true, ScanRequest()));
    return true;
}

// ---------------------------------------------------------------------------
// The event and its checks

namespace {

// The child of the folder node with that tree name; null when none.
SyncFileEntry* ChildNamed(const SyncNode* parent, const std::string& name) {
    if (parent == nullptr) return nullptr;
    const uint32_t index = parent->FindChildIndex(name.c_str());
    return index < parent->GetChildCount() ? parent->GetChild(index)->GetEntry() : nullptr;
}

}  // namespace

bool SyncFilesController::OnFSEvent(FSPathContext& context, const FSEventOptions& options) {
    if (initialized_ && GetFolderError(false) != 0) {
        DebugLog(LOG_FS, "FC[%O]: folder in error, fs event for \"%s\" dropped", &GetLogKey(),
                 context.path.c_str());
        return false;
    }
    if (IsAclSyncEnabled() && !context.components.empty() &&
        context.components.back() == "root_acl_entry") {
        // The marker the controller keeps for the root's access list: the
        // root's owner, group and mode are read again.
        QueueRootAclScan(ScanRequest());
        return false;
    }
    if (context.entry != nullptr && context.entry->HasFlag(SyncFileEntry::kIgnored)) return false;
    if (!context.info || options.check_on_disk || options.scan.prioritized) {
        SetupEntryJob(kJobActivityDetectStuck,
                      std::make_unique<CheckFileOnFSEventJob>(*this, context, options),
                      EntryJobOptions{});
        return true;
    }
    if (ProcessFSEventForPath(context, options.scan, options.self_repost))
        ProcessFSEvent(context, nullptr, true, options.scan);
    return true;
}

bool SyncFilesController::IsPatternListFile(const FSPathContext& context) {
    if (context.components.empty() || !IsPathIgnored(context.components.ToString())) return false;
    const std::string& name = context.components.back();
    if (name == "IgnoreList") lists_.Ignore().Rebuild(true);
    if (name == "StreamsList") lists_.Streams().Rebuild(true);
    return true;
}

bool SyncFilesController::ProcessFSEventForPath(const FSPathContext& context,
                                                const ScanRequest& request, bool self_repost) {
    SyncFileEntry* entry = context.entry;
    if (entry != nullptr && entry->HasFlag(SyncFileEntry::kIgnored)) return false;
    if (IsPatternListFile(context)) return false;
    if (entry != nullptr && strategy_ && strategy_->KeepsSelection() &&
        !entry->IsPlaceholder(false) && HasPlaceholderExtension(LastComponent(context.path))) {
        LogMessage(LOG_FS,
                   "FC[%O]: got fs event for path \"%s\", but entry is not a placeholder "
                   "anymore, skip.",
                   &GetLogKey(), context.path.c_str());
        return false;
    }
    const bool parent_known = strategy_ ? strategy_->IsParentKnown(context)
                                        : context.components.size() == 1 || context.parent;
    if (parent_known) {
        if (entry == nullptr && !context.components.empty()) {
            SyncNode* parent = context.parent != nullptr ? context.parent->GetNode()
                               : trees_->Tree()          ? trees_->Tree()->GetRoot()
                                                         : nullptr;
            const std::string& name = context.components.back();
            SyncFileEntry* other = ChildNamed(parent, name);
            // A name spelled in another Unicode form names the same entry.
            if (other == nullptr && settings_->Get<bool>(TS_normalize_unicode_paths)) {
                const std::string normal = ToPrecomposedForm(name);
                if (normal != name) other = ChildNamed(parent, normal);
            }
            if (other != nullptr && other->IsDownloaded(false)) {
                const auto other_path = other->GetPathFmt();
                LogMessage(LOG_FS,
                           "FC[%O]: Won't process entry with path \"%s\" - it conflicts with "
                           "existing entry %O",
                           &GetLogKey(), context.path.c_str(), other_path.get());
                return false;
            }
        }
        return true;
    }
    LogMessage(LOG_FS,
               "FC[%O]: got fs event for path \"%s\", but its parent is unknown. repost fs "
               "event for parent, self_repost = %d",
               &GetLogKey(), context.path.c_str(), self_repost ? 1 : 0);
    const std::string parent_path = GetPathDirectory(context.path);
    if (ToLocalPath(parent_path).empty()) return false;
    FSPathContext parent(parent_path, *this);
    OnFSEvent(parent, MakeOptions(true, false, true, true, request));
    if (self_repost) {
        FSPathContext again(context.path, *this);
        OnFSEvent(again, MakeOptions(true, false, false, true, request));
    }
    return false;
}

// ---------------------------------------------------------------------------
// The decision

void SyncFilesController::ProcessFSEvent(FSPathContext& context,
                                         const std::shared_ptr<SyncFileInfo>& second,
                                         bool track_renames, const ScanRequest& request) {
    if (!context.info) return;
    const SyncFileInfo& info = *context.info;
    std::unique_ptr<FSPathContext> target;
    if (second && second->HasPath() && !GetRootPath().empty() &&
        IsPathInside(GetRootPath(), second->GetPath()))
        target = MakeEventContext(second);
    if (target && target->components.empty()) target.reset();

    if (info.GetError() == 0 && info.GetEntryType() == kEntryNone) {
        LogMessage(LOG_FS, "FC[%O]: skip fs event for entry \"%s\" due to unknown file type",
                   &GetLogKey(), context.path.c_str());
        return;
    }
    SyncFileEntry* entry = context.entry;
    const bool periodic_running = IsRunningPeriodicScan(request);
    if (entry != nullptr) {
        if (entry->GetType() == kEntryFolder && info.IsDirectory() &&
            entry->GetFSErrorType() != 0 && !periodic_running) {
            LogMessage(LOG_FS, "FC[%O]: will scan folder \"%s\" to check locked state",
                       &GetLogKey(), context.path.c_str());
            QueueEntryScan(entry, context.path, request);
        }
        const bool id_changed = UseFileIDs() && entry->GetFileId() != info.GetFileID();
        if (!IsEntryChangedOnDisk(entry, info)) {
            if (entry->IsDownloaded(false)) {
                if (id_changed && entry->GetType() == kEntryFolder && !periodic_running) {
                    LogMessage(LOG_FS, "FC[%O]: will scan folder \"%s\" with changed file_id",
                               &GetLogKey(), context.path.c_str());
                    QueueEntryScan(entry, context.path, request);
                }
                QueueReadStreamsJob(context, request);
            }
            return;
        }
    } else if (!ShouldIndexNewPath(info)) {
        return;
    }

    const SyncFileInfo::FileID id = info.GetFileID();
    DebugLog(LOG_FS | LOG_DETAIL3, "FC[%O]: fs event for entry \"%s\" t:%d s:%Lu id:%O type:%d",
             &GetLogKey(), context.path.c_str(), static_cast<int32_t>(info.GetModificationTime()),
             static_cast<uint64_t>(info.GetSize()), &id, info.GetEntryType());
    if (target) {
        const SyncFileInfo::FileID second_id = target->info->GetFileID();
        LogMessage(LOG_FS, "FC[%O]: fs event(2) for entry \"%s\" t:%d s:%Lu id:%O type:%d",
                   &GetLogKey(), target->path.c_str(),
                   static_cast<int32_t>(target->info->GetModificationTime()),
                   static_cast<uint64_t>(target->info->GetSize()), &second_id,
                   target->info->GetEntryType());
    }

    if (entry != nullptr) {
        if (entry->HasFlag(SyncFileEntry::kPendingDiskOperation)) {
            LogMessage(LOG_FS,
                       "FC[%O]: Resetting fs error flag for entry \"%s\" - it was changed on "
                       "disk",
                       &GetLogKey(), context.path.c_str());
            entry->SetFlag(SyncFileEntry::kPendingDiskOperation, false);
            entry->SetFlag(SyncFileEntry::kChangedSinceSaved, true);
            if (entry->GetType() == kEntryFolder && !periodic_running) {
                LogMessage(LOG_FS, "FC[%O]: will scan folder \"%s\" with unset fs_error flag",
                           &GetLogKey(), context.path.c_str());
                QueueEntryScan(entry, context.path, request);
            }
        }
        StopEntryTransfer(*GetEntryTorrents(), entry);
    }

    if (info.GetError() != 0) {
        if (info.GetError() != ENOENT && info.GetError() != ENOTDIR) {
            LogMessage(LOG_FS, "FC[%O]: fs event for locked entry \"%s\", skipping", &GetLogKey(),
                       context.path.c_str());
            return;
        }
        const bool target_there = target && target->info->Exists();
        if (target_there && entry != nullptr &&
            (entry->IsDownloaded(false) || entry->IsPlaceholder(false))) {
            ProcessRenameCandidate(context, *target, request);
            return;
        }
        if (target_there) {
            LogMessage(LOG_FS,
                       "FC[%O]: looks like entry \"%s\"was renamed to \"%s\", but no such "
                       "source or was processed already",
                       &GetLogKey(), context.path.c_str(), target->path.c_str());
            ProcessPresentPath(*target, request);
        }
        ProcessRemovedPath(context);
        return;
    }

    if (track_renames && !listener_->IsDeletePending() && id.IsValid()) {
        SyncFileEntry* holder = trees_->FindEntryByFileID(id);
        if (holder != nullptr && holder != entry) {
            if (holder->GetFileId() != id) {
                const auto holder_path = holder->GetPathFmt();
                const SyncFileInfo::FileID stored = holder->GetFileId();
                LogMessage(LOG_FS,
                           "FC[%O]: Sanity assertion: entry %O has an outdated file_id "
                           "reference %O in map, actual value is %O",
                           &GetLogKey(), holder_path.get(), &id, &stored);
                ForgetFileID(id);
            } else if (!holder->HasFlag(SyncFileEntry::kIgnored)) {
                const std::string source = holder->GetPathOnDisk();
                if (IsPathInside(context.path, source)) {
                    LogMessage(LOG_FS,
                               "FC[%O]: looks like entry \"%s\" was renamed to \"%s\", but first "
                               "path is a subpath of the second",
                               &GetLogKey(), source.c_str(), context.path.c_str());
                } else {
                    LogMessage(LOG_FS,
                               "FC[%O]: looks like entry \"%s\" was renamed to \"%s\", will "
                               "repost fs event for src to grab additional info",
                               &GetLogKey(), source.c_str(), context.path.c_str());
                    FSPathContext source_context(source, *this);
                    SetupEntryJob(kJobActivityDetectStuck,
                                  std::make_unique<CheckFileOnFSEventJob>(
                                      *this, source_context, context.info,
                                      MakeOptions(true, false, true, true, request)),
                                  EntryJobOptions{});
                    return;
                }
            }
        }
    }
    ProcessPresentPath(context, request);
}

void SyncFilesController::ProcessRenameCandidate(FSPathContext& context, FSPathContext& target,
                                                 const ScanRequest& request) {
    SyncFileEntry* entry = context.entry;
    StopEntryTransfer(*GetEntryTorrents(), target.entry);
    const FSEventOptions options = MakeOptions(false, false, false, false, request);
    if (target.info->GetError() != 0) {
        LogMessage(LOG_FS,
                   "FC[%O]: looks like entry \"%s\" was renamed to \"%s\", but is locked, "
                   "skipping",
                   &GetLogKey(), context.path.c_str(), target.path.c_str());
        return;
    }
    const bool ignored = target.entry != nullptr ? target.entry->HasFlag(SyncFileEntry::kIgnored)
                                                 : IsPathIgnored(target.path);
    if (ignored) {
        LogMessage(LOG_FS,
                   "FC[%O]: looks like entry \"%s\" was renamed to \"%s\", but is in ignore "
                   "list, considering as remove",
                   &GetLogKey(), context.path.c_str(), target.path.c_str());
        ProcessRemovedPath(context);
        return;
    }
    const bool unchanged = !CompareWithDisk(entry, *target.info);
    const bool handled = unchanged && strategy_ &&
                         strategy_->CanHandleRename(*context.info, *target.info, entry, &options);
    if (handled) {
        strategy_->OnLocalRename(*context.info, *target.info, entry, target.entry, &options);
        // The moved entry is looked up again: the rename may have replaced it.
        target.FindEntry(*this, true);
        if (target.entry != nullptr) QueueFixConflictNameJob(target.entry);
        return;
    }
    if (!unchanged) {
        LogMessage(LOG_FS,
                   "FC[%O]: looks like entry \"%s\" was renamed to \"%s\", but has been changed "
                   "since last known state, considering as remove and update",
                   &GetLogKey(), context.path.c_str(), target.path.c_str());
    } else {
        LogMessage(LOG_FS,
                   "FC[%O]: looks like entry \"%s\" was renamed to \"%s\", but strategy won't "
                   "handle it. falling to remove + create",
                   &GetLogKey(), context.path.c_str(), target.path.c_str());
    }
    ProcessRemovedPath(context);
    ProcessPresentPath(target, request);
}

void SyncFilesController::ProcessRemovedPath(FSPathContext& context) {
    SyncFileEntry* entry = context.entry;
    if (entry != nullptr && !IsRemovalObservable(entry)) {
        const auto path = entry->GetPathFmt();
        LogMessage(LOG_FS,
                   "FC[%O]: won't process removal for %O, entry is currently not listable on "
                   "flat fs",
                   &GetLogKey(), path.get());
        return;
    }
    // An unmounted drive shows every item as gone: nothing is believed
    // removed while the root or the marker is missing.
    if (!IsDriveMounted()) {
        LogMessage(LOG_FS,
                   "FC[%O]: the folder's root or marker is gone: removal of \"%s\" is not "
                   "processed",
                   &GetLogKey(), context.path.c_str());
        return;
    }
    if (!strategy_ || !context.info) return;
    strategy_->OnLocalFileRemoved(*context.info, entry);
    if (entry != nullptr) QueueFixConflictNameJob(entry);
}

void SyncFilesController::ProcessPresentPath(FSPathContext& context, const ScanRequest& request) {
    if (!strategy_ || !context.info) return;
    if (!strategy_->IsParentKnown(context)) {
        LogMessage(LOG_FS,
                   "FC[%O]: got fs event for path \"%s\", but its parent is unknown. repost fs "
                   "event for parent",
                   &GetLogKey(), context.path.c_str());
        const std::string parent_path = GetPathDirectory(context.path);
        if (ToLocalPath(parent_path).empty()) return;
        FSPathContext parent(parent_path, *this);
        OnFSEvent(parent, MakeOptions(true, false, true, true, ScanRequest()));
        return;
    }
    if (strategy_->ShouldProcessLocalChange(*context.info, context.entry)) {
        QueueNewEntryJob(context, context.info->GetEntryType(), request);
    } else if (context.entry != nullptr && context.entry->IsDownloaded(false)) {
        QueueReadStreamsJob(context, request);
    }
}

// ---------------------------------------------------------------------------
// Indexing

void SyncFilesController::QueueNewEntryJob(const FSPathContext& context, int32_t type,
                                           const ScanRequest& request) {
    SetupEntryJob(kJobActivityDetectStuck,
                  std::make_unique<NewEntryJob>(*this, context, type, request), EntryJobOptions{});
}

void SyncFilesController::QueueReadStreamsJob(const FSPathContext& context,
                                              const ScanRequest& request) {
    if (!context.info || context.entry == nullptr || !SyncsStreams()) return;
    if (context.info->AreStreamNamesRead()) {
        // The scan read the names with the item's status: what the stream
        // job would do after its read is done here, without a round trip
        // through the job queue and the disk thread for every file.
        if (request.IsCancelled() || GetFolderError(false) != 0) return;
        const std::list<SyncFileInfo::StreamName>& names = context.info->GetStreamNames();
        if (request.record) request.record->streams += static_cast<int64_t>(names.size());
        if (!names.empty()) ProcessStreams(*context.entry, *context.info, request);
        return;
    }
    SetupEntryJob(kJobActivityDetectStuck,
                  std::make_unique<ReadStreamsJob>(*this, *context.entry, context.info, request),
                  EntryJobOptions{});
}

void SyncFilesController::AddIndexedEntry(const NewEntryRecord& record) {
    if (!strategy_ || !record.entry) return;
    LocalChange change;
    change.path = record.context.components.ToString();
    // Looked up again: the tree may have changed while the job ran.
    change.entry = FindEntryByDiskPath(record.context.components);
    // The entry of the path is bound to another item on disk (a name in
    // another Unicode form, or the conflict name it was given): it stays
    // that item's, and this one is left as it is.
    if (change.entry == nullptr && record.type != kEntryStream &&
        !record.context.components.empty()) {
        SyncFileEntry* holder = FindEntryByPathVector(record.entry->GetPathVector());
        if (holder != nullptr && holder->IsDownloaded(false) &&
            holder->GetNameOnDisk() != record.context.components.back()) {
            const auto holder_path = holder->GetPathFmt();
            LogMessage(LOG_FS,
                       "FC[%O]: Won't process entry with path \"%s\" - it conflicts with "
                       "existing entry %O",
                       &GetLogKey(), record.context.path.c_str(), holder_path.get());
            return;
        }
    }
    change.new_entry = record.entry.get();
    change.info = record.context.info;
    SyncFileEntry* added = record.type == kEntryStream ? strategy_->ProcessLocalStream(change)
                                                       : strategy_->ProcessLocalEntry(change);
    if (added == nullptr) return;
    MarkScanActivity();
    if (added->GetType() == kEntryStream) return;
    FSPathContext added_context(record.context.info, added, *this);
    QueueReadStreamsJob(added_context, record.options);
    if (added->GetType() == kEntryFolder && record.context.info) {
        const auto path = added->GetPathFmt();
        LogMessage(LOG_FS, "FC[%O]: will scan newly created folder %O", &GetLogKey(), path.get());
        QueueEntryScanWithInfo(added, *record.context.info, record.options);
    }
}

void SyncFilesController::MarkScanActivity() {
    last_indexing_activity_ = GetCachedSteadySeconds();
    scans_->SetEverStarted(true);
}

// ---------------------------------------------------------------------------
// What the event-check job asks

bool SyncFilesController::CanFindPathByFileID() const {
    // The system offers no lookup of a path by file identifier: the moves
    // the watcher reports in pairs, and the file-id map, stand in for it.
    return false;
}

void SyncFilesController::ReportEventToScanner(const std::string& path, bool handled) {
    if (std::shared_ptr<SyncFolderScanner> scanner = context_ ? context_->scanner : nullptr)
        scanner->RepostEvent(path, handled);
}

bool SyncFilesController::IsDriveAvailable() {
    return mutex_file_.IsDriveAvailable() && IsDriveMounted();
}

std::unique_ptr<FSPathContext> SyncFilesController::MakeEventContext(
    const std::shared_ptr<SyncFileInfo>& info) const {
    return std::make_unique<FSPathContext>(info, *this);
}

void SyncFilesController::QueueVerifyRename(const FSPathContext& context,
                                            const std::string& second_path,
                                            const SyncFileInfo::FileID& id,
                                            const ScanRequest& request) {
    SetupEntryJob(kJobActivityDetectStuck,
                  std::make_unique<VerifyRenameJob>(*this, context.path, second_path, id, request),
                  EntryJobOptions{});
}
