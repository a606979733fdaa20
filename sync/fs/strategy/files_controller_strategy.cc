/*
 * Supplies the shared behaviour of folder strategies: how a folder reacts to local stream changes,
 * removals and a switch of selective mode, and which trash folder it gets. The strategy itself
 * holds just the controller and the folder key; entries, tree, trash and jobs are reached through
 * the controller. Methods that alter entries erase the file ID, set the flags, mark the folder
 * changed and queue a job for the disk side. Several other methods do nothing or return a
 * constant, as defaults for strategies that have no need to differ.
 */
#include "sync/fs/strategy/files_controller_strategy.h"

#include <utility>

#include "sync/fs/fs_path_context.h"
#include "sync/fs/strategy/subtree_walk.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/util/benc_entity.h"

namespace {

constexpr uint32_t kChangedAndPending =
    SyncFileEntry::kChangedSinceSaved | SyncFileEntry::kPendingDiskOperation;
constexpr uint32_t kAllFSErrors = 0xFF;

}  // namespace

// The controller is used at once to fetch the key, so it must not be null, and it must outlive the
// strategy, which keeps a plain pointer.
FilesControllerStrategy::FilesControllerStrategy(StrategyController* controller)
    : controller_(controller), key_(controller->GetSharedFolderKey()) {}

FilesControllerStrategy::~FilesControllerStrategy() = default;

// An empty file gives false just as a directory does, which makes RemoveEntry skip the transfer
// steps for both.
bool FilesControllerStrategy::IsSized(const SyncFileEntry& entry) {
    const int32_t type = entry.GetType();
    return (type == kEntryFile || type == kEntryStream) && entry.GetSize() != 0;
}

bool FilesControllerStrategy::StopTransfer(SyncFileEntry* entry, const char* reason) const {
    // The local shared_ptr keeps the torrents object alive across both calls below.
    const std::shared_ptr<EntryTorrents> torrents = controller_->GetEntryTorrents();
    if (!entry->HasTorrentFile(*torrents)) return false;
    entry->RemoveTorrentFile(*torrents, reason);
    return true;
}

void FilesControllerStrategy::LogNotAvailable(const char* operation) const {
    LogMessage(LOG_FS, "FC[%O]: %s is not available to %s, refused", key_.get(), operation,
               GetName());
}

void FilesControllerStrategy::ReplaceTrashFolder(
    const std::function<std::shared_ptr<SyncTrashFolder>()>& make) {
    // The old trash folder is detached before make builds its successor, and the path is set only
    // once the new one is attached. make must not return null, as the result is dereferenced.
    controller_->SetTrashFolder(nullptr);
    std::shared_ptr<SyncTrashFolder> trash = make();
    controller_->SetTrashFolder(trash);
    trash->SetPath(controller_->GetPrefsFolderPath(), controller_->GetSettings());
}

std::shared_ptr<SyncTrashFolder> FilesControllerStrategy::MakeTrash(bool delete_to_trash) const {
    return std::make_shared<SyncTrashFolder>(controller_->GetRootPath(), delete_to_trash,
                                             controller_->GetMTimeResolution(),
                                             controller_->GetGeneralSettings());
}

void FilesControllerStrategy::CreateTrashFolder() {
    const bool delete_to_trash =
        controller_->GetGeneralSettings()->use_synctrash_folder.load() && !controller_->IsVirtual();
    ReplaceTrashFolder([&] { return MakeTrash(delete_to_trash); });
}

void FilesControllerStrategy::LoadTrashFolder(const BencodedDict& state) {
    const bool global = controller_->GetGeneralSettings()->use_synctrash_folder.load();
    // The saved value wins over the global setting, which only fills in when the state has no such
    // key: saved false with global true gives false.
    const bool delete_to_trash = state.GetBool("delete_to_trash", global);
    ReplaceTrashFolder([&] { return MakeTrash(delete_to_trash); });
}

bool FilesControllerStrategy::SelectForDownload(SyncFileEntry* entry) {
    // Only the selective strategies download on request; a selective folder
    // reaching this one was given the wrong strategy.
    if (controller_->IsSelective()) {
        SOFT_ASSERT(!controller_->IsSelective());
        // Holds the formatted path for the length of the log call, since get() only lends it; a
        // null entry gives a null pointer instead.
        const auto path = entry ? entry->GetPathFmt() : nullptr;
        LogMessage(LOG_FS, "FC[%O]: download of %O refused: %s cannot select entries", key_.get(),
                   path.get(), GetName());
    }
    return false;
}

void FilesControllerStrategy::ChangeOverwriteMode(bool) {}

SyncFileEntry* FilesControllerStrategy::ProcessLocalStream(const LocalChange& change) {
    SyncFileEntry* entry = controller_->LookupEntry(change.path);
    if (!entry) return ProcessLocalEntry(change);

    SyncFileEntry::PVInfo stored = entry->GetPVInfo();
    // Type 0 marks an entry without stored info, so the comparison values are built from the
    // entry's own fields.
    if (stored.type == 0) stored = SyncFileEntry::PVInfo(*entry, *key_, false);
    SyncFileEntry::PVInfo now;
    if (change.new_entry)
        now = SyncFileEntry::PVInfo(*change.new_entry, *key_, false);
    else if (change.info)
        now = SyncFileEntry::PVInfo(*change.info, 0);

    // The file system may round times to this resolution, so it is passed as the tolerance;
    // without it a rounded time could look like an update.
    const uint32_t tolerance = static_cast<uint32_t>(controller_->GetMTimeResolution());
    if (stored.Matches(now, tolerance, 0, 0)) {
        // The stream is unchanged, so the forced update is dropped and ProcessLocalEntry is
        // skipped.
        entry->SetFlag(SyncFileEntry::kForceUpdate, false);
        return entry;
    }
    const auto path = entry->GetPathFmt();
    DebugLog(LOG_FS, "FC[%O]: existing stream %O, was updated, %O != %O", key_.get(), path.get(),
             &stored, &now);
    return ProcessLocalEntry(change);
}

void FilesControllerStrategy::OnSelectiveSyncModeChanged() {
    controller_->EnablePlaceholdersFeed(true);
    const bool selective = controller_->IsSelective();
    SyncFileEntryTree& tree = controller_->GetFolderTree();
    // Next is taken from the node after the body has run, so the body must not remove that node
    // from the tree.
    for (SyncNode* node = tree.begin(); node != tree.end(); node = SyncFileEntryTree::Next(node)) {
        SyncFileEntry* entry = node->GetEntry();
        if (!entry) continue;
        // In selective mode each downloaded entry is left alone and the others lose their
        // selection. In full mode only entries both downloaded and selected are left alone; a
        // downloaded but unselected one is selected and queued like a missing one.
        if (entry->IsDownloaded(true) && (selective || entry->IsSelectedForDownload())) continue;
        controller_->EraseFileID(entry);
        entry->SetSelectedForDownload(!selective);
        entry->SetFlag(kChangedAndPending, true);
        controller_->MarkChanged();
        controller_->QueueFixFSErrorJob(entry, true);
    }
}

void FilesControllerStrategy::OnPeriodicScanStarted(bool) {}

void FilesControllerStrategy::OnPeriodicScanFinished(bool) {}

void FilesControllerStrategy::RemoveEntry(SyncFileEntry* entry, bool remove) {
    if (remove) {
        // Deleting for every device is the read-write family's; anything
        // else asking for it would publish a deletion the folder may not make.
        SOFT_ASSERT(!remove);
        const auto path = entry->GetPathFmt();
        LogMessage(LOG_FS, "FC[%O]: removal of %O for every device refused: %s cannot delete",
                   key_.get(), path.get(), GetName());
        // Returns before anything is touched, so a refused removal leaves the entry and its
        // subtree as they were.
        return;
    }
    // The local reset covers the entry and everything below it, while the flags and the job after
    // the walk are set for the top entry alone.
    strategy_walk::ParentFirst(entry, [this](SyncFileEntry* at) {
        controller_->SetFSError(at, kAllFSErrors, false);
        controller_->EraseFileID(at);
        at->SetPlaceholder(false);
        at->SetSelectedForDownload(false);
        if (!IsSized(*at)) return;
        // The transfer is stopped before the have count is tested, and its result is kept because
        // an entry with a count of zero must still be announced if a transfer was running.
        const bool stopped = StopTransfer(at, "FilesControllerStrategy::RemoveEntry");
        if (stopped || at->GetHaveCount() != 0) {
            controller_->NotifyEntryChanged(at);
            controller_->QueueFixFSError(at);
        }
    });
    entry->SetFlag(kChangedAndPending, true);
    controller_->MarkChanged();
    controller_->QueueFixFSErrorJob(entry, false);
}

void FilesControllerStrategy::CancelDownload(SyncFileEntry*) {}

void FilesControllerStrategy::ApplyRemoteSelection(SyncFileEntry*, const SyncFileEntry&) {}

SyncFileEntry* FilesControllerStrategy::FindLocalEntry(const SyncFileEntry& remote) {
    // The remote path is turned into local path text first, because the lookup works on local
    // paths.
    return controller_->LookupEntry(controller_->ToLocalPathText(remote.GetFullPath()));
}

bool FilesControllerStrategy::PrepareTargetPath(SyncFileEntry*) {
    // True lets the apply job go on to write the file; a strategy that returns false ends it.
    return true;
}

bool FilesControllerStrategy::KeepsSelection() const {
    return false;
}

bool FilesControllerStrategy::CreatesUnselectedEntries() const {
    return true;
}

bool FilesControllerStrategy::UsesPlaceholders() const {
    return false;
}

void FilesControllerStrategy::OnFolderRemoved() {}

bool FilesControllerStrategy::IsParentKnown(const FSPathContext& event) const {
    // "a.txt" has one component and lies in the root, so it needs no parent entry; "dir/a.txt" has
    // two and counts as known only if event.parent is set.
    return event.components.size() == 1 || event.parent != nullptr;
}

SyncNode* FilesControllerStrategy::FindParentNode(const FSPathContext& event) const {
    // A path directly in the root has the tree's root as its parent node.
    if (event.components.size() == 1) return controller_->GetFolderTree().GetRoot();
    // Null in exactly the case where IsParentKnown answers false, so a caller has to test one or
    // the other before using the node.
    return event.parent ? event.parent->GetNode() : nullptr;
}
