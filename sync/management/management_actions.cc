/*
 * Carries out the actions a management server asks for by name and answers them by token.
 * HandleActionRequest finds the name in a map filled at construction; the handler found there may
 * answer at once, start a realtime session or hand an upload to the host. Work that runs as a Job
 * is listed in running_ under its token, where a cancel finds it, and leaves that map on
 * completion. SetClient has to come before the first request, since replies, sessions and uploads
 * all go through the client, which is held weakly.
 */
#include "sync/management/management_actions.h"

#include <cerrno>
#include <utility>

#include "sync/fs/disk_io.h"
#include "sync/logging/pnlog.h"
#include "sync/management/managed_client.h"
#include "sync/util/benc_json.h"
#include "sync/util/platform/platform_services.h"
#include "sync/util/posix/util_posix.h"
#include "sync/util/strfmt.h"

namespace {

constexpr uint32_t kTrace = 0x10200000;

}  // namespace

// A non-zero code makes ActionRestart reply with an error instead of "Ok".
uint32_t NullManagementActionHost::RestartApplication() {
    return ENOSYS;
}

// Lists the job in running_ on construction, before it is queued, so a repeated token is refused
// and a cancel can find it from the start. The handler must not be null. An entry already under
// the token would be replaced, which is why HandleActionRequest checks the token first.
ManagementActions::Job::Job(const std::shared_ptr<ManagementActions>& handler, std::string token)
    : handler_(handler), token_(std::move(token)), control_(std::make_shared<JobControl>()) {
    SetCompletionQueue(0);
    handler->running_[token_] = control_;
}

// Does not touch running_: a job destroyed without Complete or Leave keeps its token taken unless
// QueueJob erased the entry.
ManagementActions::Job::~Job() = default;

// A cancelled job sends no result but still leaves running_, which frees its token. Once the
// handler is gone there is neither a map nor a client to tell, so nothing happens.
void ManagementActions::Job::Complete() {
    std::shared_ptr<ManagementActions> handler = handler_.lock();
    if (!handler) return;
    if (!IsCancelled()) handler->SendActionReply(token_, info_, error_);
    Leave();
}

void ManagementActions::Job::Leave() {
    std::shared_ptr<ManagementActions> handler = handler_.lock();
    if (!handler) return;
    auto it = handler->running_.find(token_);
    // The token may by now belong to a later job. Comparing the control objects means a job
    // removes its own entry and not its successor's.
    if (it != handler->running_.end() && it->second == control_) handler->running_.erase(it);
}

// For example, action "open log" with error 2 gives "Failed to open log: ", the text for errno 2,
// then " (code: 2)". Once this text is set, SendActionReply sends it and leaves info_ out.
void ManagementActions::Job::SetError(const char* action, int error) {
    error_ =
        Strfmt_String("Failed to %s: %s (code: %d)", action, ErrnoToString(error).c_str(), error);
}

// A null host is replaced by the null one, so the handlers use host_ without checking it. A
// negative drive id is accepted here, but QueueJob then refuses every job.
ManagementActions::ManagementActions(std::weak_ptr<DiskIO> disk, int64_t drive_id,
                                     std::shared_ptr<ManagementActionHost> host)
    : disk_(std::move(disk)),
      drive_id_(drive_id),
      host_(host ? std::move(host) : std::make_shared<NullManagementActionHost>()) {
    InitActionsMap();
}

// The keys are the action names as the server sends them, matched exactly, case included. The
// handlers capture a bare this, which holds because they are stored in a member of the same
// object.
void ManagementActions::InitActionsMap() {
    using Member = bool (ManagementActions::*)(const std::string&, const BencodedDict&);
    const std::pair<const char*, Member> table[] = {
        {"upload_logs", &ManagementActions::ActionUploadLogs},
        {"upload_events_log", &ManagementActions::ActionUploadEventsLogs},
        {"cancel_upload_events_log", &ManagementActions::ActionCancelUploadEventsLogs},
        {"get_detailed_info", &ManagementActions::ActionGetDetailedInfo},
        {"set_device_name", &ManagementActions::ActionSetDeviceName},
        {"restart", &ManagementActions::ActionRestart},
        {"get_folders_list", &ManagementActions::ActionGetFoldersList},
        {"createDirectory", &ManagementActions::ActionCreateDirectory},
        {"testNetworkSpeed", &ManagementActions::ActionTestNetSpeed},
    };
    // The realtime handlers ignore their token argument and send no action reply; the session kind
    // alone tells the five apart.
    actions_["sendRealtimeStats"] = [this](const std::string&, const BencodedDict& request) {
        return StartRealtimeSession(RealtimeSession::kStats, request);
    };
    actions_["sendTransfersActivity"] = [this](const std::string&, const BencodedDict& request) {
        return StartRealtimeSession(RealtimeSession::kActivity, request);
    };
    actions_["sendActiveConnections"] = [this](const std::string&, const BencodedDict& request) {
        return StartRealtimeSession(RealtimeSession::kConnections, request);
    };
    actions_["sendConnectivity"] = [this](const std::string&, const BencodedDict& request) {
        return StartRealtimeSession(RealtimeSession::kConnectivity, request);
    };
    actions_["sendFolderScanStats"] = [this](const std::string&, const BencodedDict& request) {
        return StartRealtimeSession(RealtimeSession::kScans, request);
    };
    for (const auto& entry : table) {
        // Copied out of the table, which is gone when this method returns, while the lambda lives
        // on in the map.
        const Member member = entry.second;
        actions_[entry.first] = [this, member](const std::string& token,
                                               const BencodedDict& request) {
            return (this->*member)(token, request);
        };
    }
}

// Must be called on an object already owned by a shared_ptr, so not from the constructor:
// otherwise weak_from_this() is empty and both hooks do nothing. The client stores the hooks, so
// they hold it weakly; a strong pointer would make the client keep itself alive.
void ManagementActions::SetClient(const std::shared_ptr<ManagedClient>& client) {
    client_ = client;
    std::weak_ptr<ManagementActions> weak = weak_from_this();
    std::weak_ptr<ManagedClient> weak_client = client;
    client->SetConnectedTickHook([weak, weak_client](int64_t now) {
        std::shared_ptr<ManagementActions> actions = weak.lock();
        std::shared_ptr<ManagedClient> locked = weak_client.lock();
        // Both objects stay locked for the length of the call, so neither can be destroyed while
        // the sessions send.
        if (actions && locked) actions->sessions_.OnTick(now, *locked, actions->GetHost());
    });
    client->SetScanStatsHook([weak, weak_client] {
        std::shared_ptr<ManagementActions> actions = weak.lock();
        std::shared_ptr<ManagedClient> locked = weak_client.lock();
        if (actions && locked) actions->sessions_.PushScanStats(*locked, actions->GetHost());
    });
}

bool ManagementActions::StartRealtimeSession(RealtimeSession::Kind kind,
                                             const BencodedDict& request) {
    std::shared_ptr<ManagedClient> client = client_.lock();
    if (!client) return false;
    // The start time comes from the same steady clock that the tick hook passes as now, so the two
    // can be compared.
    sessions_.Start(kind, request, client->GetSteadySeconds(), *host_);
    return true;
}

std::vector<std::string> ManagementActions::GetActionNames() const {
    std::vector<std::string> names;
    for (const auto& entry : actions_) names.push_back(entry.first);
    return names;
}

// A message of another kind, or one without an action or a token, is dropped without a reply, and
// an unknown action name is only logged. A handler's false result also adds just a log line: the
// server learns of a failure only from what the handler itself sends.
void ManagementActions::HandleActionRequest(const BencodedDict& message) {
    if (client_.expired()) {
        SOFT_ASSERT(!"an action without its management client");
        return;
    }
    const BencEntity* action = message.Find("action");
    const BencEntity* token_entity = message.Find("token");
    if (message.GetText("m") != "action" || action == nullptr || token_entity == nullptr) return;
    const std::string name = action->GetText();
    const std::string token = token_entity->GetText();
    SOFT_ASSERT(!actions_.empty());
    auto found = actions_.find(name);
    if (found == actions_.end()) {
        DebugLog(kTrace, "MCActionsHandler[%p]: Got unexpected action request: %.64S",
                 static_cast<void*>(this), name.c_str());
        return;
    }
    // One job per token: a second request for a token still running would
    // leave the first one impossible to cancel or tell apart.
    if (running_.count(token) > 0) {
        SendActionReply(token, std::string(), "An action with this token is already running");
        DebugLog(kTrace, "MCActionsHandler[%p]: Action %.64S has failed", static_cast<void*>(this),
                 name.c_str());
        return;
    }
    if (!found->second(token, message))
        DebugLog(kTrace, "MCActionsHandler[%p]: Action %.64S has failed", static_cast<void*>(this),
                 name.c_str());
}

// Returns the reply for the caller to send. Cancelling does not remove the entry; the job does
// that when it leaves, so until then the token stays taken and a new request with it is refused.
BencodedDict ManagementActions::HandleActionCancel(const BencodedDict& message) {
    const std::string token = message.GetText("token");
    BencodedDict reply;
    reply.SetText("m", "action_cancel");
    reply.SetText("token", token);
    auto found = running_.find(token);
    if (found == running_.end())
        reply.SetText("error", "Not Found");
    else {
        // The entry may go while its hook runs.
        std::shared_ptr<JobControl> control = found->second;
        // Set before the hook runs, so work that the hook interrupts already finds itself
        // cancelled.
        control->cancelled.store(true);
        if (control->on_cancel) control->on_cancel();
    }
    return reply;
}

// An error wins over info, and the two are never sent together. With both empty the reply holds
// just "m" and "token", which is how ActionSetDeviceName reports success. No delivery confirmation
// is asked for, and without a client the reply is dropped.
void ManagementActions::SendActionReply(const std::string& token, const std::string& info,
                                        const std::string& error) {
    std::shared_ptr<ManagedClient> client = client_.lock();
    if (!client) return;
    BencodedDict reply;
    reply.SetText("m", "action");
    reply.SetText("token", token);
    if (!error.empty())
        reply.SetText("error", error);
    else if (!info.empty())
        reply.SetText("info", info);
    client->SendMessage(reply, false);
}

// Guards the uploads, whose destination comes from the request itself. It sends the refusal, so a
// caller only has to return false.
bool ManagementActions::RequireVerifiedServer(const std::string& token) {
    std::shared_ptr<ManagedClient> client = client_.lock();
    if (client && client->IsConnectionVerified()) return true;
    SendActionReply(token, std::string(), "The management server's certificate is not verified");
    return false;
}

bool ManagementActions::QueueJob(std::unique_ptr<Job> job) {
    // Copied now because the job is moved away below, and the failure paths still need its token.
    const std::string token = job->GetToken();
    // A server that floods the agent gets refusals, not a queue without end.
    if (running_.size() > kMaxRunningJobs) {
        running_.erase(token);
        SendActionReply(token, std::string(), "Too many actions are running");
        return false;
    }
    std::shared_ptr<DiskIO> disk = disk_.lock();
    if (!disk || drive_id_ < 0) {
        running_.erase(token);
        SendActionReply(token, std::string(), "Can't acquire thread pool");
        return true;
    }
    // Replaces the constructor's 0, and has to happen before the job is handed over.
    job->SetCompletionQueue(disk->GetCoreCompletionQueue());
    if (!disk->QueueJob(std::move(job), drive_id_, true)) {
        // A job that was not queued will not complete, so its entry is removed here; otherwise the
        // token would stay refused and count towards the limit.
        running_.erase(token);
        SendActionReply(token, std::string(), "Can't acquire thread pool");
    }
    return true;
}

// Puts the host part of the address in place of the first macro; text without one is returned
// unchanged. The port is cut at the last colon, so "{MANAGEMENT_HOST}/logs" with "host:8444" gives
// "host/logs", and "[::1]:8444" yields "[::1]".
std::string ManagementActions::ExpandManagementHost(const std::string& text,
                                                    const std::string& address) {
    static const std::string kMacro = "{MANAGEMENT_HOST}";
    const size_t at = text.find(kMacro);
    if (at == std::string::npos) return text;
    std::string host = address;
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos) host.resize(colon);
    std::string out = text;
    out.replace(at, kMacro.size(), host);
    return out;
}

bool ManagementActions::ActionGetDetailedInfo(const std::string& token, const BencodedDict&) {
    BencodedDict report;
    // Created up front so that the report has all four sections even when the host fills none of
    // them.
    report.AddList("transfers");
    report.AddList("trackers");
    report.AddDict("base");
    report.AddDict("settings");
    host_->WriteDetailedInfo(&report);
    // The report travels as JSON text inside the reply's "info" string, not as a nested
    // dictionary.
    SendActionReply(token, BencEntity::ToJsonString(report), std::string());
    return true;
}

bool ManagementActions::ActionSetDeviceName(const std::string& token, const BencodedDict& request) {
    if (host_->IsDeviceNameFixed()) {
        SendActionReply(token, std::string(), "Device name is specified in agent config");
        return false;
    }
    const BencEntity* entity = request.Find("name");
    // A missing name and one that is not a string both become empty and get the same refusal.
    const std::string name = entity != nullptr && entity->IsString() ? entity->GetText() : "";
    if (name.empty()) {
        SendActionReply(token, std::string(), "Device name cannot be empty");
        return false;
    }
    if (!host_->SetDeviceName(name)) {
        SendActionReply(token, std::string(), "Failed to set device name");
        return false;
    }
    SendActionReply(token, std::string(), std::string());
    return true;
}

bool ManagementActions::ActionRestart(const std::string& token, const BencodedDict&) {
    const uint32_t code = host_->RestartApplication();
    if (code == 0) {
        SendActionReply(token, "Ok", std::string());
        return true;
    }
    // Picked out before the code is treated as an errno value and turned into text.
    if (code == PlatformServices::kRestartUnderWay) {
        SendActionReply(token, std::string(), "Not supported");
        return false;
    }
    const int error = static_cast<int>(code);
    SendActionReply(
        token, std::string(),
        Strfmt_String("Failed to restart: %s (code: %d)", ErrnoToString(error).c_str(), error));
    return false;
}

bool ManagementActions::ActionUploadLogs(const std::string& token, const BencodedDict& request) {
    if (request.Find("server") == nullptr) return false;
    std::shared_ptr<ManagedClient> client = client_.lock();
    if (!client) return false;
    if (!RequireVerifiedServer(token)) return false;
    const std::string address = client->GetServerAddress();
    ManagedLogsUpload upload;
    // Both URLs may name the management host by macro, which is filled in from the client's
    // configured address and not from the request.
    upload.server = ExpandManagementHost(request.GetText("server"), address);
    upload.ping_url = ExpandManagementHost(request.GetText("ping_url"), address);
    // The token goes with the upload, because no reply is sent here once the host takes over.
    upload.token = token;
    upload.from = request.GetInt("logs_interval_from", 0);
    upload.to = request.GetInt("logs_interval_to", 0);
    upload.include_dumps = request.GetBool("include_dumps", false);
    upload.include_file_tree = request.GetBool("include_file_tree", false);
    return host_->StartLogsUpload(upload);
}

bool ManagementActions::ActionUploadEventsLogs(const std::string& token,
                                               const BencodedDict& request) {
    const BencodedList* folders = request.GetList("folders");
    if (request.Find("server") == nullptr || folders == nullptr) return false;
    std::shared_ptr<ManagedClient> client = client_.lock();
    if (!client) return false;
    if (!RequireVerifiedServer(token)) return false;
    ManagedEventsLogsUpload upload;
    upload.server = ExpandManagementHost(request.GetText("server"), client->GetServerAddress());
    upload.token = token;
    for (size_t i = 0; i < folders->GetCount(); ++i) {
        const BencEntity* entry = folders->GetAt(i);
        // An entry that is not a string becomes an empty one instead of being skipped, so
        // positions in upload.folders match those in the request.
        upload.folders.push_back(entry != nullptr && entry->IsString() ? entry->GetText() : "");
    }
    upload.estimate = request.GetBool("estimate", false);
    if (const BencodedDict* rules = request.GetDict("rules")) {
        // The upload gets its own copy of the rules, so it does not depend on how long the request
        // message lives.
        upload.rules = std::make_shared<BencodedDict>();
        upload.rules->CopyFrom(*rules);
    }
    return host_->StartEventsLogsUpload(upload);
}

// The host gets this request's token, the same field that ActionUploadEventsLogs passes in
// upload.token. No action reply is sent from here.
bool ManagementActions::ActionCancelUploadEventsLogs(const std::string& token,
                                                     const BencodedDict&) {
    host_->CancelEventsLogsUpload(token);
    return true;
}

// Sits in front of another receiver and takes the action messages for itself. A null next is
// replaced by a null receiver, but actions must be given, as it is used unchecked.
ManagementActionsReceiver::ManagementActionsReceiver(
    std::shared_ptr<ManagementActions> actions, std::shared_ptr<ManagementMessageReceiver> next)
    : actions_(std::move(actions)),
      next_(next ? std::move(next) : std::make_shared<NullManagementMessageReceiver>()) {}

void ManagementActionsReceiver::HandleAction(const BencodedDict& action) {
    actions_->HandleActionRequest(action);
}

// True even for an unknown token, because the reply is filled in that case too, with the error
// "Not Found". The reply pointer must not be null.
bool ManagementActionsReceiver::HandleActionCancel(const BencodedDict& cancel,
                                                   BencodedDict* reply) {
    *reply = actions_->HandleActionCancel(cancel);
    return true;
}
