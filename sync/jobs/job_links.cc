#include "sync/jobs/job_links.h"

#include <sys/stat.h>
#include <unistd.h>

#include "sync/core/core_lock.h"
#include "sync/core/sync_core_listener.h"
#include "sync/jobs/share_files_job.h"
#include "sync/jobs/transfer_job.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_link.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"

std::string TransferJob::CreateLink(TransferJob& job, const std::string& name) {
    CoreLock lock;
    if (!job.GetFilesController()) return std::string();
    const FolderKey* key = job.GetFolderKey();
    // A managed key holds no secret to hand on: such a job has no link.
    std::shared_ptr<SyncSecret> secret = key != nullptr ? key->GetSecret() : nullptr;
    if (!secret) return std::string();
    const std::string secret_text = secret->GetSecretText();
    if (secret_text.empty()) return std::string();
    const std::string shown = name.empty() ? job.GetName() : name;
    std::string link = SyncLink::FormatTransferJobLink(
        job.GetGeneralSettings().share_link_server.Copy(), shown, secret_text, job.GetExpiration());
    job.GetListeners().Notify(&SyncCoreListener::OnTransferJobLinkCreated,
                              static_cast<BaseTransfer*>(&job));
    return link;
}

TransferJob* CreateJobFromLink(JobLinkHost& host, const std::string& link_text,
                               const std::string& download_folder, int32_t* error) {
    int32_t ignored = 0;
    int32_t& code = error != nullptr ? *error : ignored;
    code = 0;
    const SyncLink link(link_text);
    if (!link.IsValid()) {
        code = link.error != 0 ? link.error : SE_SL_INVALID_LINK;
        return nullptr;
    }
    CoreLock lock;
    // The receiver holds the read-only form of the secret: it fetches what
    // the sender committed and can never change the sender's files.
    std::string secret_text = link.secret;
    if (std::shared_ptr<SyncSecret> secret = SyncSecret::Create(link.secret)) {
        const std::string read_only = secret->GetReadOnlySecretText();
        if (!read_only.empty()) secret_text = read_only;
    }
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(secret_text);
    if (!key) {
        code = SE_SL_INVALID_LINK;
        return nullptr;
    }
    if (host.HasTransferOfFolder(key->GetId())) {
        code = SE_SM_DUPLICATE_FOLDER;
        return nullptr;
    }
    // The path check first: a download folder the job cannot use makes no
    // directory in it either.
    SYNC_ERROR checked = BaseTransfer::CheckStoragePath(download_folder, nullptr);
    struct stat status;
    if (checked == SE_NO_ERROR &&
        (lstat(download_folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)))
        checked = SE_FS_NO_FOLDER;
    if (checked != SE_NO_ERROR) {
        code = checked;
        return nullptr;
    }
    const std::string destination = MakeShareDestination(download_folder, link.name);
    if (destination.empty()) {
        code = SE_FS_NO_PERMISSIONS;
        return nullptr;
    }
    SYNC_ERROR result = SE_NO_ERROR;
    TransferJob* job = host.CreateTransferJob(TransferJob::kSlaveShareFilesJob, std::move(key),
                                              destination, &result);
    if (job == nullptr) {
        // The directory made for it is still empty: it goes too.
        rmdir(destination.c_str());
        code = result != SE_NO_ERROR ? result : SE_UNKNOWN_ERROR;
        return nullptr;
    }
    job->SetName(link.name);
    job->SetExpiryTime(link.expiry > 0 ? link.expiry : 0);
    LogMessage(LOG_CORE, "TRANSFER[%s]: receiving job made from a link", job->GetName().c_str());
    return job;
}
