/*
 * Decides what a change seen on disk means for the folder's tree: nothing, a new or changed entry,
 * a removal or a rename. A path enters through OnFSEvent, which queues a disk check or passes it
 * to the filter in ProcessFSEventForPath and on to the decision in ProcessFSEvent. The decision
 * ends in a rename candidate, a removed path or a present path, where the strategy acts or a job
 * is queued. Indexed items come back through AddIndexedEntry, and an accepted rename is carried
 * out by ProcessRename. Where a parent is unknown, an event for the parent is posted instead.
 */
#include "sync/fs/local_change_intake.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sync/fs/entry_torrents.h"
#include "sync/fs/files_controller_listener.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_pattern_lists.h"
#include "sync/fs/fs_path_context.h"
#include "sync/fs/jobs/new_entry_job.h"
#include "sync/fs/scan_history.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/native_path.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/files/unicode_forms.h"
#include "sync/util/util_helpers.h"

namespace {

std::string LastComponent(const std::string& path) {
    // "/r/a.txt" gives "a.txt"; a path without a slash is returned whole, and one that ends in a
    // slash gives an empty name.
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Four flags in a row are easy to swap at a call. The first matters most here: with check_on_disk
// set, OnFSEvent queues a disk check even when the context already has its info.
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

// Accepts null, so callers can pass the entry of a path the tree does not know.
void StopEntryTransfer(EntryTorrents& torrents, SyncFileEntry* entry) {
    if (entry != nullptr && entry->HasTorrentFile(torrents))
        entry->RemoveTorrentFile(torrents, "file changed");
}

// The child of the folder node with that tree name; null when none.
SyncFileEntry* ChildNamed(const SyncNode* parent, const std::string& name) {
    if (parent == nullptr) return nullptr;
    const uint32_t index = parent->FindChildIndex(name.c_str());
    // An index that is not below the child count means no such name. A node without an entry gives
    // null as well.
    return index < parent->GetChildCount() ? parent->GetChild(index)->GetEntry() : nullptr;
}

}  // namespace

LocalChangeIntake::LocalChangeIntake(FolderEntryTrees& trees, FolderPatternLists& lists,
                                     std::unique_ptr<Host> host)
    : trees_(trees), lists_(lists), host_(std::move(host)) {}

LocalChangeIntake::~LocalChangeIntake() = default;

std::unique_ptr<FSPathContext> LocalChangeIntake::MakeContext(const std::string& path) const {
    return host_->MakeContext(path);
}

std::unique_ptr<FSPathContext> LocalChangeIntake::MakeContext(
    const std::shared_ptr<SyncFileInfo>& info) const {
    return host_->MakeContext(info);
}

std::unique_ptr<FSPathContext> LocalChangeIntake::MakeContext(
    const std::shared_ptr<SyncFileInfo>& info, SyncFileEntry* entry) const {
    return host_->MakeContext(info, entry);
}

// ---------------------------------------------------------------------------
// Where events come from

bool LocalChangeIntake::ScanPathNow(const std::string& path, bool notification) {
    // A path with no local form is refused before a context is made for it. A true answer means
    // the check was queued, not that a change was found.
    if (host_->IsStopping() || host_->ToLocalPath(path).empty()) return false;
    std::unique_ptr<FSPathContext> context = host_->MakeContext(path);
    ScanRequest scan;
    scan.prioritized = notification;
    return OnFSEvent(*context, MakeOptions(true, true, true, true, scan));
}

void LocalChangeIntake::HandleFSEvent(const std::string& path, bool check_parent,
                                      bool notify_scanner, bool self_repost, bool check_drive,
                                      const ScanRequest& request) {
    if (host_->ToLocalPath(path).empty()) return;
    std::unique_ptr<FSPathContext> context = host_->MakeContext(path);
    // The parameters are matched by position: check_parent becomes check_on_disk and
    // notify_scanner becomes report_back.
    OnFSEvent(*context,
              MakeOptions(check_parent, notify_scanner, self_repost, check_drive, request));
}

bool LocalChangeIntake::CheckMissingPath(FSPathContext& context) {
    if (context.components.empty()) return false;
    // self_repost is off, so a path whose parent is unknown posts its parent but not itself again.
    // The answer of OnFSEvent is dropped; true only says that the context had a path to look at.
    OnFSEvent(context, MakeOptions(true, false, false, true, ScanRequest()));
    return true;
}

// ---------------------------------------------------------------------------
// The event and its checks

bool LocalChangeIntake::OnFSEvent(FSPathContext& context, const FSEventOptions& options) {
    // False means the event was dropped, or turned into a scan of the root's access list. True
    // means it was queued or judged, also when the filter below then refused it.
    if (host_->IsInError()) {
        DebugLog(LOG_FS, "FC[%O]: folder in error, fs event for \"%s\" dropped",
                 &host_->GetLogKey(), context.path.c_str());
        return false;
    }
    if (host_->IsAclSyncEnabled() && !context.components.empty() &&
        context.components.back() == "root_acl_entry") {
        // The marker the controller keeps for the root's access list: the
        // root's owner, group and mode are read again.
        host_->QueueRootAclScan();
        return false;
    }
    if (context.entry != nullptr && context.entry->HasFlag(SyncFileEntry::kIgnored)) return false;
    // Without info there is nothing to compare, and a prioritized request wants the disk's present
    // state. Only a context that brings its own info, with no check asked for, is judged at once
    // below.
    if (!context.info || options.check_on_disk || options.scan.prioritized) {
        host_->QueueEventCheck(context, options);
        return true;
    }
    // No second item is known on this road, so a move can be noticed only by file id, which
    // track_renames allows.
    if (ProcessFSEventForPath(context, options.scan, options.self_repost))
        host_->ProcessFSEvent(context, nullptr, true, options.scan);
    return true;
}

// True for every ignored path, not only for the two lists. Rebuilding a list is a side effect, and
// it happens only when the list file's own path is ignored; either way the event goes no further.
bool LocalChangeIntake::IsPatternListFile(const FSPathContext& context) {
    if (context.components.empty() || !lists_.IsPathIgnored(context.components.ToString()))
        return false;
    const std::string& name = context.components.back();
    if (name == "IgnoreList") lists_.Ignore().Rebuild(true);
    if (name == "StreamsList") lists_.Streams().Rebuild(true);
    return true;
}

bool LocalChangeIntake::ProcessFSEventForPath(const FSPathContext& context,
                                              const ScanRequest& request, bool self_repost) {
    // True tells the caller to go on to the decision. False means the path is filtered out or that
    // other events were posted in its place.
    SyncFileEntry* entry = context.entry;
    if (entry != nullptr && entry->HasFlag(SyncFileEntry::kIgnored)) return false;
    if (IsPatternListFile(context)) return false;
    FilesControllerStrategy* strategy = host_->GetStrategy();
    // The event names the placeholder file, but the entry has since become something else. Such a
    // late event says nothing about the item the entry stands for now.
    if (entry != nullptr && strategy && strategy->KeepsSelection() &&
        !entry->IsPlaceholder(false) && HasPlaceholderExtension(LastComponent(context.path))) {
        LogMessage(LOG_FS,
                   "FC[%O]: got fs event for path \"%s\", but entry is not a placeholder "
                   "anymore, skip.",
                   &host_->GetLogKey(), context.path.c_str());
        return false;
    }
    // Without a strategy, a path of one component has the root as its parent, and a deeper path
    // needs the parent entry that the context found.
    const bool parent_known = strategy ? strategy->IsParentKnown(context)
                                       : context.components.size() == 1 || context.parent;
    if (parent_known) {
        // No entry was found for the path, yet its tree name may already be taken. Indexing it
        // would then bring a second disk item to one entry.
        if (entry == nullptr && !context.components.empty()) {
            SyncFileEntryTree* tree = trees_.Tree();
            SyncNode* parent = context.parent != nullptr ? context.parent->GetNode()
                               : tree                    ? tree->GetRoot()
                                                         : nullptr;
            const std::string& name = context.components.back();
            SyncFileEntry* other = ChildNamed(parent, name);
            // A name spelled in another Unicode form names the same entry.
            if (other == nullptr && host_->NormalizesUnicode()) {
                // An "e" followed by U+0301 and the single character U+00E9 look alike but differ
                // in bytes; the precomposed form turns the first into the second, and the child is
                // found.
                const std::string normal = ToPrecomposedForm(name);
                if (normal != name) other = ChildNamed(parent, normal);
            }
            // Only an entry that is downloaded here bars the path; with any other the event goes
            // on.
            if (other != nullptr && other->IsDownloaded(false)) {
                const auto other_path = other->GetPathFmt();
                LogMessage(LOG_FS,
                           "FC[%O]: Won't process entry with path \"%s\" - it conflicts with "
                           "existing entry %O",
                           &host_->GetLogKey(), context.path.c_str(), other_path.get());
                return false;
            }
        }
        return true;
    }
    LogMessage(LOG_FS,
               "FC[%O]: got fs event for path \"%s\", but its parent is unknown. repost fs "
               "event for parent, self_repost = %d",
               &host_->GetLogKey(), context.path.c_str(), self_repost ? 1 : 0);
    const std::string parent_path = GetPathDirectory(context.path);
    if (host_->ToLocalPath(parent_path).empty()) return false;
    std::unique_ptr<FSPathContext> parent = host_->MakeContext(parent_path);
    // The parent gets self_repost, so the search climbs: for "a/b/c" with only the root known, the
    // event goes to "a/b", and when that is filtered in its turn, to "a", whose parent is the
    // root.
    OnFSEvent(*parent, MakeOptions(true, false, true, true, request));
    if (self_repost) {
        std::unique_ptr<FSPathContext> again = host_->MakeContext(context.path);
        // The path itself is posted after its parent and with self_repost off, so it gets one more
        // try and cannot keep reposting itself.
        OnFSEvent(*again, MakeOptions(true, false, false, true, request));
    }
    return false;
}

// ---------------------------------------------------------------------------
// The decision

void LocalChangeIntake::ProcessFSEvent(FSPathContext& context,
                                       const std::shared_ptr<SyncFileInfo>& second,
                                       bool track_renames, const ScanRequest& request) {
    // `second` is the item this path may have been renamed to. It counts only when it lies inside
    // the root and is not the root itself; otherwise the event is judged as if there were no
    // second item.
    if (!context.info) return;
    const SyncFileInfo& info = *context.info;
    const std::string root = host_->GetRootPath();
    std::unique_ptr<FSPathContext> target;
    if (second && second->HasPath() && !root.empty() && IsPathInside(root, second->GetPath()))
        target = host_->MakeContext(second);
    if (target && target->components.empty()) target.reset();

    // The test asks for no error first, since a missing item has no type either and must still
    // reach the removal code below.
    if (info.GetError() == 0 && info.GetEntryType() == kEntryNone) {
        LogMessage(LOG_FS, "FC[%O]: skip fs event for entry \"%s\" due to unknown file type",
                   &host_->GetLogKey(), context.path.c_str());
        return;
    }
    SyncFileEntry* entry = context.entry;
    const bool periodic_running = IsRunningPeriodicScan(request);
    if (entry != nullptr) {
        // A folder with a recorded error that shows as a directory again may be readable now. This
        // comes before the comparison, because an unchanged folder returns there and would never
        // be listed again.
        if (entry->GetType() == kEntryFolder && info.IsDirectory() &&
            entry->GetFSErrorType() != 0 && !periodic_running) {
            LogMessage(LOG_FS, "FC[%O]: will scan folder \"%s\" to check locked state",
                       &host_->GetLogKey(), context.path.c_str());
            host_->QueueEntryScan(entry, context.path, request);
        }
        // Ids are compared only where the host uses them; elsewhere a difference would mean
        // nothing and would cause needless scans.
        const bool id_changed = host_->UsesFileIDs() && entry->GetFileId() != info.GetFileID();
        // Unchanged does not end it for a downloaded entry. A folder with another id may be a
        // different folder put in the same place, so its children are listed again, and named
        // streams are read because the comparison of the item itself may not show them.
        if (!host_->IsEntryChangedOnDisk(entry, info)) {
            if (entry->IsDownloaded(false)) {
                if (id_changed && entry->GetType() == kEntryFolder && !periodic_running) {
                    LogMessage(LOG_FS, "FC[%O]: will scan folder \"%s\" with changed file_id",
                               &host_->GetLogKey(), context.path.c_str());
                    host_->QueueEntryScan(entry, context.path, request);
                }
                host_->QueueReadStreamsJob(context, request);
            }
            return;
        }
    } else if (!host_->ShouldIndexNewPath(info)) {
        return;
    }

    const SyncFileInfo::FileID id = info.GetFileID();
    DebugLog(LOG_FS | LOG_DETAIL3, "FC[%O]: fs event for entry \"%s\" t:%d s:%Lu id:%O type:%d",
             &host_->GetLogKey(), context.path.c_str(),
             static_cast<int32_t>(info.GetModificationTime()),
             static_cast<uint64_t>(info.GetSize()), &id, info.GetEntryType());
    if (target) {
        const SyncFileInfo::FileID second_id = target->info->GetFileID();
        LogMessage(LOG_FS, "FC[%O]: fs event(2) for entry \"%s\" t:%d s:%Lu id:%O type:%d",
                   &host_->GetLogKey(), target->path.c_str(),
                   static_cast<int32_t>(target->info->GetModificationTime()),
                   static_cast<uint64_t>(target->info->GetSize()), &second_id,
                   target->info->GetEntryType());
    }

    if (entry != nullptr) {
        // The flag speaks of the item as it was before this change, so it is cleared, and
        // kChangedSinceSaved is set because the entry now differs from its saved record. A folder
        // is listed again as well, unless the running periodic scan will reach it.
        if (entry->HasFlag(SyncFileEntry::kPendingDiskOperation)) {
            LogMessage(LOG_FS,
                       "FC[%O]: Resetting fs error flag for entry \"%s\" - it was changed on "
                       "disk",
                       &host_->GetLogKey(), context.path.c_str());
            entry->SetFlag(SyncFileEntry::kPendingDiskOperation, false);
            entry->SetFlag(SyncFileEntry::kChangedSinceSaved, true);
            if (entry->GetType() == kEntryFolder && !periodic_running) {
                LogMessage(LOG_FS, "FC[%O]: will scan folder \"%s\" with unset fs_error flag",
                           &host_->GetLogKey(), context.path.c_str());
                host_->QueueEntryScan(entry, context.path, request);
            }
        }
        // The transfer was built on the old state of the item, so it ends before any of the
        // branches below acts on the new one.
        StopEntryTransfer(*host_->GetEntryTorrents(), entry);
    }

    if (info.GetError() != 0) {
        // Only these two errors prove that the item is gone. Any other, such as a refused
        // permission, leaves the entry alone, because a removal would spread to the peers while
        // the file is still there.
        if (info.GetError() != ENOENT && info.GetError() != ENOTDIR) {
            LogMessage(LOG_FS, "FC[%O]: fs event for locked entry \"%s\", skipping",
                       &host_->GetLogKey(), context.path.c_str());
            return;
        }
        const bool target_there = target && target->info->Exists();
        // A rename needs both ends: an item at the new path and an entry that had something on
        // this disk, a file or a placeholder.
        if (target_there && entry != nullptr &&
            (entry->IsDownloaded(false) || entry->IsPlaceholder(false))) {
            ProcessRenameCandidate(context, *target, request);
            return;
        }
        if (target_there) {
            LogMessage(LOG_FS,
                       "FC[%O]: looks like entry \"%s\"was renamed to \"%s\", but no such "
                       "source or was processed already",
                       &host_->GetLogKey(), context.path.c_str(), target->path.c_str());
            // Without a usable source the new path is taken as an ordinary present item, and the
            // old path is then handled as removed all the same.
            ProcessPresentPath(*target, request);
        }
        ProcessRemovedPath(context);
        return;
    }

    // The item is here, but its file id may belong to an entry at another path: a move seen from
    // its new end. ProcessVerifiedRename passes track_renames as false, so a pair that was already
    // checked is not sent round again.
    if (track_renames && !host_->GetListener().IsDeletePending() && id.IsValid()) {
        SyncFileEntry* holder = trees_.FindEntryByFileID(id);
        if (holder != nullptr && holder != entry) {
            // The map still leads from this id to an entry that has another id by now. The stale
            // link is dropped, and the path goes on as an ordinary present item.
            if (holder->GetFileId() != id) {
                const auto holder_path = holder->GetPathFmt();
                const SyncFileInfo::FileID stored = holder->GetFileId();
                LogMessage(LOG_FS,
                           "FC[%O]: Sanity assertion: entry %O has an outdated file_id "
                           "reference %O in map, actual value is %O",
                           &host_->GetLogKey(), holder_path.get(), &id, &stored);
                trees_.ForgetFileID(id);
            } else if (!holder->HasFlag(SyncFileEntry::kIgnored)) {
                const std::string source = holder->GetPathOnDisk();
                // The source lies inside the path of this event, as with "/r/a/b" said to have
                // become "/r/a". That is no rename the tree can follow, so the path is handled as
                // present.
                if (IsPathInside(context.path, source)) {
                    LogMessage(LOG_FS,
                               "FC[%O]: looks like entry \"%s\" was renamed to \"%s\", but first "
                               "path is a subpath of the second",
                               &host_->GetLogKey(), source.c_str(), context.path.c_str());
                } else {
                    LogMessage(LOG_FS,
                               "FC[%O]: looks like entry \"%s\" was renamed to \"%s\", will "
                               "repost fs event for src to grab additional info",
                               &host_->GetLogKey(), source.c_str(), context.path.c_str());
                    // The event is turned round: the source is checked with this item as its
                    // second, so the decision can run again with the old path as context and this
                    // one as target. The look at the source is needed because two hard links share
                    // one id while both paths exist.
                    std::unique_ptr<FSPathContext> source_context = host_->MakeContext(source);
                    host_->QueueEventCheck(*source_context, context.info,
                                           MakeOptions(true, false, true, true, request));
                    return;
                }
            }
        }
    }
    ProcessPresentPath(context, request);
}

void LocalChangeIntake::ProcessRenameCandidate(FSPathContext& context, FSPathContext& target,
                                               const ScanRequest& request) {
    SyncFileEntry* entry = context.entry;
    // Whatever entry the new path had, its transfer worked on an item that has been replaced.
    StopEntryTransfer(*host_->GetEntryTorrents(), target.entry);
    // Nothing more is to be checked or posted back for this pair; the options only carry the scan
    // request to the strategy.
    const FSEventOptions options = MakeOptions(false, false, false, false, request);
    // A target that cannot be read leaves both ends as they are: the entry is neither moved nor
    // removed.
    if (target.info->GetError() != 0) {
        LogMessage(LOG_FS,
                   "FC[%O]: looks like entry \"%s\" was renamed to \"%s\", but is locked, "
                   "skipping",
                   &host_->GetLogKey(), context.path.c_str(), target.path.c_str());
        return;
    }
    // An entry at the target answers with its own flag; the pattern list is asked only when there
    // is none. A move into an ignored path takes the item out of what the folder syncs, hence the
    // removal.
    const bool ignored = target.entry != nullptr ? target.entry->HasFlag(SyncFileEntry::kIgnored)
                                                 : lists_.IsPathIgnored(target.path);
    if (ignored) {
        LogMessage(LOG_FS,
                   "FC[%O]: looks like entry \"%s\" was renamed to \"%s\", but is in ignore "
                   "list, considering as remove",
                   &host_->GetLogKey(), context.path.c_str(), target.path.c_str());
        ProcessRemovedPath(context);
        return;
    }
    FilesControllerStrategy* strategy = host_->GetStrategy();
    // CompareWithDisk answers true for a difference. A rename carries the entry's known state to
    // the new path, so it is allowed only while the item still matches that state.
    const bool unchanged = !host_->CompareWithDisk(entry, *target.info);
    const bool handled = unchanged && strategy &&
                         strategy->CanHandleRename(*context.info, *target.info, entry, &options);
    if (handled) {
        strategy->OnLocalRename(*context.info, *target.info, entry, target.entry, &options);
        // The moved entry is looked up again: the rename may have replaced it.
        host_->FindEntries(target, true);
        if (target.entry != nullptr) host_->QueueFixConflictNameJob(target.entry);
        return;
    }
    if (!unchanged) {
        LogMessage(LOG_FS,
                   "FC[%O]: looks like entry \"%s\" was renamed to \"%s\", but has been changed "
                   "since last known state, considering as remove and update",
                   &host_->GetLogKey(), context.path.c_str(), target.path.c_str());
    } else {
        LogMessage(LOG_FS,
                   "FC[%O]: looks like entry \"%s\" was renamed to \"%s\", but strategy won't "
                   "handle it. falling to remove + create",
                   &host_->GetLogKey(), context.path.c_str(), target.path.c_str());
    }
    // The two halves stand on their own: the removal may be declined, for example while the drive
    // is not mounted, and the new path is still looked at.
    ProcessRemovedPath(context);
    ProcessPresentPath(target, request);
}

void LocalChangeIntake::ProcessRemovedPath(FSPathContext& context) {
    SyncFileEntry* entry = context.entry;
    // For an entry the file system cannot list at the moment, absence proves nothing, so the entry
    // stays.
    if (entry != nullptr && !host_->IsRemovalObservable(entry)) {
        const auto path = entry->GetPathFmt();
        LogMessage(LOG_FS,
                   "FC[%O]: won't process removal for %O, entry is currently not listable on "
                   "flat fs",
                   &host_->GetLogKey(), path.get());
        return;
    }
    // An unmounted drive shows every item as gone: nothing is believed
    // removed while the root or the marker is missing.
    if (!host_->IsDriveMounted()) {
        LogMessage(LOG_FS,
                   "FC[%O]: the folder's root or marker is gone: removal of \"%s\" is not "
                   "processed",
                   &host_->GetLogKey(), context.path.c_str());
        return;
    }
    FilesControllerStrategy* strategy = host_->GetStrategy();
    if (!strategy || !context.info) return;
    // The entry may be null when the tree never knew the path; the strategy is told all the same.
    strategy->OnLocalFileRemoved(*context.info, entry);
    // The pointer is used again after the strategy's call, so OnLocalFileRemoved must not free the
    // entry.
    if (entry != nullptr) host_->QueueFixConflictNameJob(entry);
}

void LocalChangeIntake::ProcessPresentPath(FSPathContext& context, const ScanRequest& request) {
    FilesControllerStrategy* strategy = host_->GetStrategy();
    if (!strategy || !context.info) return;
    // Tested here as well, because the target of a rename arrives without having passed
    // ProcessFSEventForPath.
    if (!strategy->IsParentKnown(context)) {
        LogMessage(LOG_FS,
                   "FC[%O]: got fs event for path \"%s\", but its parent is unknown. repost fs "
                   "event for parent",
                   &host_->GetLogKey(), context.path.c_str());
        const std::string parent_path = GetPathDirectory(context.path);
        if (host_->ToLocalPath(parent_path).empty()) return;
        std::unique_ptr<FSPathContext> parent = host_->MakeContext(parent_path);
        // Only the parent is posted, with a fresh request. Once the parent is indexed as a new
        // folder, AddIndexedEntry has it scanned, and this path is met again there.
        OnFSEvent(*parent, MakeOptions(true, false, true, true, ScanRequest()));
        return;
    }
    // When the strategy wants the change, a job indexes the item. Otherwise a downloaded entry
    // still has its streams read, as these can change without the file.
    if (strategy->ShouldProcessLocalChange(*context.info, context.entry)) {
        host_->QueueNewEntryJob(context, context.info->GetEntryType(), request);
    } else if (context.entry != nullptr && context.entry->IsDownloaded(false)) {
        host_->QueueReadStreamsJob(context, request);
    }
}

// ---------------------------------------------------------------------------
// Indexing

void LocalChangeIntake::AddIndexedEntry(const NewEntryRecord& record) {
    FilesControllerStrategy* strategy = host_->GetStrategy();
    // A record without an entry has nothing to add to the tree.
    if (!strategy || !record.entry) return;
    LocalChange change;
    change.path = record.context.components.ToString();
    // Looked up again: the tree may have changed while the job ran.
    change.entry = trees_.FindEntryByDiskPath(record.context.components);
    // The entry of the path is bound to another item on disk (a name in
    // another Unicode form, or the conflict name it was given): it stays
    // that item's, and this one is left as it is.
    if (change.entry == nullptr && record.type != kEntryStream &&
        !record.context.components.empty()) {
        // Nothing was found by the name on disk, so the search goes by the tree's spelling of the
        // path. A hit whose disk name differs belongs to another item.
        SyncFileEntry* holder = trees_.FindEntryByPathVector(record.entry->GetPathVector());
        if (holder != nullptr && holder->IsDownloaded(false) &&
            holder->GetNameOnDisk() != record.context.components.back()) {
            const auto holder_path = holder->GetPathFmt();
            LogMessage(LOG_FS,
                       "FC[%O]: Won't process entry with path \"%s\" - it conflicts with "
                       "existing entry %O",
                       &host_->GetLogKey(), record.context.path.c_str(), holder_path.get());
            return;
        }
    }
    // Borrowed from the record, which must stay alive until the strategy has returned.
    change.new_entry = record.entry.get();
    change.info = record.context.info;
    SyncFileEntry* added = record.type == kEntryStream ? strategy->ProcessLocalStream(change)
                                                       : strategy->ProcessLocalEntry(change);
    // Null means the strategy did not take the item, so neither the activity mark nor any further
    // job follows.
    if (added == nullptr) return;
    MarkScanActivity();
    // A stream has no streams or children of its own to look for.
    if (added->GetType() == kEntryStream) return;
    std::unique_ptr<FSPathContext> added_context = host_->MakeContext(record.context.info, added);
    host_->QueueReadStreamsJob(*added_context, record.options);
    // Events for items inside the folder may have been turned away while it was unknown to the
    // tree, so its contents are listed now. The info already read goes along with the request.
    if (added->GetType() == kEntryFolder && record.context.info) {
        const auto path = added->GetPathFmt();
        LogMessage(LOG_FS, "FC[%O]: will scan newly created folder %O", &host_->GetLogKey(),
                   path.get());
        host_->QueueEntryScanWithInfo(added, *record.context.info, record.options);
    }
}

void LocalChangeIntake::MarkScanActivity() {
    // A steady clock is used, so setting the system time does not distort how long ago the last
    // activity was.
    last_indexing_activity_ = GetCachedSteadySeconds();
    host_->MarkScanStarted();
}

// ---------------------------------------------------------------------------
// Renames and named streams

SyncFileEntry* LocalChangeIntake::ProcessRename(const std::string& old_path,
                                                const std::string& new_path,
                                                const FSEventOptions* event) {
    // The move is made in two passes over the subtree: first each created entry gets a copy at the
    // new path, then the old ones whose copy was taken in are marked deleted. The result is the
    // moved source entry, or null.
    const ScanRequest no_scan;
    const ScanRequest& scan = event ? event->scan : no_scan;
    const PathVector source = host_->ToLocalPath(old_path);
    const PathVector destination = host_->ToLocalPath(new_path);
    FolderKey* key = host_->GetKey();
    // The tree holds both ends and the key signs each new version, so without either no part of
    // the move can be made.
    if (source.empty() || destination.empty() || !trees_.Tree() || !key) {
        LogMessage(LOG_FS, "FC[%O]: ignoring rename \"%s\" -> \"%s\" outside the folder",
                   &host_->GetLogKey(), old_path.c_str(), new_path.c_str());
        return nullptr;
    }
    const std::string& disk_name = destination.back();
    // `name` is the spelling used by the tree and `disk_name` the one on disk. They differ only
    // where the host normalizes Unicode, and the moved entry then has to remember the second.
    std::string name = disk_name;
    if (host_->NormalizesUnicode()) name = FromNativePath(disk_name);

    // 2, 3: both ends must be known, else both paths are looked at on their own.
    PathVector parent_path(destination);
    // The destination was found not to be empty above, so there is a component to take off; an
    // empty rest means the root is the parent.
    parent_path.pop_back();
    SyncFileEntry* parent =
        parent_path.empty() ? nullptr : trees_.FindEntryByPathVector(parent_path);
    if (!parent_path.empty() && parent == nullptr) {
        LogMessage(LOG_FS, "FC[%O]: unable to find parent entry \"%s\" for rename destination",
                   &host_->GetLogKey(), parent_path.ToString().c_str());
        // The missing parent is scanned in place of the new path, since the item could not be
        // placed before its folder is known.
        host_->ScanPath(JoinPath(host_->GetHeldRootPath(), parent_path.ToString()), 0);
        host_->ScanPath(old_path, 0);
        return nullptr;
    }
    SyncFileEntry* source_entry = trees_.FindEntryByPathVector(source);
    if (source_entry == nullptr) {
        LogMessage(LOG_FS, "FC[%O]: unable to find rename source entry \"%s\"", &host_->GetLogKey(),
                   source.ToString().c_str());
        host_->ScanPath(new_path, 0);
        host_->ScanPath(old_path, 0);
        return nullptr;
    }
    // A folder moved below itself has no place to go.
    if (destination.size() > source.size() &&
        std::equal(source.begin(), source.end(), destination.begin())) {
        // Whole components are compared: "a/b" to "a/b/c" ends here, while "a/b" to "a/bc/d" goes
        // on.
        host_->ScanPath(old_path, 0);
        return nullptr;
    }
    // Taken once, so that every entry of the moved subtree bears the same time. Below a known
    // parent the time follows from the parent; at the top level it is the clock's.
    const int64_t time =
        parent ? parent->GetNextTime(*key) : static_cast<int64_t>(GetCachedWallSeconds());

    // The subtree in depth-first order, the source first: the walk below
    // adds nodes, so it goes over a list taken before.
    struct Item {
        SyncFileEntry* entry;
        // Null until the copy is in the tree; the second pass reads it to tell which entries may
        // be marked deleted.
        SyncFileEntry* moved = nullptr;
    };
    std::vector<Item> items;
    std::vector<SyncFileEntry*> pending{source_entry};
    while (!pending.empty()) {
        SyncFileEntry* at = pending.back();
        pending.pop_back();
        items.push_back(Item{at});
        SyncNode* node = at->GetNode();
        // Children are pushed last to first, so the first one is popped first: a folder with b and
        // c gives the folder, b and all below it, then c. A folder thus stands before its contents
        // and is inserted before them.
        for (uint32_t i = node ? node->GetChildCount() : 0; i > 0; --i) {
            if (SyncFileEntry* child = node->GetChild(i - 1)->GetEntry()) pending.push_back(child);
        }
    }

    // 5: every created entry moves, present or not: one left behind would be
    // marked deleted below and deleted on the peers.
    bool failed = false;
    for (Item& item : items) {
        SyncFileEntry* entry = item.entry;
        host_->SetFSError(entry, std::numeric_limits<uint32_t>::max(), false);
        // An entry that was not created is passed over without counting as a failure. Its `moved`
        // stays null, so the second pass leaves it alone too.
        if (!entry->IsCreated(true)) continue;
        PathVector path(destination);
        const PathVector own = entry->GetPathVector();
        // The components after the source's own are put behind the destination: moving "a/b" to
        // "x" turns "a/b/c/d" into "x/c/d". For the source itself the loop adds nothing.
        for (size_t i = source.size(); i < own.size(); ++i) path.push_back(own[i]);
        // The work is done on a copy, so the old entry keeps its path and state until the second
        // pass.
        SyncFileEntry copy(*entry);
        copy.SetOwnPath(*key, path);
        // From here on changes must go to `moved`, the entry the tree holds; the copy is only what
        // was handed in.
        SyncFileEntry* moved = host_->AddEntry(copy);
        if (moved == nullptr) {
            const auto text = copy.GetPathFmt();
            LogMessage(LOG_FS, "FC[%O]: unable to insert entry with path %O, type %s",
                       &host_->GetLogKey(), text.get(),
                       SyncFileEntry::TypeToString(copy.GetType()));
            // One failure does not stop the others; the entry stays where it was, and the old path
            // is scanned once at the end.
            failed = true;
            continue;
        }
        // Only the top item got a new name; those below keep theirs. A disk name equal to the tree
        // name need not be kept apart, and the new one is stored only when the two spellings
        // differ.
        if (item.entry == source_entry) {
            if (moved->HasNameOnDisk() && moved->GetNameOnDisk() == moved->GetName()) {
                moved->CompactNameOnDisk();
            }
            if (name != disk_name) moved->SetNameOnDisk(disk_name);
        }
        moved->SetCreatedLocally(*key);
        moved->SetTime(time);
        // The id must lead to the new entry. Left with the old one, the next event at the new path
        // would find another holder and look like one more rename.
        trees_.AssignFileID(moved, entry->GetFileId());
        // Signed only after the path, the creation mark and the time are set, so that no change
        // follows the signature.
        key->SignFile(*moved, false);
        const auto from = entry->GetPathFmt();
        const auto to = moved->GetPathFmt();
        LogMessage(LOG_FS, "FC[%O]: processing file renaming %O -> %O", &host_->GetLogKey(),
                   from.get(), to.get());
        // The listener is told while the old entry still has its state, before the second pass
        // marks it deleted.
        host_->GetListener().OnEntryMoved(entry, moved);
        host_->MarkChanged();
        item.moved = moved;
    }

    // 6: only what moved is marked deleted at its old path; an entry that
    // could not be moved keeps its place and its path is looked at again.
    for (Item& item : items) {
        if (item.moved == nullptr) continue;
        // All copies have been taken by now, so the deleted mark cannot find its way into a moved
        // version.
        item.entry->SetDeletedLocally(*key, *host_->GetEntryTorrents());
        key->SignFile(*item.entry, true);
    }
    if (failed) host_->ScanPath(old_path, 0);

    // The source was the first item taken from the list, so the front is its record; `moved` is
    // null there when it was not created or could not be inserted.
    SyncFileEntry* result = items.front().moved;
    // 7
    if (result != nullptr && result->GetType() == kEntryFolder) {
        LogMessage(LOG_FS, "FC[%O]: will scan renamed folder \"%s\"", &host_->GetLogKey(),
                   new_path.c_str());
        // Items may have changed inside the folder around the move, under paths the tree did not
        // know yet, so the folder is listed under its new path.
        host_->QueueEntryScan(result, new_path, scan);
    }
    return result;
}

void LocalChangeIntake::ProcessVerifiedRename(const std::string& source,
                                              const SyncFileInfo& destination,
                                              const ScanRequest& request) {
    // The verified pair takes the event decision's road: an ignored target
    // is a removal, a changed file a removal and a new path, and the strategy
    // decides whether the tree follows.
    std::unique_ptr<FSPathContext> context = host_->MakeContext(source);
    if (context->components.empty()) return;
    // The source is read once more. If something has come back to that path since the check, the
    // decision sees a present item and does not follow the rename.
    context->info = std::make_shared<SyncFileInfo>(host_->ReadPathInfo(source));
    host_->ProcessFSEvent(*context, std::make_shared<SyncFileInfo>(destination), false, request);
}

void LocalChangeIntake::ProcessStreams(SyncFileEntry& entry, const SyncFileInfo& info,
                                       const ScanRequest& request) {
    // Streams are kept as children of the file's node. The first loop queues a job for each stream
    // found on the file, and the second reports the stream entries that the file no longer has.
    SyncNode* node = entry.GetNode();
    auto find_stream = [node](const std::string& name) -> SyncFileEntry* {
        for (uint32_t i = 0; node != nullptr && i < node->GetChildCount(); ++i) {
            SyncFileEntry* child = node->GetChild(i)->GetEntry();
            // Either name will do: a stream that was given a conflict name in the tree is still
            // found by the name it has on disk.
            if (child != nullptr && child->GetType() == kEntryStream &&
                (child->GetNameOnDisk() == name || child->GetName() == name)) {
                return child;
            }
        }
        return nullptr;
    };
    const std::string file_path = entry.GetFullPath();
    const PathVector file_components = entry.GetPathVector();
    // One copy serves the contexts of all the streams, and sharing it means the queued work does
    // not depend on the caller's `info` staying alive.
    auto shared_info = std::make_shared<SyncFileInfo>(info);
    std::set<std::string> seen;
    for (const SyncFileInfo::StreamName& stream : info.GetStreamNames()) {
        SyncFileEntry* found = find_stream(stream.name);
        if (found != nullptr) {
            if (found->HasFlag(SyncFileEntry::kIgnored)) continue;
            if (found->GetNameOnDisk() != stream.name) {
                LogMessage(LOG_FS, "FC[%O]: found conflict name \"%s\" for stream \"%s\"",
                           &host_->GetLogKey(), found->GetName().c_str(), stream.name.c_str());
            }
        } else if (!lists_.Streams().Match(stream.name)) {
            // The white list decides only about streams the tree does not know. One that already
            // has an entry is handled even when the list no longer names it.
            continue;
        }
        // The entry's disk name is noted, since the loop below looks for that one. A stream found
        // by its tree name would otherwise be taken for a removed one.
        seen.insert(found != nullptr ? found->GetNameOnDisk() : stream.name);
        LogMessage(LOG_FS, "FC[%O]: processing alternate stream \"%s\" for file \"%s\"",
                   &host_->GetLogKey(), stream.name.c_str(), file_path.c_str());
        PathVector components(file_components);
        // In the tree a stream's path is the file's path with the stream name as one more
        // component, while the disk path joins the two with the host's separator.
        components.push_back(stream.name);
        FSPathContext context(file_path + host_->GetSeparator() + stream.name, components);
        context.entry = found;
        context.parent = &entry;
        context.info = shared_info;
        host_->QueueStreamEntryJob(context, request);
    }
    for (uint32_t i = 0; node != nullptr && i < node->GetChildCount(); ++i) {
        SyncFileEntry* child = node->GetChild(i)->GetEntry();
        // A stream that was not downloaded here is not expected on disk, so its absence is no
        // news. Entries marked kStreamAsFile are left out too, as they are not judged by the
        // file's list of streams.
        if (child == nullptr || child->GetType() != kEntryStream || !child->IsDownloaded(false) ||
            seen.count(child->GetNameOnDisk()) != 0 ||
            child->HasFlag(SyncFileEntry::kStreamAsFile)) {
            continue;
        }
        if (FilesControllerStrategy* strategy = host_->GetStrategy())
            strategy->OnStreamRemoved(child);
    }
}
