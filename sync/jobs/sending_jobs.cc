#include "sync/jobs/sending_jobs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "sync/core/core_lock.h"
#include "sync/core/scheduled_task.h"
#include "sync/folder_status/files_availability.h"
#include "sync/fs/added_items_folder.h"
#include "sync/fs/folder_databases.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_tree_changes.h"
#include "sync/fs/jobs/file_entry_job.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/base64.h"
#include "sync/util/benc_json.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/files/path_vector.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/util_helpers.h"

namespace {

const char kCommitEntryName[] = "transfer_job_commit";
constexpr int32_t kServiceEntryPermissions = 0755;
// Tree checks of a continuous job, at most this often.
constexpr int64_t kCheckTreeSeconds = 10;
// A peer that holds an iteration's tree but not yet, as far as this job
// knows, its pieces, is asked for them again at most this often.
constexpr int64_t kIterationPiecesSeconds = 5;
// The job record's name of the last source item handed to the files
// controller, by which a restarted job knows what went out before.
const char kLastItemKey[] = "last_added_item";
const char kProbeFileName[] = ".fsprobe";

int FilesLimitOf(const std::shared_ptr<TransferSettings>& settings) {
    return settings ? settings->Get<int>(TS_transfer_job_files_limit) : 0;
}

// The names of a directory's items, sorted; none when it cannot be read.
std::vector<std::string> ListSourceItems(const std::string& directory) {
    std::vector<std::string> names;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return names;
    while (dirent* item = readdir(dir)) {
        const std::string name = item->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// A link every receiver refuses to take from a peer: its target leaves the
// folder.
bool IsRefusedByReceivers(const SyncFileEntry& entry) {
    const size_t components = entry.GetPathVector().GetCount();
    return entry.GetType() == kEntrySymlink && entry.IsCreated(false) &&
           !IsAcceptableLinkTarget(entry.GetLinkContent(), components > 0 ? components - 1 : 0);
}

// The hash of the tree as its receivers can hold it, the commit entry left
// out: a receiver goes on once its own tree has this hash, and it never takes
// a link leaving the folder. Where the tree holds one, the hash is taken of a
// copy without them; the tree itself stays as it is.
ByteVector ReceivableTreeHash(SyncFileEntryTree& tree, const char* commit_name) {
    bool refused = false;
    for (SyncNode* node = tree.begin(); node != SyncFileEntryTree::end() && !refused;
         node = SyncFileEntryTree::Next(node))
        refused = node->GetEntry() != nullptr && IsRefusedByReceivers(*node->GetEntry());
    if (!refused) return CurrentTreeHash(tree);
    SyncFileEntryTree held(tree.GetHashProvider(), tree.GetSettings(),
                           tree.GetRoot()->GetSeparator(), SyncFileEntryTree::Memory::kHeap);
    held.CreateRoot(tree.GetRoot()->GetName());
    // The list runs in the order the nodes were made: a folder before what
    // it holds.
    for (SyncNode* node = tree.begin(); node != SyncFileEntryTree::end();
         node = SyncFileEntryTree::Next(node)) {
        const SyncFileEntry* entry = node->GetEntry();
        if (entry == nullptr || IsRefusedByReceivers(*entry) ||
            (node->GetParent() == tree.GetRoot() && strcmp(node->GetName(), commit_name) == 0))
            continue;
        if (held.Insert(*entry) == nullptr) return CurrentTreeHash(tree);
    }
    return CurrentTreeHash(held);
}

}  // namespace

const char kTransferJobPrefsName[] = "transfer_job_prefs.!sync";

// ---- TransferJobPrefs ----

std::string TransferJobPrefs::ToJson() const {
    BencodedDict dict;
    FillDict(dict);
    return BencEntity::ToJsonString(dict);
}

void TransferJobPrefs::FillDict(BencodedDict& dict) const {
    dict.SetInt64("accum_count", accum_count);
    dict.SetInt64("accum_size", accum_size);
    dict.SetInt64("iteration", iteration);
}

TransferJobPrefs TransferJobPrefs::FromDict(const BencodedDict& dict) {
    TransferJobPrefs prefs;
    const int64_t iteration = dict.GetInt64("iteration", -1);
    const int64_t size = dict.GetInt64("accum_size", 0);
    const int64_t count = dict.GetInt64("accum_count", 0);
    // A record out of range is none: a peer's number must not wrap into
    // one this job would follow.
    if (iteration < 0 || iteration > std::numeric_limits<int32_t>::max() || size < 0 || count < 0)
        return prefs;
    prefs.valid = true;
    prefs.iteration = static_cast<int32_t>(iteration);
    prefs.accum_size = size;
    prefs.accum_count = count;
    return prefs;
}

TransferJobPrefs TransferJobPrefs::FromJson(const std::string& text) {
    if (text.empty()) return TransferJobPrefs();
    BencJson parsed(text.c_str(), text.size());
    const BencodedDict* dict = parsed.Succeeded() ? parsed.GetResultDict() : nullptr;
    return dict != nullptr ? FromDict(*dict) : TransferJobPrefs();
}

// ---- MasterTransferJob ----

MasterTransferJob::MasterTransferJob(std::shared_ptr<RunContext> context)
    : TransferJob(std::move(context)) {}

bool MasterTransferJob::Initialize(std::shared_ptr<FolderKey> key, const std::string& path) {
    (void)path;
    // The job's place is its source, which it learns from AddPath; until the
    // commit it only holds its key.
    if (!key->CanWrite()) {
        GetFolderState().AddError(
            std::make_shared<TransferCriticalError>(kFolderErrorScope, SE_SM_INVALID_SECRET, ""));
        return false;
    }
    pending_key_ = std::move(key);
    SetState(kWaitingCommit);
    return true;
}

std::string MasterTransferJob::GetPath() const {
    const std::string bound = SyncFolder::GetPath();
    if (!bound.empty()) return bound;
    return paths_.empty() ? std::string() : paths_.front().path;
}

const FolderKey* MasterTransferJob::GetFolderKey() const {
    if (const FolderKey* bound = TransferJob::GetFolderKey()) return bound;
    return pending_key_.get();
}

void MasterTransferJob::SetMasterCommand(const BencodedDict& command) {
    LogMessage(LOG_CORE, "TRANSFER[%s]: set master command \"%s\"", LogName().c_str(),
               BencEntity::ToJsonString(command).c_str());
    master_command_ = command;
}

bool MasterTransferJob::AddPath(const std::string& path, const std::string& tree_path) {
    if (commit_written_ || GetState() != kWaitingCommit) return false;
    if (!paths_.empty()) {
        LogMessage(LOG_CORE, "TRANSFER[%s]: a job shares one directory; \"%s\" refused",
                   LogName().c_str(), path.c_str());
        return false;
    }
    // The source must be a directory itself, not a link to one: the job's
    // tree is rooted there and must not lead elsewhere.
    struct stat status;
    if (!IsAbsolutePath(path.c_str()) || lstat(path.c_str(), &status) != 0 ||
        !S_ISDIR(status.st_mode)) {
        LogMessage(LOG_CORE, "TRANSFER[%s]: path \"%s\" is not a directory, refused",
                   LogName().c_str(), path.c_str());
        return false;
    }
    paths_.push_back(PathPair{NormalizePath(path), tree_path});
    return true;
}

void MasterTransferJob::Commit() {
    if (paths_.empty()) {
        LogMessage(LOG_CORE, "TRANSFER[%s]: paths is empty", LogName().c_str());
        return;
    }
    if (commit_written_ || GetState() != kWaitingCommit) {
        LogMessage(LOG_CORE, "TRANSFER[%s]: won't apply commit twice", LogName().c_str());
        return;
    }
    SetState(kExecutingPreScript);
    RunCommand(master_command_);
}

void MasterTransferJob::OnCommandExecuted(int32_t exit_code) {
    TransferJob::OnCommandExecuted(exit_code);
    if (GetState() != kExecutingPreScript) return;
    SetState(kWorking);
    if (pending_key_) {
        // With a files limit the source's items go one by one into the
        // virtual controller, which holds back what exceeds the limit.
        const bool iterations = FilesLimitOf(GetSettings()) >= 1;
        if (iterations) {
            SetFilesControllerType(kAddedItemsType);
            // An iteration is handed on once its peers hold it whole: its
            // files are hashed as they are added, so that the tree does not
            // change under the receivers while they fetch it.
            if (GetSettings()) GetSettings()->Set<bool>(TS_lazy_indexing, false);
        }
        // The source is indexed from here on, after the pre-indexing script.
        const SYNC_ERROR result = InitFromPath(paths_.front().path, pending_key_, 0, true);
        if (result != SE_NO_ERROR) {
            SetFilesControllerType(0);
            OnOperationFailed(paths_.front().path, static_cast<int32_t>(result),
                              "the source cannot be shared");
            return;
        }
        pending_key_.reset();
        if (iterations) {
            if (const std::shared_ptr<SyncFilesController>& controller = GetFilesController())
                controller->Policy().SetContinuousTransfer(false);
            AddSourceItems();
            prefs_due_ = true;
        }
    }
    LogMessage(LOG_CORE, "TRANSFER[%s]: queued apply_commit message", LogName().c_str());
    apply_commit_due_ = true;
}

void MasterTransferJob::KindTick() {
    if (WorksInIterations() && GetState() == kWorking && !commit_written_) {
        // The first iteration's record names this job's sender to its
        // receivers before any new iteration is asked of them.
        if (prefs_due_ && WritePrefs(TransferJobPrefs{true, 0, 0, 0})) prefs_due_ = false;
        FeedSourceItems();
        if (!prefs_due_) StartNextIteration();
    }
    if (apply_commit_due_ && GetState() == kWorking && ApplyCommit()) apply_commit_due_ = false;
}

void MasterTransferJob::AddSourceItems() {
    SyncFilesController* controller = GetFilesController().get();
    AddedItemsFolder* items = controller ? controller->AddedItems() : nullptr;
    if (items == nullptr || paths_.empty()) return;
    const std::string& source = paths_.front().path;
    // The disk I/O follows the source directory, not its first item.
    items->SetPathForDiskIO(source);
    const std::string prefs =
        GetSettings() ? GetSettings()->Get<std::string>(TS_transfer_job_prefs_folder_name) : "";
    pending_items_.clear();
    SyncFileEntryTree* tree = controller->GetTree();
    std::vector<std::string> names = ListSourceItems(source);
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        // The files controller probes the source's disk with a test file of
        // its own, made and removed again there: listed while it is there,
        // it would be added as the user's and fail the job once it is gone.
        if (*name == prefs || *name == kProbeFileName) continue;
        // A FIFO, socket or device has no content to send, as anywhere
        // below the source.
        struct stat status;
        if (lstat((source + "/" + *name).c_str(), &status) == 0 && !S_ISREG(status.st_mode) &&
            !S_ISDIR(status.st_mode) && !S_ISLNK(status.st_mode)) {
            LogMessage(LOG_CORE, "TRANSFER[%s]: skip source item \"%s\" due to unknown file type",
                       LogName().c_str(), name->c_str());
            continue;
        }
        // The items go out in the order of their names: those up to the
        // last one handed on went out in an earlier iteration, unless this
        // iteration's tree still holds them, and are not sent again.
        if (!last_item_.empty() && *name <= last_item_) {
            if (tree != nullptr && tree->Find(*name) != nullptr)
                items->AddFile(source + "/" + *name, *name);
            continue;
        }
        pending_items_.push_back(*name);
    }
    items_added_ = true;
    FeedSourceItems();
}

void MasterTransferJob::FeedSourceItems() {
    SyncFilesController* controller = GetFilesController().get();
    AddedItemsFolder* items = controller ? controller->AddedItems() : nullptr;
    SyncFileEntryTree* tree = items ? controller->GetTree() : nullptr;
    if (tree == nullptr || pending_items_.empty() || paths_.empty() ||
        !controller->IsInitialized() || controller->HasIndexingWork() || !controller->IsIdle())
        return;
    const int limit = FilesLimitOf(GetSettings());
    // The items in the tree as the limit counts them.
    int64_t count = controller->Policy().CountTowardsFilesLimit();
    const std::string& source = paths_.front().path;
    while (!pending_items_.empty() && (limit <= 0 || count < limit)) {
        const std::string name = std::move(pending_items_.back());
        pending_items_.pop_back();
        items->AddFile(source + "/" + name, name);
        last_item_ = name;
        ++count;
    }
}

TransferJobPrefs MasterTransferJob::ReadPrefs() const {
    const std::shared_ptr<SyncFilesController>& controller = GetFilesController();
    SyncFileEntryTree* tree = controller ? controller->GetTree() : nullptr;
    SyncNode* node = tree != nullptr ? tree->Find(kTransferJobPrefsName) : nullptr;
    const SyncFileEntry* entry = node != nullptr ? node->GetEntry() : nullptr;
    if (entry == nullptr || entry->GetType() != kEntrySymlink ||
        entry->GetState() != SyncFileEntry::kStateCreated)
        return TransferJobPrefs();
    return TransferJobPrefs::FromJson(entry->GetLinkContent());
}

bool MasterTransferJob::WritePrefs(const TransferJobPrefs& prefs) {
    if (FilesLimitOf(GetSettings()) == 0) return true;
    const std::shared_ptr<SyncFilesController>& controller = GetFilesController();
    if (!controller || !controller->IsInitialized()) return false;
    return WriteServiceEntry(kTransferJobPrefsName, prefs.ToJson(), -1) != nullptr;
}

void MasterTransferJob::FillStateSyncExtra(const std::shared_ptr<SyncPeer>& peer,
                                           BencodedDict& extra) {
    TransferJob::FillStateSyncExtra(peer, extra);
    TransferJobPrefs prefs = ReadPrefs();
    if (!prefs.valid) prefs = TransferJobPrefs();
    extra.Erase(kTransferJobPrefsName);
    BencodedDict* dict = extra.AddDict(kTransferJobPrefsName)->AsDict();
    prefs.FillDict(*dict);
}

bool MasterTransferJob::StartNextIteration() {
    SyncFilesController* controller = GetFilesController().get();
    AddedItemsFolder* items = controller ? controller->AddedItems() : nullptr;
    SyncFileEntryTree* tree = items ? controller->GetTree() : nullptr;
    if (tree == nullptr) return true;
    // The adds put aside for the next iteration are no work of this one:
    // they wait for the next to start.
    if (GetFolderState().GetErrorCode() != 0 || !controller->IsInitialized() ||
        !controller->Policy().IsFilesLimitReached() || items->HasIndexingWorkThisIteration() ||
        !controller->IsIdle() || controller->IsStopping())
        return false;
    // Every peer of the job holds this iteration whole: its tree is this
    // tree and nothing is left to send it. A peer that is away is waited
    // for: the files of an iteration leave the tree when the next starts.
    const ByteVector root = CurrentTreeHash(*tree);
    const int64_t now = GetCachedSteadySeconds();
    const bool ask = now - pieces_asked_ >= kIterationPiecesSeconds;
    bool any = false;
    bool held = true;
    for (const std::shared_ptr<SyncPeer>& peer : GetPeers()) {
        if (!peer->IsOnline() || peer->announced_root_hash() != root) return false;
        any = true;
        if (peer->figures().up_files == 0 && peer->figures().up_bytes == 0) continue;
        held = false;
        // What a peer holds is learnt in a merge that exchanges the pieces,
        // asked for once a minute at most: the last may predate the peer's
        // download, and the iteration would wait on it for minutes. While
        // it waits, the peer is asked again every few seconds.
        if (!ask) continue;
        pieces_asked_ = now;
        peer->set_last_availability_time(0);
        if (peer->state_sync_task()) peer->state_sync_task()->RunNow("iteration waits");
    }
    if (!any || !held || !AreOwnerHashesReady()) return false;
    int64_t size = 0;
    int64_t count = 0;
    for (SyncNode* node = tree->begin(); node != SyncFileEntryTree::end();
         node = SyncFileEntryTree::Next(node)) {
        const SyncFileEntry* entry = node->GetEntry();
        if (entry == nullptr || entry->GetState() != SyncFileEntry::kStateCreated ||
            entry->GetType() != kEntryFile)
            continue;
        size += static_cast<int64_t>(entry->GetSize());
        ++count;
    }
    const TransferJobPrefs last = ReadPrefs();
    TransferJobPrefs next;
    next.valid = true;
    next.iteration = last.valid ? last.iteration + 1 : 1;
    next.accum_size = (last.valid ? last.accum_size : 0) + size;
    next.accum_count = (last.valid ? last.accum_count : 0) + count;
    LogMessage(LOG_CORE, "TRANSFER[%s]: starting next iteration %d", LogName().c_str(),
               static_cast<int>(next.iteration));
    if (!controller->StartNewIteration(GetFolderStatePtr())) return false;
    // The peers' pieces are learnt again in full for the new tree.
    FilesAvailability& availability = controller->Trees().Availability();
    for (const std::shared_ptr<SyncPeer>& peer : GetPeers()) {
        availability.RemovePeer(peer->index());
        peer->ClearHaveHashes();
        peer->set_last_availability_time(0);
    }
    WritePrefs(next);
    return false;
}

ByteVector MasterTransferJob::TreeHashWithoutCommit() const {
    const std::shared_ptr<SyncFilesController>& controller = GetFilesController();
    SyncFileEntryTree* tree = controller ? controller->GetTree() : nullptr;
    if (tree == nullptr) return ByteVector();
    SyncNode* node = tree->Find(kCommitEntryName);
    if (node == nullptr || node->GetEntry() == nullptr) return CurrentTreeHash(*tree);
    // The hash the receivers compare with is that of the tree without the
    // entry: it is taken out for the count and put back as it was.
    SyncFileEntry copy(*node->GetEntry());
    tree->RemoveNode(node);
    ByteVector hash = CurrentTreeHash(*tree);
    tree->Insert(copy);
    CurrentTreeHash(*tree);
    return hash;
}

void MasterTransferJob::OnPeriodicScanFinished(bool initial_periodic) {
    TransferJob::OnPeriodicScanFinished(initial_periodic);
    scanned_ = true;
}

bool MasterTransferJob::ApplyCommit() {
    const std::shared_ptr<SyncFilesController>& controller = GetFilesController();
    if (!controller) return true;
    // Everything indexed and hashed: no scan or job left to change the tree.
    // Where every file is hashed as it is found, the controller's own work
    // says so, not the folder's indexing flag, which stays up for seconds
    // after the last indexed file; lazily hashed files change the tree later.
    // Over the virtual controller nothing scans: its adds are its indexing,
    // and a tree that fills the limit is an iteration, not the last one.
    const bool indexing =
        WorksInIterations()
            ? !items_added_ || !pending_items_.empty() || prefs_due_ ||
                  controller->HasIndexingWork() || controller->Policy().IsFilesLimitReached()
        : controller->Policy().IsLazyIndexingEnabled()
            ? IsIndexing()
            : controller->HasIndexingWork() || controller->Policy().IsFilesLimitReached();
    if ((!scanned_ && !WorksInIterations()) || !controller->IsInitialized() || indexing ||
        controller->IsScanInProgress() || !controller->IsIdle() || controller->IsStopping() ||
        GetFolderState().GetErrorCode() != 0 || !AreOwnerHashesReady())
        return false;
    if (!WriteCommitEntry()) return false;
    commit_written_ = true;
    SetState(kSeeding);
    return true;
}

bool MasterTransferJob::AreOwnerHashesReady() const {
    const std::shared_ptr<SyncFilesController>& controller = GetFilesController();
    SyncFileEntryTree* tree = controller ? controller->GetTree() : nullptr;
    const std::shared_ptr<TransferSettings> settings = GetStateSettings();
    if (tree == nullptr || !settings || !controller->Policy().IsLazyIndexingEnabled() ||
        !settings->Get<bool>(TS_transfer_job_force_owner_to_hash_file))
        return true;
    for (SyncNode* node = tree->begin(); node != SyncFileEntryTree::end();
         node = SyncFileEntryTree::Next(node)) {
        const SyncFileEntry* entry = node->GetEntry();
        if (entry == nullptr || entry->GetState() != SyncFileEntry::kStateCreated) continue;
        if (controller->Policy().IsOwnerHashForced(*entry)) return false;
    }
    return true;
}

bool MasterTransferJob::WriteCommitEntry() {
    const std::shared_ptr<SyncFilesController>& controller = GetFilesController();
    SyncFileEntryTree* tree = controller ? controller->GetTree() : nullptr;
    if (tree == nullptr || GetFolderKey() == nullptr) return false;
    int64_t entry_time = -1;
    if (SyncNode* old = tree->Find(kCommitEntryName)) {
        // A commit written again keeps the time of the one it replaces.
        if (old->GetEntry() != nullptr) entry_time = old->GetEntry()->GetTime();
        tree->RemoveNode(old);
    }
    BencodedDict payload;
    BencodedDict command;
    CopyScriptTexts(GetCommand(), command);
    payload.Insert("command", command);
    BencodedDict complete;
    CopyScriptTexts(GetCompleteCommand(), complete);
    payload.Insert("complete_command", complete);
    payload.SetInt64("expiration", GetExpiration());
    payload.SetText("tree_hash", Base32Encode(ReceivableTreeHash(*tree, kCommitEntryName)));
    if (WriteServiceEntry(kCommitEntryName, BencEntity::ToJsonString(payload), entry_time) ==
        nullptr)
        return false;
    // Receivers that already hold the files wait for this entry alone: each
    // peer hears of it now, not at its next state notification.
    for (const std::shared_ptr<SyncPeer>& peer : GetPeers())
        if (peer->state_sync_task()) peer->state_sync_task()->RunNow("commit entry written");
    return true;
}

SyncFileEntry* MasterTransferJob::WriteServiceEntry(const char* name, const std::string& payload,
                                                    int64_t time) {
    const std::shared_ptr<SyncFilesController>& controller = GetFilesController();
    SyncFileEntryTree* tree = controller ? controller->GetTree() : nullptr;
    const FolderKey* key = GetFolderKey();
    if (tree == nullptr || key == nullptr) return nullptr;
    // The new entry takes the old one's place in the tree.
    if (SyncNode* old = tree->Find(name)) tree->RemoveNode(old);
    const PathVector components(std::string(name), '/');
    SyncFileEntry entry(*key, components, controller->GetRootPath(), kEntrySymlink);
    entry.SetPermissions(kServiceEntryPermissions);
    entry.SetTime(time == -1 ? GetCachedWallSeconds() : time);
    entry.SetMTime(GetCachedWallSeconds());
    entry.SetLinkContent(payload);
    SyncFileEntry* placed = controller->Changes().AddEntry(entry);
    if (placed == nullptr) return nullptr;
    const_cast<FolderKey*>(key)->SignFile(*placed, true);
    controller->Changes().MarkChanged();
    controller->Databases().SaveFiles(true, true);
    LogMessage(LOG_CORE, "TRANSFER[%s]: created service entry \"%s\" with payload \"%s\"",
               LogName().c_str(), name, payload.c_str());
    OnLocalTreeChanged();
    return placed;
}

void MasterTransferJob::OnOperationFailed(const std::string& path, int32_t code,
                                          const std::string& text) {
    SyncFolder::OnOperationFailed(path, code, text);
    if (GetState() == kExpired) return;
    LogMessage(LOG_CORE, "TRANSFER[%s]: operation failed, path: \"%s\", error: %d, message: \"%s\"",
               LogName().c_str(), path.c_str(), static_cast<int>(code), text.c_str());
    SetState(kCriticalError);
    char message[1024];
    snprintf(message, sizeof message, "Error %d (%s): \"%s\" on path: \"%s\"",
             static_cast<int>(code), strerror(code), text.c_str(), path.c_str());
    SetScriptError(SE_OPERATION_ABORTED, message);
    Finish();
}

void MasterTransferJob::SaveKindSettings(BencodedDict& record) const {
    for (const char* key : {"path_list", "working_dir", "master_command", "commit_applied"})
        record.Erase(key);
    BencodedList list;
    for (const PathPair& pair : paths_) {
        BencodedDict item;
        item.SetText("path", pair.path);
        item.SetText("tree_path", pair.tree_path);
        list.Append(item);
    }
    record.Insert("path_list", list);
    record.InsertCopy("master_command", master_command_);
    record.SetInt("commit_applied", commit_written_ ? 1 : 0);
    record.Erase(kLastItemKey);
    if (!last_item_.empty()) record.SetString(kLastItemKey, last_item_.data(), last_item_.size());
}

void MasterTransferJob::LoadKindSettings(const BencodedDict& record) {
    if (const BencodedList* list = record.GetList("path_list")) {
        for (size_t i = 0; i < list->GetCount(); ++i) {
            const BencodedDict* item = list->GetDictAt(i);
            if (item != nullptr)
                paths_.push_back({item->GetText("path"), item->GetText("tree_path")});
        }
    }
    if (const BencodedDict* command = record.GetDict("master_command"))
        master_command_.CopyFrom(*command);
    commit_written_ = record.GetInt64("commit_applied", 0) != 0;
    last_item_ = record.GetText(kLastItemKey);
}

void MasterTransferJob::OnLoaded() {
    // A commit that was due when the core stopped is looked at again.
    if (GetState() == kWorking && !commit_written_) {
        apply_commit_due_ = true;
        // The items held back for later iterations were in memory only: the
        // source is added again, and what the tree holds is found unchanged.
        if (WorksInIterations()) AddSourceItems();
    }
}

bool MasterTransferJob::Serialize(SyncSerializer& out) const {
    if (GetKey()) return TransferJob::Serialize(out);
    // Not yet bound to its source: the job is not kept across a restart
    // before its commit (it has nothing to deliver yet).
    (void)out;
    return true;
}

// ---- ContinuousMasterTransferJob ----

ContinuousMasterTransferJob::ContinuousMasterTransferJob(std::shared_ptr<RunContext> context)
    : MasterTransferJob(std::move(context)) {
    // Each commit names the tree as it is: its files are hashed as they are
    // found, not when a peer first asks for them.
    if (GetSettings()) GetSettings()->Set<bool>(TS_lazy_indexing, false);
}

bool ContinuousMasterTransferJob::Initialize(std::shared_ptr<FolderKey> key,
                                             const std::string& path) {
    if (!key->CanWrite()) {
        GetFolderState().AddError(
            std::make_shared<TransferCriticalError>(kFolderErrorScope, SE_SM_INVALID_SECRET, ""));
        return false;
    }
    const SYNC_ERROR result = InitFromPath(path, std::move(key), 0, true);
    if (result != SE_NO_ERROR) {
        GetFolderState().AddError(
            std::make_shared<TransferCriticalError>(kLocationErrorScope, result, ""));
        return false;
    }
    own_path_ = {PathPair{SyncFolder::GetPath(), std::string()}};
    SetState(kWaitingCommit);
    return true;
}

void ContinuousMasterTransferJob::SaveKindSettings(BencodedDict& record) const {
    MasterTransferJob::SaveKindSettings(record);
    record.Erase("tree_hash");
    record.SetString("tree_hash", tree_hash_.data(), tree_hash_.size());
}

void ContinuousMasterTransferJob::LoadKindSettings(const BencodedDict& record) {
    MasterTransferJob::LoadKindSettings(record);
    tree_hash_ = record.GetByteVector("tree_hash");
}

void ContinuousMasterTransferJob::OnLoaded() {
    own_path_ = {PathPair{SyncFolder::GetPath(), std::string()}};
}

void ContinuousMasterTransferJob::KindTick() {
    if (GetState() >= kExecutingCompleteScript && GetState() != kCriticalError) return;
    const int64_t now = GetCachedSteadySeconds();
    if (now - last_check_ < kCheckTreeSeconds && GetState() != kWorking) return;
    last_check_ = now;
    CheckTree();
}

bool ContinuousMasterTransferJob::CheckTree() {
    const std::shared_ptr<SyncFilesController>& controller = GetFilesController();
    SyncFileEntryTree* tree = controller ? controller->GetTree() : nullptr;
    if (tree == nullptr) return true;
    const ByteVector current = CurrentTreeHash(*tree);
    if (current == tree_hash_) {
        if (GetState() == kSeeding || GetState() == kWorking) return true;
        SetState(kWaitingCommit);
        return true;
    }
    LogMessage(LOG_CORE, "TRANSFER[%s]: Tree hash has been changed, %s != %s", LogName().c_str(),
               Base32Encode(tree_hash_).c_str(), Base32Encode(current).c_str());
    SetState(kWorking);
    if (!ApplyCommit()) return false;
    tree_hash_ = CurrentTreeHash(*tree);
    return true;
}
