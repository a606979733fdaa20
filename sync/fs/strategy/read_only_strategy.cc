/*
 * Answers disk events for a folder whose local edits are not published: an edit is either kept on
 * disk with its entry marked invalidated, or undone by fetching the folder's version again. Forced
 * overwrite, selective sync and the entry's selection decide which of the two happens.
 * ProcessLocalEntry and OnLocalFileRemoved make that choice, RecreateEntry carries out a restore,
 * and SetInvalidated keeps the mark and the controller's count of marked, selected entries in
 * step. Items the folder tree does not know go into the controller's local-only tree, which also
 * serves as a fallback when a parent is looked up.
 */
#include "sync/fs/strategy/read_only_strategy.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "sync/core/core_lock.h"
#include "sync/fs/fs_path_context.h"
#include "sync/fs/strategy/subtree_walk.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"

namespace {

// Set together on an entry whose disk state has to be put right, so that the change is saved and
// the disk operation counts as outstanding.
constexpr uint32_t kReadOnlyChangedAndPending =
    SyncFileEntry::kChangedSinceSaved | SyncFileEntry::kPendingDiskOperation;
constexpr uint32_t kReadOnlyAllFSErrors = 0xFF;

// The disk has nothing at the path: not an error that stops a restore, the
// restore is what brings the item back.
bool IsMissing(const SyncFileInfo& info) {
    // ENOTDIR counts as missing too: when a file now stands where a parent folder was, nothing can
    // exist below it. A clean read with error 0 still has to be checked with Exists().
    const int error = info.GetError();
    return error == ENOENT || error == ENOTDIR || (error == 0 && !info.Exists());
}

// The read failed for another reason: what the disk holds is unknown, and
// unknown is not absent.
bool IsUnreadable(const SyncFileInfo* info) {
    // Null means that nobody looked at the disk, which is not a failed read, so the answer is
    // false. EACCES, for example, gives true, while ENOENT gives false.
    return info && !IsMissing(*info) && info->GetError() != 0;
}

}  // namespace

ReadOnlyStrategy::ReadOnlyStrategy(StrategyController* controller)
    : FilesControllerStrategy(controller) {
    // An encrypted-folder secret holds no version of its own to keep: the
    // folder's version always wins.
    if (HasEncryptedSecret()) controller->SetOverwriteChanges(true);
    controller->SetNamingMode(controller->IsVirtual() ? 3 : 1);
}

void ReadOnlyStrategy::Init() {
    controller_->EnablePlaceholdersFeed(true);
}

// A managed key answers false before its secret is asked for, and a key without a secret answers
// false as well.
bool ReadOnlyStrategy::HasEncryptedSecret() const {
    if (key_->IsManaged()) return false;
    const std::shared_ptr<SyncSecret> secret = key_->GetSecret();
    return secret && secret->GetAccessType() == ACCESS_ENCRYPTED;
}

// The setting counts only while the key cannot write. When this is true, local edits and removals
// are undone even in a selective folder.
bool ReadOnlyStrategy::IsForcedOverwrite() const {
    return controller_->GetSettings()->Get<bool>(TS_overwrite_changes) && !key_->CanWrite();
}

// The unknown-file check comes first: a path queued for removal must not be indexed as well. A
// known entry is indexed only if CompareWithDisk says so, and a path without an entry always is.
bool ReadOnlyStrategy::ShouldProcessLocalChange(const SyncFileInfo& info, SyncFileEntry* entry) {
    if (MaybeRemoveUnknown(entry, info)) return false;
    if (entry) return controller_->CompareWithDisk(entry, info);
    return true;
}

// Returns true once a removal is queued, and the caller must then leave the path alone. Nothing is
// deleted here; the queued work does it later. Both the setting and continuous transfer are
// required.
bool ReadOnlyStrategy::MaybeRemoveUnknown(SyncFileEntry* entry, const SyncFileInfo& info) {
    if (!controller_->GetSettings()->Get<bool>(TS_sync_ro_delete_unknown_files)) return false;
    if (!controller_->IsContinuousTransfer()) return false;
    // An entry in the created state protects its path. A path with no entry, or with one that is
    // no longer created, counts as unknown.
    if (entry && entry->IsCreated(true)) return false;
    DebugLog(LOG_FS,
             "FC[%O] (R/O): Will remove unknown entry \"%s\" (R/O) due to "
             "sync_ro_delete_unknown_files flag",
             key_.get(), info.GetPath().c_str());
    controller_->QueueRemoveUnknownPath(info.GetPath(), info.GetEntryType());
    return true;
}

// Tells whether the disk already holds the folder's version, in which case an event needs no
// invalidation. Type and state must agree before any content is compared; after that, folders and
// empty files have nothing left to differ in.
bool ReadOnlyStrategy::IsSameContent(const SyncFileEntry& on_disk, const SyncFileEntry& in_tree) {
    if (on_disk.GetType() != in_tree.GetType()) return false;
    if (on_disk.GetState(true) != in_tree.GetState(true)) return false;
    switch (in_tree.GetType()) {
        case kEntryFile:
        case kEntryStream:
            // Equal sizes say nothing of the content: only equal digests make
            // the local file the folder's version. A tree entry without a
            // digest never matches, or a local edit of it would be taken as
            // the folder's version.
            return on_disk.GetSize() == in_tree.GetSize() && in_tree.GetSize() != 0 &&
                   !in_tree.GetFileHash().IsEmpty() &&
                   on_disk.GetFileHash() == in_tree.GetFileHash();
        case kEntrySymlink:
            return on_disk.GetLinkContent() == in_tree.GetLinkContent();
        case kEntryFolder:
        case kEntryEmptyFile:
            return true;
        default:
            return false;
    }
}

// Each path returns null, so the caller gets no tree entry to treat as a published change. The
// outcome shows in the trees instead: an unknown item goes to the local-only tree, a differing one
// is marked invalidated, and the rest are restored.
SyncFileEntry* ReadOnlyStrategy::ProcessLocalEntry(const LocalChange& change) {
    if (!change.new_entry) return nullptr;
    const SyncFileEntry& on_disk = *change.new_entry;
    SyncFileEntry* entry = change.entry ? change.entry : controller_->LookupEntry(change.path);
    if (!entry) {
        AddUnknownLocalEntry(change);
        return nullptr;
    }

    // A folder replaced by something else: what was in it is gone locally.
    if (entry->GetType() == kEntryFolder && on_disk.GetType() != kEntryFolder) {
        if (SyncNode* node = entry->GetNode()) {
            // The children are gathered before the first removal, so the loop that changes entries
            // does not depend on walking the node at the same time.
            std::vector<SyncFileEntry*> children;
            for (uint32_t i = 0; i < node->GetChildCount(); ++i)
                if (SyncFileEntry* child = node->GetChild(i)->GetEntry()) children.push_back(child);
            for (SyncFileEntry* child : children) RemoveEntry(child, true);
        }
    }

    // Under forced overwrite, or for a selected entry of a selective folder, the edit is given up
    // without comparing content. Otherwise only a disk item equal to the tree's version takes the
    // restore path; for example, a file of the same size with another digest is invalidated and
    // left on disk.
    bool revert =
        IsForcedOverwrite() || (controller_->IsSelective() && entry->IsSelectedForDownload());
    if (!revert) {
        revert = IsSameContent(on_disk, *entry);
        if (!revert) {
            const auto path = entry->GetPathFmt();
            const SyncFileEntry::PVInfo now(on_disk, *key_, false);
            const SyncFileEntry::PVInfo stored(*entry, *key_, false);
            DebugLog(LOG_FS, "FC[%O] (R/O): Local file %O updated, will invalidate, %O != %O",
                     key_.get(), path.get(), &now, &stored);
            SetInvalidated(entry, true);
            return nullptr;
        }
    }
    // What the disk holds is recorded first: the apply job replaces only
    // that, and leaves anything that changed since alone.
    entry->SetPVInfo(SyncFileEntry::PVInfo(on_disk, *key_, false));
    // Null is passed because the disk state was recorded just above; RecreateEntry then marks the
    // entry as changed and pending, unless it is a stream.
    RecreateEntry(nullptr, entry);
    return nullptr;
}

// Records an item that exists only on this device. An earlier record is overwritten only if the
// item really changed, and a missing one is inserted together with the folders above it.
void ReadOnlyStrategy::AddUnknownLocalEntry(const LocalChange& change) {
    SyncFileEntryTree* local = controller_->GetLocalOnlyTree();
    if (!local || !change.new_entry) return;
    const SyncFileEntry& on_disk = *change.new_entry;
    const std::string path = on_disk.GetPath();
    const auto path_fmt = on_disk.GetPathFmt();

    SyncFileEntry* stored = local->FindNode(path);
    if (stored) {
        const SyncFileEntry::PVInfo before(*stored, *key_, false);
        const SyncFileEntry::PVInfo now(on_disk, *key_, false);
        // A negative resolution is raised to 0 before the cast; -1 would otherwise become
        // 4294967295 and nearly every time difference would pass as equal.
        const uint32_t tolerance =
            static_cast<uint32_t>(std::max(controller_->GetMTimeResolution(), 0));
        if (!before.Matches(now, tolerance, 0, 0)) {
            DebugLog(LOG_FS,
                     "FC[%O] (R/O): entry %O was found in local tree, but was changed (R/O)",
                     key_.get(), path_fmt.get());
            stored->Assign(on_disk);
        }
    } else {
        DebugLog(LOG_FS, "FC[%O] (R/O): entry %O was not found in local/common tree (R/O)",
                 key_.get(), path_fmt.get());
        stored = local->Insert(on_disk);
        if (!stored) {
            // The local-only tree holds the folders the item lies in as the
            // folder tree has them.
            const PathVector components = on_disk.GetPathVector();
            // Goes from the root side down, because a folder can only be inserted once its own
            // parent is there. For a path of three components it tries depths 1 and 2, skips those
            // already held and copies the others from the folder tree. The first ancestor that
            // cannot be placed ends the loop, since nothing below it would fit either.
            for (size_t depth = 1; depth < components.size(); ++depth) {
                const std::string ancestor = components.ToString(depth);
                if (local->FindNode(ancestor)) continue;
                const SyncFileEntry* known = controller_->LookupEntry(ancestor);
                if (!known || !local->Insert(*known)) break;
            }
            stored = local->Insert(on_disk);
        }
        if (!stored) {
            // Neither tree holds a folder on the way: the item stays
            // unrecorded and the next scan meets it again.
            SOFT_ASSERT(stored);
            LogMessage(LOG_FS, "FC[%O] (R/O): no place for local entry %O in the local tree",
                       key_.get(), path_fmt.get());
            return;
        }
    }
    // Queued even when the folder's own record is unchanged, as its contents may still be new. The
    // time below is likewise refreshed at each meeting, so it tells when the item was last seen.
    if (stored->GetType() == kEntryFolder) controller_->QueueLocalOnlyFolderScan(stored);
    stored->SetTime(static_cast<int64_t>(time(nullptr)));
}

// Brings an entry back to the folder's version, or deselects it in a selective folder without
// forced overwrite. A null `info` means the disk was not read here. If the read failed for a
// reason other than absence, the method stops after clearing kForceUpdate, and neither the disk
// record nor the selection changes.
void ReadOnlyStrategy::RecreateEntry(const SyncFileInfo* info, SyncFileEntry* entry) {
    controller_->NotifyEntryChanged(entry);
    entry->SetFlag(SyncFileEntry::kForceUpdate, false);
    const auto path = entry->GetPathFmt();
    if (IsUnreadable(info)) {
        LogUnreadable(*entry, *info);
        return;
    }
    if (info && !IsMissing(*info)) {
        // The present disk state becomes the recorded one, so that the following job knows which
        // version it may replace.
        entry->SetPVInfo(SyncFileEntry::PVInfo(*info, controller_->GetPosixAclMode()));
    } else if (entry->GetType() != kEntryStream) {
        DebugLog(LOG_FS,
                 "FC[%O] (R/O): set fs error for entry %O, type %d, will be recreated (R/O)",
                 key_.get(), path.get(), entry->GetType());
        entry->SetFlag(kReadOnlyChangedAndPending, true);
    }
    DebugLog(LOG_FS, "FC[%O] (R/O): will recreate entry %O, type %d", key_.get(), path.get(),
             entry->GetType());
    // A selective folder without forced overwrite does not rewrite the item; it only loses its
    // selection, and no job is queued for it.
    if (IsForcedOverwrite() || !controller_->IsSelective()) {
        // Through SetInvalidated, so that the count of invalidated entries
        // drops with the mark.
        if (entry->HasFlag(SyncFileEntry::kInvalidated)) SetInvalidated(entry, false);
        controller_->QueueFixFSErrorJob(entry, false);
    } else {
        entry->SetSelectedForDownload(false);
    }
    controller_->MarkChanged();
}

// Changes the mark and adjusts the controller's count, which covers only entries selected for
// download. The count depends on the selection at the time of the call, so deselecting an entry
// before clearing its mark would leave it counted.
void ReadOnlyStrategy::SetInvalidated(SyncFileEntry* entry, bool value) {
    const auto path = entry->GetPathFmt();
    DebugLog(LOG_FS, "FC[%O] (R/O): Set invalidate to %d for entry %O", key_.get(), value ? 1 : 0,
             path.get());
    const bool was = entry->HasFlag(SyncFileEntry::kInvalidated);
    entry->SetInvalidated(value, *controller_->GetEntryTorrents());
    // Counted once per entry: a second edit of an invalidated file is still
    // one file that differs.
    if (was != value && entry->IsSelectedForDownload()) {
        const uint32_t count = controller_->GetInvalidatedCount();
        if (value)
            controller_->SetInvalidatedCount(count + 1);
        else if (count != 0)
            controller_->SetInvalidatedCount(count - 1);
    }
    controller_->MarkChanged();
    // The folder's list of invalidated files follows the flag: without it
    // the user and the management server never learn of the edit.
    if (was != value) controller_->NotifyEntryChanged(entry);
}

// Decides between bringing the item back and accepting its absence. Restoring follows the same two
// conditions as the forced revert in ProcessLocalEntry; in other cases RemoveEntry records the
// loss without deleting anything for other devices.
void ReadOnlyStrategy::OnLocalFileRemoved(const SyncFileInfo&, SyncFileEntry* entry) {
    if (!entry) return;
    if (!entry->IsCreated(true)) {
        DebugLog(LOG_FS, "FC[%O] (R/O): reset invalidated flag for file \"%s\"", key_.get(),
                 entry->GetPath().c_str());
        // The folder no longer has this item either, so its absence from disk is no local
        // difference any more and the marks below it go.
        strategy_walk::ChildrenFirst(entry, [this](SyncFileEntry* at) {
            if (at->HasFlag(SyncFileEntry::kInvalidated)) SetInvalidated(at, false);
        });
    }
    if (IsForcedOverwrite() || (controller_->IsSelective() && entry->IsSelectedForDownload())) {
        RestoreSubtree(entry);
        return;
    }
    RemoveEntry(entry, true);
}

// Called only under forced overwrite or for a selected entry of a selective folder. The first case
// queues each created entry again, the second only deselects the subtree.
void ReadOnlyStrategy::RestoreSubtree(SyncFileEntry* entry) {
    const bool recreate = IsForcedOverwrite() || !controller_->IsSelective();
    // Parents come first, so a folder's job is queued before the jobs of what lies in it.
    strategy_walk::ParentFirst(entry, [this, recreate](SyncFileEntry* at) {
        // The file the ID belonged to is gone from disk, and a recreated one may get a different
        // ID.
        controller_->EraseFileID(at);
        if (!recreate) {
            at->SetSelectedForDownload(false);
        } else if (at->IsCreated(true)) {
            // The old record describes a file that no longer exists; it is dropped before
            // RecreateEntry marks the entry as pending.
            at->ResetPVInfo();
            RecreateEntry(nullptr, at);
        } else if (at->HasFlag(SyncFileEntry::kInvalidated)) {
            SetInvalidated(at, false);
        }
        controller_->MarkChanged();
    });
}

void ReadOnlyStrategy::OnStreamRemoved(SyncFileEntry* stream) {
    // An empty SyncFileInfo will do, because OnLocalFileRemoved does not read that parameter.
    OnLocalFileRemoved(SyncFileInfo(), stream);
}

void ReadOnlyStrategy::OnLocalRename(const SyncFileInfo&, const SyncFileInfo& new_info,
                                     SyncFileEntry*, SyncFileEntry*, const FSEventOptions*) {
    // CanHandleRename refuses every rename: a caller reaching here is
    // wrong, and the tree is left as it is.
    SOFT_ASSERT(false);
    LogMessage(LOG_FS, "FC[%O] (R/O): rename to \"%s\" refused", key_.get(),
               new_info.GetPath().c_str());
}

// With `remove` set, this only notes that local data is gone: entries keep their state in the
// folder tree and are not signed, so no deletion is announced. Without it, the base class
// deselects the subtree.
void ReadOnlyStrategy::RemoveEntry(SyncFileEntry* entry, bool remove) {
    if (!remove) {
        FilesControllerStrategy::RemoveEntry(entry, false);
        return;
    }
    strategy_walk::ChildrenFirst(entry, [this](SyncFileEntry* at) {
        controller_->SetFSError(at, kReadOnlyAllFSErrors, false);
        if (at->GetFileId().IsValid()) controller_->EraseFileID(at);
        // Entries already deleted, folders, links and empty files are done here: they have no
        // pieces to give up and no transfer to stop.
        if (!at->IsCreated(true) || !IsSized(*at)) return;
        // Only files get the mark; a stream still goes through the clean-up below.
        if (at->GetType() == kEntryFile) SetInvalidated(at, true);
        const bool stopped = StopTransfer(at, "ReadOnlyStrategy::RemoveEntry");
        // Clean-up is queued only if the disk may still hold data, either from a stopped transfer
        // or from pieces counted as present. A file with 0 pieces and no transfer needs none.
        if (stopped || at->GetHaveCount() != 0) {
            controller_->NotifyEntryChanged(at);
            at->SetFlag(kReadOnlyChangedAndPending, true);
            controller_->QueueFixFSError(at);
        }
    });
}

// Appends to the list passed in. The limit counts nodes visited, marked or not: with a limit of 3
// and marks on nodes 2 and 5, only node 2 is added.
std::vector<SyncFileEntry*> ReadOnlyStrategy::GetInvalidatedEntries(
    std::vector<SyncFileEntry*> entries, uint32_t max_count) {
    SyncFileEntryTree& tree = controller_->GetFolderTree();
    uint32_t examined = 0;
    for (SyncNode* node = tree.begin(); node != tree.end() && examined < max_count;
         node = SyncFileEntryTree::Next(node), ++examined) {
        SyncFileEntry* entry = node->GetEntry();
        if (entry && entry->HasFlag(SyncFileEntry::kInvalidated)) entries.push_back(entry);
    }
    return entries;
}

void ReadOnlyStrategy::LogUnreadable(const SyncFileEntry& entry, const SyncFileInfo& info) const {
    DebugLog(LOG_FS,
             "FC[%O] (R/O): unable to obtain file info for entry \"%s\", error: %d. Won't "
             "recreate entry right now (R/O)",
             key_.get(), entry.GetPath().c_str(), info.GetError());
}

// Clears one mark and starts the restore; true only if both happened. The controller's count is
// left alone here, and RecreateInvalidatedEntries lowers it once for the whole batch.
bool ReadOnlyStrategy::ResetInvalidated(SyncFileEntry* entry) {
    if (!entry->HasFlag(SyncFileEntry::kInvalidated)) return false;
    // Read before the mark goes: a file that cannot be looked at keeps its
    // mark (and stays counted), so that nothing is downloaded over an edit
    // nobody could verify. Its next event tries again.
    const std::shared_ptr<SyncFileInfo> info = controller_->ReadEntryInfo(*entry);
    if (IsUnreadable(info.get())) {
        LogUnreadable(*entry, *info);
        return false;
    }
    entry->SetInvalidated(false, *controller_->GetEntryTorrents());
    controller_->NotifyEntryChanged(entry);
    controller_->NotifyEntryNoLongerInvalidated(entry);
    // The mark is already cleared, so RecreateEntry does not call SetInvalidated and the entry is
    // not subtracted twice.
    RecreateEntry(info.get(), entry);
    return true;
}

// Undoes local edits below an entry, or in the whole tree for null, and returns the number of
// marks cleared.
uint32_t ReadOnlyStrategy::RecreateInvalidatedEntries(SyncFileEntry* entry) {
    uint32_t count = 0;
    const auto visit = [this, &count](SyncFileEntry* at) {
        if (ResetInvalidated(at)) {
            ++count;
        } else if (!IsSized(*at) && at->IsSelectedForSync()) {
            // Folders, links and empty files without a mark are queued too, since they may be
            // missing from disk and files may depend on them.
            controller_->QueueFixFSErrorJob(at, false);
        }
    };
    if (entry) {
        std::vector<SyncFileEntry*> ancestors;
        // The ancestors lie outside the walk below the entry, yet the restored item needs them on
        // disk. A file can be among them when the entry is a stream.
        for (SyncFileEntry* up = entry->GetParent(); up; up = up->GetParent())
            ancestors.push_back(up);
        // Root side first: a folder is in place before what goes in it.
        for (auto at = ancestors.rbegin(); at != ancestors.rend(); ++at) {
            if (IsSized(**at)) {
                if (ResetInvalidated(*at)) ++count;
            } else {
                controller_->QueueFixFSErrorJob(*at, false);
            }
        }
        strategy_walk::ParentFirst(entry, visit);
    } else {
        SyncFileEntryTree& tree = controller_->GetFolderTree();
        for (SyncNode* node = tree.begin(); node != tree.end();
             node = SyncFileEntryTree::Next(node))
            if (SyncFileEntry* at = node->GetEntry()) visit(at);
    }
    if (count == 0) return 0;
    const uint32_t held = controller_->GetInvalidatedCount();
    // Unselected entries may be among those reset although they were not counted, so the result
    // stops at 0: with 2 held and 3 reset it becomes 0 and does not wrap.
    if (held != 0) controller_->SetInvalidatedCount(held > count ? held - count : 0);
    controller_->RequestRescan();
    controller_->NotifyFilesWantDownload();
    return count;
}

// Switching on restores all invalidated entries at once; switching off touches no entry. An
// encrypted secret ignores the call, as its overwrite mode is fixed by the constructor.
void ReadOnlyStrategy::ChangeOverwriteMode(bool on) {
    CoreLock lock;
    if (HasEncryptedSecret()) return;
    DebugLog(LOG_FS, "FC[%O] (R/O): change overwrite mode to %d", key_.get(), on ? 1 : 0);
    if (!on) return;
    DebugLog(LOG_FS,
             "FC[%O] (R/O): recreating entries (%d) in overwrite mode for sync folder \"%s\"",
             key_.get(), static_cast<int32_t>(controller_->GetInvalidatedCount()),
             controller_->GetRootPath().c_str());
    RecreateInvalidatedEntries(nullptr);
}

bool ReadOnlyStrategy::CanChangeOverwriteMode() const {
    return key_->IsManaged() || !HasEncryptedSecret();
}

bool ReadOnlyStrategy::SelectForDownload(SyncFileEntry* entry) {
    strategy_walk::ChildrenFirst(entry, [this](SyncFileEntry* at) {
        if (!at->IsCreated(true) || at->IsSelectedForDownload()) return;
        const std::shared_ptr<SyncFileInfo> info = controller_->ReadEntryInfo(*at);
        if (info && info->GetError() == 0 && info->Exists()) {
            at->SetPVInfo(SyncFileEntry::PVInfo(*info, controller_->GetPosixAclMode()));
            controller_->NotifyEntryChanged(at);
        }
        // Not counted while unselected, so the count stays as it is.
        at->SetInvalidated(false, *controller_->GetEntryTorrents());
        const auto path = at->GetPathFmt();
        DebugLog(LOG_FS, "FC[%O] (R/O): entry %O is now selected for download", key_.get(),
                 path.get());
        controller_->MarkChanged();
    });
    return false;
}

void ReadOnlyStrategy::RequestRemoval(SyncFileEntry*, bool) {}

bool ReadOnlyStrategy::CanHandleRename(const SyncFileInfo&, const SyncFileInfo&, SyncFileEntry*,
                                       const FSEventOptions*) {
    return false;
}

// A new item may lie in a folder that exists only on this device, so the local-only tree is asked
// when the folder tree has no answer.
bool ReadOnlyStrategy::IsParentKnown(const FSPathContext& event) const {
    if (FilesControllerStrategy::IsParentKnown(event)) return true;
    SyncFileEntryTree* local = controller_->GetLocalOnlyTree();
    return local && local->FindNode(event.components.GetParentPath()) != nullptr;
}

// Same order as IsParentKnown: the folder tree wins, and the local-only tree is the fallback.
SyncNode* ReadOnlyStrategy::FindParentNode(const FSPathContext& event) const {
    if (SyncNode* node = FilesControllerStrategy::FindParentNode(event)) return node;
    // A path of a single component has no parent folder whose name could be looked up.
    if (event.components.size() == 1) return nullptr;
    SyncFileEntryTree* local = controller_->GetLocalOnlyTree();
    if (!local) return nullptr;
    SyncFileEntry* parent = local->FindNode(event.components.GetParentPath());
    return parent ? parent->GetNode() : nullptr;
}
