/*
 * Turns a request into a command object and follows it to its reply. ProcessRequest filters out
 * cached and duplicate requests, then StartRequest runs the command, which ends up in running_, in
 * waiting_ when its folder's policy transfer has not come yet, or answered with an error.
 * AddTransfer stores such a transfer and restarts a request waiting for it. Commands call back
 * through this object to get folders and to finish, and OnRequestCompleted sends the reply and
 * drops the command from running_.
 */
#include "sync/jobs/job_engine_job.h"

#include <algorithm>
#include <exception>

#include "sync/fs/script_launcher.h"
#include "sync/jobs/job_engine_cache.h"
#include "sync/jobs/job_engine_run_function.h"
#include "sync/jobs/job_engine_sync_commands.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"

namespace HalvernCpu {

namespace {

constexpr uint32_t kProgress = 0x20800000;
constexpr uint32_t kDetail = 0x10800000;

}  // namespace

// Built on the first call, so it does not depend on the initialization order of other files'
// globals. Names are compared exactly, including case.
const std::vector<std::pair<std::string, CommandFactory>>& CommandTable() {
    static const std::vector<std::pair<std::string, CommandFactory>> table = {
        {"runfunction", &CtorCall<RunFunction>},      {"recvfiles", &CtorCall<RecvFunction>},
        {"checkrecv", &CtorCall<CheckRecvFunction>},  {"sendfiles", &CtorCall<SendFunction>},
        {"stopsending", &CtorCall<StopSendFunction>}, {"cancel", &CtorCall<CancelRequestsFunction>},
    };
    return table;
}

// The server pointer is not owned and is used without a null check, so it must be non-null and
// outlive this object; Job guarantees both.
JobImpl::JobImpl(std::string job_id, IServerMsgCallback* server,
                 std::shared_ptr<GeneralSettings> general)
    : job_id_(std::move(job_id)),
      server_(server),
      general_(GeneralSettingsOrProcess(std::move(general))) {
    DebugLog(kProgress, "HCPU Job=%s created", job_id_.c_str());
}

JobImpl::~JobImpl() = default;

void JobImpl::ProcessRequest(const BencodedDict& request) {
    const BencEntity* id_object = request.Find("id");
    if (id_object == nullptr || !id_object->IsDict())
        throw std::runtime_error("missing request id");
    const RequestId id(*id_object);
    // On a hit the cache answers through OnRequestCompleted on this object, possibly later from a
    // store job, so nothing more may be started here.
    if (ICache* cache = GetResponseCache(); cache != nullptr && cache->Get(id, this)) {
        DebugLog(kDetail, "HCPU Job=%s Request completed from cache", job_id_.c_str());
        return;
    }
    const auto same = [&id](const std::shared_ptr<AbstractRequest>& other) {
        return other && other->GetRequestId() == id;
    };
    // Waiting requests count as in progress too; otherwise a repeat sent before the policy
    // transfer arrives would run the command twice.
    if (std::any_of(running_.begin(), running_.end(), same) ||
        std::any_of(waiting_.begin(), waiting_.end(),
                    [&same](const Waiting& waiting) { return same(waiting.request); })) {
        DebugLog(kDetail, "HCPU Job=%s Request is already in progress, skip", job_id_.c_str());
        return;
    }
    // A request without a "cmd" text is refused like one the table lacks.
    const BencEntity* cmd_value = request.Find("cmd");
    const std::string cmd =
        cmd_value != nullptr && cmd_value->IsString() ? cmd_value->GetText() : std::string();
    for (const auto& [name, factory] : CommandTable()) {
        if (name == cmd) {
            StartRequest(factory(request, this));
            return;
        }
    }
    // Thrown before a command object exists, so it bypasses CompleteWithError and is left to the
    // caller's catch.
    throw std::runtime_error("unknown command `" + cmd + "`");
}

void JobImpl::StartRequest(const std::shared_ptr<AbstractRequest>& request) {
    DebugLog(kDetail, "HCPU Job=%s restarting request id=%s", job_id_.c_str(),
             request->GetRequestId().GetKey().c_str());
    try {
        // The command sees the other running requests but not itself, as it is added only
        // afterwards. A false result means there is nothing left to track.
        if (request->Run(running_)) {
            running_.push_back(request);
            DebugLog(kDetail, "HCPU Job=%s request queued for execution", job_id_.c_str());
        }
    } catch (const TransferPending& pending) {
        DebugLog(kProgress,
                 "HCPU Job=%s transfer policy for folder=%s is not available yet, command queued",
                 job_id_.c_str(), pending.GetKey() ? pending.GetKey()->GetIdHex().c_str() : "");
        // Parking is not a failure: no reply goes out, and Run is called again from its start once
        // the transfer arrives.
        waiting_.push_back(Waiting{pending.GetKey(), request});
    } catch (const std::exception& error) {
        // The error is answered first and then rethrown, so the caller can log it as well.
        request->CompleteWithError(error.what());
        throw;
    }
}

void JobImpl::AddTransfer(const std::shared_ptr<FolderKey>& key, const BencodedDict& transfer) {
    if (!key) return;
    const std::string folder = key->GetIdHex();
    DebugLog(kProgress, "HCPU Job=%s New transfer id=%s allocated", job_id_.c_str(),
             folder.c_str());
    // Stored before any restart, because the restarted command looks it up in GetOrCreateFolder
    // and would otherwise be parked again.
    transfers_[folder].CopyFrom(transfer);
    auto found = std::find_if(waiting_.begin(), waiting_.end(), [&key](const Waiting& waiting) {
        return waiting.key && waiting.key->IsSameFolder(*key);
    });
    if (found == waiting_.end()) return;
    std::shared_ptr<AbstractRequest> request = found->request;
    // Taken out before the start, since StartRequest may append to waiting_ again and invalidate
    // the iterator; the local pointer keeps the request alive meanwhile.
    waiting_.erase(found);
    StartRequest(request);
}

bool JobImpl::CancelAllRequests() {
    // Iterates over a copy because a cancelled command may call RemoveRequest, which erases from
    // running_; the copied pointers also keep each command alive through its Cancel.
    const RunningRequests snapshot = running_;
    for (const std::shared_ptr<AbstractRequest>& request : snapshot) request->Cancel(true);
    running_.clear();
    return true;
}

void JobImpl::OnRequestCompleted(const std::shared_ptr<AbstractRequest>& request,
                                 const BencodedDict& reply) {
    // SendResponse takes a modifiable dictionary, so it gets a copy and the caller's reply stays
    // as it was.
    BencodedDict message;
    message.CopyFrom(reply);
    server_->SendResponse(message);
    // The request is null for replies from the cache, which have no command to remove.
    if (request) RemoveRequest(request);
}

// Finds the command by object identity. One that is not listed, such as a command finishing inside
// its own Run, is ignored.
void JobImpl::RemoveRequest(const std::shared_ptr<AbstractRequest>& request) {
    auto found = std::find(running_.begin(), running_.end(), request);
    if (found != running_.end()) running_.erase(found);
}

// An existing folder at that path is returned as it is, without calling customise. Without one, a
// missing policy transfer throws TransferPending, which StartRequest catches to park the command,
// so callers must let it pass through.
BaseTransfer* JobImpl::GetOrCreateFolder(const std::string& secret, const std::string& location,
                                         const std::function<void(BencodedDict&)>& customise,
                                         int*) {
    // A secret that makes no key must never become a folder without one.
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(secret);
    if (!key || !key->IsValid()) throw std::runtime_error("invalid secret");
    if (BaseTransfer* existing = server_->FindFolder(*key, location)) return existing;
    auto stored = transfers_.find(key->GetIdHex());
    if (stored == transfers_.end()) throw TransferPending(key);
    // Edits the stored transfer in place, so a later creation of the same folder starts from these
    // changes.
    if (customise) customise(stored->second);
    DebugLog(kProgress, "HCPU Job=%s requesting new sync at %s", job_id_.c_str(), location.c_str());
    BaseTransfer* made = server_->CreateJobFolder(key, stored->second);
    if (made == nullptr) throw std::runtime_error("Failed setting up sync folder");
    return made;
}

BaseTransfer* JobImpl::FindFolderBySecret(const std::string& secret) {
    return server_->FindFolderBySecret(secret);
}

void JobImpl::RemoveFolder(BaseTransfer* folder) {
    server_->RemoveFolder(folder);
}

// Passed on by reference, so the caller may still own the script after the call.
void JobImpl::LaunchScript(std::unique_ptr<ExecuteScriptJob>& job) {
    server_->LaunchScript(job);
}

}  // namespace HalvernCpu
