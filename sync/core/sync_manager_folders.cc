// SyncManager's folders and transfer jobs: registration in priority order,
// removal, lookups, the conflict check over the folder list, and the
// directory root that limits where folders may live.
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "sync/cloud/util/cloud_path.h"
#include "sync/core/core_listener_list.h"
#include "sync/core/folder_key.h"
#include "sync/core/sync_manager.h"
#include "sync/core/sync_secret.h"
#include "sync/logging/pnlog.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/base64.h"
#include "sync/util/file_kinds.h"

namespace {

// Puts the highest priority first: priorities 1, 5, 3 become 5, 3, 1. Lookups that return the
// first match therefore favour higher-priority transfers.
void SortByPriority(std::vector<BaseTransfer*>& list) {
    // Stable, so that transfers of equal priority keep the order they came in.
    std::stable_sort(list.begin(), list.end(), [](const BaseTransfer* a, const BaseTransfer* b) {
        // The comparison must stay strict. With ">=" two equal priorities would each claim to
        // precede the other, which std::stable_sort does not allow.
        return a->GetPriority() > b->GetPriority();
    });
}

// Takes out only the pointer; the transfer itself stays alive. A missing entry is no error:
// RemoveTransfer uses the answer to learn whether the transfer was in folders_.
bool Erase(std::vector<BaseTransfer*>& list, BaseTransfer* transfer) {
    auto found = std::find(list.begin(), list.end(), transfer);
    if (found == list.end()) return false;
    list.erase(found);
    return true;
}

// Compares addresses and never dereferences the transfer, so it also serves to ask whether a
// remembered pointer is still registered.
bool Contains(const std::vector<BaseTransfer*>& list, const BaseTransfer* transfer) {
    return std::find(list.begin(), list.end(), transfer) != list.end();
}

// Absolute, without "." and ".." and without a trailing '/'.
std::string NormalizeFolderPath(const std::string& path) {
    // The returned buffer is released here with free(). When no absolute form comes back, the path
    // is used as given. Trailing slashes go one by one, so "/a/b//" ends as "/a/b", while the size
    // check keeps a lone "/" from becoming empty.
    char* absolute = MakeAbsolutePath(path.c_str());
    std::string result = absolute ? absolute : path;
    free(absolute);
    while (result.size() > 1 && result.back() == '/') result.pop_back();
    return result;
}

// Copies out just the properties the conflict check compares, so that check works on plain values
// instead of a live transfer.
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

// Enters the transfer in all_transfers_ and in exactly one of folders_ (kind 0) or transfer_jobs_
// (any other kind), keeping both lists in priority order. The lists hold raw pointers, and from
// here on the manager is the owner: RemoveTransfer deletes the object.
void SyncManager::RegisterTransfer(BaseTransfer* transfer) {
    if (transfer == nullptr) return;
    CoreLock lock;
    all_transfers_.push_back(transfer);
    SortByPriority(all_transfers_);
    std::vector<BaseTransfer*>& list = transfer->GetTransferKind() == 0 ? folders_ : transfer_jobs_;
    list.push_back(transfer);
    SortByPriority(list);
    // The core's listeners are attached before the announcement, so whoever reacts to
    // OnTransferAdded meets a transfer that already has them.
    GetCoreListenerList().CopyTo(transfer->GetListeners());
    GetCoreListenerList().Notify(&SyncCoreListener::OnTransferAdded, transfer);
}

// The lock is held across both steps and taken again inside RegisterTransfer, so CoreLock has to
// nest. Listeners hear OnTransferAdded first and OnSyncFolderCreated second, with no other holder
// of the lock in between.
void SyncManager::AddLoadedFolder(BaseTransfer* folder) {
    if (folder == nullptr) return;
    CoreLock lock;
    RegisterTransfer(folder);
    GetCoreListenerList().Notify(&SyncCoreListener::OnSyncFolderCreated, folder);
}

void SyncManager::AddTransferJob(BaseTransfer* job) {
    if (job == nullptr) return;
    RegisterTransfer(job);
}

// Takes the transfer out of the lists and destroys it. It must be registered, or the assertion
// fires; RemoveFolder is the entry that tolerates null and unknown pointers. After true the
// caller's pointer is dangling, after false the transfer is still registered and alive.
bool SyncManager::RemoveTransfer(BaseTransfer* transfer, bool keep_files, bool keep_copies) {
    CoreLock lock;
    HARD_ASSERT(Contains(all_transfers_, transfer));
    // The folder leaves folders_ before RemoveSelf runs, so folder lookups made meanwhile no
    // longer find it. It stays in all_transfers_ until the removal has succeeded.
    bool was_folder = Erase(folders_, transfer);
    if (!transfer->RemoveSelf(keep_files, keep_copies)) {
        if (was_folder) {
            // Undoes the early removal. Since the folder is appended before a stable sort, it
            // comes back behind other folders of equal priority, so an index obtained earlier may
            // no longer fit.
            folders_.push_back(transfer);
            SortByPriority(folders_);
        }
        RequestSave();
        return false;
    }
    bool registered = Erase(all_transfers_, transfer);
    HARD_ASSERT(registered);
    // Does nothing for a folder, which was never in this list; for a job it drops the last pointer
    // before the delete below.
    Erase(transfer_jobs_, transfer);
    delete transfer;
    RequestSave();
    return true;
}

// The membership test comes before any use of the folder and under the same lock as the removal,
// so a pointer that is no longer listed yields false instead of reaching the assertion in
// RemoveTransfer.
bool SyncManager::RemoveFolder(BaseTransfer* folder, bool keep_files, bool keep_copies) {
    CoreLock lock;
    if (folder == nullptr || !Contains(folders_, folder)) return false;
    return RemoveTransfer(folder, keep_files, keep_copies);
}

// Holding the lock over lookup and removal keeps the found folder from being deleted in between.
// An unknown id becomes a null folder and so false.
bool SyncManager::RemoveFolderById(uint64_t id, bool keep_files, bool keep_copies) {
    CoreLock lock;
    return RemoveFolder(FindFolderById(id), keep_files, keep_copies);
}

// Works in two passes: first collect the folder and, unless it is itself a local copy, the local
// copies with the same key id; then remove them one at a time, the given folder first. A removal
// that fails does not stop the rest. The result lists the paths of those actually removed.
std::vector<std::string> SyncManager::RemoveFolderWithCopies(BaseTransfer* folder,
                                                             bool keep_files, bool keep_copies) {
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
        // The lock is released between removals, so that other threads get a turn during a long
        // series. That is why each pointer has to be looked up again before it is used: it may
        // have been deleted since it was collected.
        CoreLock lock;
        if (!Contains(folders_, transfer)) continue;
        // Copied now because a successful RemoveTransfer destroys the object that knows the path.
        std::string path = transfer->GetPath();
        if (RemoveTransfer(transfer, keep_files, keep_copies)) removed.push_back(path);
    }
    return removed;
}

// Counts local copies too, unlike FindFolderByKey. With only a copy left, this answers true while
// FindFolderByKey returns null.
bool SyncManager::HasFolderWithKey(const std::string& key_id) {
    CoreLock lock;
    for (BaseTransfer* folder : folders_)
        if (folder->GetKeyId() == key_id) return true;
    return false;
}

// Local copies can share their source's key id, so they are skipped to make the answer the
// original folder and not whichever comes first.
BaseTransfer* SyncManager::FindFolderByKey(const std::string& key_id) {
    CoreLock lock;
    for (BaseTransfer* folder : folders_)
        if (!folder->IsLocalSyncCopy() && folder->GetKeyId() == key_id) return folder;
    return nullptr;
}

// Searches folders and jobs alike; FindFolderById is the variant limited to folders.
BaseTransfer* SyncManager::FindTransferById(uint64_t id) {
    CoreLock lock;
    for (BaseTransfer* transfer : all_transfers_)
        if (transfer->GetTransferId() == id) return transfer;
    return nullptr;
}

// The index is the position in folders_ and holds only until the list is next changed or sorted,
// so a caller relying on it should keep the lock. It is left untouched when nothing is found.
BaseTransfer* SyncManager::FindFolderById(uint64_t id, size_t* index) {
    CoreLock lock;
    for (size_t i = 0; i < folders_.size(); ++i) {
        if (folders_[i]->GetTransferId() != id) continue;
        if (index) *index = i;
        return folders_[i];
    }
    return nullptr;
}

// The match is an exact string comparison, so the argument is first brought to the form
// AddKeyedFolder gives new folders: "/data/x/" finds "/data/x".
BaseTransfer* SyncManager::FindFolderByPath(const std::string& path) {
    const std::string wanted = NormalizeFolderPath(path);
    CoreLock lock;
    for (BaseTransfer* folder : folders_)
        if (folder->GetPath() == wanted) return folder;
    return nullptr;
}

// Folders without a files controller are passed over. If several folders contain the path, the
// first in priority order wins, not the deepest one.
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
    return static_cast<size_t>(std::count_if(folders_.begin(), folders_.end(),
                                             [](BaseTransfer* f) { return !f->IsServiceFolder(); }));
}

// Returns the first conflict in list order, so with several conflicts the reported error depends
// on folder priority. Pass an existing folder as skip to keep it from conflicting with itself;
// null compares against all folders.
SYNC_ERROR SyncManager::CheckFolderConflicts(const BaseTransfer* skip,
                                             const FolderConflictRequest& request) {
    CoreLock lock;
    for (BaseTransfer* folder : folders_) {
        if (folder == skip) continue;
        SYNC_ERROR error = CheckFolderConflict(ConflictTargetOf(*folder), request);
        if (error != SE_NO_ERROR) return error;
    }
    return SE_NO_ERROR;
}

// Checks only the request itself, without looking at existing folders. The secret is judged first:
// a bad secret with no path reports the secret. An empty secret is acceptable, since AddNewFolder
// then makes one. Kinds 2 and 3 may come without link or path.
SYNC_ERROR SyncManager::ValidateFolderRequest(const AddFolderParams& params) {
    if (!params.secret.empty()) {
        std::shared_ptr<SyncSecret> secret = SyncSecret::Create(params.secret);
        if (!secret || !secret->IsValid()) return SE_SM_INVALID_SECRET;
    }
    if (params.link.empty() && params.path.empty() && params.kind != 2 && params.kind != 3)
        return SE_FS_NO_FOLDER;
    return SE_NO_ERROR;
}

namespace {

FolderConflictRequest ConflictRequestOf(const AddFolderParams& params, const std::string& path,
                                        const std::shared_ptr<FolderKey>& key) {
    FolderConflictRequest request;
    request.path = path;
    request.has_source_folder = params.source_folder != nullptr;
    request.key_decides = params.key_decides;
    // The key id is the raw bytes of the share id, not text, hence the explicit length: a zero
    // byte inside must not cut it short. Without a key the field keeps its default.
    if (key && key->GetSecret()) {
        const ByteVector& share = key->GetSecret()->GetShareId();
        request.key_id.assign(reinterpret_cast<const char*>(share.data()), share.size());
    }
    request.kind = params.kind;
    request.has_link = !params.link.empty();
    request.selective_sync = params.selective_sync;
    return request;
}

// For " AB\n" the first kept position is 1 and the last is 2, so two characters are taken. Text
// made only of blanks gives an empty string.
std::string TrimSecret(const std::string& text) {
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// The common last stage for folders with a given or a new key. The lock spans check,
// initialisation and registration. Any error returns before AddLoadedFolder, so a failed folder is
// in no list and the caller may destroy it; after success the manager's lists point to it.
SYNC_ERROR AddKeyedFolder(SyncManager& manager, SyncFolder* folder, const AddFolderParams& params,
                          const std::string& path, const std::shared_ptr<FolderKey>& key) {
    const std::string normalized = NormalizeFolderPath(path);
    CoreLock lock;
    // Checked again with the key now known and under the lock, so that two
    // adds of one share or place cannot both pass.
    SYNC_ERROR result =
        manager.CheckFolderConflicts(nullptr, ConflictRequestOf(params, normalized, key));
    if (result != SE_NO_ERROR) return result;
    // Must precede AddLoadedFolder, which announces the folder: listeners should not meet one
    // without path and key.
    result = folder->InitFromPath(normalized, key);
    if (result != SE_NO_ERROR) return result;
    manager.AddLoadedFolder(folder);
    manager.RequestSave();
    return SE_NO_ERROR;
}

SYNC_ERROR AddNewFolder(SyncManager& manager, SyncFolder* folder, const AddFolderParams& params,
                        const std::string& path) {
    std::string text = TrimSecret(params.secret);
    std::shared_ptr<SyncSecret> secret;
    if (text.empty()) {
        // Only the device folder has a secret family of its own, and it is
        // not made here: a new folder gets a new read-write secret.
        ByteVector seed(20);
        if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1)
            return SE_SM_INVALID_SECRET;
        // 20 random bytes are 160 bits, which Base32 writes as 32 characters; with the leading "A"
        // that makes the 33 characters SyncSecret_v2 expects.
        secret = SyncSecret::Create("A" + Base32Encode(seed));
    } else {
        secret = SyncSecret::Create(text);
    }
    if (!secret || !secret->IsValid()) return SE_SM_INVALID_SECRET;
    return AddKeyedFolder(manager, folder, params, path,
                          std::make_shared<FolderKey>(secret, false));
}

}  // namespace

// A null result is what AddFolder turns into SE_SM_INVALID_FOLDER_TYPE. Otherwise the caller owns
// the new, still unregistered object.
BaseTransfer* SyncManager::CreateTransfer(int32_t folder_type) {
    // The device folder and the job engine's folders come with their own
    // subsystems; until then only ordinary shared folders can be made.
    if (folder_type == 0) return new SyncFolder(run_context_);
    return nullptr;
}

// Runs the checks from cheap to costly, then builds the folder and hands it to AddKeyedFolder or
// AddNewFolder. Returns the registered folder, which the manager owns, or null with the reason in
// error. The error pointer may be null.
BaseTransfer* SyncManager::AddFolder(const AddFolderParams& params, SYNC_ERROR* error) {
    SYNC_ERROR ignored;
    SYNC_ERROR& result = error ? *error : ignored;
    result = ValidateFolderRequest(params);
    if (result != SE_NO_ERROR) return nullptr;

    // Every caller gets the directory root's limits, not only those that
    // remembered to ask first.
    std::string path = params.path;
    // Empty and cloud paths are not measured against the directory root.
    if (!path.empty() && !IsCloudPath(path.c_str())) {
        std::string canonical;
        if (!IsPathAllowed(path, DirectoryRoot::kFolder, &canonical)) {
            result = SE_OPERATION_DENIED;
            return nullptr;
        }
        // From here on the canonical form is used, so the conflict check and the folder itself see
        // the very path that was allowed.
        path = canonical;
    }

    // An early refusal before anything is built. The lock is not held from here to the
    // registration, so this result alone is not final.
    FolderConflictRequest request = ConflictRequestOf(params, path, params.key);
    result = CheckFolderConflicts(nullptr, request);
    if (result != SE_NO_ERROR) return nullptr;

    if (!params.link.empty()) {
        // Share links are read by the link service, which this build lacks.
        result = SE_SM_NOT_INITIALIZED;
        return nullptr;
    }
    // Owns the folder through all the steps below, so each early return destroys it without
    // further cleanup.
    std::unique_ptr<BaseTransfer> transfer(CreateTransfer(params.folder_type));
    auto* folder = dynamic_cast<SyncFolder*>(transfer.get());
    if (folder == nullptr) {
        result = SE_SM_INVALID_FOLDER_TYPE;
        return nullptr;
    }
    folder->SetFolderType(params.folder_type);
    folder->SetName(params.name);

    std::shared_ptr<FolderKey> key = params.key;
    // A key given by the caller wins over the source folder's. If neither exists, the copy goes on
    // to the branches for folders without a key, yet is still flagged as a local copy.
    if (params.source_folder != nullptr) {
        // Deriving a copy's own key needs the key service; until it exists a
        // local copy shares its source's key and is told apart by the flag.
        const FolderKey* source_key = params.source_folder->GetFolderKey();
        if (!key && source_key != nullptr)
            key =
                std::make_shared<FolderKey>(source_key->GetSecret(), source_key->IsManaged() != 0);
        folder->EnableLocalSync();
    }
    result = folder->SetSelectiveSync(params.selective_sync);
    if (result != SE_NO_ERROR) return nullptr;

    if (key) {
        result = AddKeyedFolder(*this, folder, params, path, key);
    } else if (params.managed) {
        // Managed folders are made with the management server's keys.
        result = GetIdentity() ? SE_SM_NOT_INITIALIZED : SE_SM_NO_IDENTITY;
        if (result == SE_SM_NO_IDENTITY)
            LogMessage(LOG_CORE, "Warning: CreateManagedFolder called without valid identity");
    } else {
        result = AddNewFolder(*this, folder, params, path);
    }
    if (result != SE_NO_ERROR) return nullptr;
    // Ownership passes to the manager, whose lists already hold this pointer; keeping it in the
    // unique_ptr would delete a registered folder.
    return transfer.release();
}

bool SyncManager::SetDirectoryRoot(const std::string& path) {
    CoreLock lock;
    return directory_root_.SetRoot(path);
}

// The directory root is guarded by the core lock, as in its other accessors here, so a policy
// change cannot fall into the middle of a path check.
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

// On success AddFolder goes on with the canonical path written here. The lock covers just this one
// check, so a later change of root or policy does not revisit paths already allowed.
bool SyncManager::IsPathAllowed(const std::string& path, int32_t mode, std::string* canonical) {
    CoreLock lock;
    return directory_root_.IsPathAllowed(path, mode, canonical);
}
