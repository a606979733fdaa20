// The controller kinds (the factory, the transfer mode) and the virtual
// controller of transfer and share-files jobs: items added by absolute path,
// folders made from tree paths, selections named on disk below a destination,
// and new iterations of a repeated job.
//
// The work that must wait for its turn (a folder entry, a selection, the
// file-system probe) is queued as a message or a disk job of the folder's
// queue; the checks and the log lines come first, on the calling path.
#include "sync/fs/sync_files_controller_virtual.h"

#include <time.h>

#include <list>
#include <utility>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/fs/folder_config_watch.h"
#include "sync/fs/folder_databases.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_paths.h"
#include "sync/fs/folder_scans.h"
#include "sync/fs/folder_setup.h"
#include "sync/fs/folder_upkeep.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/fs_path_context.h"
#include "sync/fs/jobs/add_file_with_absolute_path_job.h"
#include "sync/fs/jobs/new_entry_job.h"
#include "sync/fs/jobs/scheduled_job.h"
#include "sync/fs/local_change_intake.h"
#include "sync/fs/patterns/stream_lists.h"
#include "sync/fs/patterns/sync_ignore_list.h"
#include "sync/fs/received_batches.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_ref.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/unicode_forms.h"
#include "sync/util/sync_serializer.h"

namespace {

// The mark of a folder that an iterative transfer has added in full: such a
// folder is added again at the next iteration.
constexpr uint32_t kTransferredMark = 1u << 14;
// Folders the virtual controller makes itself.
constexpr int32_t kFolderPermissions = 0755;
// The priorities of the deferred bodies.
constexpr FCPriority kMessagePriority = 2;
constexpr FCPriority kProbePriority = 3;

const char kFirstAddedPathKey[] = "first_added_path";

bool IsFolderStillBeingAdded(const SyncNode* node) {
    const SyncFileEntry* entry = node->GetEntry();
    return entry && entry->GetType() == kEntryFolder && !entry->HasFlag(kTransferredMark);
}

// Whether a node stays in the tree at a new iteration: folders, unless fully
// transferred. A folder is marked once its own listing ends, while the adds
// of its subfolders may still wait for a later iteration: removed with it,
// they would find no parent and their items would never be sent.
bool KeepsAtNewIteration(SyncNode* node) {
    const SyncFileEntry* entry = node->GetEntry();
    if (!entry || entry->GetType() != kEntryFolder) return false;
    if (!entry->HasFlag(kTransferredMark)) return true;
    for (SyncNode::_iterator it(node); !it.AtEnd(); ++it)
        if (*it != node && IsFolderStillBeingAdded(*it)) return true;
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// The kinds

std::shared_ptr<SyncFilesController> SyncFilesController::Create(
    std::shared_ptr<TransferSettings> settings, std::shared_ptr<RunContext> context, int32_t kind) {
    switch (kind) {
        case 0:
        case 1:
        case 5:
            return std::make_shared<SyncFilesController>(std::move(settings), std::move(context));
        case 2:
        case 3:
            return std::make_shared<SyncFilesControllerVirtual>(std::move(settings),
                                                                std::move(context));
        default:
            return nullptr;
    }
}

void SyncFilesController::AddFile(const std::string& absolute_path, const std::string& tree_path) {
    // Only a virtual folder holds items by absolute path.
    SOFT_ASSERT(false);
    LogMessage(LOG_FS, "FC[%O]: won't add \"%s\" as \"%s\" to a folder that is not virtual",
               &GetLogKey(), absolute_path.c_str(), tree_path.c_str());
}

bool SyncFilesController::StartNewIteration(std::weak_ptr<ErrorHandler>) {
    return false;
}

// ---------------------------------------------------------------------------
// Setting up and saving

void SyncFilesControllerVirtual::RestoreBeforeStart(const BencodedDict& state) {
    UsePathForDiskIO(state.GetText(kFirstAddedPathKey), false);
}

void SyncFilesControllerVirtual::SaveState(SyncSerializer* out) {
    out->AppendString(kFirstAddedPathKey).AppendText(first_added_path_);
    SyncFilesController::SaveState(out);
}

void SyncFilesControllerVirtual::InitTasks() {
    SyncFilesController::InitTasks();
    // A virtual folder has no marker file to check.
    if (context_ && context_->message_thread)
        GetUpkeep().StubMarkerCheck(*context_->message_thread);
}

void SyncFilesControllerVirtual::SetPathForDiskIO(const std::string& path) {
    UsePathForDiskIO(path, true);
}

void SyncFilesControllerVirtual::UsePathForDiskIO(const std::string& path, bool probe) {
    if (path.empty()) return;
    if (!FolderEntryTrees::IsAcceptablePath(path, true)) {
        LogMessage(LOG_FS, "FC[%O]: refusing diskio path \"%s\"", &GetLogKey(), path.c_str());
        return;
    }
    LogMessage(LOG_FS, "FC[%O]: diskio path = \"%s\"", &GetLogKey(), path.c_str());
    first_added_path_ = path;
    bridge_ = FSBridge::Create(path);
    SetRootPath(path);
    GetSetup().ReadRootDevice(path);
    SetupDiskIO();
    if (probes_.AreProbesStarted()) return;
    probes_.SetPath(path, separator_);
    if (!probe) return;
    // The experiments run on a controller of their own: the folder's results
    // are read (saved, asked) on its thread meanwhile, and take the run's once
    // the job is done.
    auto taken = std::make_shared<FSProbesController>();
    taken->SetS3Endpoints(probes_.GetS3Endpoints());
    taken->Init(nullptr, path, separator_, nullptr, GetLogKey().ToTString());
    QueueJob([taken] { taken->TakeProbes(); }, [this, taken] { probes_.AdoptResults(*taken); },
             kProbePriority);
}

void SyncFilesControllerVirtual::InitPrefsFolder(const BencodedDict&) {}

void SyncFilesControllerVirtual::InitMutexFile(bool, std::weak_ptr<ErrorHandler>) {}

void SyncFilesControllerVirtual::LoadMutexFile(const BencodedDict&, std::weak_ptr<ErrorHandler>) {}

void SyncFilesControllerVirtual::UpdatePeriodicScanState(bool from_state) {
    // With rescanning off the base clears the second periodic flag and, with
    // it, the initial one; the initial one is cleared whatever it says.
    scans_->SetInitialPeriodic(false);
    SyncFilesController::UpdatePeriodicScanState(from_state);
    scans_->SetInitialPeriodic(false);
}

// ---------------------------------------------------------------------------
// Lists: the built-in junk names only, never a file of the folder's

void SyncFilesControllerVirtual::ResetIgnoreList() {
    SyncIgnoreList& list = Lists().Ignore();
    list.Reset();
    list.ResetDefaults();
    list.SetCallback(&ConfigWatch());
}

void SyncFilesControllerVirtual::LoadIgnoreList(const BencodedDict& state) {
    SyncIgnoreList& list = Lists().Ignore();
    // Restoring twice must not stack the saved feeds.
    while (list.RemoveFeed(FeedTypeId<SyncIgnoreList::ManagementClientFeed>())) {
    }
    const PatternList::FeedRegistry registry = MakeFeedRegistry();
    if (const BencodedDict* saved = state.GetDict("file_ignore_list")) {
        list.Load(*saved, registry);
    } else if (const BencodedList* feeds = state.GetList("file_ignore_list")) {
        BencodedDict wrapped;
        static_cast<BencodedList*>(wrapped.AddList("feeds"))->CopyFrom(*feeds);
        list.Load(wrapped, registry);
    }
    list.ResetDefaults();
    list.SetCallback(&ConfigWatch());
}

void SyncFilesControllerVirtual::ResetStreamWhiteList() {}

void SyncFilesControllerVirtual::LoadStreamWhiteList(const BencodedDict&) {}

// ---------------------------------------------------------------------------
// No watching, no scans of a root

void SyncFilesControllerVirtual::UpdateFSNotifications(bool) {}

void SyncFilesControllerVirtual::StopWatching() {}

void SyncFilesControllerVirtual::QueueFolderScan(const std::string&, const ScanRequest&) {}

void SyncFilesControllerVirtual::QueueEntryScan(SyncFileEntry*, const std::string&,
                                                const ScanRequest&) {}

void SyncFilesControllerVirtual::QueueReadStreamsJob(const FSPathContext&, const ScanRequest&) {}

void SyncFilesControllerVirtual::RescanEntry(const SyncFileEntry&) {}

void SyncFilesControllerVirtual::ScanPath(const std::string&, uint32_t) {}

void SyncFilesControllerVirtual::ForceScanPath(const std::string&) {}

void SyncFilesControllerVirtual::QueueEntryScanWithInfo(SyncFileEntry* entry,
                                                        const SyncFileInfo& info,
                                                        const ScanRequest&) {
    if (!entry) return;
    // A folder new in the tree is listed from where the add found it.
    QueueAddJob(std::make_unique<AddFileWithAbsolutePathJob>(
        *this, info, entry->GetPath(), info.GetPath(),
        settings_->Get<bool>(TS_transfer_job_skip_locked_files)));
}

void SyncFilesControllerVirtual::ScanEntry(const SyncFileEntry& entry) {
    const std::string path = entry.GetFullPath();
    QueueAddJob(std::make_unique<AddFileWithAbsolutePathJob>(
        *this, path, entry.GetPath(), path,
        settings_->Get<bool>(TS_transfer_job_skip_locked_files)));
}

void SyncFilesControllerVirtual::QueueAddJob(std::unique_ptr<FilesControllerJob> job) {
    SetupEntryJob(kJobActivityDetectStuck, std::move(job), EntryJobOptions{});
}

// ---------------------------------------------------------------------------
// Lookups and changes on disk

SyncFileEntry* SyncFilesControllerVirtual::FindLocalEntry(const std::string& path) const {
    if (path.empty() || path[0] != '/') return SyncFilesController::FindLocalEntry(path);
    if (!trees_->Tree()) return nullptr;
    for (SyncNode* node = trees_->Tree()->begin(); node != SyncFileEntryTree::end();
         node = SyncFileEntryTree::Next(node)) {
        SyncFileEntry* entry = node->GetEntry();
        if (entry && entry->GetFullPath() == path) return entry;
    }
    return nullptr;
}

void SyncFilesControllerVirtual::ProcessFSEvent(FSPathContext& context,
                                                const std::shared_ptr<SyncFileInfo>&, bool,
                                                const ScanRequest&) {
    OnFileChangedOnDisk(context);
}

void SyncFilesControllerVirtual::OnFileChangedOnDisk(FSPathContext& context) {
    // Without what the disk shows now there is nothing to compare.
    if (!context.info) return;
    SyncFileEntry* entry = FindLocalEntry(context.path);
    if (!entry || !Disk().CompareWithDisk(entry, *context.info)) return;
    const std::string full_path = entry->GetFullPath();
    const std::shared_ptr<EntryTorrents> torrents = Reports().GetEntryTorrents();
    if (entry->HasTorrentFile(*torrents)) entry->RemoveTorrentFile(*torrents, "file changed");
    // Only a spelling that repeats the name goes: the entry's absolute path
    // on disk is where it lives.
    if (entry->HasNameOnDisk() && entry->GetStoredNameOnDisk() == entry->GetName())
        entry->CompactNameOnDisk();
    Disk().EraseFileID(entry);
    entry->ResetPVInfo();
    entry->SetExistsOnDisk(false);
    entry->SetSelectedForDownload(false);
    LogMessage(LOG_FS,
               "FC[%O]: file \"%s\" with tree path: \"%s\" has been changed on disk, removing from "
               "synchronization",
               &GetLogKey(), full_path.c_str(), entry->GetPath().c_str());
}

// ---------------------------------------------------------------------------
// Adding items

void SyncFilesControllerVirtual::AddFile(const std::string& absolute_path,
                                         const std::string& tree_path) {
    if (stopping_) return;
    const std::string tree =
        settings_->Get<bool>(TS_normalize_unicode_paths) ? ToPrecomposedForm(tree_path) : tree_path;
    const bool folder = absolute_path.empty();
    // An add names its own item (an empty tree path takes the item's name);
    // a folder is made at its tree path, which it must name.
    const bool accepted =
        (folder || FolderEntryTrees::IsAcceptablePath(absolute_path, true)) &&
        ((!folder && tree.empty()) || FolderEntryTrees::IsAcceptablePath(tree, false));
    if (!accepted) {
        LogMessage(LOG_FS, "FC[%O]: refusing to add path \"%s\" as \"%s\"", &GetLogKey(),
                   absolute_path.c_str(), tree.c_str());
        return;
    }
    if (Policy().IsPathIgnored(tree)) {
        listener_->OnFileReport(tree, 2, "path is ignored");
        return;
    }
    if (first_added_path_.empty()) SetPathForDiskIO(absolute_path);
    LogMessage(LOG_FS, "FC[%O]: add file with path %s as %s", &GetLogKey(), absolute_path.c_str(),
               tree.c_str());
    if (!folder) {
        QueueAddJob(std::make_unique<AddFileWithAbsolutePathJob>(
            *this, absolute_path, tree, absolute_path,
            settings_->Get<bool>(TS_transfer_job_skip_locked_files)));
        return;
    }
    LogMessage(LOG_FS, "FC[%O]: create folder with tree path \"%s\"", &GetLogKey(), tree.c_str());
    // Folders are added parents first: a missing parent is the caller's
    // fault, refused without taking the process down.
    if (trees_->FindParentNode(ParseLocalPath(tree)) == nullptr) {
        SOFT_ASSERT(false);
        LogMessage(LOG_FS, "FC[%O]: no parent folder for \"%s\", folder not created", &GetLogKey(),
                   tree.c_str());
        return;
    }
    QueueMessage([this, tree] { CreateFolderEntry(tree); }, kMessagePriority);
}

void SyncFilesControllerVirtual::CreateFolderEntry(const std::string& tree_path) {
    if (!folder_key_) return;
    const PathVector components(tree_path, separator_);
    auto entry =
        std::make_shared<SyncFileEntry>(*folder_key_, components, GetRootPath(), kEntryFolder);
    if (entry->GetType() != kEntryNone) {
        const int64_t now = static_cast<int64_t>(time(nullptr));
        entry->SetPermissions(kFolderPermissions);
        entry->SetMTime(now);
        entry->SetTime(now);
        folder_key_->SignFile(*entry, true);
    }
    FSPathContext context(Paths().ToTreePath(tree_path), components);
    context.FindEntry(*this, true);
    const ScanRequest request{};
    LocalChanges().AddIndexedEntry(NewEntryRecord{context, request, entry, kEntryFolder});
}

// ---------------------------------------------------------------------------
// Selections

bool SyncFilesControllerVirtual::SelectFileForDownload(SyncFileEntry* entry,
                                                       const std::string& path) {
    if (!entry || !entry->GetNode() || !FolderEntryTrees::IsAcceptablePath(path, true)) {
        LogMessage(LOG_FS, "FC[%O]: refusing to select \"%s\" for download to \"%s\"", &GetLogKey(),
                   entry ? entry->GetPath().c_str() : "", path.c_str());
        return false;
    }
    const auto entry_path = entry->GetPathFmt();
    LogMessage(LOG_FS, "FC[%O]: path %O -> \"%s\" is now selected for download", &GetLogKey(),
               entry_path.get(), path.c_str());
    // The entry may change or go before the message runs: it is looked at
    // again through a checked reference.
    QueueMessage(
        [this, ref = SyncFileEntryRef(entry), path] {
            SyncFileEntry* selected = ref.Get();
            if (!selected) {
                LogMessage(LOG_FS,
                           "FC[%O]: entry selected for \"%s\" changed or is gone, not selected",
                           &GetLogKey(), path.c_str());
                return;
            }
            SelectSubtreeForDownload(selected, path);
        },
        kMessagePriority);
    return true;
}

void SyncFilesControllerVirtual::SelectSubtreeForDownload(SyncFileEntry* entry,
                                                          const std::string& path) {
    SyncNode* top = entry->GetNode();
    if (!top) return;
    entry->SetNameOnDisk(path);
    entry->SetSelectedForDownload(true);
    entry->SetHavePieces(0, nullptr);
    entry->ResetPVInfo();
    for (SyncNode::_d_iterator it(top); !it.AtEnd(); ++it) {
        SyncNode* node = *it;
        SyncFileEntry* item = node->GetEntry();
        if (!item || item->GetState() != SyncFileEntry::kStateCreated) continue;
        // The names below the selected entry, gathered leaf first; the tree
        // holds only plain names, so the result stays below the destination.
        std::vector<std::string> names;
        for (SyncNode* at = node; at && at != top; at = at->GetParent())
            names.push_back(at->GetName());
        std::string name_on_disk = path;
        for (auto name = names.rbegin(); name != names.rend(); ++name) {
            name_on_disk.push_back(separator_);
            name_on_disk.append(*name);
        }
        item->SetNameOnDisk(name_on_disk);
        item->SetSelectedForDownload(true);
        item->SetFlag(SyncFileEntry::kChangedSinceSaved | SyncFileEntry::kPendingDiskOperation,
                      true);
        item->SetHavePieces(0, nullptr);
        item->ResetPVInfo();
        if (IsDebugLogEnabled(LOG_FS)) {
            const auto full_path = item->GetFullPathFmt();
            DebugLog(LOG_FS, "FC[%O]: Entry %O is now selected for download", &GetLogKey(),
                     full_path.get());
        }
        SetupEntryJob(kJobActivityDetectStuck, BaseFileEntryJob::Create(*this, *item, nullptr),
                      EntryJobOptions{});
    }
    dbs_->MarkChanged();
}

// ---------------------------------------------------------------------------
// Iterations

bool SyncFilesControllerVirtual::HasIndexingWorkThisIteration() const {
    // Each add put aside holds its indexing job's count while it waits.
    return live_indexing_jobs_.load() > static_cast<int32_t>(absolute_path_jobs_.size()) ||
           IsScanInProgress();
}

bool SyncFilesControllerVirtual::StartNewIteration(std::weak_ptr<ErrorHandler> handler) {
    bool queues_empty = true;
    for (FCPriority priority = 0; priority <= kMaxFCPriority; ++priority)
        queues_empty = queues_empty && queue_.GetQueuedCount(priority) == 0;
    const bool idle = received_->GetJobCount() == 0 && queue_.GetRunningCount() == 0 &&
                      queue_.GetImmediateCount() == 0 && queues_empty;
    if (!idle) {
        SOFT_ASSERT(idle);
        LogMessage(LOG_FS, "FC[%O]: won't start new iteration while jobs are pending",
                   &GetLogKey());
        return false;
    }
    LogMessage(LOG_FS, "FC[%O]: starting new iteration", &GetLogKey());

    dbs_->RenewFolderDb(handler);

    if (trees_->Tree()) {
        std::vector<SyncNode*> pending{trees_->Tree()->GetRoot()};
        while (!pending.empty()) {
            SyncNode* folder = pending.back();
            pending.pop_back();
            for (uint32_t i = folder->GetChildCount(); i-- > 0;) {
                SyncNode* child = folder->GetChild(i);
                if (KeepsAtNewIteration(child)) {
                    pending.push_back(child);
                    continue;
                }
                // Nothing may point at the entries that go.
                for (SyncNode::_iterator it(child); !it.AtEnd(); ++it)
                    if (SyncFileEntry* gone = it->GetEntry()) Disk().EraseFileID(gone);
                trees_->Tree()->RemoveNode(child);
            }
        }
    }

    // The folders that stay are no items of this iteration's limit: counted,
    // folders as many as the limit would fill every iteration, and the adds
    // put aside below them would wait for ever.
    const uint32_t carried = trees_->Tree() ? trees_->Tree()->GetNodeCount() - 1 : 0;
    Policy().SetCarriedEntries(0);
    Policy().SetCarriedEntries(Policy().CountTowardsFilesLimit());
    if (carried != 0)
        LogMessage(LOG_FS, "FC[%O]: %u folders stay in the tree, files limit is %d", &GetLogKey(),
                   carried, settings_->Get<int>(TS_transfer_job_files_limit));

    std::list<std::unique_ptr<FilesControllerJob>> postponed = std::move(absolute_path_jobs_);
    absolute_path_jobs_.clear();
    for (std::unique_ptr<FilesControllerJob>& job : postponed) {
        const std::string description = job->GetDescription();
        LogMessage(LOG_FS, "FC[%O]: Restarting postponed job %s for path \"%s\"", &GetLogKey(),
                   job->GetName().c_str(), description.c_str());
        SetupEntryJob(kJobActivityDetectStuck, std::move(job), EntryJobOptions{});
    }

    if (trees_->Tree()) trees_->Tree()->ClearStates();
    LogMessage(LOG_FS, "FC[%O]: new iteration started", &GetLogKey());
    return true;
}
