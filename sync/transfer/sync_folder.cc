#include "sync/transfer/sync_folder.h"

#include <cerrno>

#include "sync/core/directory_root.h"
#include "sync/core/folder_key.h"
#include "sync/core/run_context.h"
#include "sync/core/sync_link.h"
#include "sync/core/transfer_settings.h"
#include "sync/fs/null_sync_files_controller.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/sync_serializer.h"

namespace {

const char kTypeKey[] = "folder_type";
const char kPathKey[] = "path";
const char kSecretKey[] = "secret";
const char kNameKey[] = "name";
const char kSelectiveKey[] = "selective_sync";
const char kSettingsKey[] = "sett";
const char kSizeKey[] = "size";
const char kSizeAccumKey[] = "size_accum";

bool IsUsableKey(const std::shared_ptr<FolderKey>& key) {
    return key && key->IsValid() && !key->GetId().empty();
}

// The directory root's verdict; a folder outside a core is limited by nothing.
bool IsPlaceAllowed(const RunContext* context, const std::string& path, int32_t mode,
                    std::string* resolved) {
    if (context == nullptr || !context->is_path_allowed) {
        if (resolved) *resolved = path;
        return true;
    }
    return context->is_path_allowed(path, mode, resolved);
}

// Hidden entries (a preferences folder among them) do not count: a directory
// that held only those is still a fresh place for a folder.
SYNC_ERROR CheckDirectoryEmpty(const std::string& path, bool can_write) {
    int error = 0;
    if (IsDirectoryEmpty(path, &error)) return SE_NO_ERROR;
    if (error != 0) return SE_FS_NO_PERMISSIONS;
    return can_write ? SE_FS_FOLDER_NOT_EMPTY : SE_FS_RO_FOLDER_NOT_EMPTY;
}

// The place checks shared by every way of making a folder: an existing
// directory must lie where folders may live and, unless forced, be empty; a
// missing one is created where the directory root allows it.
SYNC_ERROR PrepareFolderPlace(const RunContext* context, const std::string& path, bool can_write,
                              bool force) {
    if (path.empty()) return SE_FS_NO_FOLDER;
    // A cloud location is checked by its store when the folder first reaches it.
    if (IsCloudPath(path.c_str())) return SE_NO_ERROR;
    if (DirectoryExists(path)) {
        if (!IsPlaceAllowed(context, path, DirectoryRoot::kFolder, nullptr))
            return SE_FS_RESTRICTED_AREA;
        return force ? SE_NO_ERROR : CheckDirectoryEmpty(path, can_write);
    }
    struct stat status;
    if (LstatPath(path, &status) == 0) return SE_FS_NO_FOLDER;
    std::string resolved;
    if (!IsPlaceAllowed(context, path, DirectoryRoot::kFolder, &resolved))
        return SE_FS_RESTRICTED_AREA;
    if (resolved.empty()) resolved = path;
    if (resolved.back() != '/') resolved += '/';
    if (!CreateDirectoriesForPath(resolved.c_str())) return SE_FS_NO_PERMISSIONS;
    return DirectoryExists(path) ? SE_NO_ERROR : SE_FS_NO_PERMISSIONS;
}

// PrepareFolderPlace for a place the directory root allowed, in its resolved
// form: the verdict stands, and the directory is made where the check found
// it to lie. Most places are new, so making the directory comes first: a
// place that is there already refuses it, and only then is looked at.
// Usually only the last component is missing; a longer missing tail is made
// the whole way down.
SYNC_ERROR PrepareAllowedPlace(const std::string& resolved, bool can_write, bool force) {
    if (resolved.empty()) return SE_FS_NO_FOLDER;
    if (MakeResolvedDirectory(resolved, 0777, false) == 0) return SE_NO_ERROR;
    const int error = errno;
    struct stat status;
    if (LstatPath(resolved, &status) == 0) {
        if (!S_ISDIR(status.st_mode)) return SE_FS_NO_FOLDER;
        return force ? SE_NO_ERROR : CheckDirectoryEmpty(resolved, can_write);
    }
    if (error != ENOENT || !CreateDirectoriesForPath((resolved + '/').c_str()))
        return SE_FS_NO_PERMISSIONS;
    return DirectoryExists(resolved) ? SE_NO_ERROR : SE_FS_NO_PERMISSIONS;
}

}  // namespace

SyncFolder::SyncFolder(std::shared_ptr<RunContext> context)
    : context_(std::move(context)),
      settings_(std::make_shared<TransferSettings>(context_ ? context_->settings : nullptr)) {
    SetTransferId(NextTransferId());
}

SyncFolder::~SyncFolder() = default;

SYNC_ERROR SyncFolder::InitFromPath(const std::string& path, std::shared_ptr<FolderKey> key,
                                    int32_t kind, bool force) {
    (void)kind;
    // Managed keys come from the management server and are bound to it; this
    // folder can only be made from a secret of its own.
    if (!IsUsableKey(key) || key->IsManaged()) return SE_SM_INVALID_SECRET;
    SYNC_ERROR result = PrepareFolderPlace(context_.get(), path, key->CanWrite(), force);
    if (result != SE_NO_ERROR) return result;
    TakePlace(NormalizePath(path), std::move(key));
    return SE_NO_ERROR;
}

SYNC_ERROR SyncFolder::InitFromAllowedPath(const std::string& resolved,
                                           std::shared_ptr<FolderKey> key, int32_t kind,
                                           bool force) {
    if (IsCloudPath(resolved.c_str())) return InitFromPath(resolved, std::move(key), kind, force);
    if (!IsUsableKey(key) || key->IsManaged()) return SE_SM_INVALID_SECRET;
    SYNC_ERROR result = PrepareAllowedPlace(resolved, key->CanWrite(), force);
    if (result != SE_NO_ERROR) return result;
    // Resolved, the place is its own canonical form: all that NormalizePath
    // would add is the file system's spelling of it.
    TakePlace(GetFileSystemSpelling(resolved), std::move(key));
    return SE_NO_ERROR;
}

void SyncFolder::TakePlace(std::string path, std::shared_ptr<FolderKey> key) {
    path_ = std::move(path);
    key_ = std::move(key);
    if (!IsWaitingForKey()) SetFilesController(std::make_shared<NullSyncFilesController>());
}

SYNC_ERROR SyncFolder::InitFromLink(std::shared_ptr<FolderKey> key, const std::string& path,
                                    const SyncLink& link, bool read_only, bool force,
                                    int64_t value) {
    (void)link;
    (void)value;
    if (!IsUsableKey(key) || !key->IsInvitation()) return SE_SL_INVALID_LINK;
    // Whatever a link offers, a folder joined through it may be asked to
    // write; a non-empty place is refused as for a read-write folder.
    SYNC_ERROR result = PrepareFolderPlace(context_.get(), path, true, force);
    if (result != SE_NO_ERROR) return result;
    path_ = NormalizePath(path);
    key_ = std::move(key);
    read_only_invite_ = read_only;
    return SE_NO_ERROR;
}

bool SyncFolder::IsWaitingForKey() const {
    return key_ && key_->IsInvitation();
}

bool SyncFolder::LoadFromDict(const BencodedDict& record) {
    if (!record.IsDict()) return false;
    std::string path = record.GetText(kPathKey);
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(record.GetText(kSecretKey));
    if (!IsUsableKey(key) || path.empty()) return false;
    path_ = path;
    key_ = std::move(key);
    folder_type_ = static_cast<int32_t>(record.GetInt64(kTypeKey, 0));
    name_ = record.GetText(kNameKey);
    selective_sync_ = record.GetInt64(kSelectiveKey, 0) != 0;
    settings_->SetFromBencoding(record.GetDict(kSettingsKey));
    // The counters a fuller build stored stay in the record as they were; they
    // are read so that the folder's size and entry count are known.
    if (const BencodedDict* size = record.GetDict(kSizeKey)) GetSizeStats().Load(*size);
    if (const BencodedDict* accum = record.GetDict(kSizeAccumKey)) GetSizeStatsAccum().Load(*accum);
    record_.CopyFrom(record);
    if (!IsWaitingForKey()) SetFilesController(std::make_shared<NullSyncFilesController>());
    return true;
}

bool SyncFolder::Serialize(SyncSerializer& out) const {
    if (!key_ || !key_->GetSecret()) return false;
    BencodedDict record;
    record.CopyFrom(record_);
    for (const char* key : {kTypeKey, kPathKey, kSecretKey, kNameKey, kSelectiveKey, kSettingsKey})
        record.Erase(key);
    record.SetInt(kTypeKey, folder_type_);
    record.SetText(kPathKey, path_);
    // The state file is readable by its owner only; the secret is what makes
    // the folder again at the next start.
    record.SetText(kSecretKey, key_->GetSecret()->GetSecretText());
    if (!name_.empty()) record.SetText(kNameKey, name_);
    if (selective_sync_) record.SetInt(kSelectiveKey, 1);
    BencodedDict settings;
    settings_->SaveLocalValues(settings);
    if (settings.GetCount() != 0) record.Insert(kSettingsKey, settings);
    out.AppendEntity(record);
    return out.Failed() == 0;
}

void SyncFolder::ApplyTransferSettings(const BencodedDict& settings) {
    settings_->SetFromBencoding(&settings);
}

std::string SyncFolder::GetKeyId() const {
    if (!key_) return std::string();
    const ByteVector& id = key_->GetId();
    return std::string(id.begin(), id.end());
}

ByteVector SyncFolder::GetShareId() const {
    return key_ ? key_->GetId() : ByteVector();
}

bool SyncFolder::CanWrite() const {
    return key_ && key_->CanWrite();
}

std::string SyncFolder::GetFolderName() const {
    size_t slash = path_.find_last_of('/');
    if (slash == std::string::npos) return path_;
    if (slash + 1 == path_.size()) return slash == 0 ? path_ : std::string();
    return path_.substr(slash + 1);
}
