/*
 * Moves a job that has only a script through the transfer states. Initialize parks it in
 * kWaitingCommit, and Commit takes it on, either straight to CompleteTransfer or into
 * kWaitingScriptExecution, from where RunScheduledScript makes the same last two steps.
 */
#include "sync/jobs/script_only_job.h"

#include <sys/stat.h>

#include "sync/folder_status/transfer_error.h"
#include "sync/fs/folder_setup.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"

ScriptOnlyTransferJob::ScriptOnlyTransferJob(std::shared_ptr<RunContext> context)
    : TransferJob(std::move(context)) {}

bool ScriptOnlyTransferJob::Initialize(std::shared_ptr<FolderKey> key, const std::string& path) {
    // The place is the script's working directory, with the job's
    // preferences folder (where its status file goes) made in it.
    const SYNC_ERROR result = InitFromPath(path, std::move(key), 0, true);
    // On failure the state is left as it was, and the reason stays in the folder state as a
    // location error.
    if (result != SE_NO_ERROR) {
        GetFolderState().AddError(
            std::make_shared<TransferCriticalError>(kLocationErrorScope, result, ""));
        return false;
    }
    // Made for the owner alone, as every folder's preferences folder.
    const std::string prefs = FolderSetup::JoinPrefsPath(
        GetPath(), GetSettings()->Get<std::string>(TS_transfer_job_prefs_folder_name));
    // The umask can take bits from mkdir's mode, so chmod sets it exactly: under umask 0277 mkdir
    // alone would give 0500. A folder that already exists keeps its mode.
    if (mkdir(prefs.c_str(), 0700) == 0) chmod(prefs.c_str(), 0700);
    SetState(kWaitingCommit);
    StopDiscovery();
    return true;
}

void ScriptOnlyTransferJob::OnLoaded() {
    StopDiscovery();
}

void ScriptOnlyTransferJob::Commit() {
    // The state is the only guard: the first commit moves it on, so a second is logged and
    // dropped.
    if (GetState() != kWaitingCommit) {
        LogMessage(LOG_CORE, "TRANSFER[%s]: won't apply commit twice", LogName().c_str());
        return;
    }
    // Comes before the branch so that both ways have it.
    ScheduleReadStatus();
    if (GetScriptExecutionWindow().IsSet()) {
        SetState(kWaitingScriptExecution);
        return;
    }
    SetState(kSeeding);
    CompleteTransfer();
}

void ScriptOnlyTransferJob::RunScheduledScript() {
    SetState(kSeeding);
    CompleteTransfer();
}

std::string ScriptOnlyTransferJob::GetScriptName() const {
    const int32_t state = GetState();
    if (state == kExecutingPreScript || state == kExecutingPostScript ||
        state == kExecutingCompleteScript)
        return "Script";
    return std::string();
}

std::string ScriptOnlyTransferJob::GetStatusName() const {
    std::string own = BaseTransfer::GetStatusName();
    if (!own.empty()) return own;
    return GetState() == kCompleted ? "successfully finished" : "executing script";
}

void ScriptOnlyTransferJob::Start(int32_t keep_state) {
    (void)keep_state;
    // Relies on the order of the state values: from kCompleted on, a stopped mark stays.
    if (GetState() < kCompleted) GetFolderState().ClearStopped();
}

void ScriptOnlyTransferJob::Stop(int32_t keep_state) {
    (void)keep_state;
    GetFolderState().SetStopped();
}
