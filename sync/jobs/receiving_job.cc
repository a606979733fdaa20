#include "sync/jobs/receiving_job.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/core/scheduled_task.h"
#include "sync/core/sync_core_listener.h"
#include "sync/folder_status/files_availability.h"
#include "sync/fs/folder_databases.h"
#include "sync/fs/folder_disk_access.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_job_reports.h"
#include "sync/fs/folder_scans.h"
#include "sync/fs/folder_setup.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/jobs/sending_jobs.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/base64.h"
#include "sync/util/benc_json.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/util_helpers.h"

namespace {

const char kCommitEntryName[] = "transfer_job_commit";
// Completion checks without a change to look at, at most this often.
constexpr int64_t kCheckSeconds = 10;
// The destination's cleanup goes no deeper (a tree that deep is no user's).
constexpr int kMaxCleanupDepth = 256;

// How many entries of the tree are not yet in place, counting no further
// than `limit`. In place: downloaded (with its ancestors), deleted (nothing to
// fetch), a service entry or the root's access record.
size_t CountEntriesNotInPlace(SyncFileEntryTree& tree, size_t limit) {
    size_t left = 0;
    for (SyncNode* node = tree.begin(); node != SyncFileEntryTree::end() && left < limit;
         node = SyncFileEntryTree::Next(node)) {
        const SyncFileEntry* entry = node->GetEntry();
        if (entry == nullptr) continue;
        if (entry->GetState() != SyncFileEntry::kStateCreated) continue;
        if (entry->GetType() == kEntrySymlink && IsJobServiceEntryName(entry->GetName())) continue;
        if (entry->IsRootACLEntry()) continue;
        if (!entry->IsDownloaded(true)) ++left;
    }
    return left;
}

bool TreeIsComplete(SyncFileEntryTree& tree) {
    return CountEntriesNotInPlace(tree, 1) == 0;
}

// Removes, below the directory `fd` (whose tree node is `node`, null for a
// directory the tree does not hold), every entry the tree does not hold.
// Nothing is followed: each name is opened relative to its parent's
// descriptor without following links, so the walk stays in the destination.
void CleanDirectory(int fd, SyncNode* node, const std::string& prefs_name, int depth,
                    const std::string& shown, const std::string& log_name) {
    if (depth > kMaxCleanupDepth) return;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return;
    }
    std::vector<std::string> names;
    while (dirent* item = readdir(dir)) {
        const std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(name);
    }
    const int dir_fd = dirfd(dir);
    for (const std::string& name : names) {
        if (depth == 0 && name == prefs_name) continue;
        SyncNode* child = nullptr;
        if (node != nullptr) {
            SyncNode* at = node->FindChild(name.c_str());
            const SyncFileEntry* entry = at != nullptr ? at->GetEntry() : nullptr;
            if (entry != nullptr && entry->GetState() == SyncFileEntry::kStateCreated) child = at;
        }
        struct stat status;
        if (fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(status.st_mode)) {
            const int sub =
                openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            CleanDirectory(sub, child, prefs_name, depth + 1, shown + "/" + name, log_name);
            if (child == nullptr && unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0)
                LogMessage(LOG_CORE, "CLEANUP_JOB[%s]: Will remove unknown entry \"%s\"",
                           log_name.c_str(), (shown + "/" + name).c_str());
            continue;
        }
        if (child != nullptr) continue;
        LogMessage(LOG_CORE, "CLEANUP_JOB[%s]: Will remove unknown entry \"%s\"", log_name.c_str(),
                   (shown + "/" + name).c_str());
        unlinkat(dir_fd, name.c_str(), 0);
    }
    closedir(dir);
}

bool HasScript(const BencodedDict& command) {
    const BencodedDict* description = command.GetDict("linux");
    return description != nullptr && !description->GetText("script").empty();
}

}  // namespace

SlaveTransferJob::SlaveTransferJob(std::shared_ptr<RunContext> context)
    : TransferJob(std::move(context)) {}

bool SlaveTransferJob::Initialize(std::shared_ptr<FolderKey> key, const std::string& path) {
    const SYNC_ERROR result = InitFromPath(path, std::move(key), 0, true);
    if (result != SE_NO_ERROR) {
        GetFolderState().AddError(
            std::make_shared<TransferCriticalError>(kLocationErrorScope, result, ""));
        return false;
    }
    SetState(kWaitingCommit);
    return true;
}

void SlaveTransferJob::SaveKindSettings(BencodedDict& record) const {
    for (const char* key : {"desired_tree_hash", "iteration"}) record.Erase(key);
    record.SetString("desired_tree_hash", desired_tree_hash_.data(), desired_tree_hash_.size());
    record.SetInt("iteration", iteration_);
}

void SlaveTransferJob::LoadKindSettings(const BencodedDict& record) {
    desired_tree_hash_ = record.GetByteVector("desired_tree_hash");
    iteration_ = static_cast<int32_t>(record.GetInt64("iteration", 0));
}

void SlaveTransferJob::OnLoaded() {
    if (GetState() >= kSeeding) ScheduleReadStatus();
    // Past the first iteration the destination holds earlier iterations'
    // files that this tree does not: no periodic scan takes them in.
    if (iteration_ > 0 && GetFilesController())
        GetFilesController()->GetScans().SetPeriodicEnabled(false);
    // Checked again from the start: the commit entry is read anew.
    check_due_ = true;
    if (GetState() == kCleaningUp) FinishDownload();
}

void SlaveTransferJob::OnTreeChangedByPeer() {
    check_due_ = true;
    const int32_t state = GetState();
    if (state == kExecutingPostScript || state == kExecutingCompleteScript) {
        changed_during_script_ = true;
        return;
    }
    if (state <= kWaitingCommit || state >= kCompleted) return;
    LogMessage(LOG_CORE, "TRANSFER[%s]: tree cnaged in state \"%s\", aborting", LogName().c_str(),
               GetStateName(state));
    SetState(kWaitingCommit);
}

void SlaveTransferJob::OnRemoteEntryAdded(SyncFileEntry* entry) {
    TransferJob::OnRemoteEntryAdded(entry);
    OnTreeChangedByPeer();
}

void SlaveTransferJob::OnRemoteEntryUpdated(SyncFileEntry* entry) {
    TransferJob::OnRemoteEntryUpdated(entry);
    OnTreeChangedByPeer();
}

void SlaveTransferJob::OnRemoteEntryDeleted(SyncFileEntry* entry) {
    TransferJob::OnRemoteEntryDeleted(entry);
    OnTreeChangedByPeer();
}

void SlaveTransferJob::OnGotNewFilesFromRemote(SyncFileEntry* entry) {
    TransferJob::OnGotNewFilesFromRemote(entry);
    // The service entries are ignored names, kept in the tree and never on
    // disk, so they arrive here rather than as an added or updated file: a
    // commit written again (a new expiration) must still be read.
    OnTreeChangedByPeer();
}

void SlaveTransferJob::OnRemoteWorkDone() {
    TransferJob::OnRemoteWorkDone();
    check_due_ = true;
}

void SlaveTransferJob::OnEntryComplete(SyncFileEntry* entry) {
    TransferJob::OnEntryComplete(entry);
    check_due_ = true;
    // The download's last entry is checked for at once, not at the next
    // tick: the count only says when to look, the check itself decides.
    if (GetState() == kWorking && entries_left_ > 0 && --entries_left_ == 0) CheckSoon();
}

void SlaveTransferJob::CheckSoon() {
    const RunContext* context = GetRunContext();
    if (context == nullptr || !context->message_thread) return;
    std::weak_ptr<bool> alive = alive_;
    // After the report that called here has finished its own work.
    context->message_thread->Post([this, alive] {
        if (alive.expired()) return;
        check_due_ = false;
        last_check_ = GetCachedSteadySeconds();
        CheckCompletion();
    });
}

void SlaveTransferJob::KindTick() {
    const int64_t now = GetCachedSteadySeconds();
    TellPeersOfIterationHeld();
    if (!check_due_ && now - last_check_ < kCheckSeconds) return;
    check_due_ = false;
    last_check_ = now;
    CheckCompletion();
}

void SlaveTransferJob::TellPeersOfIterationHeld() {
    const std::shared_ptr<SyncFilesController>& controller = GetFilesController();
    SyncFileEntryTree* tree = controller ? controller->GetTree() : nullptr;
    // Only a sender that works in iterations waits on what this job holds,
    // and only once per tree: the record names such a sender.
    if (tree == nullptr || !controller->IsInitialized() || !controller->IsIdle() ||
        tree->Find(kTransferJobPrefsName) == nullptr)
        return;
    const ByteVector hash = tree->GetTreeHash();
    if (hash == told_tree_hash_ || !TreeIsComplete(*tree)) return;
    told_tree_hash_ = hash;
    // The sender starts its next iteration only once it knows this job holds
    // every piece, and it learns that only in a merge that exchanges the
    // pieces, which each side asks for no more than once a minute: the last
    // exchange may well predate the download. The next merge asks anew; when
    // this side only notifies, the sender asks on its own.
    for (const std::shared_ptr<SyncPeer>& peer : GetPeers()) {
        if (!peer->IsOnline()) continue;
        peer->set_last_availability_time(0);
        if (peer->state_sync_task()) peer->state_sync_task()->RunNow("iteration held");
    }
}

void SlaveTransferJob::CheckCompletion() {
    const std::shared_ptr<SyncFilesController>& controller = GetFilesController();
    SyncFileEntryTree* tree = controller ? controller->GetTree() : nullptr;
    if (tree == nullptr || !controller->IsInitialized()) return;
    if (GetState() == kWaitingCommit) {
        SyncNode* node = tree->Find(kCommitEntryName);
        SyncFileEntry* entry = node != nullptr ? node->GetEntry() : nullptr;
        if (entry == nullptr || entry->GetState() != SyncFileEntry::kStateCreated ||
            entry->GetType() != kEntrySymlink)
            return;
        const std::string& payload = entry->GetLinkContent();
        if (payload != read_payload_ || !have_commit_) {
            const bool changed = payload != read_payload_;
            read_payload_ = payload;
            BencJson parsed(payload.c_str(), payload.size());
            const BencodedDict* dict = parsed.Succeeded() ? parsed.GetResultDict() : nullptr;
            const std::string hash_text = dict ? dict->GetText("tree_hash") : std::string();
            ByteVector hash = hash_text.empty() ? ByteVector() : Base32Decode(hash_text);
            if (dict == nullptr || hash.empty()) {
                // Not a commit this job can follow: left until it changes.
                if (changed)
                    LogMessage(LOG_CORE, "TRANSFER[%s]: commit entry is not a commit, ignored",
                               LogName().c_str());
                have_commit_ = false;
                return;
            }
            desired_tree_hash_ = std::move(hash);
            SetExpiryTime(dict->GetInt64("expiration", 0));
            // The sender's scripts for its receivers, where this job was
            // given none of its own.
            if (const BencodedDict* texts = dict->GetDict("command"))
                if (!HasScript(GetCommand()) && HasScript(TransferJob::CommandFromTexts(*texts)))
                    SetCommand(TransferJob::CommandFromTexts(*texts));
            if (const BencodedDict* texts = dict->GetDict("complete_command"))
                if (!HasScript(GetCompleteCommand()) &&
                    HasScript(TransferJob::CommandFromTexts(*texts)))
                    SetCompleteCommand(TransferJob::CommandFromTexts(*texts));
            LogMessage(LOG_CORE, "TRANSFER[%s]: got commit entry with payload \"%s\"",
                       LogName().c_str(), BencEntity::ToJsonString(*dict).c_str());
            have_commit_ = true;
        }
        SyncFileEntry copy(*entry);
        tree->RemoveNode(node);
        const ByteVector current = CurrentTreeHash(*tree);
        tree->Insert(copy);
        CurrentTreeHash(*tree);
        if (current == desired_tree_hash_) SetState(kWorking);
    }
    if (GetState() != kWorking) return;
    entries_left_ = CountEntriesNotInPlace(*tree, SIZE_MAX);
    if (entries_left_ == 0) FinishDownload();
}

void SlaveTransferJob::FinishDownload() {
    const std::shared_ptr<TransferSettings>& settings = GetSettings();
    // A job that followed its sender's iterations holds only the last one in
    // its tree: the files of the earlier ones would count as unknown.
    if (settings && settings->Get<bool>(TS_folder_defaults_delete_unknown_files) &&
        iteration_ == 0) {
        SetState(kCleaningUp);
        CleanupDestination();
    }
    if (GetScriptExecutionWindow().IsSet()) {
        SetState(kWaitingScriptExecution);
        return;
    }
    RunPostScript();
}

void SlaveTransferJob::CleanupDestination() {
    const std::shared_ptr<SyncFilesController>& controller = GetFilesController();
    SyncFileEntryTree* tree = controller ? controller->GetTree() : nullptr;
    const std::string root = GetPath();
    if (tree == nullptr || root.empty()) return;
    // Only a download verified complete is cleaned around.
    if (!TreeIsComplete(*tree)) return;
    const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    const std::string prefs =
        GetSettings() ? GetSettings()->Get<std::string>(TS_transfer_job_prefs_folder_name) : "";
    CleanDirectory(fd, tree->GetRoot(), prefs, 0, std::string(), LogName());
}

void SlaveTransferJob::RunPostScript() {
    SetState(kExecutingPostScript);
    RunCommand(GetCommand());
}

void SlaveTransferJob::OnCommandExecuted(int32_t exit_code) {
    TransferJob::OnCommandExecuted(exit_code);
    if (GetState() <= kExecutingPostScript) {
        SetState(kSeeding);
        ScheduleReadStatus();
        if (changed_during_script_) OnTreeChangedByPeer();
    }
    changed_during_script_ = false;
}

bool SlaveTransferJob::AcceptsMerges() {
    const int32_t state = GetState();
    if (state != kExecutingPostScript && state != kExecutingCompleteScript) {
        refusal_logged_ = false;
        return TransferJob::AcceptsMerges();
    }
    // Peers try again at each state notification: one line per script run.
    if (!refusal_logged_)
        LogMessage(LOG_CORE, "TRANSFER[%s]: won't accept files from remote in state \"%s\"",
                   LogName().c_str(), GetStateName(state));
    refusal_logged_ = true;
    return false;
}

SYNC_ERROR SlaveTransferJob::SetPath(const std::string& path, bool force) {
    CoreLock lock;
    if (path.empty() || path[0] != '/' || IsCloudPath(path.c_str()) ||
        path.find('\0') != std::string::npos)
        return SE_FS_NO_FOLDER;
    // The destination is the job's held root: a link named as the new one is
    // no directory of the job's, and it may not hold the old one or lie
    // inside it.
    std::string named = path;
    // "link/" would name the link's target.
    while (named.size() > 1 && named.back() == '/') named.pop_back();
    struct stat status;
    if (lstat(named.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) return SE_FS_NO_FOLDER;
    const std::string target = NormalizePath(path);
    const std::string current = GetPath();
    if (target == current) return SE_NO_ERROR;
    if (IsSameOrAncestorPath(target.c_str(), current.c_str()) ||
        IsSameOrAncestorPath(current.c_str(), target.c_str()))
        return SE_FS_RESTRICTED_AREA;
    // The rules between folders' places hold for the new destination as
    // they do for a new folder's.
    const RunContext* context = GetRunContext();
    const int32_t clash = context && context->check_new_folder
                              ? context->check_new_folder(target, this, 0)
                              : SE_NO_ERROR;
    if (clash != SE_NO_ERROR) return static_cast<SYNC_ERROR>(clash);
    const bool existed = lstat(target.c_str(), &status) == 0;
    const SYNC_ERROR placed = PrepareNewPlace(target, force);
    if (placed != SE_NO_ERROR) {
        LogMessage(LOG_CORE, "TRANSFER[%s]: destination \"%s\" refused, error %d",
                   LogName().c_str(), target.c_str(), static_cast<int>(placed));
        return placed;
    }
    const SYNC_ERROR moved = MoveToNewPath(target);
    if (moved != SE_NO_ERROR) {
        // The directory made for the move goes with it: the preferences
        // folder in it is the program's own, and the rest only while empty.
        if (!existed) {
            const std::string prefs =
                GetSettings() ? GetSettings()->Get<std::string>(TS_transfer_job_prefs_folder_name)
                              : std::string();
            if (!prefs.empty()) DeleteDirectoryTree(FolderSetup::JoinPrefsPath(target, prefs));
            rmdir(target.c_str());
        }
        return moved;
    }
    LogMessage(LOG_CORE, "TRANSFER[%s]: destination moved from \"%s\" to \"%s\"", LogName().c_str(),
               current.c_str(), GetPath().c_str());
    // The new place holds nothing yet: the commit is followed from the start.
    read_payload_.clear();
    have_commit_ = false;
    check_due_ = true;
    const int32_t state = GetState();
    if (state > kWaitingCommit && state < kCompleted && state != kExecutingPostScript &&
        state != kExecutingCompleteScript)
        SetState(kWaitingCommit);
    GetListeners().Notify(&SyncCoreListener::OnSyncFolderPathChanged,
                          static_cast<BaseTransfer*>(this));
    if (GetRunContext() && GetRunContext()->folder_place_changed)
        GetRunContext()->folder_place_changed(this);
    return SE_NO_ERROR;
}

bool SlaveTransferJob::IsOwnSender(const SyncPeer& peer) {
    const std::shared_ptr<SyncFilesController>& controller = GetFilesController();
    SyncFileEntryTree* tree = controller ? controller->GetTree() : nullptr;
    SyncNode* node = tree != nullptr ? tree->Find(kTransferJobPrefsName) : nullptr;
    const SyncFileEntry* entry = node != nullptr ? node->GetEntry() : nullptr;
    // The record reached the tree through a merge, which takes only entries
    // signed with the folder's writing key: its owner is the sender, whoever
    // passed it on. Read-only peers send the record in their extra too.
    if (entry != nullptr && entry->GetType() == kEntrySymlink && entry->IsSigned() &&
        entry->GetState() == SyncFileEntry::kStateCreated) {
        sender_id_ = entry->GetOwner();
        sender_known_ = true;
    }
    return sender_known_ && peer.peer_id() == sender_id_;
}

void SlaveTransferJob::ProcessStateSyncExtra(const std::shared_ptr<SyncPeer>& peer,
                                             const BencodedDict& extra, bool* end) {
    TransferJob::ProcessStateSyncExtra(peer, extra, end);
    const BencodedDict* record = extra.GetDict(kTransferJobPrefsName);
    if (record == nullptr || !peer || GetState() >= kCompleted) return;
    const TransferJobPrefs prefs = TransferJobPrefs::FromDict(*record);
    if (!prefs.valid || prefs.iteration == iteration_) return;
    if (!IsOwnSender(*peer)) {
        if (refused_iteration_ != prefs.iteration)
            LogMessage(LOG_CORE,
                       "TRANSFER[%s]: iteration %d offered by a peer that is not the sender, "
                       "ignored",
                       LogName().c_str(), static_cast<int>(prefs.iteration));
        refused_iteration_ = prefs.iteration;
        return;
    }
    if (!StartOver(prefs.iteration)) return;
    if (end != nullptr) *end = true;
}

bool SlaveTransferJob::StartOver(int32_t iteration) {
    const std::shared_ptr<SyncFilesController>& controller = GetFilesController();
    SyncFileEntryTree* tree = controller ? controller->GetTree() : nullptr;
    // Entries still worked on are left to their jobs: the next state sync
    // asks again.
    if (tree == nullptr || !controller->IsInitialized() || !controller->IsIdle()) return false;
    LogMessage(LOG_CORE, "TRANSFER[%s]: master node started next iteration %d", LogName().c_str(),
               static_cast<int>(iteration));
    // Only the tree starts over: the files on disk are the user's now, and
    // the job's periodic scans stay off so that they are not taken back
    // into the new iteration's tree.
    controller->GetScans().SetPeriodicEnabled(false);
    const std::shared_ptr<EntryTorrents> torrents = controller->Reports().GetEntryTorrents();
    SyncNode* root = tree->GetRoot();
    for (uint32_t i = root->GetChildCount(); i-- > 0;) {
        SyncNode* child = root->GetChild(i);
        for (SyncNode::_iterator it(child); !it.AtEnd(); ++it) {
            SyncFileEntry* gone = it->GetEntry();
            if (gone == nullptr) continue;
            if (torrents && gone->HasTorrentFile(*torrents))
                gone->RemoveTorrentFile(*torrents, "new iteration");
            controller->Disk().EraseFileID(gone);
        }
        tree->RemoveNode(child);
    }
    controller->Databases().RenewFolderDb(GetFolderStatePtr());
    // What each peer holds is learnt again, in full: the pieces exchanged
    // so far named the entries that just left the tree.
    FilesAvailability& availability = controller->Trees().Availability();
    for (const std::shared_ptr<SyncPeer>& peer : GetPeers()) {
        availability.RemovePeer(peer->index());
        peer->ClearHaveHashes();
        peer->set_last_synced_tree_hash(ByteVector());
        peer->set_last_availability_time(0);
    }
    iteration_ = iteration;
    refused_iteration_ = -1;
    read_payload_.clear();
    have_commit_ = false;
    desired_tree_hash_.clear();
    entries_left_ = 0;
    check_due_ = true;
    const int32_t state = GetState();
    if (state > kWaitingCommit && state != kExecutingPostScript &&
        state != kExecutingCompleteScript)
        SetState(kWaitingCommit);
    OnLocalTreeChanged();
    return true;
}
