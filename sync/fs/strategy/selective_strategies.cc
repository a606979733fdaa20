/*
 * Decides, for folders in selective mode, which entries are downloaded and which are only shown as
 * placeholders, and turns local and remote events into that state. Requests to select, cancel or
 * create a placeholder are posted as messages, which look the entry up again when they run and
 * change its flags. Disk work is left to apply jobs queued after the flags are set. Removal
 * handlers first drop events that don't match the entry's placeholder state, then restore or
 * create a placeholder, and fall back to the plain read-write or read-only strategy last. Rename
 * handlers undo placeholder renames or pass them on under the real names.
 */
#include "sync/fs/strategy/selective_strategies.h"

#include <errno.h>

#include <memory>
#include <string>

#include "sync/core/core_lock.h"
#include "sync/fs/strategy/subtree_walk.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/file_kinds.h"

namespace {

// The two bits are set together, so an entry waiting for its apply job is also marked as changed
// since the last save. SelectPlaceholder reads the pending bit to choose between a new apply job
// and a direct download request.
constexpr uint32_t kSelectiveChangedAndPending =
    SyncFileEntry::kChangedSinceSaved | SyncFileEntry::kPendingDiskOperation;

// The last component of a path text.
std::string NameOf(const std::string& path) {
    // With no slash the whole text is the name. For "a/b/c.txt" the last slash is at 3, so the
    // name starts at 4 and is "c.txt"; a path that ends in a slash gives an empty name.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool HasPlaceholderName(const std::string& path) {
    return HasPlaceholderExtension(NameOf(path));
}

// The path with its last component's placeholder extension taken off; a
// folder further up that happens to carry the extension keeps it.
std::string StripPlaceholderName(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return StripPlaceholderExtension(path);
    // The slash stays with the left part. For "a/b/c" the slash is at 3, so "a/b/" is copied
    // unchanged and only "c" is passed on for stripping.
    return path.substr(0, slash + 1) + StripPlaceholderExtension(path.substr(slash + 1));
}

// Folders and zero-length files or streams don't count as sized. OnFileRemoved uses this so that
// an entry with no content is never treated as having lost pieces.
bool IsSizedEntry(const SyncFileEntry& entry) {
    const int32_t type = entry.GetType();
    return (type == kEntryFile || type == kEntryStream) && entry.GetSize() != 0;
}

// Returns true only if the entry had a torrent file that was removed here. OnFileRemoved relies on
// that result to decide whether the change has to be announced; the reason text is passed along
// with the removal.
bool StopEntryTransfer(StrategyController& controller, SyncFileEntry* entry, const char* reason) {
    const std::shared_ptr<EntryTorrents> torrents = controller.GetEntryTorrents();
    if (!entry->HasTorrentFile(*torrents)) return false;
    entry->RemoveTorrentFile(*torrents, reason);
    return true;
}

// Marks the entry for its disk operation and queues its apply job.
void QueueApply(StrategyController& controller, SyncFileEntry* entry, bool drop_download_data) {
    // The flags are set and the folder marked as changed before the job is queued, so the job
    // finds the entry already marked. Callers must likewise finish their own flag changes before
    // they call this.
    entry->SetFlag(kSelectiveChangedAndPending, true);
    controller.MarkChanged();
    controller.QueueFixFSErrorJob(entry, drop_download_data);
}

}  // namespace

// ---- SelectiveStrategyBase -----------------------------------------------------

bool SelectiveStrategyBase::RecreatesPlaceholdersOnRemoval() const {
    return selective_controller_->GetSettings()->Get<bool>(TS_recreate_placeholders_on_removal);
}

// True means that the request was posted, not that anything was selected. The message checks the
// entry's state itself when it runs, and a deleted entry is left alone then.
bool SelectiveStrategyBase::SelectForDownload(SyncFileEntry* entry) {
    if (!entry) return false;
    selective_controller_->PostEntryMessage(
        std::make_unique<SelectFileForDownloadMessage>(selective_controller_, *entry));
    return true;
}

void SelectiveStrategyBase::CancelDownload(SyncFileEntry* entry) {
    if (!entry) return;
    selective_controller_->PostEntryMessage(
        std::make_unique<CancelDownloadingEntryMessage>(selective_controller_, *entry));
}

void SelectiveStrategyBase::RequestRemoval(SyncFileEntry* entry, bool from_all_devices) {
    if (!entry) return;
    // The flag and the strategy change together; a folder that is not
    // selective any more has no business removing through this one.
    if (!selective_controller_->IsSelective()) {
        SOFT_ASSERT(selective_controller_->IsSelective());
        return;
    }
    selective_controller_->QueueRemovePathJob(entry, from_all_devices);
}

// A deleted entry gets no placeholder. The entry's own transfer is stopped here, ahead of the
// message; the message then resets the flags of the whole subtree and queues the apply job.
void SelectiveStrategyBase::CreatePlaceholder(SyncFileEntry* entry) {
    if (!entry->IsCreated(true)) return;
    StopEntryTransfer(*selective_controller_, entry, "CreatePlaceholderMessage");
    selective_controller_->PostEntryMessage(
        std::make_unique<CreatePlaceholderMessage>(selective_controller_, *entry));
}

// The placeholder flag is cleared, not set, because the file it stood for is no longer there.
// Erasing the file ID drops the link to that lost file, and the apply job queued last does the
// work on disk.
void SelectiveStrategyBase::RecreatePlaceholder(SyncFileEntry* entry) {
    const auto key = selective_controller_->GetSharedFolderKey();
    const auto path = entry->GetPathFmt();
    DebugLog(LOG_FS, "SS[%O]: Recreating placeholder for entry %O", key.get(), path.get());
    entry->SetSelectedForDownload(false);
    entry->SetPlaceholder(false);
    selective_controller_->EraseFileID(entry);
    QueueApply(*selective_controller_, entry, false);
}

// Returns true when the path carries a placeholder name, which means it must not be handled as
// ordinary content. An ordinary path gives false even if the entry was changed on the way, so the
// caller goes on to treat the file as real.
bool SelectiveStrategyBase::CheckPlaceholderPath(const SyncFileInfo& info, SyncFileEntry* entry) {
    const auto key = selective_controller_->GetSharedFolderKey();
    const std::string& path = info.GetPath();
    if (HasPlaceholderName(path)) {
        if (!entry) {
            DebugLog(LOG_FS,
                     "SS[%O]: Detected incorrect placeholder for missing file: %s, removing",
                     key.get(), path.c_str());
            selective_controller_->QueueMovePlaceholderToTrash(path);
            return true;
        }
        // The entry is known but deleted, so the leftover placeholder is cleared through the
        // entry's apply job. The case above has no entry to queue a job for and moves the path to
        // the trash directly.
        if (!entry->IsCreated(true)) {
            DebugLog(LOG_FS,
                     "SS[%O]: Detected incorrect placeholder for deleted file: %s, removing",
                     key.get(), path.c_str());
            QueueApply(*selective_controller_, entry, false);
            return true;
        }
        // Two mismatches are repaired: a folder that is not in placeholder state, and a file that
        // is fully downloaded and not in placeholder state. A file that is neither flagged nor
        // downloaded passes without a job, since its placeholder may simply not be recorded yet.
        const bool placeholder = entry->IsPlaceholder(false);
        if (entry->GetType() == kEntryFolder && !placeholder) {
            DebugLog(LOG_FS, "SS[%O]: Detected incorrect placeholder folder: %s, removing",
                     key.get(), path.c_str());
            QueueApply(*selective_controller_, entry, false);
        } else if (entry->GetType() == kEntryFile && !placeholder && entry->IsDownloaded(true)) {
            DebugLog(LOG_FS, "SS[%O]: Detected incorrect placeholder file: %s, removing", key.get(),
                     path.c_str());
            QueueApply(*selective_controller_, entry, false);
        }
        return true;
    }
    if (entry && entry->IsPlaceholder(false)) {
        // The user put a real file where the placeholder was: it is indexed
        // as the entry's new version, and the placeholder goes.
        DebugLog(LOG_FS, "SS[%O]: Detected new file for placeholder entry: %s", key.get(),
                 path.c_str());
        // The old ID is dropped so the entry no longer points at the placeholder's file. Selecting
        // the entry keeps the user's file as wanted content instead of something to be replaced by
        // a placeholder.
        selective_controller_->EraseFileID(entry);
        entry->SetSelectedForDownload(true);
        selective_controller_->MarkChanged();
        selective_controller_->QueueMovePlaceholderToTrash(entry->GetPlaceholderPath());
    }
    return false;
}

// True means the event must be ignored. Real file and placeholder have different names on disk, so
// a removal counts only if the removed name matches the form the entry is in now; losing the other
// form says nothing about the entry. An unknown entry gives false, and callers have to handle null
// themselves.
bool SelectiveStrategyBase::ShouldSkipRemoval(SyncFileEntry* entry, bool placeholder_name) {
    if (!entry) return false;
    const auto key = selective_controller_->GetSharedFolderKey();
    const auto path = entry->GetPathFmt();
    const bool placeholder = entry->IsPlaceholder(false);
    if (!placeholder && placeholder_name) {
        DebugLog(LOG_FS, "SS[%O]: Skipping removal for %O, file is not in placeholder state",
                 key.get(), path.get());
        return true;
    }
    if (placeholder && !placeholder_name) {
        DebugLog(LOG_FS, "SS[%O]: Skipping removal for %O, file is in placeholder state", key.get(),
                 path.get());
        return true;
    }
    // Past the two checks above, the flag and the name agree. Both true is a real placeholder
    // removal, both false with a complete download is a real file removal, and either goes on to
    // the caller. What is left is a plain name without a full download.
    if (placeholder || placeholder_name || entry->IsDownloaded(true)) return false;
    // A plain name of an entry that was never downloaded: nothing of it was
    // here to remove.
    if (entry->GetPVInfo().type != 0) {
        DebugLog(LOG_FS, "SS[%O]: Skipping removal for %O and reset pvi, file not exists locally",
                 key.get(), path.get());
        selective_controller_->EraseFileID(entry);
        entry->ResetPVInfo();
        selective_controller_->MarkChanged();
    } else {
        DebugLog(LOG_FS, "SS[%O]: Skipping removal for %O, file not exists locally", key.get(),
                 path.get());
    }
    return true;
}

// Takes over the removal of a live entry that is not a placeholder, turning it back into one
// instead of deleting it elsewhere. False leaves the decision to the caller and covers null,
// deleted entries and entries already in placeholder state.
bool SelectiveStrategyBase::OnFileRemoved(SyncFileEntry* entry) {
    if (!entry || entry->IsPlaceholder(false) || !entry->IsCreated(true)) return false;
    StrategyController& controller = *selective_controller_;
    const auto key = controller.GetSharedFolderKey();
    const auto path = entry->GetPathFmt();
    DebugLog(LOG_FS, "SS[%O]: Will create placeholder for removed entry %O", key.get(), path.get());
    strategy_walk::ChildrenFirst(entry, [&controller](SyncFileEntry* at) {
        controller.EraseFileID(at);
        at->CompactNameOnDisk();
        at->SetSelectedForDownload(false);
        at->SetPlaceholder(false);
        const bool stopped =
            StopEntryTransfer(controller, at, "SelectiveStrategyBase::OnFileRemoved");
        // The piece count has to be read before SetExistsOnDisk is called below. A sized file with
        // 5 pieces gives true; an empty file gives false whatever its count.
        const bool had_pieces = IsSizedEntry(*at) && at->GetHaveCount() != 0;
        // The content went with the file: an entry still counting its pieces
        // would pass for downloaded, and its apply job would take the new
        // placeholder for a stale one and delete it.
        if (had_pieces) at->SetExistsOnDisk(false);
        // Children with neither a transfer nor pieces only have their flags reset, with no
        // notification or repair job. The apply job after the walk is queued just for the entry
        // that was removed.
        if (stopped || had_pieces) {
            controller.NotifyEntryChanged(at);
            controller.QueueFixFSError(at);
        }
    });
    QueueApply(controller, entry, false);
    return true;
}

// Moves the file from the new name back to the old one. On success the entry is left untouched,
// since its recorded state matches the disk again.
void SelectiveStrategyBase::RollbackRename(const SyncFileInfo& old_info,
                                           const SyncFileInfo& new_info, SyncFileEntry* entry) {
    if (selective_controller_->MoveFileInFolder(new_info.GetPath(), old_info.GetPath())) return;
    // The error number is saved at once, because the key lookup and the logging that follow may
    // overwrite errno before it is stored on the entry.
    const int error = errno;
    const auto key = selective_controller_->GetSharedFolderKey();
    LogMessage(LOG_FS, "SS[%O]: unable to move \"%s\" back to \"%s\", error: %d", key.get(),
               new_info.GetPath().c_str(), old_info.GetPath().c_str(), error);
    // The file stays under the name the user gave it; the entry keeps the
    // error until its apply job, retried by the folder's repair task, has
    // put its placeholder back.
    selective_controller_->SetFSError(entry, SyncFileEntry::ErrorToFSErrorType(error, 1), true);
    selective_controller_->QueueFixFSError(entry);
}

// Writes the download choice into the remote entry before it is taken over. The rules are tried in
// order and the first match wins: a parent that selects its children, then a virtual folder, then
// the state of the local entry, and finally the defaults for new entries.
void SelectiveStrategyBase::ApplyRemoteSelection(SyncFileEntry* local, SyncFileEntry& remote) {
    StrategyController& controller = *selective_controller_;
    const auto key = controller.GetSharedFolderKey();
    const auto path = remote.GetPathFmt();
    const std::string local_path = controller.ToLocalPathText(remote.GetFullPath());
    const size_t slash = local_path.rfind('/');
    // An entry at the top level has no slash in its local path, so there is no parent and the
    // rules that depend on one are passed over.
    SyncFileEntry* parent =
        slash == std::string::npos ? nullptr : controller.LookupEntry(local_path.substr(0, slash));
    const bool remote_created = remote.IsCreated(true);

    if (parent && parent->IsCreated(true) && remote_created &&
        parent->HasSelectChildrenForDownload()) {
        DebugLog(LOG_FS,
                 "SS[%O]: Mark remote entry %O as selected for dl - parent has "
                 "select_children_for_dl flag",
                 key.get(), path.get());
        remote.SetSelectedForDownload(true);
        return;
    }
    if (controller.IsVirtual()) {
        DebugLog(LOG_FS, "SS[%O]: Mark remote entry %O as not selected for dl - virtual fc",
                 key.get(), path.get());
        remote.SetSelectedForDownload(false);
        return;
    }
    // A local entry counts unless it is deleted while the remote one exists; that case is a
    // re-creation and falls through to the defaults for new entries. If the remote side is the
    // deleted one, the return below leaves its flags as they came.
    if (local && !(remote_created && !local->IsCreated(true))) {
        if (!remote_created) return;
        const bool remote_file = remote.GetType() == kEntryFile;
        // A placeholder whose entry turns into another type that is not a file, such as file to
        // folder, is selected, as there is no file content left to hold back. A remote file always
        // takes the next branch and stays a placeholder.
        if (local->IsPlaceholder(false) && !remote_file && remote.GetType() != local->GetType()) {
            remote.SetPlaceholder(false);
            remote.SetSelectedForDownload(true);
            DebugLog(LOG_FS, "SS[%O]: Unset placeholder flag for remote entry %O - type change",
                     key.get(), path.get());
        } else if (local->IsPlaceholder(false)) {
            remote.SetSelectedForDownload(false);
            remote.SetPlaceholder(true);
            // Only a detached entry may take the identifier: one in the tree
            // would then share it with the local entry.
            SOFT_ASSERT(remote.GetNode() == nullptr);
            if (remote.GetNode() == nullptr) remote.SetFileID(local->GetFileId());
            DebugLog(LOG_FS, "SS[%O]: Keep placeholder flag for remote entry %O", key.get(),
                     path.get());
        } else if (local->GetType() == kEntryFile || !remote_file) {
            const bool selected = local->IsSelectedForDownload();
            remote.SetSelectedForDownload(selected);
            DebugLog(LOG_FS, "SS[%O]: Keep flags for remote entry %O, selected: %d", key.get(),
                     path.get(), static_cast<int32_t>(selected));
        } else {
            remote.SetSelectedForDownload(false);
            DebugLog(LOG_FS, "SS[%O]: Unset selected_for_dl flag for remote entry %O - type change",
                     key.get(), path.get());
        }
        return;
    }
    // Defaults for entries without a usable local counterpart: files wait for the user to pick
    // them, other types are selected unless their parent is a placeholder.
    if (remote.GetType() == kEntryFile) {
        DebugLog(LOG_FS,
                 "SS[%O]: Mark remote entry %O as not selected for dl - new or recreated file",
                 key.get(), path.get());
        remote.SetSelectedForDownload(false);
    } else if (parent && parent->IsPlaceholder(true)) {
        DebugLog(LOG_FS,
                 "SS[%O]: Mark remote entry %O as not selected for dl - parent is placeholder",
                 key.get(), path.get());
        remote.SetSelectedForDownload(false);
    } else {
        DebugLog(LOG_FS,
                 "SS[%O]: Mark remote entry %O as selected for dl - new or recreated "
                 "non-downloadable entry",
                 key.get(), path.get());
        remote.SetSelectedForDownload(true);
    }
}

// The lookup uses the real name, so a remote path that ends in a placeholder name is stripped
// first. Returns null if the tree has no such entry.
SyncFileEntry* SelectiveStrategyBase::FindLocalEntry(const SyncFileEntry& remote) {
    std::string path = selective_controller_->ToLocalPathText(remote.GetFullPath());
    if (HasPlaceholderName(path)) path = StripPlaceholderName(path);
    return selective_controller_->LookupEntry(path);
}

// Converts the existing tree when the mode changes. Held-back entries are released first, then
// each entry is either marked as selected because it is complete or sent to become a placeholder,
// and the placeholder feed is switched last, after the whole tree has been visited.
void SelectiveStrategyBase::OnSelectiveSyncModeChanged() {
    StrategyController& controller = *selective_controller_;
    const auto key = controller.GetSharedFolderKey();
    std::shared_ptr<SyncTrashFolder> trash = controller.GetTrashFolder();
    SyncFileEntryTree& tree = controller.GetFolderTree();
    for (SyncNode* node = tree.begin(); node != tree.end(); node = SyncFileEntryTree::Next(node)) {
        SyncFileEntry* entry = node->GetEntry();
        if (!entry) continue;
        const auto path = entry->GetPathFmt();
        if (entry->HasFlag(SyncFileEntry::kInvalidated)) {
            entry->SetInvalidated(false, *controller.GetEntryTorrents());
            controller.MarkChanged();
            if (entry->GetType() == kEntryStream) {
                DebugLog(LOG_FS, "SS[%O]: Setting 0 pieces for stream %O", key.get(), path.get());
                controller.NotifyEntryChanged(entry);
                // A stream follows the file it belongs to: it is fetched only if that file is
                // selected at this moment. A stream without a parent ends up unselected.
                SyncFileEntry* file = entry->GetParent();
                if (file && file->IsSelectedForDownload()) {
                    DebugLog(LOG_FS, "SS[%O]: Stream %O is selected for download", key.get(),
                             path.get());
                    entry->SetSelectedForDownload(true);
                    controller.NotifyFileWantsDownload(entry);
                } else {
                    entry->SetSelectedForDownload(false);
                }
            } else if (entry->GetType() == kEntryFile) {
                // The local edit the folder kept back is moved aside, never
                // deleted: with the trash off (or out of reach) it stays in
                // place for the folder's rules to take up.
                if (trash && trash->IsEnabled()) {
                    DebugLog(LOG_FS,
                             "SS[%O]: Moving invalidated file %O to trash, will restore as "
                             "placeholder",
                             key.get(), path.get());
                    trash->MoveEntryToTrash(*entry);
                } else {
                    LogMessage(LOG_FS,
                               "SS[%O]: Keeping invalidated file %O in place, the trash is off",
                               key.get(), path.get());
                }
            }
        }
        // This is asked after the invalidated state has been cleared above. Complete entries stay
        // as they are on disk and are only flagged; incomplete ones get a placeholder, except
        // streams, which have none of their own.
        if (entry->IsDownloaded(true)) {
            entry->SetSelectedForDownload(true);
        } else if (entry->GetType() != kEntryStream) {
            CreatePlaceholder(entry);
        }
        if (entry->GetType() == kEntryFolder) entry->SetSelectedForDownload(true);
    }
    // Placeholder files are now the folder's own: the scanner must see them.
    controller.EnablePlaceholdersFeed(false);
}

// ---- the entry messages ------------------------------------------------------

namespace {

// Selects every live entry of the subtree, files included, unlike SelectPlaceholder below, which
// leaves nested files as placeholders. Parents come first, so a folder's job is queued before
// those of its contents.
void SelectSubtree(StrategyController& controller, SyncFileEntry* entry) {
    const auto key = controller.GetSharedFolderKey();
    strategy_walk::ParentFirst(entry, [&](SyncFileEntry* at) {
        if (!at->IsCreated(true)) return;
        at->SetSelectedForDownload(true);
        controller.EraseFileID(at);
        QueueApply(controller, at, false);
        const auto path = at->GetPathFmt();
        DebugLog(LOG_FS, "SS[%O]: entry %O is now selected for download", key.get(), path.get());
    });
}

// A placeholder selected: the entry itself and every folder below it are
// selected, the files inside a selected placeholder folder stay placeholders.
void SelectPlaceholder(StrategyController& controller, SyncFileEntry* entry) {
    const auto key = controller.GetSharedFolderKey();
    strategy_walk::ParentFirst(entry, [&](SyncFileEntry* at) {
        if (!at->IsCreated(true)) return;
        const bool file = at->GetType() == kEntryFile;
        const auto path = at->GetPathFmt();
        if (at == entry || !file) {
            at->SetSelectedForDownload(true);
            DebugLog(LOG_FS, "SS[%O]: entry %O is now selected for download", key.get(),
                     path.get());
        } else {
            at->SetSelectedForDownload(false);
            DebugLog(LOG_FS, "SS[%O]: will recreate placeholder for file %O", key.get(),
                     path.get());
        }
        controller.EraseFileID(at);
        // Only a selected file with no disk operation pending can ask for its download directly.
        // Selecting placeholder folder "docs" with file "a" inside queues jobs for both, as "a"
        // stays unselected; selecting "a" itself requests the download, unless it is still waiting
        // for a job.
        if (!file || !at->IsSelectedForDownload() ||
            at->HasFlag(SyncFileEntry::kPendingDiskOperation)) {
            QueueApply(controller, at, false);
        } else {
            controller.NotifyFileWantsDownload(at);
            controller.MarkChanged();
        }
    });
}

}  // namespace

void SelectiveEntryMessage::Apply(StrategyController& controller) {
    // The reference is resolved when the message runs, not when it was posted. If the entry has
    // gone in the meantime, the message does nothing.
    if (SyncFileEntry* entry = GetEntryRef().Get()) RunFor(controller, entry);
}

const std::string& SelectFileForDownloadMessage::GetName() const {
    static const std::string name = "SelectFileForDownloadMessage";
    return name;
}

void SelectFileForDownloadMessage::RunFor(StrategyController& controller, SyncFileEntry* entry) {
    const auto key = controller.GetSharedFolderKey();
    const auto path = entry->GetPathFmt();
    DebugLog(LOG_FS, "SS[%O]: select for download path: %O type: %s placeholder: %d, state: %d",
             key.get(), path.get(), SyncFileEntry::TypeToString(entry->GetType()),
             static_cast<int32_t>(entry->IsPlaceholder(false)),
             static_cast<int32_t>(entry->GetState(true)));
    if (!entry->IsCreated(true)) return;
    if (entry->IsPlaceholder(false)) {
        SelectPlaceholder(controller, entry);
        return;
    }
    // Tested before SelectSubtree sets the flag, so the first selection of an ordinary folder
    // covers just its present contents. Selecting it again while it is selected also sets the
    // children flag, which makes ApplyRemoteSelection select entries that arrive later.
    if (entry->GetType() == kEntryFolder && entry->IsSelectedForDownload())
        entry->SetSelectChildrenForDownload(true);
    SelectSubtree(controller, entry);
}

const std::string& CancelDownloadingEntryMessage::GetName() const {
    static const std::string name = "CancelDownloadingEntryMessage";
    return name;
}

void CancelDownloadingEntryMessage::RunFor(StrategyController& controller, SyncFileEntry* entry) {
    // The download may have finished, or the entry been deleted or deselected, since the request
    // was posted; each of these makes the cancel a no-op. Folders and streams are not cancelled
    // through this message.
    if (!entry->IsCreated(true) || entry->GetType() != kEntryFile || entry->IsDownloaded(true) ||
        !entry->IsSelectedForDownload())
        return;
    entry->SetSelectedForDownload(false);
    StopEntryTransfer(controller, entry, "CancelDownloadingEntryMessage");
    QueueApply(controller, entry, false);
}

const std::string& CreatePlaceholderMessage::GetName() const {
    static const std::string name = "CreatePlaceholderMessage";
    return name;
}

void CreatePlaceholderMessage::RunFor(StrategyController& controller, SyncFileEntry* entry) {
    // Children are reset before their parents and deleted entries are passed over. The apply job
    // is queued once, for the top entry, and this is the one caller that asks for downloaded data
    // to be dropped.
    strategy_walk::ChildrenFirst(entry, [&controller](SyncFileEntry* at) {
        if (!at->IsCreated(true)) return;
        at->SetSelectedForDownload(false);
        at->SetPlaceholder(false);
        controller.EraseFileID(at);
        controller.NotifyEntryChanged(at);
    });
    const auto key = controller.GetSharedFolderKey();
    const auto path = entry->GetPathFmt();
    DebugLog(LOG_FS, "SS[%O]: selective sync mode, create placeholder for %O", key.get(),
             path.get());
    QueueApply(controller, entry, true);
}

// ---- SelectiveReadWriteStrategy ------------------------------------------------

void SelectiveReadWriteStrategy::OnLocalFileRemoved(const SyncFileInfo& info,
                                                    SyncFileEntry* entry) {
    // Deletion on other devices is reached only with the recreate setting off. A live real file
    // becomes a placeholder under either setting; it takes the removal of its placeholder to
    // delete the entry itself.
    const bool placeholder_name = HasPlaceholderName(info.GetPath());
    if (ShouldSkipRemoval(entry, placeholder_name)) return;
    if (entry && entry->IsPlaceholder(false)) {
        // The folder's own removal covers a placeholder whose folder is gone.
        // A folder that cannot be read is not taken as gone either way: then
        // nothing is deleted.
        SyncFileEntry* parent = entry->GetParent();
        // The folder is checked on disk, not in the tree, because the tree may not yet know that
        // it is gone. Without this, losing a whole folder would be handled once more for each
        // placeholder inside it.
        if (parent && parent->GetType() == kEntryFolder &&
            !SyncFileInfo::Create(parent->GetFullPath()).IsDirectory())
            return;
    }
    const bool recreate = RecreatesPlaceholdersOnRemoval();
    if (placeholder_name && recreate && entry && entry->IsPlaceholder(false)) {
        RecreatePlaceholder(entry);
        return;
    }
    if (OnFileRemoved(entry)) {
        controller_->NotifyLocalCopyRemoved(entry);
        return;
    }
    // Null entries end here, as does everything else when placeholders are to be recreated, so the
    // base strategy below gets a known entry and may delete it.
    if (!entry || recreate) return;
    ReadWriteStrategy::OnLocalFileRemoved(info, entry);
    entry->SetPlaceholder(false);
}

bool SelectiveReadWriteStrategy::CanHandleRename(const SyncFileInfo& old_info,
                                                 const SyncFileInfo& new_info,
                                                 SyncFileEntry* old_entry, const FSEventOptions*) {
    // Accepts a live placeholder under its placeholder name, whatever the new name is, since
    // OnLocalRename either follows or undoes it. Otherwise both names must be plain: a real file
    // renamed to a placeholder name is refused, and so is a stray placeholder with no entry.
    const bool old_placeholder = HasPlaceholderName(old_info.GetPath());
    const bool new_placeholder = HasPlaceholderName(new_info.GetPath());
    if (old_placeholder && old_entry && old_entry->IsCreated(true) &&
        old_entry->IsPlaceholder(false))
        return true;
    return !old_placeholder && !new_placeholder;
}

void SelectiveReadWriteStrategy::OnLocalRename(const SyncFileInfo& old_info,
                                               const SyncFileInfo& new_info,
                                               SyncFileEntry* old_entry, SyncFileEntry* new_entry,
                                               const FSEventOptions* event) {
    CoreLock lock;
    const bool old_placeholder = HasPlaceholderName(old_info.GetPath());
    const bool new_placeholder = HasPlaceholderName(new_info.GetPath());
    const bool old_is_placeholder = old_entry && old_entry->IsPlaceholder(false);
    if (old_is_placeholder && old_placeholder) {
        const bool recreate = RecreatesPlaceholdersOnRemoval();
        if (!recreate && new_placeholder) {
            // A sized entry without a hash was never indexed, so there is no known version to
            // carry to the new name. The rename is undone on disk instead of being applied to the
            // tree.
            if (IsSized(*old_entry) && old_entry->GetFileHash().IsEmpty()) {
                DebugLog(LOG_FS,
                         "SS[%O]: Detected placeholder to placeholder rename, but file wasn't "
                         "ever indexed. restore placeholder",
                         key_.get());
                RollbackRename(old_info, new_info, old_entry);
                return;
            }
            DebugLog(LOG_FS, "SS[%O]: Detected placeholder to placeholder rename, rename real file",
                     key_.get());
            // The tree keeps entries under their real names, so both paths are stripped before the
            // rename is processed. Any extension on a folder further up stays in place.
            controller_->ProcessRename(StripPlaceholderName(old_info.GetPath()),
                                       StripPlaceholderName(new_info.GetPath()), event);
            controller_->MarkChanged();
            return;
        }
        if (recreate) {
            DebugLog(LOG_FS, "SS[%O]: Detected placeholder rename, rollback rename", key_.get());
        } else {
            DebugLog(LOG_FS,
                     "SS[%O]: Detected placeholder to real file rename, restore placeholder",
                     key_.get());
        }
        RollbackRename(old_info, new_info, old_entry);
        return;
    }
    if (new_entry) {
        // When RollbackRename moves a placeholder back, the target is again an entry in
        // placeholder state under a placeholder name. Ignoring it keeps the undo from being taken
        // for a new user rename.
        if (new_entry->IsPlaceholder(false) && new_placeholder) {
            DebugLog(LOG_FS, "SS[%O]: Detected rename rollback, ignore", key_.get());
            return;
        }
        if (old_is_placeholder) return;
        if (new_entry->IsPlaceholder(false)) {
            // A real file now takes the name of an entry shown as a
            // placeholder: the placeholder goes.
            if (std::shared_ptr<SyncTrashFolder> trash = controller_->GetTrashFolder())
                trash->MovePlaceholderToTrash(new_entry->GetPlaceholderPath());
        }
    } else if (old_is_placeholder) {
        // The entry is in placeholder state but the old name was a plain one, so the event doesn't
        // concern the file that stands for it. Only entries outside placeholder state reach the
        // base strategy.
        return;
    }
    ReadWriteStrategy::OnLocalRename(old_info, new_info, old_entry, new_entry, event);
}

// ---- SelectiveReadOnlyStrategy -------------------------------------------------

SelectiveReadOnlyStrategy::SelectiveReadOnlyStrategy(StrategyController* controller)
    : SelectiveStrategy(controller) {
    controller->GetSettings()->Set<bool>(TS_overwrite_changes, true);
}

void SelectiveReadOnlyStrategy::OnLocalFileRemoved(const SyncFileInfo& info, SyncFileEntry* entry) {
    // Unlike the read-write variant, this doesn't consult the recreate setting or check the parent
    // folder. The order matters: mismatched events are dropped first, and live real files turn
    // into placeholders before the read-only base sees what is left.
    const bool placeholder_name = HasPlaceholderName(info.GetPath());
    if (ShouldSkipRemoval(entry, placeholder_name)) return;
    // This device cannot delete: a removed placeholder always comes back.
    if (entry && placeholder_name && entry->IsPlaceholder(false)) {
        RecreatePlaceholder(entry);
        return;
    }
    if (OnFileRemoved(entry)) return;
    ReadOnlyStrategy::OnLocalFileRemoved(info, entry);
}

bool SelectiveReadOnlyStrategy::CanHandleRename(const SyncFileInfo& old_info, const SyncFileInfo&,
                                                SyncFileEntry* old_entry, const FSEventOptions*) {
    // The new name plays no part, because every accepted rename is undone. Renames of real files
    // are refused here.
    return old_entry && old_entry->IsPlaceholder(false) && HasPlaceholderName(old_info.GetPath());
}

void SelectiveReadOnlyStrategy::OnLocalRename(const SyncFileInfo& old_info,
                                              const SyncFileInfo& new_info,
                                              SyncFileEntry* old_entry, SyncFileEntry*,
                                              const FSEventOptions*) {
    CoreLock lock;
    // Repeats the test of CanHandleRename under the core lock, so a call for any other rename, or
    // with a null entry, changes nothing.
    if (!old_entry || !old_entry->IsPlaceholder(false) || !HasPlaceholderName(old_info.GetPath()))
        return;
    DebugLog(LOG_FS, "SS[%O] (R/O): Detected placeholder rename, rollback rename", key_.get());
    RollbackRename(old_info, new_info, old_entry);
}

void SelectiveReadOnlyStrategy::OnSelectiveSyncModeChanged() {
    SelectiveStrategy::OnSelectiveSyncModeChanged();
    // The constructor sets this too. It is set again after the base has converted the tree, so the
    // overwrite setting is on once the mode change is finished.
    controller_->GetSettings()->Set<bool>(TS_overwrite_changes, true);
}
