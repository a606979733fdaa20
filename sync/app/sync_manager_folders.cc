// SyncManager's folders and transfer jobs: registration in priority order,
// removal, lookups, the conflict check over the folder list, and the
// directory root that limits where folders may live.
#include <algorithm>
#include <memory>
#include <unordered_map>

#include "sync/app/manager_device_folder_core.h"
#include "sync/app/sync_manager.h"
#include "sync/app/system_resources.h"
#include "sync/core/core_listener_list.h"
#include "sync/core/desktop/stat.h"
#include "sync/core/folders_storage_path.h"
#include "sync/core/run_context.h"
#include "sync/jobs/share_files_job.h"
#include "sync/jobs/transfer_job.h"
#include "sync/keys/access_request_list.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_link.h"
#include "sync/keys/sync_secret.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/management/transfer_events_log.h"
#include "sync/mydevices/desktop/sync_master_folder_desktop.h"
#include "sync/mydevices/master_folder_controller.h"
#include "sync/mydevices/sync_master_folder.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/service_folder.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/files/file_names.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/files/system_places.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/string/string_util.h"
#include "sync/util/url_util.h"
#include "sync/util/util_helpers.h"

namespace {

// The lists stay in priority order, highest first: a newcomer goes after the
// transfers of its own priority, so that those keep the order they came in
// (what a stable sort after appending gives, without sorting the whole list
// for each of thousands of folders).
void InsertByPriority(std::vector<BaseTransfer*>& list, BaseTransfer* transfer) {
    auto place = std::upper_bound(list.begin(), list.end(), transfer,
                                  [](const BaseTransfer* a, const BaseTransfer* b) {
                                      return a->GetPriority() > b->GetPriority();
                                  });
    list.insert(place, transfer);
}

bool Erase(std::vector<BaseTransfer*>& list, BaseTransfer* transfer) {
    auto found = std::find(list.begin(), list.end(), transfer);
    if (found == list.end()) return false;
    list.erase(found);
    return true;
}

bool Contains(const std::vector<BaseTransfer*>& list, const BaseTransfer* transfer) {
    return std::find(list.begin(), list.end(), transfer) != list.end();
}

FolderConflictTarget ConflictTargetOf(const BaseTransfer& folder) {
    FolderConflictTarget target;
    target.path = folder.GetPath();
    target.key_id = folder.GetKeyId();
    target.has_files_controller = folder.GetFilesController() != nullptr;
    target.can_write = folder.CanWrite();
    target.selective_sync = folder.IsSelectiveSync();
    return target;
}

}  // namespace

std::vector<BaseTransfer*> SyncManager::GetAllTransfers() const {
    CoreLock lock;
    return all_transfers_;
}

std::vector<BaseTransfer*> SyncManager::GetFolders() const {
    CoreLock lock;
    return folders_;
}

std::vector<BaseTransfer*> SyncManager::GetTransferJobs() const {
    CoreLock lock;
    return transfer_jobs_;
}

void SyncManager::StartEventsLogs() {
    if (events_logs_) return;
    TransferEventsLogServices services;
    services.disk_io = disk_io_;
    services.worker_pool = worker_pool_;
    services.events_root = NormalizePath(run_context_->storage_path + "/events");
    services.general_settings = run_context_->general_settings;
    services.wall_seconds = [] { return GetCachedWallSeconds(); };
    // The logs' jobs complete on the core message thread, which ends before
    // the manager goes.
    services.shutting_down = [this] { return IsStopping(); };
    services.transfer_exists = [this](uint64_t id) { return FindTransferById(id) != nullptr; };
    services.archived = [this](const std::string& log_id, const std::string& archive) {
        DebugLog(LOG_CORE, "Archived events log %s to %s", log_id.c_str(), archive.c_str());
        GetListeners().Notify(&SyncCoreListener::OnEventsLogArchived, log_id, archive);
    };
    events_logs_ = std::make_shared<TransferEventsLogs>(std::move(services));
    history_reporter_.AddHandler(events_logs_.get());
}

BaseTransfer* SyncManager::RegisterTransfer(std::unique_ptr<BaseTransfer> owned) {
    if (owned == nullptr) return nullptr;
    CoreLock lock;
    BaseTransfer* transfer = owned.get();
    owned_transfers_.push_back(std::move(owned));
    InsertByPriority(all_transfers_, transfer);
    if (transfer->GetTransferKind() == 0) {
        InsertByPriority(folders_, transfer);
        if (!conflict_index_.Holds(transfer))
            conflict_index_.Add(transfer, transfer->GetPath(), transfer->GetKeyId());
    } else {
        InsertByPriority(transfer_jobs_, transfer);
    }
    if (events_logs_) {
        if (auto* folder = dynamic_cast<SyncFolder*>(transfer))
            folder->SetEventHandler(events_logs_->MakeLog(
                transfer->GetTransferId(), PathGetFileName(transfer->GetPath().c_str())));
    }
    GetListeners().CopyTo(transfer->GetListeners());
    // The tags are loaded before the stored folders: a folder learns them
    // here, not only when they change later.
    transfer->CheckAgentTags(agent_tags_);
    GetListeners().Notify(&SyncCoreListener::OnTransferAdded, transfer);
    ApplyCoreRunState(transfer);
    return transfer;
}

BaseTransfer* SyncManager::AddLoadedFolder(std::unique_ptr<BaseTransfer> owned) {
    if (owned == nullptr) return nullptr;
    CoreLock lock;
    BaseTransfer* folder = RegisterTransfer(std::move(owned));
    GetListeners().Notify(&SyncCoreListener::OnSyncFolderCreated, folder);
    return folder;
}

BaseTransfer* SyncManager::AddTransferJob(std::unique_ptr<BaseTransfer> owned) {
    if (owned == nullptr) return nullptr;
    if (auto* transfer_job = dynamic_cast<TransferJob*>(owned.get())) {
        transfer_job->SetScriptLauncher(script_launcher_);
        transfer_job->SetOutputSink(job_output_sink_);
    }
    return RegisterTransfer(std::move(owned));
}

TransferJob* SyncManager::CreateTransferJob(int32_t type, std::shared_ptr<FolderKey> key,
                                            const std::string& path, const BencodedDict* params,
                                            SYNC_ERROR* error) {
    SYNC_ERROR ignored;
    SYNC_ERROR& result = error ? *error : ignored;
    const bool needs_path = type == TransferJob::kContinuousMasterTransferJob ||
                            type == TransferJob::kSlaveTransferJob ||
                            type == TransferJob::kScriptOnlyTransferJob;
    // A job's place is given in full: the program's own working folder is
    // no place a client named.
    if (needs_path && !path.empty() && !IsAbsolutePath(path.c_str())) {
        result = SE_FS_NO_FOLDER;
        return nullptr;
    }
    if (needs_path && path.empty() && key) {
        result = SE_FS_NO_FOLDER;
        return nullptr;
    }
    // A key made from a secret alone speaks for this device, also while a
    // sending job holds it before it is bound to its source.
    if (key && !key->GetPeerId().IsSet()) key->SetPeerId(GetOwnPeerId());
    std::unique_ptr<TransferJob> job =
        TransferJob::Create(run_context_, type, std::move(key), path, params);
    if (!job) {
        result = SE_SM_INVALID_FOLDER_TYPE;
        return nullptr;
    }
    result = static_cast<SYNC_ERROR>(job->GetFolderState().GetErrorCode());
    if (result != SE_NO_ERROR) return nullptr;
    TransferJob* added = job.get();
    AddTransferJob(std::move(job));
    RequestSave();
    return added;
}

void SyncManager::RemoveExpiredJobs(int64_t now, int64_t now_unix) {
    CoreLock lock;
    if (run_context_->settings->Get<int>(TS_keep_expired_transfer_days) == 0) return;
    if (now - last_expiry_check_ < 86400) return;
    last_expiry_check_ = now;
    std::vector<BaseTransfer*> expired;
    for (BaseTransfer* transfer : transfer_jobs_) {
        auto* job = dynamic_cast<TransferJob*>(transfer);
        if (job != nullptr && job->IsExpired(now_unix)) expired.push_back(job);
    }
    for (BaseTransfer* job : expired) RemoveTransfer(job, false, false);
}

MasterShareFilesJob* SyncManager::CreateShareFilesJob(const std::vector<std::string>& paths) {
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    if (!key) return nullptr;
    SYNC_ERROR error = SE_NO_ERROR;
    auto* job = static_cast<MasterShareFilesJob*>(
        CreateTransferJob(TransferJob::kMasterShareFilesJob, std::move(key), nullptr, &error));
    if (job == nullptr) return nullptr;
    CoreLock lock;
    for (const std::string& path : paths) {
        // A shared directory arrives under its own name; files by theirs.
        std::string name;
        if (SyncFileInfo::Create(path, 1).IsDirectory()) {
            std::string trimmed = path;
            while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
            name = trimmed.substr(trimmed.find_last_of('/') + 1);
        }
        job->AddPath(path, name);
    }
    job->CommitPaths();
    return job;
}

bool SyncManager::RemoveTransfer(BaseTransfer* transfer, bool keep_files, bool keep_copies) {
    CoreLock lock;
    HARD_ASSERT(Contains(all_transfers_, transfer));
    bool was_folder = Erase(folders_, transfer);
    if (was_folder) conflict_index_.Remove(transfer);
    if (!transfer->RemoveSelf(keep_files, keep_copies)) {
        if (was_folder) {
            InsertByPriority(folders_, transfer);
            conflict_index_.Add(transfer, transfer->GetPath(), transfer->GetKeyId());
        }
        RequestSave();
        return false;
    }
    master_folder_controller_->ForgetFolder(transfer);
    bool registered = Erase(all_transfers_, transfer);
    HARD_ASSERT(registered);
    Erase(transfer_jobs_, transfer);
    auto owner = std::find_if(owned_transfers_.begin(), owned_transfers_.end(),
                              [transfer](const auto& owned) { return owned.get() == transfer; });
    if (owner != owned_transfers_.end()) owned_transfers_.erase(owner);
    RequestSave();
    return true;
}

bool SyncManager::RemoveFolder(BaseTransfer* folder, bool keep_files, bool keep_copies) {
    CoreLock lock;
    if (folder == nullptr || !Contains(folders_, folder)) return false;
    // Requests to join a folder that is going have nobody left to answer them.
    access_requests_->RemoveForFolder(folder);
    return RemoveTransfer(folder, keep_files, keep_copies);
}

bool SyncManager::RemoveFolderById(uint64_t id, bool keep_files, bool keep_copies) {
    CoreLock lock;
    return RemoveFolder(FindFolderById(id), keep_files, keep_copies);
}

std::vector<std::string> SyncManager::RemoveFolderWithCopies(BaseTransfer* folder, bool keep_files,
                                                             bool keep_copies,
                                                             bool from_all_devices) {
    std::vector<BaseTransfer*> doomed;
    {
        CoreLock lock;
        if (folder == nullptr) return {};
        doomed.push_back(folder);
        if (!folder->IsLocalSyncCopy()) {
            const std::string key_id = folder->GetKeyId();
            for (BaseTransfer* other : folders_)
                if (other != folder && other->IsLocalSyncCopy() && other->GetKeyId() == key_id)
                    doomed.push_back(other);
        }
    }
    std::vector<std::string> removed;
    for (BaseTransfer* transfer : doomed) {
        CoreLock lock;
        if (!Contains(folders_, transfer)) continue;
        std::string path = transfer->GetPath();
        if (auto* sync_folder = dynamic_cast<SyncFolder*>(transfer))
            sync_folder->SetRemovingFromAllDevices(from_all_devices);
        if (RemoveFolder(transfer, keep_files, keep_copies)) removed.push_back(path);
    }
    return removed;
}

bool SyncManager::HasFolderWithKey(const std::string& key_id) {
    CoreLock lock;
    for (BaseTransfer* folder : folders_)
        if (folder->GetKeyId() == key_id) return true;
    return false;
}

BaseTransfer* SyncManager::FindFolderByKey(const std::string& key_id) {
    CoreLock lock;
    for (BaseTransfer* folder : folders_)
        if (!folder->IsLocalSyncCopy() && folder->GetKeyId() == key_id) return folder;
    return nullptr;
}

BaseTransfer* SyncManager::FindTransferById(uint64_t id) {
    CoreLock lock;
    for (BaseTransfer* transfer : all_transfers_)
        if (transfer->GetTransferId() == id) return transfer;
    return nullptr;
}

BaseTransfer* SyncManager::FindFolderById(uint64_t id, size_t* index) {
    CoreLock lock;
    for (size_t i = 0; i < folders_.size(); ++i) {
        if (folders_[i]->GetTransferId() != id) continue;
        if (index) *index = i;
        return folders_[i];
    }
    return nullptr;
}

BaseTransfer* SyncManager::FindFolderByPath(const std::string& path) {
    const std::string wanted = NormalizePath(path);
    CoreLock lock;
    for (BaseTransfer* folder : folders_)
        if (folder->GetPath() == wanted) return folder;
    return nullptr;
}

BaseTransfer* SyncManager::FindFolderContainingPath(const std::string& path) {
    CoreLock lock;
    for (BaseTransfer* folder : folders_) {
        if (!folder->GetFilesController()) continue;
        if (IsPathInside(folder->GetPath(), path)) return folder;
    }
    return nullptr;
}

size_t SyncManager::CountUserFolders() {
    CoreLock lock;
    return static_cast<size_t>(std::count_if(
        folders_.begin(), folders_.end(), [](BaseTransfer* f) { return !f->IsServiceFolder(); }));
}

uint64_t SyncManager::GetTotalFolderSizes() {
    CoreLock lock;
    uint64_t total = 0;
    for (BaseTransfer* transfer : all_transfers_)
        if (!transfer->IsServiceFolder())
            total += transfer->GetCombinedSizeStats().GetTreeSize().GetSize();
    return total;
}

int64_t SyncManager::GetTotalEntries() {
    CoreLock lock;
    int64_t total = 0;
    for (BaseTransfer* folder : folders_) total += folder->GetTreeFileCount();
    for (BaseTransfer* job : transfer_jobs_) total += job->GetTreeFileCount();
    return total;
}

SYNC_ERROR SyncManager::CheckFolderConflicts(const BaseTransfer* skip,
                                             const FolderConflictRequest& request) {
    FolderConflictRequest resolved = request;
    resolved.path = ResolveFolderPath(request.path);
    return FindFolderConflict(skip, resolved);
}

SYNC_ERROR SyncManager::FindFolderConflict(const BaseTransfer* skip,
                                           const FolderConflictRequest& request) {
    CoreLock lock;
    // The shutdown empties the folder list without the index.
    if (conflict_index_.Size() != folders_.size()) {
        conflict_index_.Clear();
        for (BaseTransfer* folder : folders_)
            conflict_index_.Add(folder, folder->GetPath(), folder->GetKeyId());
    }
    std::unordered_map<const BaseTransfer*, SYNC_ERROR> conflicts;
    for (const FolderConflictIndex::Candidate& candidate : conflict_index_.Candidates(request)) {
        const auto* folder = static_cast<const BaseTransfer*>(candidate.folder);
        if (folder == skip) continue;
        FolderConflictTarget target = ConflictTargetOf(*folder);
        target.path = *candidate.resolved_path;
        SYNC_ERROR error = CheckResolvedFolderConflict(target, request);
        if (error != SE_NO_ERROR) conflicts.emplace(folder, error);
    }
    if (conflicts.empty()) return SE_NO_ERROR;
    if (conflicts.size() == 1) return conflicts.begin()->second;
    // The first conflicting folder in list order decides.
    for (BaseTransfer* folder : folders_) {
        auto found = conflicts.find(folder);
        if (found != conflicts.end()) return found->second;
    }
    return SE_NO_ERROR;
}

namespace {

// The secret the request names. A key made of that very text (the
// configuration file's parser makes each secret once) holds it already.
std::shared_ptr<SyncSecret> SecretOfRequest(const AddFolderParams& params) {
    if (params.key && !params.key->IsManaged()) {
        std::shared_ptr<SyncSecret> made = params.key->GetSecret();
        if (made && made->GetSecretText() == params.secret) return made;
    }
    return SyncSecret::Create(params.secret);
}

// The request's own checks; a secret it names goes to *parsed when given
// (making one costs a key pair: the set-up takes this one).
SYNC_ERROR CheckFolderRequest(const AddFolderParams& params, std::shared_ptr<SyncSecret>* parsed) {
    if (!params.secret.empty()) {
        std::shared_ptr<SyncSecret> secret = SecretOfRequest(params);
        if (!secret || !secret->IsValid()) return SE_SM_INVALID_SECRET;
        // The device folder's secret makes the device folder and nothing else.
        if (secret->IsMasterFolderSecret() != (params.folder_type == 1))
            return SE_SM_INVALID_SECRET;
        if (parsed) *parsed = std::move(secret);
    }
    if (params.link.empty() && params.path.empty() && params.kind != 2 && params.kind != 3)
        return SE_FS_NO_FOLDER;
    if (IsCloudPath(params.path.c_str()) && !CloudPath(params.path).IsValid())
        return SE_FS_MALFORMED_CLOUD_PATH;
    return SE_NO_ERROR;
}

}  // namespace

SYNC_ERROR SyncManager::ValidateFolderRequest(const AddFolderParams& params) {
    return CheckFolderRequest(params, nullptr);
}

namespace {

std::string KeyIdOf(const std::shared_ptr<FolderKey>& key) {
    if (!key) return std::string();
    const ByteVector& id = key->GetId();
    return std::string(id.begin(), id.end());
}

FolderConflictRequest ConflictRequestOf(const AddFolderParams& params, const std::string& path,
                                        const std::shared_ptr<FolderKey>& key) {
    FolderConflictRequest request;
    request.path = path;
    request.has_source_folder = params.source_folder != nullptr;
    request.key_decides = params.key_decides;
    request.key_id = KeyIdOf(key);
    request.kind = params.kind;
    request.has_link = !params.link.empty();
    request.selective_sync = params.selective_sync;
    return request;
}

// A link proposes where its folder goes. The proposal is taken only as one
// plain name directly inside the folder it names as the parent, and only
// when that parent is the place such folders are made in: a link never
// chooses where on the disk a folder lands. The link proposed its path
// under the process's places, read where no core is known, so those are the
// places it is held to.
bool IsConfinedLinkPath(const SyncLink& link) {
    const GeneralSettings& places = *ProcessGeneralSettings();
    const std::string parent = link.type == SyncLink::kTransferJobLink
                                   ? GetDownloadsFolderPath(places)
                                   : GetDefaultFoldersStoragePath(places);
    if (parent.empty() || link.path.size() <= parent.size() + 1) return false;
    if (link.path.compare(0, parent.size(), parent) != 0 || link.path[parent.size()] != '/')
        return false;
    return IsValidFileName(link.path.substr(parent.size() + 1));
}

}  // namespace

SYNC_ERROR SyncManager::AddKeyedFolder(std::unique_ptr<BaseTransfer>& owner, SyncFolder* folder,
                                       const AddFolderParams& params, const std::string& path,
                                       const std::string& resolved,
                                       const std::shared_ptr<FolderKey>& key) {
    CoreLock lock;
    // Checked again with the key now known and under the lock, so that two
    // adds of one share or place cannot both pass.
    SYNC_ERROR result = FindFolderConflict(nullptr, ConflictRequestOf(params, resolved, key));
    if (result != SE_NO_ERROR) return result;
    // AddFolder had the directory root judge every place on this disk and
    // hands it on resolved: the folder takes the verdict instead of asking
    // again. The folder normalises the path it keeps itself.
    const bool allowed = !path.empty() && !IsCloudPath(path.c_str());
    result = allowed ? folder->InitFromAllowedPath(resolved, key, params.kind, params.force)
                     : folder->InitFromPath(path, key, params.kind, params.force);
    if (result != SE_NO_ERROR) return result;
    // Held at the place just checked, so that its path is resolved once.
    conflict_index_.AddResolved(static_cast<BaseTransfer*>(folder), resolved, folder->GetKeyId());
    AddLoadedFolder(std::move(owner));
    RequestSave();
    if (key && key->IsManaged()) run_context_->stat->SendSyncMFEvent("md");
    return SE_NO_ERROR;
}

SYNC_ERROR SyncManager::AddNewFolder(std::unique_ptr<BaseTransfer>& owner, SyncFolder* folder,
                                     AddFolderParams& params, const std::string& path,
                                     const std::string& resolved) {
    std::string text = TrimWhitespace(params.secret);
    // Only the device folder has a secret family of its own, and it is not
    // made here: a new folder gets a new read-write secret.
    if (text.empty()) text = SyncSecret::GenerateA();
    params.key = FolderKey::CreateFromSecret(text);
    if (!params.key) return SE_SM_INVALID_SECRET;
    return AddKeyedFolder(owner, folder, params, path, resolved, params.key);
}

SYNC_ERROR SyncManager::CreateManagedFolder(std::unique_ptr<BaseTransfer>& owner,
                                            SyncFolder* folder, const AddFolderParams& params,
                                            const std::string& path, const std::string& resolved) {
    if (!identity_ || !identity_->IsValid()) {
        LogMessage(LOG_CORE, "Warning: CreateManagedFolder called without valid identity");
        return SE_SM_NO_IDENTITY;
    }
    CoreLock lock;
    // The new key's id is not known before it is made: the place alone is
    // checked, again under the lock.
    SYNC_ERROR result = FindFolderConflict(nullptr, ConflictRequestOf(params, resolved, nullptr));
    if (result != SE_NO_ERROR) return result;
    if (path.empty()) return SE_FS_NO_FOLDER;
    result = folder->InitNewManaged(IsCloudPath(path.c_str()) ? path : resolved, identity_,
                                    params.force);
    if (result != SE_NO_ERROR) return result;
    conflict_index_.AddResolved(static_cast<BaseTransfer*>(folder), resolved, folder->GetKeyId());
    AddLoadedFolder(std::move(owner));
    RequestSave();
    run_context_->stat->SendSyncMFEvent("create");
    return SE_NO_ERROR;
}

std::unique_ptr<BaseTransfer> SyncManager::CreateTransfer(int32_t folder_type) {
    if (folder_type == 0) return std::make_unique<SyncFolder>(run_context_);
    if (folder_type == SyncMasterFolder::kFolderType) {
        auto folder = std::make_unique<SyncMasterFolderDesktop>(run_context_);
        folder->SetCore(device_folder_core_.get());
        return folder;
    }
    if (folder_type == HalvernCpuSyncFolder::kFolderType)
        return std::make_unique<HalvernCpuSyncFolder>(run_context_);
    return nullptr;
}

bool SyncManager::IsPlaceRefused(const AddFolderParams& params, std::string* resolved,
                                 std::string* why) {
    // Only the directory root gives a relative path a place the caller
    // knows: the program's working folder is none of an API client's.
    if (!IsAbsolutePath(params.path.c_str()) && !params.relative_path_allowed &&
        GetDefaultFolderPath(true).empty()) {
        LogAlways("Folder \"%s\" is refused: the path is relative", params.path.c_str());
        *why = "the path is relative; give the folder's full path";
        return true;
    }
    if (!IsPathAllowed(params.path, DirectoryRoot::kFolder, resolved)) return true;
    *why = DescribeSystemPlace(*resolved);
    if (why->empty()) return false;
    // The folder's own line for the kernel's places, as its set-up logs it.
    const std::string kernel = DescribeKernelFileSystem(*resolved);
    if (!kernel.empty()) {
        LogAlways("Folder \"%s\" is refused: it lies on %s, which holds no files to sync",
                  resolved->c_str(), kernel.c_str());
    } else {
        LogAlways("Folder \"%s\" is refused: %s", resolved->c_str(), why->c_str());
    }
    return true;
}

BaseTransfer* SyncManager::AddFolder(const AddFolderParams& request, SYNC_ERROR* error,
                                     const BencodedDict* settings) {
    SYNC_ERROR ignored;
    SYNC_ERROR& result = error ? *error : ignored;
    std::shared_ptr<SyncSecret> secret;
    result = CheckFolderRequest(request, &secret);
    if (result != SE_NO_ERROR) return nullptr;
    AddFolderParams params = request;

    std::unique_ptr<BaseTransfer> transfer;
    if (params.link.empty()) {
        transfer = CreateTransfer(params.folder_type);
        if (dynamic_cast<SyncFolder*>(transfer.get()) == nullptr) {
            result = SE_SM_INVALID_FOLDER_TYPE;
            return nullptr;
        }
    }
    // Every caller gets the directory root's limits, not only those that
    // remembered to ask first. The place they judge has its links followed,
    // as the conflict check compares it. The program's own folders (the
    // device folder in the storage folder) are no user's place to limit.
    const bool internal = transfer && transfer->IsServiceFolder();
    std::string resolved;
    if (!params.path.empty() && !IsCloudPath(params.path.c_str()) && !internal) {
        std::string why;
        if (IsPlaceRefused(params, &resolved, &why)) {
            if (request.refusal != nullptr) *request.refusal = why;
            result = SE_FS_RESTRICTED_AREA;
            return nullptr;
        }
        params.path = resolved;
    } else {
        resolved = ResolveFolderPath(params.path);
    }

    // A key made of the request's own secret stands for that secret: the
    // request is checked as one that names the secret alone, whose key only
    // the set-up makes.
    const bool key_of_secret = params.key && secret && params.key->GetSecret() == secret;
    result = FindFolderConflict(
        nullptr, ConflictRequestOf(params, resolved, key_of_secret ? nullptr : params.key));
    if (result != SE_NO_ERROR) return nullptr;

    if (!params.link.empty())
        return AddFolderFromLink(params.link, &result, params.force, params.path, 0,
                                 params.link_flag);

    auto* folder = static_cast<SyncFolder*>(transfer.get());
    folder->SetFolderType(params.folder_type);
    folder->SetFilesControllerType(params.files_controller_type);
    folder->SetName(params.name);
    // A folder of the user's other devices keeps the id they know it by.
    if (params.folder_id != 0) folder->SetFolderId(params.folder_id);

    if (params.source_folder != nullptr) {
        // A second folder of the same share on this device takes part under a
        // peer id of its own, so that the two copies sync with each other.
        const FolderKey* source_key = params.source_folder->GetFolderKey();
        if (!params.key && source_key != nullptr) {
            std::shared_ptr<FolderKey> key = source_key->Clone();
            if (key) {
                const PeerID own = PeerID::Generate();
                // Without random bytes the copy has no id of its own.
                if (!own.IsSet()) {
                    result = SE_UNKNOWN_ERROR;
                    return nullptr;
                }
                key->SetPeerId(own);
            }
            params.key = std::move(key);
        }
        folder->EnableLocalSync();
    }
    if (settings != nullptr) folder->ApplyTransferSettings(*settings);
    // Before the set-up, which registers the folder: a folder is announced
    // with the mode it will sync in.
    result = folder->SetSelectiveSync(params.selective_sync);
    if (result != SE_NO_ERROR) return nullptr;

    // A new folder of a given secret: its key from the secret checked above.
    if (!params.key && !params.managed && secret && TrimWhitespace(params.secret) == params.secret)
        params.key = std::make_shared<UnmanagedFolderKey>(std::move(secret));
    if (params.key) {
        result = AddKeyedFolder(transfer, folder, params, params.path, resolved, params.key);
    } else if (params.managed) {
        result = CreateManagedFolder(transfer, folder, params, params.path, resolved);
    } else {
        result = AddNewFolder(transfer, folder, params, params.path, resolved);
    }
    if (result != SE_NO_ERROR) return nullptr;
    return folder;
}

BaseTransfer* SyncManager::AddFolderFromLink(const std::string& link_text, SYNC_ERROR* error,
                                             bool force, const std::string& path, int64_t value,
                                             bool link_flag) {
    SYNC_ERROR ignored;
    SYNC_ERROR& result = error ? *error : ignored;
    if (!identity_ || !identity_->IsValid()) {
        result = SE_SM_NO_IDENTITY;
        return nullptr;
    }
    SyncLink link(link_text);
    if (!link.IsValid()) {
        result = static_cast<SYNC_ERROR>(link.error);
        return nullptr;
    }

    CoreLock lock;
    RequestSave();
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(link.secret);
    if (!key || key->IsManaged() || !key->IsInvitation()) {
        result = SE_SL_INVALID_LINK;
        return nullptr;
    }
    const bool read_only = link.permissions == 6 || link_flag;
    // Folders listed by the device folder are joined through it; that list
    // comes with the device folder's own layer.

    std::string place = path;
    if (place.empty()) {
        if (!IsConfinedLinkPath(link)) {
            result = SE_SL_INVALID_LINK;
            return nullptr;
        }
        std::string canonical;
        if (!IsPathAllowed(link.path, DirectoryRoot::kFolder, &canonical)) {
            result = SE_FS_RESTRICTED_AREA;
            return nullptr;
        }
        place = canonical;
    }
    const bool existed = DirectoryExists(place);
    if (existed) place = NormalizePath(place);

    const std::string key_id = KeyIdOf(key);
    for (BaseTransfer* folder : folders_) {
        if (folder->GetKeyId() == key_id || (existed && folder->GetPath() == place)) {
            result = SE_SM_DUPLICATE_FOLDER;
            return nullptr;
        }
    }

    auto folder = std::make_unique<SyncFolder>(run_context_);
    result = folder->InitFromLink(key, place, link, read_only, force, value, identity_);
    if (result != SE_NO_ERROR) {
        folder.reset();
        // Only what this attempt made goes: a directory that was there stays.
        if (!existed && DirectoryExists(place)) DeleteDirectoryTree(place);
        return nullptr;
    }
    SyncFolder* added = folder.get();
    AddLoadedFolder(std::move(folder));
    if (system_resources_ && link.size != 0) {
        DriveInfo disk = system_resources_->GetDiskInfo(place, true);
        // A drive the monitor does not know says nothing about the space.
        if (disk.capacity != 0 && disk.free_space < link.size)
            GetListeners().Notify(&SyncCoreListener::OnLowDiskSpace,
                                  static_cast<BaseTransfer*>(added), link.size, disk.free_space);
    }
    return added;
}

bool SyncManager::SetDirectoryRoot(const std::string& path) {
    CoreLock lock;
    return directory_root_.SetRoot(path);
}

void SyncManager::SetDirectoryRootPolicy(int32_t policy) {
    CoreLock lock;
    directory_root_.SetPolicy(policy);
}

void SyncManager::SetDirectoryWhitelist(std::vector<std::string> whitelist) {
    CoreLock lock;
    directory_root_.SetWhitelist(std::move(whitelist));
}

std::string SyncManager::GetDefaultFolderPath(bool root_only) {
    CoreLock lock;
    return directory_root_.GetDefaultFolderPath(root_only);
}

bool SyncManager::IsPathAllowed(const std::string& path, int32_t mode, std::string* canonical) {
    CoreLock lock;
    return directory_root_.IsPathAllowed(path, mode, canonical);
}
