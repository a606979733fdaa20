#include "sync/jobs/sending_jobs.h"

#include <sys/stat.h>

#include <cstring>

#include "sync/core/core_lock.h"
#include "sync/core/scheduled_task.h"
#include "sync/fs/folder_tree_changes.h"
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

}  // namespace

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
        // The source is indexed from here on, after the pre-indexing script.
        const SYNC_ERROR result = InitFromPath(paths_.front().path, pending_key_, 0, true);
        if (result != SE_NO_ERROR) {
            OnOperationFailed(paths_.front().path, static_cast<int32_t>(result),
                              "the source cannot be shared");
            return;
        }
        pending_key_.reset();
    }
    LogMessage(LOG_CORE, "TRANSFER[%s]: queued apply_commit message", LogName().c_str());
    apply_commit_due_ = true;
}

void MasterTransferJob::KindTick() {
    if (apply_commit_due_ && GetState() == kWorking && ApplyCommit()) apply_commit_due_ = false;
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
    const bool indexing =
        controller->Policy().IsLazyIndexingEnabled()
            ? IsIndexing()
            : controller->HasIndexingWork() || controller->Policy().IsFilesLimitReached();
    if (!scanned_ || !controller->IsInitialized() || indexing || controller->IsScanInProgress() ||
        !controller->IsIdle() || controller->IsStopping() || GetFolderState().GetErrorCode() != 0 ||
        !AreOwnerHashesReady())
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
    const FolderKey* key = GetFolderKey();
    if (tree == nullptr || key == nullptr) return false;
    int64_t entry_time = GetCachedWallSeconds();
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
    payload.SetText("tree_hash", Base32Encode(CurrentTreeHash(*tree)));
    const std::string text = BencEntity::ToJsonString(payload);

    const PathVector components(std::string(kCommitEntryName), '/');
    SyncFileEntry entry(*key, components, controller->GetRootPath(), kEntrySymlink);
    entry.SetPermissions(kServiceEntryPermissions);
    entry.SetTime(entry_time);
    entry.SetMTime(GetCachedWallSeconds());
    entry.SetLinkContent(text);
    SyncFileEntry* placed = controller->Changes().AddEntry(entry);
    if (placed == nullptr) return false;
    const_cast<FolderKey*>(key)->SignFile(*placed, true);
    controller->Changes().MarkChanged();
    controller->Databases().SaveFiles(true, true);
    LogMessage(LOG_CORE, "TRANSFER[%s]: created service entry \"%s\" with payload \"%s\"",
               LogName().c_str(), kCommitEntryName, text.c_str());
    OnLocalTreeChanged();
    // Receivers that already hold the files wait for this entry alone: each
    // peer hears of it now, not at its next state notification.
    for (const std::shared_ptr<SyncPeer>& peer : GetPeers())
        if (peer->state_sync_task()) peer->state_sync_task()->RunNow("commit entry written");
    return true;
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
}

void MasterTransferJob::OnLoaded() {
    // A commit that was due when the core stopped is looked at again.
    if (GetState() == kWorking && !commit_written_) apply_commit_due_ = true;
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
