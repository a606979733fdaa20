#include "sync/transfer/sync_folder.h"

#include <sys/stat.h>

#include <atomic>

#include "sync/core/folder_key.h"
#include "sync/core/run_context.h"
#include "sync/core/sync_secret.h"
#include "sync/core/transfer_settings.h"
#include "sync/util/sync_serializer.h"

namespace {

// Handles for the API: unique within the process, never reused.
std::atomic<uint64_t> g_next_transfer_id{1};

const char kTypeKey[] = "folder_type";
const char kPathKey[] = "path";
const char kSecretKey[] = "secret";
const char kNameKey[] = "name";
const char kSelectiveKey[] = "selective_sync";
const char kSettingsKey[] = "sett";

bool IsUsableKey(const std::shared_ptr<FolderKey>& key) {
    return key && key->GetSecret() && key->GetSecret()->IsValid() &&
           !key->GetSecret()->GetShareId().empty();
}

}  // namespace

SyncFolder::SyncFolder(std::shared_ptr<RunContext> context)
    : context_(std::move(context)),
      settings_(std::make_shared<TransferSettings>(context_ ? context_->settings : nullptr)) {
    SetTransferId(g_next_transfer_id.fetch_add(1));
}

SyncFolder::~SyncFolder() = default;

SYNC_ERROR SyncFolder::InitFromPath(const std::string& path, std::shared_ptr<FolderKey> key) {
    // Managed keys come from the management server and are bound to it; this
    // folder can only be made from a secret of its own.
    if (!IsUsableKey(key) || key->IsManaged()) return SE_SM_INVALID_SECRET;
    if (path.empty()) return SE_FS_NO_FOLDER;
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) return SE_FS_NO_FOLDER;
    path_ = path;
    key_ = std::move(key);
    return SE_NO_ERROR;
}

bool SyncFolder::LoadFromDict(const BencodedDict& record) {
    if (!record.IsDict()) return false;
    std::string path = record.GetText(kPathKey);
    std::shared_ptr<SyncSecret> secret = SyncSecret::Create(record.GetText(kSecretKey));
    auto key = std::make_shared<FolderKey>(secret, false);
    if (!IsUsableKey(key) || path.empty()) return false;
    path_ = path;
    key_ = std::move(key);
    folder_type_ = static_cast<int32_t>(record.GetInt64(kTypeKey, 0));
    name_ = record.GetText(kNameKey);
    selective_sync_ = record.GetInt64(kSelectiveKey, 0) != 0;
    settings_->SetFromBencoding(record.GetDict(kSettingsKey));
    record_.CopyFrom(record);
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
    if (settings.GetCount() != 0) record.InsertCopy(kSettingsKey, settings);
    out.AppendEntity(record);
    return out.Failed() == 0;
}

void SyncFolder::ApplyTransferSettings(const BencodedDict& settings) {
    settings_->SetFromBencoding(&settings);
}

std::string SyncFolder::GetKeyId() const {
    ByteVector id = GetShareId();
    return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

ByteVector SyncFolder::GetShareId() const {
    if (!key_ || !key_->GetSecret()) return ByteVector();
    return key_->GetSecret()->GetShareId();
}

bool SyncFolder::CanWrite() const {
    return key_ && key_->GetSecret() && key_->GetSecret()->IsReadWrite();
}

std::string SyncFolder::GetFolderName() const {
    size_t slash = path_.find_last_of('/');
    if (slash == std::string::npos) return path_;
    if (slash + 1 == path_.size()) return slash == 0 ? path_ : std::string();
    return path_.substr(slash + 1);
}
