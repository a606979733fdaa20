#include "sync/jobs/share_files_job.h"

#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"

bool MasterShareFilesJob::Initialize(std::shared_ptr<FolderKey> key, const std::string& path) {
    (void)path;
    key_ = std::move(key);
    SetState(kWaitingCommit);
    return true;
}

bool MasterShareFilesJob::AddPath(const std::string& path, const std::string& name) {
    if (committed_) return false;
    paths_.push_back(PathPair{path, name});
    return true;
}

bool MasterShareFilesJob::CommitPaths() {
    if (committed_) {
        LogMessage(LOG_CORE, "TRANSFER[%s]: won't apply commit twice", key_->ToTString().c_str());
        return false;
    }
    if (paths_.empty()) {
        LogMessage(LOG_CORE, "TRANSFER[%s]: paths is empty", key_->ToTString().c_str());
        return false;
    }
    committed_ = true;
    return true;
}

std::string MasterShareFilesJob::GetKeyId() const {
    if (!key_) return std::string();
    const ByteVector& id = key_->GetId();
    return std::string(id.begin(), id.end());
}
