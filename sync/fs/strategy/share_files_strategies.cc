/*
 * Keeps each entry's selected-for-download flag right in folders that select without placeholder
 * files, and deletes the partial downloads of a removed receive-only share folder. A user's
 * request waits in the folder's queue as a message; at its turn it selects the entry with its
 * folders and contents and queues their apply jobs, which do the disk work. A peer's entry has its
 * flag decided on the received copy before that copy is applied. A local removal only deselects.
 * The read-write and read-only classes share this logic and differ in how they queue requests and
 * handle removals.
 */
#include "sync/fs/strategy/share_files_strategies.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/fs/jobs/file_entry_job.h"
#include "sync/fs/strategy/subtree_walk.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/files/folder_root.h"

namespace {

// Set together with each selection change that needs disk work, so that the new selection is both
// saved and carried out.
constexpr uint32_t kShareChangedAndPending =
    SyncFileEntry::kChangedSinceSaved | SyncFileEntry::kPendingDiskOperation;

// Streams are not counted here, so selecting an already selected stream still runs in full.
bool IsFileType(int32_t type) {
    return type == kEntryFile || type == kEntryEmptyFile;
}

// Selected, marked for its apply job, and the job queued: the entry is
// brought to disk.
void SelectOne(StrategyController& controller, const FolderKey* key, SyncFileEntry* entry) {
    // The selection and flags are set before the job is queued, so the job finds them in place.
    // Passing false keeps the temporary download data, which lets a partly downloaded file go on
    // from what it has.
    entry->SetSelectedForDownload(true);
    entry->SetFlag(kShareChangedAndPending, true);
    controller.MarkChanged();
    const auto path = entry->GetPathFmt();
    DebugLog(LOG_FS, "FC[%O]: Entry %O is now selected for download", key, path.get());
    controller.QueueFixFSErrorJob(entry, false);
}

// The selection of a peer's entry is local state of the received copy, not
// part of its signed version: the strategy sets it on the copy the caller
// is about to apply.
void SetRemoteSelection(const SyncFileEntry& remote, bool on) {
    // Dropping const is valid only because the caller's copy is itself a modifiable object; never
    // pass one declared const.
    const_cast<SyncFileEntry&>(remote).SetSelectedForDownload(on);
}

// A local removal in a web-selective folder takes the entry off this device
// only: deselected, its local data left to its apply job.
void DeselectRemoved(FilesControllerStrategy& strategy, StrategyController& controller,
                     const FolderKey* key, SyncFileEntry* entry) {
    if (!entry) return;
    const auto path = entry->GetPathFmt();
    DebugLog(LOG_FS, "FC[%O]: local removal of %O deselects it", key, path.get());
    // The walk below starts from this entry again, so the removal must leave the entry in the
    // tree.
    strategy.RemoveEntry(entry, false);
    // What was removed held the content: the entries no longer have it here.
    strategy_walk::ParentFirst(entry, [&controller](SyncFileEntry* at) {
        const int32_t type = at->GetType();
        // Folders, empty files and files with no pieces held had no content here to lose, so their
        // on-disk flag and the listener are left alone.
        if ((type != kEntryFile && type != kEntryStream) || at->GetSize() == 0 ||
            at->GetHaveCount() == 0)
            return;
        at->SetExistsOnDisk(false);
        controller.NotifyEntryChanged(at);
    });
}

}  // namespace

// ---- ShareFilesROStrategy ------------------------------------------------------

void ShareFilesROStrategy::OnFolderRemoved() {
    // Building the job collects the paths here, while the tree can still be read. The disk thread
    // then needs only the job, which the lambda's shared pointer keeps alive after this method
    // returns.
    auto job = std::make_shared<CleanupUnfinishedFilesJob>(*controller_);
    if (job->GetPaths().empty()) return;
    if (!controller_->RunOnFolderDrive([job] { job->Run(); })) {
        LogMessage(LOG_FS, "FC[%O]: partial downloads of the removed folder were left in place",
                   key_.get());
    }
}

// ---- CleanupUnfinishedFilesJob -------------------------------------------------

CleanupUnfinishedFilesJob::CleanupUnfinishedFilesJob(StrategyController& controller)
    : root_(controller.GetFolderRoot()) {
    const std::shared_ptr<FolderKey> key = controller.GetSharedFolderKey();
    DebugLog(LOG_FS, "FC[%O]: Cleanup for path \"%s\"", key.get(),
             controller.GetRootPath().c_str());
    // With no root the path list stays empty, so the caller queues nothing.
    if (!root_) {
        LogMessage(LOG_FS, "FC[%O]: folder root is not reachable, no partial download deleted",
                   key.get());
        return;
    }
    const std::shared_ptr<TransferSettings> settings = controller.GetSettings();
    // Partial downloads live in the preferences folder, named from the root.
    std::string prefs;
    // Run reaches files only through the held root, so a preferences folder that cannot be named
    // from it ends the search with no paths.
    if (!ToRootRelative(*root_, controller.GetPrefsFolderPath(), &prefs)) return;
    SyncFileEntryTree& tree = controller.GetFolderTree();
    for (SyncNode* node = tree.begin(); node != tree.end(); node = SyncFileEntryTree::Next(node)) {
        const SyncFileEntry* entry = node->GetEntry();
        if (!entry || entry->GetType() != kEntryFile || !entry->IsCreated(true)) continue;
        // Only a transfer that was under way and not finished qualifies; a finished file is the
        // user's and must never be listed.
        if (!entry->IsReadyForDownload(*settings) || !entry->HasFlag(SyncFileEntry::kDownloading) ||
            entry->IsDownloaded(true)) {
            continue;
        }
        std::string relative;
        if (ToRootRelative(*root_, entry->GetTempPath('/', prefs), &relative))
            paths_.push_back(std::move(relative));
    }
}

bool CleanupUnfinishedFilesJob::Run() {
    for (const std::string& path : paths_) {
        // Only a regular file there is a partial download; anything else
        // the user put in its place stays.
        struct stat status {};
        // Lstat describes a link itself, not its target, so a symbolic link fails the regular-file
        // test and stays. A path that cannot be read is skipped and the rest still run.
        if (root_->Lstat(path, &status) == 0 && S_ISREG(status.st_mode)) root_->RemoveFile(path);
    }
    return true;
}

// ---- WebSelectiveStrategyBase --------------------------------------------------

WebSelectiveStrategyBase::WebSelectiveStrategyBase(StrategyController* controller)
    : web_controller_(controller), web_key_(controller->GetSharedFolderKey()) {}

// True means that the request was queued, not that the entry is selected yet.
bool WebSelectiveStrategyBase::QueueSelectForDownload(SyncFileEntry* entry, bool as_job) {
    if (!entry) return false;
    web_controller_->QueueStrategyMessage(
        std::make_unique<SelectForDownloadMessage>(web_controller_, *entry), as_job);
    return true;
}

void WebSelectiveStrategyBase::SelectNow(StrategyController& controller, SyncFileEntry* entry) {
    const std::shared_ptr<FolderKey> key = controller.GetSharedFolderKey();
    const auto path = entry->GetPathFmt();
    DebugLog(LOG_FS, "FC[%O]: Select for download path: %O type: %s, state: %d", key.get(),
             path.get(), SyncFileEntry::TypeToString(entry->GetType()),
             static_cast<int32_t>(entry->GetState()));
    if (!entry->IsCreated(true)) return;
    // A selected file has nothing left to do, but a selected folder goes on, since entries below
    // it may still be unselected.
    if (IsFileType(entry->GetType()) && entry->IsSelectedForDownload()) return;

    // The folders above, outermost first, so that each apply job finds its
    // parent made. An entry waiting for its disk work has them all applied
    // again: one of them may be what it waits for.
    const bool pending = entry->HasFlag(SyncFileEntry::kPendingDiskOperation);
    std::vector<SyncFileEntry*> above;
    for (SyncFileEntry* at = entry->GetParent(); at; at = at->GetParent()) above.push_back(at);
    // For a/b/c.txt the list holds b, then a; walking it backwards selects a before b. Folders
    // already selected are skipped unless the entry is pending.
    for (auto at = above.rbegin(); at != above.rend(); ++at) {
        if (pending || !(*at)->IsSelectedForDownload()) SelectOne(controller, key.get(), *at);
    }
    strategy_walk::ParentFirst(entry, [&](SyncFileEntry* at) {
        if (at->IsCreated(true)) SelectOne(controller, key.get(), at);
    });
    // Set on the requested folder, not on the ones above it, which were selected only to hold it.
    // After a request for a/b, a file that a peer adds as a/b/x is selected on arrival through
    // this flag, while a new a/y does not gain it from this request.
    if (entry->GetType() == kEntryFolder && entry->IsSelectedForDownload())
        entry->SetSelectChildrenForDownload(true);
}

// Downloaded entries stay selected and need no job. All other created entries are deselected and
// handed to their apply jobs.
void WebSelectiveStrategyBase::OnSelectiveSyncModeChanged() {
    SyncFileEntryTree& tree = web_controller_->GetFolderTree();
    for (SyncNode* node = tree.begin(); node != tree.end(); node = SyncFileEntryTree::Next(node)) {
        SyncFileEntry* entry = node->GetEntry();
        if (!entry || !entry->IsCreated(true)) continue;
        if (entry->IsDownloaded(true)) {
            entry->SetSelectedForDownload(true);
        } else {
            entry->SetSelectedForDownload(false);
            const std::shared_ptr<EntryTorrents> torrents = web_controller_->GetEntryTorrents();
            // The transfer is dropped before the job that deletes its temporary data is queued, so
            // it does not go on using those files.
            if (entry->HasTorrentFile(*torrents))
                entry->RemoveTorrentFile(*torrents,
                                         "WebSelectiveStrategyBase::OnSelectiveSyncModeChanged");
            entry->SetFlag(kShareChangedAndPending, true);
            // True has the job delete the temporary download data too, unlike when an entry is
            // selected.
            web_controller_->QueueFixFSErrorJob(entry, true);
        }
        web_controller_->MarkChanged();
    }
}

// The first rule that fits decides: the parent's select-children flag, then a stream under a
// selected parent, then the local entry's own selection, and otherwise unselected.
void WebSelectiveStrategyBase::ApplyRemoteSelection(SyncFileEntry* local,
                                                    const SyncFileEntry& remote) {
    const std::string path = web_controller_->ToLocalPathText(remote.GetFullPath());
    // For docs/a.txt the parent looked up is docs; a top-level name has no slash and so no parent,
    // which leaves only the later rules.
    const size_t cut = path.rfind('/');
    SyncFileEntry* parent =
        cut == std::string::npos ? nullptr : web_controller_->LookupEntry(path.substr(0, cut));
    if (parent && parent->IsCreated(true) && remote.IsCreated(true)) {
        const auto remote_path = remote.GetPathFmt();
        if (parent->HasSelectChildrenForDownload()) {
            DebugLog(LOG_FS,
                     "FC[%O]: Mark remote entry %O as selected for dl - parent has "
                     "select_children_for_dl flag",
                     web_key_.get(), remote_path.get());
            SetRemoteSelection(remote, true);
            return;
        }
        if (remote.GetType() == kEntryStream && parent->IsSelectedForDownload()) {
            DebugLog(LOG_FS,
                     "FC[%O]: Mark remote entry %O as selected for dl - it's a stream and parent "
                     "is selected for dl",
                     web_key_.get(), remote_path.get());
            SetRemoteSelection(remote, true);
            return;
        }
    }
    const bool remote_created = remote.GetState() == SyncFileEntry::kStateCreated;
    // An update to an entry that exists here keeps this device's choice, and a peer's deletion of
    // a known entry leaves the copy's flag untouched. When a peer creates again what is deleted
    // here, the old selection is not inherited and the entry starts unselected.
    if (local && !(remote_created && local->GetState() != SyncFileEntry::kStateCreated)) {
        if (remote_created) SetRemoteSelection(remote, local->IsSelectedForDownload());
        return;
    }
    SetRemoteSelection(remote, false);
}

// ---- SelectForDownloadMessage --------------------------------------------------

SelectForDownloadMessage::SelectForDownloadMessage(StrategyController* controller,
                                                   const SyncFileEntry& entry)
    : BaseEntryMessage(entry), controller_(controller) {}

const std::string& SelectForDownloadMessage::GetName() const {
    // Static because the name is returned by reference and must outlive the call.
    static const std::string kName = "SelectForDownloadMessage";
    return kName;
}

void SelectForDownloadMessage::Select() {
    // The entry is looked up when the message runs, not when it was queued; if it has gone in
    // between, the request is dropped.
    if (SyncFileEntry* entry = GetEntryRef().Get())
        WebSelectiveStrategyBase::SelectNow(*controller_, entry);
}

// ---- WebSelectiveRWStrategy ----------------------------------------------------

bool WebSelectiveRWStrategy::SelectForDownload(SyncFileEntry* entry) {
    // Queued as an entry job, where the read-only strategy posts an entry message; the body is the
    // same.
    return QueueSelectForDownload(entry, true);
}

void WebSelectiveRWStrategy::OnLocalFileRemoved(const SyncFileInfo&, SyncFileEntry* entry) {
    DeselectRemoved(*this, *controller_, key_.get(), entry);
}

void WebSelectiveRWStrategy::OnSelectiveSyncModeChanged() {
    // The web base is separate from the strategy interface, so its method overrides nothing by
    // itself; without this forward the inherited read-write behaviour would run.
    WebSelectiveStrategyBase::OnSelectiveSyncModeChanged();
}

void WebSelectiveRWStrategy::ApplyRemoteSelection(SyncFileEntry* local,
                                                  const SyncFileEntry& remote) {
    WebSelectiveStrategyBase::ApplyRemoteSelection(local, remote);
}

// ---- WebSelectiveROStrategy ----------------------------------------------------

bool WebSelectiveROStrategy::SelectForDownload(SyncFileEntry* entry) {
    return QueueSelectForDownload(entry, false);
}

void WebSelectiveROStrategy::OnLocalFileRemoved(const SyncFileInfo&, SyncFileEntry* entry) {
    DeselectRemoved(*this, *controller_, key_.get(), entry);
}

void WebSelectiveROStrategy::OnSelectiveSyncModeChanged() {
    WebSelectiveStrategyBase::OnSelectiveSyncModeChanged();
}

// A removal for every device would be refused when the job asks the strategy
// to carry it out: a folder that only receives cannot delete for others.
void WebSelectiveROStrategy::RequestRemoval(SyncFileEntry* entry, bool) {
    // The caller's choice is ignored: even a request for every device is queued for this one only.
    if (entry) controller_->QueueRemovePathJob(entry, false);
}

void WebSelectiveROStrategy::ApplyRemoteSelection(SyncFileEntry* local,
                                                  const SyncFileEntry& remote) {
    WebSelectiveStrategyBase::ApplyRemoteSelection(local, remote);
}
