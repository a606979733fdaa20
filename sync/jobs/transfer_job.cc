/*
 * Runs a transfer job as a state machine on top of a synced folder: it makes or restores a job of
 * the right kind, runs its scripts, watches its times and stores it in the folder's record. A
 * script goes from RunCommand through ExecuteScript to LaunchScript, and its end comes back
 * through OnScriptFinished to OnCommandExecuted. That method and GetScriptName tell from the
 * current state which script it was, so the state has to be set before a command is run.
 * SecondsTick drives the script window, the expiry and the reading of the status file.
 */
#include "sync/jobs/transfer_job.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sync/core/core_lock.h"
#include "sync/core/run_context.h"
#include "sync/core/sync_core_listener.h"
#include "sync/core/transfer_event_handler.h"
#include "sync/folder_status/transfer_error.h"
#include "sync/fs/folder_setup.h"
#include "sync/fs/patterns/sync_ignore_list.h"
#include "sync/fs/script_launcher.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/jobs/receiving_job.h"
#include "sync/jobs/script_only_job.h"
#include "sync/jobs/sending_jobs.h"
#include "sync/jobs/share_files_job.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/sync_serializer.h"
#include "sync/util/util_helpers.h"

namespace {

// GetStateName uses the state number as the index, so the names must stand in the order of the
// state values, from kInvalid to kCriticalError. A new state needs its name at the matching place.
const char* const kStateNames[] = {"INVALID",
                                   "WAITING_COMMIT",
                                   "EXECUTING_PRE_SCRIPT",
                                   "WORKING",
                                   "CLEANING_UP",
                                   "WAITING_SCRIPT_EXECUTION",
                                   "EXECUTING_POST_SCRIPT",
                                   "SEEDING",
                                   "EXECUTING_COMPLETE_SCRIPT",
                                   "ARCHIVING_LOGS",
                                   "COMPLETED",
                                   "EXPIRED",
                                   "CRITICAL_ERROR"};

// The key under which a command holds the script for this system. It must be the same word that
// CommandFromTexts writes.
const char kOsKey[] = "linux";

// The job's keys in the stored record, beside the folder's.
const char* const kJobKeys[] = {"finish_time",
                                "command",
                                "complete_command",
                                "job_type",
                                "job_state",
                                "job_state_version",
                                "expiration",
                                "script_execution_window_start",
                                "script_execution_window_duration",
                                "env_vars"};

bool ParseRecord(const SyncSerializer& out, BencEntity* parsed) {
    const uint8_t* begin = out.Data();
    return out.Failed() == 0 && BencEntity::Parse(begin, parsed, begin + out.Length()) != nullptr &&
           parsed->AsDict() != nullptr;
}

std::string CommandText(const BencodedDict& command) {
    return BencEntity::ToJsonString(command);
}

}  // namespace

namespace {

// The top-level entries of a job's tree that are the user's files: present,
// no access record, not matched by the job's pattern list.
std::vector<const SyncFileEntry*> ListedTopLevelEntries(const SyncFolder& job) {
    // The pointers are borrowed from the tree and last no longer than its entries, so callers copy
    // what they need at once and do not keep the list.
    std::vector<const SyncFileEntry*> listed;
    const std::shared_ptr<SyncFilesController>& controller = job.GetFilesController();
    SyncFileEntryTree* tree = controller ? controller->GetTree() : nullptr;
    SyncNode* root = tree != nullptr ? tree->GetRoot() : nullptr;
    if (root == nullptr) return listed;
    // The patterns are the built-in defaults, set up afresh on each call.
    SyncIgnoreList patterns;
    patterns.ResetDefaults();
    for (uint32_t i = 0; i < root->GetChildCount(); ++i) {
        const SyncFileEntry* entry = root->GetChild(i)->GetEntry();
        if (entry == nullptr || entry->GetState() != SyncFileEntry::kStateCreated ||
            entry->IsRootACLEntry())
            continue;
        if (patterns.IsIgnored(entry->GetName())) continue;
        listed.push_back(entry);
    }
    return listed;
}

}  // namespace

std::vector<std::string> TransferJob::GetFiles() const {
    std::vector<std::string> files;
    for (const SyncFileEntry* entry : ListedTopLevelEntries(*this))
        files.push_back(entry->GetFullPath());
    return files;
}

TransferJob::DownloadedFiles TransferJob::GetDownloadedFiles() const {
    DownloadedFiles downloaded;
    downloaded.path = GetPath();
    const std::string prefix = downloaded.path + "/";
    for (const SyncFileEntry* entry : ListedTopLevelEntries(*this)) {
        std::string name = entry->HasNameOnDisk() ? entry->GetNameOnDisk() : entry->GetName();
        // A disk name that starts with the job's folder is made relative to it: with the folder
        // "/d/in", "/d/in/a.txt" becomes "a.txt". A name without that prefix stays as it is.
        if (name.compare(0, prefix.size(), prefix) == 0) name.erase(0, prefix.size());
        downloaded.names.push_back(std::move(name));
    }
    return downloaded;
}

ByteVector CurrentTreeHash(SyncFileEntryTree& tree) {
    ByteVector hash = tree.GetTreeHash();
    if (hash.empty() && tree.GetRoot() != nullptr) {
        // A tree whose hash nothing asked for yet has none stored: it is
        // computed from its entries now.
        tree.GetRoot()->SetFlags(SyncNode::kDescendantChanged);
        hash = tree.GetTreeHash();
    }
    return hash;
}

// The names are compared whole, so a user's "transfer_job_commit.txt" is an ordinary entry.
// MasterShareFilesJob looks up its commit entry under the first of them.
bool IsJobServiceEntryName(const std::string& name) {
    return name == "transfer_job_commit" || name == "transfer_job_prefs.!sync";
}

TransferJob::TransferJob(std::shared_ptr<RunContext> context)
    : SyncFolder(std::move(context)), output_sink_(std::make_shared<NullJobScriptOutputSink>()) {
    // Delivered files are not kept back on the receivers for changes of
    // their own: the sender's copy is the one wanted.
    if (GetSettings()) GetSettings()->Set<bool>(TS_overwrite_changes, true);
}

// The type is taken as 64 bits because Load passes on the stored number unchanged. Cut to 32 bits,
// a stored 4294967297 would turn into 1 and could pass for a known kind.
std::unique_ptr<TransferJob> TransferJob::MakeKind(std::shared_ptr<RunContext> context,
                                                   int64_t type) {
    switch (type) {
        case kMasterTransferJob:
            return std::make_unique<MasterTransferJob>(std::move(context));
        case kContinuousMasterTransferJob:
            return std::make_unique<ContinuousMasterTransferJob>(std::move(context));
        case kSlaveTransferJob:
            return std::make_unique<SlaveTransferJob>(std::move(context));
        case kScriptOnlyTransferJob:
            return std::make_unique<ScriptOnlyTransferJob>(std::move(context));
        case kMasterShareFilesJob:
            return std::make_unique<MasterShareFilesJob>(std::move(context));
        case kSlaveShareFilesJob:
            return std::make_unique<SlaveShareFilesJob>(std::move(context));
        default:
            return nullptr;
    }
}

// Null comes back for an unknown type alone. With an unusable key the caller still gets a job, not
// initialised and with the error in its folder state, so a result that is not null does not mean a
// working job.
std::unique_ptr<TransferJob> TransferJob::Create(std::shared_ptr<RunContext> context, int32_t type,
                                                 std::shared_ptr<FolderKey> key,
                                                 const std::string& path,
                                                 const BencodedDict* transfer_settings) {
    std::unique_ptr<TransferJob> job = MakeKind(std::move(context), type);
    if (!job) {
        LogMessage(LOG_CORE, "TRANSFER: no transfer job of type %d", static_cast<int>(type));
        return nullptr;
    }
    // The settings are applied before Initialize, so that they are in place when the job is given
    // its key and path.
    if (transfer_settings != nullptr) job->ApplyTransferSettings(*transfer_settings);
    if (!key || !key->IsValid() || key->GetId().empty()) {
        job->GetFolderState().AddError(
            std::make_shared<TransferCriticalError>(kFolderErrorScope, SE_SM_INVALID_SECRET, ""));
        return job;
    }
    job->Initialize(std::move(key), path);
    return job;
}

std::unique_ptr<TransferJob> TransferJob::Load(std::shared_ptr<RunContext> context,
                                               const BencodedDict& record) {
    const int64_t type = record.GetInt64("job_type", 0);
    std::unique_ptr<TransferJob> job = MakeKind(std::move(context), type);
    if (!job) {
        LogMessage(LOG_CORE, "TRANSFER: stored transfer job of unknown type %lld kept as read",
                   static_cast<long long>(type));
        return nullptr;
    }
    // A record that cannot be loaded gives null just as an unknown type does; the half-loaded job
    // is destroyed here.
    if (!job->LoadFromDict(record)) return nullptr;
    return job;
}

// Builds a command from plain script texts: {"linux": "echo hi"} becomes an entry "linux" with the
// shell "/bin/sh", the extension "sh" and that script. A system without a text gets no entry, and
// RunCommand on such a system counts the step as done with exit code 0.
BencodedDict TransferJob::CommandFromTexts(const BencodedDict& texts) {
    const struct {
        const char* os;
        const char* shell;
        const char* ext;
    } rows[] = {
        {"win", "cmd.exe /q /c", "cmd"}, {"osx", "/bin/sh", "sh"}, {"linux", "/bin/sh", "sh"}};
    BencodedDict command;
    for (const auto& row : rows) {
        const std::string text = texts.GetText(row.os);
        if (text.empty()) continue;
        BencodedDict description;
        description.SetText("shell", row.shell);
        description.SetText("ext", row.ext);
        description.SetText("script", text);
        command.Insert(row.os, description);
    }
    return command;
}

BencodedDict TransferJob::CommandForEverySystem(const std::string& text) {
    BencodedDict texts;
    for (const char* os : {"win", "osx", "linux"}) texts.SetText(os, text);
    return CommandFromTexts(texts);
}

const char* TransferJob::GetStateName(int32_t state) {
    // States can come from outside the table's range, and the check keeps the index within it; the
    // caller gets an empty string instead.
    if (state < kInvalid || state > kCriticalError) return "";
    return kStateNames[state];
}

const char* TransferJob::GetTypeName() const {
    switch (GetJobType()) {
        case kMasterTransferJob:
            return "master";
        case kContinuousMasterTransferJob:
            return "master_continuous";
        case kSlaveTransferJob:
        case kScriptOnlyTransferJob:
            return "slave";
        default:
            return "invalid";
    }
}

// Log lines can be written before the job has a key, so a stub key stands in for it.
std::string TransferJob::LogName() const {
    const FolderKey* key = GetFolderKey();
    return key ? key->ToTString() : FolderKey::LogStub().ToTString();
}

// Both clocks can be replaced: the first feeds Now and with it the expiry, the second the script
// window. An empty function brings the system's clock back.
void TransferJob::SetClock(std::function<int64_t()> wall, std::function<int64_t()> seconds_of_day) {
    wall_clock_ = std::move(wall);
    seconds_of_day_ = std::move(seconds_of_day);
}

int64_t TransferJob::Now() const {
    return wall_clock_ ? wall_clock_() : GetCachedWallSeconds();
}

void TransferJob::SetState(int32_t state) {
    // Setting the same state again does nothing at all: no log line, no notice to listeners and no
    // save.
    if (state == state_) return;
    LogMessage(LOG_CORE, "TRANSFER[%s]: change state from \"%s\" to \"%s\"", LogName().c_str(),
               GetStateName(state_), GetStateName(state));
    state_ = state;
    if (state == kSeeding) ScheduleUpdatePeersStat("Transfer finished");
    // Despite its name this notice goes out on each change of state, not just at the end. The
    // state is stored before it, so listeners that ask the job see the new one.
    GetListeners().Notify(&SyncCoreListener::OnTransferCompleted, static_cast<BaseTransfer*>(this));
    // A job that ended writes no more history: its whole log is zipped.
    if (state == kCompleted || state == kExpired || state == kCriticalError) {
        // Writing is stopped before the archive is made, so no event can be added to a log that is
        // being packed.
        GetEventHandler().Stop();
        GetEventHandler().ArchiveAll();
    }
    if (GetRunContext() && GetRunContext()->request_save) GetRunContext()->request_save();
}

void TransferJob::SetCommand(const BencodedDict& command) {
    LogMessage(LOG_CORE, "TRANSFER[%s]: set command \"%s\"", LogName().c_str(),
               CommandText(command).c_str());
    command_ = command;
}

void TransferJob::SetCompleteCommand(const BencodedDict& command) {
    LogMessage(LOG_CORE, "TRANSFER[%s]: set complete command \"%s\"", LogName().c_str(),
               CommandText(command).c_str());
    complete_command_ = command;
}

const std::vector<TransferJob::PathPair>& TransferJob::GetPathList() const {
    // The result is a reference, so the empty list has to outlive the call; one static list serves
    // the kinds that have no paths.
    static const std::vector<PathPair> kNone;
    return kNone;
}

void TransferJob::SetExpiration(int64_t seconds) {
    // The end is stored as a point in time: 600 seconds set at 1000 give 1600, and 0 means no end.
    // A negative value gives a time already past here, whereas MasterShareFilesJob reads it as a
    // request for the default.
    expiration_ = seconds != 0 ? Now() + seconds : 0;
    if (GetRunContext() && GetRunContext()->request_save) GetRunContext()->request_save();
}

void TransferJob::CompleteTransfer() {
    if (state_ != kSeeding) {
        LogMessage(LOG_CORE, "TRANSFER[%s]: Can't complete transfer in state %s", LogName().c_str(),
                   GetStateName(state_));
        return;
    }
    // The state comes first, because the script's name and its error code are derived from it.
    // Without a complete command RunCommand reports exit code 0 right away, and the job is
    // finished before this method returns.
    StopWithState(kExecutingCompleteScript);
    RunCommand(complete_command_);
}

void TransferJob::StopWithState(int32_t state) {
    SetState(state);
    UpdateSpeeds();
    Stop(0);
}

void TransferJob::Finish() {
    finish_time_ = Now();
    SetState(kCompleted);
}

bool TransferJob::KeepsFilesController() const {
    // A finished job keeps no files controller: it serves and fetches
    // nothing more.
    return state_ != kCompleted && state_ != kExpired;
}

void TransferJob::Start(int32_t keep_state) {
    // Relies on kCompleted, kExpired and kCriticalError being the last states. A completed or
    // expired job is not started again, while a failed one may be.
    if (state_ >= kCompleted && state_ != kCriticalError) return;
    SyncFolder::Start(keep_state);
}

bool TransferJob::CanUnload() {
    // A running script is waited for: its end decides the job's next state.
    if (script_running_ && (state_ == kExecutingPreScript || state_ == kExecutingPostScript ||
                            state_ == kExecutingCompleteScript))
        return false;
    return SyncFolder::CanUnload();
}

void TransferJob::SecondsTick() {
    SyncFolder::SecondsTick();
    if (state_ == kWaitingScriptExecution &&
        window_.IsOpen(seconds_of_day_ ? seconds_of_day_() : GetLocalSecondsOfDay()))
        RunScheduledScript();
    // The expiry is the job's own: it needs no files controller, which a
    // finished or script-only job does not have.
    if (state_ != kExpired && expiration_ != 0 && expiration_ < Now()) StopWithState(kExpired);
    // True from ReadStatus means there is nothing more to read and ends the polling; otherwise the
    // file is read again at the next tick.
    if (read_status_due_ && ReadStatus()) read_status_due_ = false;
    KindTick();
}

std::string TransferJob::GetStatusName() const {
    // A status that the base class has to show goes before the one derived from the job's state.
    std::string own = SyncFolder::BaseTransfer::GetStatusName();
    if (!own.empty()) return own;
    switch (state_) {
        case kInvalid:
            return "invalid state";
        case kWaitingCommit: {
            if (GetOnlinePeers() == 0) return "no peers";
            const std::shared_ptr<SyncFilesController>& controller = GetFilesController();
            SyncFileEntryTree* tree = controller ? controller->GetTree() : nullptr;
            // A tree of at most one node holds no file yet, just its root, so the job is still
            // waiting for the sender's list.
            if (controller && (tree == nullptr || tree->GetNodeCount() <= 1))
                return "waiting for files from source";
            return "downloading";
        }
        case kExecutingPreScript:
            return "executing pre-indexing script";
        case kWorking:
            if (!IsMaster()) return "downloading";
            return IsIndexing() ? "indexing" : "seeding";
        case kCleaningUp:
            return "cleaning up destination folder";
        case kWaitingScriptExecution:
            return "waiting for scheduled script";
        case kExecutingPostScript:
            return "executing post-download script";
        case kSeeding:
            return "seeding";
        case kExecutingCompleteScript:
            return "executing complete script";
        case kArchivingLogs:
            return "archiving script logs";
        case kCompleted:
            return "successfully finished";
        case kExpired:
            return "expired";
        default:
            return std::string();
    }
}

// ---- scripts ----

ScriptInfo TransferJob::GetScriptForThisOS(const BencodedDict& command) const {
    const BencodedDict* description = command.GetDict(kOsKey);
    if (description == nullptr) {
        LogMessage(LOG_CORE, "TRANSFER[%s]: no command for my os \"%s\", command is \"%s\"",
                   LogName().c_str(), kOsKey, CommandText(command).c_str());
        // An empty script is the sign for nothing to run: RunCommand takes it as success, so a
        // command written for other systems does not fail the job here.
        return ScriptInfo(std::string());
    }
    return ScriptInfo(description->GetText("script"), description->GetText("shell"),
                      description->GetText("ext"));
}

// The counterpart of CommandFromTexts: it takes the bare texts out and drops shell and extension.
// Where a system has no text, whatever `target` already holds under that key stays.
void TransferJob::CopyScriptTexts(const BencodedDict& command, BencodedDict& target) {
    for (const char* os : {"win", "osx", "linux"}) {
        const BencodedDict* description = command.GetDict(os);
        if (description == nullptr) continue;
        const std::string text = description->GetText("script");
        if (!text.empty()) target.SetText(os, text.c_str());
    }
}

std::string TransferJob::GetScriptName() const {
    switch (state_) {
        case kExecutingPreScript:
            return "Pre-indexing script";
        case kExecutingPostScript:
            return "Post-download script";
        case kExecutingCompleteScript:
            return "Complete script";
        default:
            return std::string();
    }
}

// With no script to run, OnCommandExecuted is called from inside this call. A caller must
// therefore have its state set beforehand and expect it to have changed on return.
void TransferJob::RunCommand(const BencodedDict& command) {
    const ScriptInfo script = GetScriptForThisOS(command);
    if (script.script.empty()) {
        OnCommandExecuted(0);
        return;
    }
    ExecuteScript(script);
}

void TransferJob::ExecuteScript(const ScriptInfo& script) {
    GetListeners().Notify(&SyncCoreListener::OnScriptStarted, static_cast<BaseTransfer*>(this));
    LogMessage(LOG_CORE, "TRANSFER[%s]: will execute command:\n%s", LogName().c_str(),
               script.script.c_str());
    ExecuteScriptJob::Environment environment;
    for (const EnvVar& variable : environment_)
        environment.emplace_back(variable.name, variable.value);
    const bool build_dir = GetSettings() && GetSettings()->Get<bool>(TS_build_script_working_dir);
    // The name is kept by the job as a pointer: it must outlive the call.
    script_name_ = GetScriptName();
    auto job = std::make_unique<ExecuteScriptJob>(script, GetPath(), build_dir,
                                                  script_name_.c_str(), std::move(environment));
    // The connections of the script before are given up ahead of those of the new one, so the list
    // belongs to one script at a time.
    script_connections_.clear();
    script_connections_.emplace_back(
        job->Finished.connect([this](int32_t exit_code) { OnScriptFinished(exit_code); }));
    script_connections_.emplace_back(job->OutputLine.connect(
        [this](const std::string& line, bool is_error) { OnScriptOutput(line, is_error); }));
    // Set before the launch, because LaunchScript can report the end within the call, when no
    // launcher exists. Set afterwards, the flag would stay on with no script running, and
    // CanUnload could refuse for good.
    script_running_ = true;
    LaunchScript(std::move(job));
}

void TransferJob::LaunchScript(std::unique_ptr<ExecuteScriptJob> job) {
    // A runner that was set takes the job in place of the launcher. Either way ownership of the
    // job passes on, and its end is reported through the signals connected in ExecuteScript.
    if (script_runner_) {
        script_runner_(std::move(job));
        return;
    }
    if (!script_launcher_) {
        // Outside a core nothing runs scripts: the step fails as a script
        // that could not start.
        LogMessage(LOG_CORE, "TRANSFER[%s]: no script launcher, script not run", LogName().c_str());
        job->ReportNotRun(ESHUTDOWN);
        return;
    }
    script_launcher_->Launch(std::move(job));
}

void TransferJob::OnScriptFinished(int32_t exit_code) {
    // Cleared first, since OnCommandExecuted is virtual and may go on to the next script. Cleared
    // afterwards, it would wipe out the flag that this next script has just set.
    script_running_ = false;
    GetListeners().Notify(&SyncCoreListener::OnScriptFinished, static_cast<BaseTransfer*>(this),
                          exit_code);
    OnCommandExecuted(exit_code);
}

void TransferJob::OnScriptOutput(const std::string& line, bool is_error) {
    // The source is the name the job gave the script when it started it:
    // the state may have moved on by the time a late line arrives.
    std::shared_ptr<JobScriptOutputSink> sink = output_sink_;
    // The local copy keeps the sink alive through this call, even if the member is replaced
    // meanwhile.
    if (sink) sink->OnScriptOutput(GetTransferId(), script_name_, line, is_error);
}

void TransferJob::SetScriptError(int32_t code, const std::string& text) {
    GetFolderState().AddError(std::make_shared<TransferCriticalError>(
        kSavedErrorScope, static_cast<SYNC_ERROR>(code), text));
}

void TransferJob::OnCommandExecuted(int32_t exit_code) {
    int32_t code = 0;
    // The error code is picked while the state still tells which script ended. A script that ends
    // after the job expired is no error and gets no code.
    switch (state_) {
        case kExecutingPreScript:
            code = SE_PRE_COMMAND_FAILED;
            break;
        case kExecutingPostScript:
            code = SE_POST_COMMAND_FAILED;
            break;
        case kExecutingCompleteScript:
            code = SE_COMPLETE_COMMAND_FAILED;
            break;
        case kExpired:
            break;
        default:
            LogMessage(LOG_CORE, "TRANSFER[%s]: OnCommandExecuted: unexpected job state %d",
                       LogName().c_str(), static_cast<int>(state_));
            break;
    }
    // Read before the state changes below: in kCriticalError GetScriptName gives an empty string,
    // and the error text would lack its subject.
    const std::string name = GetScriptName();
    LogMessage(LOG_CORE, "TRANSFER[%s]: executed %s, exit_code = %d", LogName().c_str(),
               name.c_str(), static_cast<int>(exit_code));
    if (exit_code != 0 && state_ != kExpired) {
        // A failure passes through kCriticalError, where listeners are told and the log is
        // archived, and then takes the state that Finish sets: kCompleted here, kExpired for
        // MasterShareFilesJob. The recorded error, such as "Complete script failed with error code
        // 3", is what still tells of the failure.
        SetState(kCriticalError);
        char text[256];
        snprintf(text, sizeof text, "%s failed with error code %d", name.c_str(),
                 static_cast<int>(exit_code));
        SetScriptError(code, text);
        Finish();
        return;
    }
    // Success ends the job after the complete script alone. After the other scripts this method
    // leaves the state as it is.
    if (state_ == kExecutingCompleteScript) Finish();
}

// ---- the status file ----

std::string TransferJob::GetStatusFilePath() const {
    const std::string path = GetPath();
    // Without a folder or its settings there is no such file; ReadStatus takes the empty path as
    // nothing to read.
    if (path.empty() || !GetStateSettings()) return std::string();
    return FolderSetup::JoinPrefsPath(
               path, GetStateSettings()->Get<std::string>(TS_transfer_job_prefs_folder_name)) +
           "/" + kStatusFileName;
}

// The result says whether reading is over, not whether it worked. An expired job, a missing file
// and an empty one give true; an error gives false, and so does a text that was shown, since the
// file may change and is read again.
bool TransferJob::ReadStatus() {
    if (state_ == kExpired) return true;
    const std::string path = GetStatusFilePath();
    if (path.empty()) return true;
    // Opened without following a link: the file is the job's own, in its
    // preferences folder, never a file elsewhere that a link names.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Kept at once, because the calls that follow, logging among them, may change errno.
        const int error = errno;
        if (error == ENOENT) return true;
        LogMessage(LOG_CORE, "TRANSFER[%s]: unable to open status file \"%s\", error - %d",
                   LogName().c_str(), path.c_str(), error);
        return false;
    }
    // Only the first part of a large file is shown, and the read is bounded
    // however large the file grows.
    char buffer[kMaxStatusBytes];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    // Kept before close, which can overwrite the reason the read failed.
    const int error = errno;
    close(fd);
    if (got < 0) {
        LogMessage(LOG_CORE, "TRANSFER[%s]: unable to read status from file \"%s\", error - %d",
                   LogName().c_str(), path.c_str(), error);
        return false;
    }
    if (got == 0) return true;
    // The text ends at the first zero byte, or at the end of what was read, as the buffer has no
    // terminator of its own. A file of "\n 50%\n" becomes "  50% " in the next step and "50%" once
    // both ends are trimmed.
    std::string text(buffer, strnlen(buffer, static_cast<size_t>(got)));
    // Shown as text: bytes that are not printable (a binary file) are
    // replaced, so that the status stays one readable line.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    text.erase(0, text.find_first_not_of(' ') == std::string::npos ? text.size()
                                                                   : text.find_first_not_of(' '));
    SetTransferStatus(text);
    return false;
}

// ---- the stored record ----

bool TransferJob::Serialize(SyncSerializer& out) const {
    // The folder writes its record into a buffer of its own, which is parsed again so that the
    // job's keys can be merged into the same dictionary. `out` is touched last, so a failure on
    // the way leaves it as it was.
    SyncSerializer folder;
    if (!SyncFolder::Serialize(folder)) return false;
    BencEntity parsed;
    if (!ParseRecord(folder, &parsed)) return false;
    BencodedDict& record = *parsed.AsDict();
    // Old values go first because not every key is written again: "env_vars" is left out when the
    // job has no variables, and a stale list would otherwise stay in the record.
    for (const char* key : kJobKeys) record.Erase(key);
    record.SetInt64("finish_time", finish_time_);
    record.InsertCopy("command", command_);
    record.InsertCopy("complete_command", complete_command_);
    record.SetInt("job_type", GetJobType());
    record.SetInt("job_state", state_);
    record.SetInt("job_state_version", kStateVersion);
    // Stored as 32-bit unsigned values: an unset window (-1) reads back as
    // -1 through its signed form.
    record.SetInt64("expiration", static_cast<uint32_t>(expiration_));
    // An unset start of -1 is stored as 4294967295, and the cast to 32 bits in LoadFromDict turns
    // it into -1 again.
    record.SetInt64("script_execution_window_start", static_cast<uint32_t>(window_.start));
    record.SetInt64("script_execution_window_duration", static_cast<uint32_t>(window_.duration));
    if (!environment_.empty()) {
        BencodedList list;
        for (const EnvVar& variable : environment_) {
            BencodedDict item;
            item.SetText("name", variable.name);
            item.SetText("value", variable.value);
            list.Append(item);
        }
        record.Insert("env_vars", list);
    }
    // The kind comes last, when the common keys are in place, so it can add to the record or
    // replace what is there.
    SaveKindSettings(record);
    out.AppendEntity(record);
    return out.Failed() == 0;
}

// Meant for a job just made, since the variables and a share job's paths are added to what the
// lists already hold. The job's own fields are read before the folder's part, so the state and the
// kind's settings are known when the folder loads.
bool TransferJob::LoadFromDict(const BencodedDict& record) {
    if (!record.IsDict()) return false;
    const int64_t stored_state = record.GetInt64("job_state", kInvalid);
    // A record written by no job of this build: another state is read as
    // a failed one, never indexed past the table.
    state_ = stored_state >= kInvalid && stored_state <= kCriticalError
                 ? static_cast<int32_t>(stored_state)
                 : kCriticalError;
    finish_time_ = record.GetInt64("finish_time", 0);
    expiration_ = record.GetInt64("expiration", 0);
    if (const BencodedDict* command = record.GetDict("command")) command_.CopyFrom(*command);
    if (const BencodedDict* command = record.GetDict("complete_command"))
        complete_command_.CopyFrom(*command);
    if (const BencodedList* variables = record.GetList("env_vars")) {
        for (size_t i = 0; i < variables->GetCount(); ++i) {
            const BencodedDict* item = variables->GetDictAt(i);
            if (item != nullptr)
                environment_.push_back({item->GetText("name"), item->GetText("value")});
        }
    }
    window_.start = static_cast<int32_t>(record.GetInt64("script_execution_window_start", -1));
    window_.duration =
        static_cast<int32_t>(record.GetInt64("script_execution_window_duration", -1));
    LoadKindSettings(record);
    // Without the folder's part the job is of no use; Load then drops it.
    if (!SyncFolder::LoadFromDict(record)) return false;
    OnLoaded();
    // A script that ran when the core stopped ended with it, and nothing
    // would ever end the state again (nor could the core shut down while it
    // lasts): it counts as a script that failed.
    if (state_ == kExecutingPreScript || state_ == kExecutingPostScript ||
        state_ == kExecutingCompleteScript) {
        LogMessage(LOG_CORE, "TRANSFER[%s]: restored while running its %s, taken as failed",
                   LogName().c_str(), GetScriptName().c_str());
        // Comes after the folder has been loaded, because it records an error in the folder state
        // and finishes the job.
        OnCommandExecuted(kInterruptedScript);
    }
    return true;
}

// Tells whether an expired share has also outlived the days it is kept. A setting of 0 days means
// that it is kept without limit, and kinds other than the two share-files jobs are not covered.
bool TransferJob::IsExpired(int64_t now_unix) const {
    const int64_t keep_days =
        GetStateSettings() ? GetStateSettings()->Get<int>(TS_keep_expired_transfer_days) : 0;
    if (keep_days == 0 || state_ != kExpired) return false;
    if (GetJobType() != kMasterShareFilesJob && GetJobType() != kSlaveShareFilesJob) return false;
    // With an expiry at 1000000 and 7 days to keep, 604800 seconds are added and the answer is
    // true from 1604800 on.
    return expiration_ + keep_days * 86400 <= now_unix;
}
