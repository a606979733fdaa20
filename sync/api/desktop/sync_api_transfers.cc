// The version-1 transfer job commands: list, create, feed, drive and remove
// the core's transfer jobs.
#include "sync/api/desktop/sync_api.h"
#include "sync/folder_status/folder_state.h"
#include "sync/jobs/transfer_job.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/directory_root.h"
#include "sync/settings/sync_error.h"
#include "sync/util/benc_entity.h"

namespace {

// Keeps what follows the last slash: "/a/b/run.log" gives "run.log", a path without a slash comes
// back whole, and one that ends in a slash gives an empty string.
std::string FileNamePart(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The cast gives null both when no transfer matches and when the match is not a TransferJob, so
// callers cover both cases with one null test.
TransferJob* SyncApi::FindJob(const BencodedDict& params) {
    return dynamic_cast<TransferJob*>(FindTransferJob(params));
}

// Starts each record with WriteTransferRecord and completes it from the job itself. Transfers that
// are not a TransferJob are skipped, so the list can be shorter than the core's; with no jobs it
// is an empty list and still kOk.
int SyncApi::GetTransfers(BencodedDict* params, std::string& out) {
    (void)params;
    BencodedList list;
    for (BaseTransfer* transfer : core_->GetTransferJobs()) {
        auto* job = dynamic_cast<TransferJob*>(transfer);
        if (job == nullptr) continue;
        BencodedDict record;
        WriteTransferRecord(*job, record);
        // Drops any "type" that WriteTransferRecord left, so that the key holds only the master or
        // slave word set next.
        record.Erase("type");
        record.SetText("type", job->IsMaster() ? "master" : "slave");
        record.SetText("state", TransferJob::GetStateName(job->GetState()));
        record.SetText("status", job->GetStatusName());
        record.SetInt64("expiration", job->GetExpiration());
        // The per-transfer events logs are not kept by this build.
        record.SetText("script_log_file", "");
        record.SetText("script_status_file", FileNamePart(job->GetStatusFilePath()));
        BencodedList warnings;
        job->GetFolderState().SerializeWarnings(warnings, false, false);
        record.Insert("warnings", warnings);
        BencodedList errors;
        job->GetFolderState().SerializeErrors(errors);
        record.Insert("errors", errors);
        record.SetInt64("finish_time", job->GetFinishTime());
        const int32_t type = job->GetJobType();
        // Jobs that send list their sources as pairs, jobs that receive name one "dir". A type in
        // neither branch, such as kScriptOnlyTransferJob, gets neither key, so a reader of the
        // reply must not count on them.
        if (type == TransferJob::kMasterTransferJob ||
            type == TransferJob::kContinuousMasterTransferJob ||
            type == TransferJob::kMasterShareFilesJob) {
            BencodedList paths;
            for (const TransferJob::PathPair& pair : job->GetPathList()) {
                BencodedDict item;
                item.SetText("disk_path", pair.path);
                item.SetText("tree_path", pair.tree_path);
                paths.Append(item);
            }
            record.Insert("paths", paths);
        } else if (type == TransferJob::kSlaveTransferJob ||
                   type == TransferJob::kSlaveShareFilesJob) {
            record.SetText("dir", job->GetDestination());
        }
        list.Append(record);
    }
    out = ToJson(list);
    return kOk;
}

// Creates a job from an optional secret, dir and type; without a secret a new one is generated.
// Malformed parameters end in kInvalidParameter, while a creation the core refuses still returns
// kOk and carries its reason in "error" and "message".
int SyncApi::AddTransfer(BencodedDict* params, std::string& out) {
    const std::string secret =
        Has(*params, "secret") ? Text(*params, "secret") : SyncSecret::GenerateA();
    const std::string dir = Has(*params, "dir") ? Text(*params, "dir") : std::string();
    // A C file call stops at the first NUL byte, so a dir of "/data", NUL, "x" would be opened as
    // "/data". Such a value is refused before a job can be made from it.
    if (dir.find('\0') != std::string::npos) return kInvalidParameter;
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(secret);
    int32_t type = 0;
    if (Has(*params, "type")) {
        // A type that is given wins over the one derived from the key. Only 0 to 5 pass: -1, 6 and
        // a value that Int32 cannot read are refused.
        if (!Int32(*params, "type", &type) || type < 0 || type > 5) {
            DebugLog(0x400, "APIv1: got invalid transfer type %d", static_cast<int>(type));
            return kInvalidParameter;
        }
    } else if (key && key->CanWrite()) {
        // With no type given, the key and dir decide. A key that can write makes a master job when
        // dir is empty and a continuous master job when it is set; a null key or one that cannot
        // write falls through to a slave job.
        type = dir.empty() ? TransferJob::kMasterTransferJob
                           : TransferJob::kContinuousMasterTransferJob;
    } else {
        type = TransferJob::kSlaveTransferJob;
    }
    SYNC_ERROR error = SE_NO_ERROR;
    // The key is moved into the call, so nothing below may use it.
    TransferJob* job = core_->CreateTransferJob(type, std::move(key), dir, &error);
    BencodedDict reply;
    // Gives a null job a reason when the core set none. The success branch below depends on this:
    // it dereferences job on the strength of SE_NO_ERROR alone.
    if (job == nullptr && error == SE_NO_ERROR) error = SE_SM_INVALID_FOLDER_TYPE;
    reply.SetInt64("error", static_cast<int64_t>(error));
    if (error == SE_NO_ERROR) {
        reply.SetInt64("id", static_cast<int64_t>(TransferIdOf(*job)));
    } else {
        reply.SetText("message", SyncErrorToText(error));
    }
    out = ToJson(reply);
    return kOk;
}

// An id that finds no job is a parameter error; a removal the core turns down is a completed call
// that answers 1.
int SyncApi::RemoveTransfer(BencodedDict* params, std::string& out) {
    if (!Has(*params, "id")) return kMissingParameter;
    TransferJob* job = FindJob(*params);
    if (job == nullptr) return kInvalidParameter;
    out = ErrorReply(core_->RemoveTransferJob(job) ? 0 : 1);
    return kOk;
}

int SyncApi::AddTransferPath(BencodedDict* params, std::string& out) {
    if (!Has(*params, "id") || !Has(*params, "path") || !Has(*params, "tree_path"))
        return kMissingParameter;
    TransferJob* job = FindJob(*params);
    // Only a master job takes source paths, so an id of any other job is refused just like an
    // unknown one.
    if (job == nullptr || !job->IsMaster()) return kInvalidParameter;
    const std::string path = Text(*params, "path");
    const std::string tree_path = Text(*params, "tree_path");
    if (path.find('\0') != std::string::npos || !IsTreePath(tree_path)) return kInvalidParameter;
    // A source outside the places folders may use is nobody's to share.
    if (!core_->IsPathAllowed(path, DirectoryRoot::kFolder)) {
        LogMessage(LOG_API, "APIv1: add_transfer_path refused: place not allowed");
        out = ErrorReply(1);
        return kOk;
    }
    // A path the job refuses answers 1, the same as a place that is not allowed; only the log line
    // above tells the two apart.
    out = ErrorReply(job->AddPath(path, tree_path) ? 0 : 1);
    return kOk;
}

// Makes every check that can refuse the request before the first setter runs, so a refused request
// leaves the job as it was.
int SyncApi::SetTransferCommand(BencodedDict* params, std::string& out) {
    if (!Has(*params, "id") || !Has(*params, "command")) return kMissingParameter;
    TransferJob* job = FindJob(*params);
    if (job == nullptr) return kInvalidParameter;
    // A receiving job has no pre-indexing script and no commit of its own:
    // asked for either, nothing of the request is applied.
    const bool master_side =
        job->IsMaster() || job->GetJobType() == TransferJob::kScriptOnlyTransferJob;
    if (!master_side && (Has(*params, "master_command") || Has(*params, "commit")))
        return kInvalidParameter;
    const std::string command = Text(*params, "command");
    // "command" has to be present but may be empty, for example when only a commit is wanted.
    // Empty text leaves the job's command alone, here and for the two optional commands below, so
    // none of them can be cleared this way.
    if (!command.empty()) job->SetCommand(TransferJob::CommandForEverySystem(command));
    if (Has(*params, "master_command")) {
        const std::string text = Text(*params, "master_command");
        if (!text.empty()) job->SetMasterCommand(TransferJob::CommandForEverySystem(text));
    }
    if (Has(*params, "complete_command")) {
        const std::string text = Text(*params, "complete_command");
        if (!text.empty()) job->SetCompleteCommand(TransferJob::CommandForEverySystem(text));
    }
    // Commit comes after the setters, so commands sent in the same request are already on the job
    // when it is committed.
    if (Has(*params, "commit")) job->Commit();
    core_->folders().RequestSave();
    out = ErrorReply(0);
    return kOk;
}

// Takes a job of either role. The reply is 0 once CompleteTransfer has been called.
int SyncApi::SetTransferCompleted(BencodedDict* params, std::string& out) {
    if (!Has(*params, "id")) return kMissingParameter;
    TransferJob* job = FindJob(*params);
    if (job == nullptr) return kInvalidParameter;
    job->CompleteTransfer();
    out = ErrorReply(0);
    return kOk;
}

int SyncApi::SetTransferTtl(BencodedDict* params, std::string& out) {
    if (!Has(*params, "id") || !Has(*params, "ttl")) return kMissingParameter;
    TransferJob* job = FindJob(*params);
    if (job == nullptr) return kInvalidParameter;
    uint64_t ttl = 0;
    // A time to live beyond a century is no deadline any clock reaches.
    constexpr uint64_t kMaxTtl = 100ull * 365 * 86400;
    // The limit is 100 * 365 * 86400 = 3,153,600,000 seconds, more than a signed 32-bit number
    // holds, hence the 64-bit types. It also keeps the cast to int64_t below from changing the
    // value.
    if (!Unsigned(*params, "ttl", &ttl) || ttl > kMaxTtl) return kInvalidParameter;
    job->SetExpiration(static_cast<int64_t>(ttl));
    core_->folders().RequestSave();
    BencodedDict reply;
    // Read back from the job, so the caller sees the expiration the job now holds and not an echo
    // of the ttl it sent.
    reply.SetInt64("expiration", job->GetExpiration());
    out = ToJson(reply);
    return kOk;
}
