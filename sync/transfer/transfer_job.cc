/*
 * Makes transfer jobs and keeps what they share. Create builds a job of a known type with its own
 * settings over the given defaults. AddPath then collects paths until CommitPaths closes the list
 * once, and IsExpired tells when an expired share-files job has outlived its keeping time.
 */
#include "sync/transfer/transfer_job.h"

#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"

namespace {

const StringSerializable* LogName(const std::shared_ptr<FolderKey>& key) {
    return key.get();
}

}  // namespace

TransferJob* TransferJob::Create(int32_t type, std::shared_ptr<FolderKey> key,
                                 const BencodedDict* params,
                                 std::shared_ptr<TransferSettings> defaults) {
    (void)params;
    if (type < kMasterTransferJob || type > kSlaveShareFilesJob) return nullptr;
    auto* job = new TransferJob(type, std::move(key), std::make_shared<TransferSettings>(defaults));
    // A null or invalid key does not stop the creation: the caller still gets the job, with the
    // error in its folder state.
    if (!job->key_ || !job->key_->IsValid()) {
        job->GetFolderState().AddError(
            std::make_shared<TransferCriticalError>(kFolderErrorScope, SE_SM_INVALID_SECRET, ""));
    }
    return job;
}

TransferJob::TransferJob(int32_t type, std::shared_ptr<FolderKey> key,
                         std::shared_ptr<TransferSettings> settings)
    : type_(type), key_(std::move(key)), settings_(std::move(settings)) {
    SetTransferId(NextTransferId());
}

std::string TransferJob::GetKeyId() const {
    if (!key_) return std::string();
    const ByteVector& id = key_->GetId();
    return std::string(id.begin(), id.end());
}

void TransferJob::AddPath(const std::string& path, const std::string& name) {
    paths_.push_back(SharedPath{path, name});
}

bool TransferJob::CommitPaths() {
    if (committed_) {
        LogMessage(LOG_CORE, "TRANSFER[%O]: won't apply commit twice", LogName(key_));
        return false;
    }
    if (paths_.empty()) {
        LogMessage(LOG_CORE, "TRANSFER[%O]: paths is empty", LogName(key_));
        return false;
    }
    committed_ = true;
    return true;
}

// False without settings or with 0 days to keep. With 7 days and an expiry time of 1000000, the
// job is kept through 1604800 and the answer turns true at 1604801.
bool TransferJob::IsExpired(int64_t now_unix) const {
    const int64_t keep_days = settings_ ? settings_->Get<int>(TS_keep_expired_transfer_days) : 0;
    if (keep_days == 0 || state_ != kExpired || type_ != kMasterShareFilesJob) return false;
    return expiry_time_ + keep_days * 86400 < now_unix;
}
