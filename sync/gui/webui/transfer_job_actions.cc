// The pages' actions for sending files by link: making a sending share-files
// job, adding paths to it and committing it for its link; opening a link as
// a receiving job; the link, the shared names, removal, preferences and time
// to live of a job; and the download folder for received files.
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "sync/core/core_lock.h"
#include "sync/core/desktop/stat.h"
#include "sync/core/folders_storage_path.h"
#include "sync/gui/webui/sync_js_api.h"
#include "sync/gui/webui/ui_core.h"
#include "sync/jobs/job_links.h"
#include "sync/jobs/share_files_job.h"
#include "sync/jobs/transfer_job.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_link.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/settings_file.h"
#include "sync/settings/sync_error.h"
#include "sync/transfer/base_transfer.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/files/storage_paths.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/strfmt.h"

namespace {

using P = SyncApiActionSource;

// The job a request names by "id": any transfer job of the core; a missing,
// unreadable or zero id names none.
TransferJob* JobByParam(UiCore& core, const BencodedDict& params) {
    uint64_t id = 0;
    if (JSApiParams::GetUInt64(params, "id", &id) != 1 || id == 0) return nullptr;
    return dynamic_cast<TransferJob*>(core.FindTransferJob(id));
}

void WriteJobResult(BencodedDict& reply, TransferJob* job, int32_t code) {
    BencodedDict value;
    if (job != nullptr) {
        value.SetText("id",
                      Strfmt_String("%Lu", static_cast<unsigned long long>(job->GetTransferId())));
    } else {
        if (code == 0) code = SE_UNKNOWN_ERROR;
        value.SetInt("error", code);
        value.SetText("message", SyncErrorToText(static_cast<SYNC_ERROR>(code)));
    }
    reply.Insert("value", value);
}

// The download folder a request names, before the storage check: absolute,
// no link itself, outside this program's storage folder. SE_NO_ERROR or the
// reason.
SYNC_ERROR PrecheckDownloadFolder(const std::string& path) {
    if (path.empty() || !IsAbsolutePath(path.c_str()) || path.find('\0') != std::string::npos)
        return SE_FS_NO_FOLDER;
    // The folder named itself: a link is not followed to what it names.
    std::string named = path;
    while (named.size() > 1 && named.back() == '/') named.pop_back();
    struct stat status;
    if (lstat(named.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) return SE_FS_RESTRICTED_AREA;
    const std::string normal = NormalizePath(path);
    const char* storage = GetStoragePath();
    if (storage != nullptr && IsPathAtOrBelow(normal, storage)) return SE_FS_RESTRICTED_AREA;
    return SE_NO_ERROR;
}

// The whole check of a download folder a request names: the above, the
// directory root's verdict, then the storage check (which makes a missing
// directory); what it leaves must be a directory.
SYNC_ERROR CheckDownloadFolder(UiCore& core, const std::string& path) {
    SYNC_ERROR code = PrecheckDownloadFolder(path);
    if (code != SE_NO_ERROR) return code;
    std::string canonical;
    if (!core.IsPathAllowed(path, 0, &canonical)) return SE_FS_RESTRICTED_AREA;
    const std::string normal = NormalizePath(path);
    code = BaseTransfer::CheckStoragePath(normal, nullptr);
    if (code != SE_NO_ERROR) return code;
    struct stat status;
    if (lstat(normal.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return SE_FS_NO_FOLDER;
    return SE_NO_ERROR;
}

// The core as opening a link needs it.
class UiJobLinkHost final : public JobLinkHost {
public:
    explicit UiJobLinkHost(UiCore& core) : core_(core) {}
    bool HasTransferOfFolder(const ByteVector& folder_id) override {
        return core_.HasTransferOfFolder(folder_id);
    }
    TransferJob* CreateTransferJob(int32_t type, std::shared_ptr<FolderKey> key,
                                   const std::string& path, SYNC_ERROR* error) override {
        return core_.CreateTransferJob(type, std::move(key), path, error);
    }

private:
    UiCore& core_;
};

}  // namespace

unsigned int SyncJSApi::ApiAddMasterJob(const BencodedDict&, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    SYNC_ERROR error = SE_NO_ERROR;
    TransferJob* job = key ? core().CreateTransferJob(TransferJob::kMasterShareFilesJob,
                                                      std::move(key), std::string(), &error)
                           : nullptr;
    if (job != nullptr && !job->IsMaster()) job = nullptr;
    WriteJobResult(reply, job, static_cast<int32_t>(error));
    return kOk;
}

unsigned int SyncJSApi::ApiAddPathToJob(const BencodedDict& params, BencodedDict& reply, P) {
    std::string path;
    if (!JSApiParams::GetText(params, "path", &path)) return Fail(reply, "path is not specified");
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    TransferJob* job = JobByParam(core(), params);
    if (job == nullptr) return Fail(reply, "can't find job by id");
    if (!job->IsMaster()) return Fail(reply, "job is not master");
    // Only what the directory root lets the pages reach may be shared.
    std::string canonical;
    if (!core().IsPathAllowed(path, 0, &canonical)) {
        BencodedDict refused;
        refused.SetInt64("result", 0);
        reply.Insert("value", refused);
        return kOk;
    }
    std::string name;
    if (IsAbsolutePath(path.c_str())) {
        struct stat status;
        // The path itself, never what a link names: a link is refused below.
        if (lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            std::string trimmed = path;
            while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
            name = trimmed.substr(trimmed.find_last_of('/') + 1);
        }
    }
    BencodedDict value;
    value.SetInt64("result", job->AddPath(path, name) ? 1 : 0);
    reply.Insert("value", value);
    return kOk;
}

unsigned int SyncJSApi::ApiCommitMasterJob(const BencodedDict& params, BencodedDict& reply, P) {
    std::string way;
    if (!JSApiParams::GetText(params, "way", &way) || way.empty()) way = "app-menu";
    // "bulk" counts only as a number of the request, never as a text.
    const bool bulk = params.GetInt64("bulk", 0) != 0;
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    TransferJob* job = JobByParam(core(), params);
    if (job == nullptr) return Fail(reply, "can't find job by id");
    if (!job->IsMaster()) return Fail(reply, "job is not master");
    job->Commit();
    BencodedDict value;
    value.SetText("link", TransferJob::CreateLink(*job, std::string()));
    reply.Insert("value", value);
    if (std::shared_ptr<Stat> stat = core().GetStat()) stat->SendShareFileSentEvent(way, bulk);
    return kOk;
}

unsigned int SyncJSApi::ApiAddSlaveJob(const BencodedDict& params, BencodedDict& reply, P) {
    std::string link_text;
    std::string path;
    if (!JSApiParams::GetText(params, "link", &link_text) ||
        !JSApiParams::GetText(params, "path", &path))
        return Fail(reply, "missing params");
    const SyncLink link(link_text);
    if (link.type != SyncLink::kTransferJobLink) return Fail(reply, "link is not valid");
    if (!FolderKey::CreateFromSecret(link.secret)) return Fail(reply, "key is not valid");
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    int32_t code = CheckDownloadFolder(core(), path);
    TransferJob* job = nullptr;
    if (code == SE_NO_ERROR) {
        UiJobLinkHost host(core());
        job = CreateJobFromLink(host, link_text, NormalizePath(path), &code);
    }
    WriteJobResult(reply, job, code);
    if (std::shared_ptr<Stat> stat = core().GetStat()) stat->SendShareFileReceivedEvent("app-menu");
    return kOk;
}

unsigned int SyncJSApi::ApiCreateJobLink(const BencodedDict& params, BencodedDict& reply, P) {
    std::string name;
    JSApiParams::GetText(params, "name", &name);
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    TransferJob* job = JobByParam(core(), params);
    if (job == nullptr) return Fail(reply, "can't find job by id");
    BencodedDict value;
    value.SetText("link", TransferJob::CreateLink(*job, name));
    reply.Insert("value", value);
    return kOk;
}

unsigned int SyncJSApi::ApiGetSharedFiles(const BencodedDict& params, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    TransferJob* job = JobByParam(core(), params);
    if (job == nullptr) return Fail(reply, "can't find job by id");
    BencodedList files;
    for (const std::string& name : job->GetSharedFiles()) files.AppendText(name.c_str());
    BencodedDict value;
    value.Insert("files", files);
    reply.Insert("value", value);
    return kOk;
}

unsigned int SyncJSApi::ApiRemoveJob(const BencodedDict& params, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    TransferJob* job = JobByParam(core(), params);
    if (job == nullptr) return Fail(reply, "can't find job by id");
    core().RemoveTransferJob(job);
    return kOk;
}

unsigned int SyncJSApi::ApiJobPref(const BencodedDict& params, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    TransferJob* job = JobByParam(core(), params);
    if (job == nullptr) return Fail(reply, "can't find folder by folderid");
    BencodedDict value;
    ReadFolderPrefs(*job, value);
    reply.Insert("value", value);
    return kOk;
}

unsigned int SyncJSApi::ApiSetJobPref(const BencodedDict& params, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    TransferJob* job = JobByParam(core(), params);
    if (job == nullptr) return Fail(reply, "can't find folder by folderid");
    ApplyFolderPrefs(*job, params);
    return kOk;
}

unsigned int SyncJSApi::ApiSetJobTtl(const BencodedDict& params, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    TransferJob* job = JobByParam(core(), params);
    if (job == nullptr || !job->IsMaster()) return Fail(reply, "can't find job by id");
    std::string text;
    if (!JSApiParams::GetText(params, "ttl", &text)) return Fail(reply, "can't find ttl param");
    // Leading digits count; any other text reads as 0 (no expiration).
    int64_t ttl = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        ttl = ttl > (INT64_MAX - 9) / 10 ? INT64_MAX : ttl * 10 + (c - '0');
    }
    job->SetExpiration(ttl);
    BencodedDict value;
    value.SetInt64("ttl", job->GetExpiration());
    reply.Insert("value", value);
    return kOk;
}

unsigned int SyncJSApi::ApiFileJobPath(const BencodedDict&, BencodedDict& reply, P) {
    BencodedDict value;
    value.SetText("path", GetDownloadsFolderPath(core().GetGeneralSettings()));
    value.SetBool("show_always", core().GetGeneralSettings().show_share_file_dialog.load());
    reply.Insert("value", value);
    return kOk;
}

unsigned int SyncJSApi::ApiSetFileJobPath(const BencodedDict& params, BencodedDict& reply, P) {
    // The path check takes the core lock: it comes first, in the lock order.
    CoreLock lock;
    std::lock_guard<std::recursive_mutex> guard(mutex());
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    if (JSApiParams::Has(params, "show_always")) {
        const bool show = JSApiParams::GetBool(params, "show_always", false);
        // The switch applies at once, as the dialog expects; it is written
        // to the settings file with the next path saved.
        core().GetGeneralSettings().show_share_file_dialog.store(show);
        reply.SetBool("show_always", show);
    }
    std::string path;
    if (!JSApiParams::GetText(params, "path", &path)) return kOk;
    const SYNC_ERROR code = CheckDownloadFolder(core(), path);
    if (code != SE_NO_ERROR) {
        reply.SetText("error", SyncErrorToText(code));
        return kFailed;
    }
    core().GetGeneralSettings().downloads_folder_path.Set(NormalizePath(path));
    SaveSettings();
    reply.SetText("path", NormalizePath(path));
    return kOk;
}
