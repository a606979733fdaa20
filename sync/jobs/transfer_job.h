// A transfer job: a one-way delivery of a set of files from a sending device
// to receiving devices, with a life cycle of its own. It is a shared folder
// underneath (key, files controller, peers, discovery, merges) and adds the
// job's states, its scripts (before indexing, after download, on completion),
// its status file, its expiry and its stored record.
//
// The kinds: 0 sending, 1 continuous sending, 2 receiving, 3 script only,
// 4 sending share-files, 5 receiving share-files (the last two are made by
// the share-files flow). Create and Load make no job for another kind.
//
// Threads: core message thread (under the core lock); script output lines
// arrive on a script worker and go straight to the output sink.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/transfer/sync_folder.h"
#include "sync/transfer/transfer_job_facts.h"
#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"
#include "sync/util/sigslot.h"

class ExecuteScriptJob;
class FolderKey;
class ScriptLauncher;
class SyncFileEntryTree;
struct ScriptInfo;

// Where a job's script output lines go (the core hands them to its history);
// the null sink drops them.
class JobScriptOutputSink {
public:
    virtual ~JobScriptOutputSink() = default;
    virtual void OnScriptOutput(uint64_t transfer_id, const std::string& source,
                                const std::string& line, bool is_error) = 0;
};
class NullJobScriptOutputSink final : public JobScriptOutputSink {
public:
    void OnScriptOutput(uint64_t, const std::string&, const std::string&, bool) override {}
};

class TransferJob : public SyncFolder, public TransferJobFacts {
public:
    enum JobType : int32_t {
        kMasterTransferJob = 0,
        kContinuousMasterTransferJob = 1,
        kSlaveTransferJob = 2,
        kScriptOnlyTransferJob = 3,
        kMasterShareFilesJob = 4,
        kSlaveShareFilesJob = 5,
    };
    enum State : int32_t {
        kInvalid = 0,
        kWaitingCommit = 1,
        kExecutingPreScript = 2,
        kWorking = 3,
        kCleaningUp = 4,
        kWaitingScriptExecution = 5,
        kExecutingPostScript = 6,
        kSeeding = 7,
        kExecutingCompleteScript = 8,
        kArchivingLogs = 9,
        kCompleted = 10,
        kExpired = 11,
        kCriticalError = 12,
    };
    static constexpr int32_t kStateVersion = 13;
    // The exit code of a script that the core's stop cut off.
    static constexpr int32_t kInterruptedScript = -1;
    static constexpr const char* kStatusFileName = "transfer_job_status.txt";
    // The status file is read up to this size; the rest is not shown.
    static constexpr size_t kMaxStatusBytes = 4096;

    // Seconds since local midnight from `start`, for `duration` seconds; a
    // window that would run past midnight closes there. -1: not set.
    struct ScriptWindow {
        int64_t start = -1;
        int64_t duration = -1;
        bool IsSet() const { return start != -1 && duration != -1; }
        bool IsOpen(int64_t seconds_of_day) const {
            return IsSet() && seconds_of_day >= start && seconds_of_day < start + duration;
        }
    };
    struct EnvVar {
        std::string name;
        std::string value;
    };
    struct PathPair {
        std::string path;
        std::string tree_path;
    };

    // A new job of the kind at `path` (ignored by the sending kind 0 and the
    // share-files sending kind), or null for a kind outside 0-5. A job whose
    // key or place cannot serve it reports that in its folder state.
    static std::unique_ptr<TransferJob> Create(std::shared_ptr<RunContext> context, int32_t type,
                                               std::shared_ptr<FolderKey> key,
                                               const std::string& path,
                                               const BencodedDict* transfer_settings);
    // A job from its stored record; null (logged) for a record of no known
    // kind or one that does not load.
    static std::unique_ptr<TransferJob> Load(std::shared_ptr<RunContext> context,
                                             const BencodedDict& record);

    static const char* GetStateName(int32_t state);
    const char* GetTypeName() const;
    virtual int32_t GetJobType() const = 0;
    virtual bool IsMaster() const = 0;

    int32_t GetTransferKind() const override { return 1; }
    bool IsMasterShareFilesJob() const override { return GetJobType() == kMasterShareFilesJob; }
    int32_t GetState() const { return state_; }
    void SetState(int32_t state);

    // ---- commands and paths ----
    virtual void SetCommand(const BencodedDict& command);
    virtual void SetMasterCommand(const BencodedDict& command) { (void)command; }
    virtual void SetCompleteCommand(const BencodedDict& command);
    const BencodedDict& GetCommand() const { return command_; }
    const BencodedDict& GetCompleteCommand() const { return complete_command_; }
    // Sending kinds take paths until their commit; the others refuse.
    virtual bool AddPath(const std::string& path, const std::string& tree_path) {
        (void)path;
        (void)tree_path;
        return false;
    }
    virtual void Commit() {}
    virtual const std::vector<PathPair>& GetPathList() const;
    // The receiving kinds' destination; empty for the others.
    virtual std::string GetDestination() const { return std::string(); }

    // ---- life cycle ----
    // Finishes a SEEDING job: its complete script runs, then COMPLETED.
    void CompleteTransfer();
    void StopWithState(int32_t state);
    virtual void Finish();
    // `seconds` from now; 0: never.
    virtual void SetExpiration(int64_t seconds);
    void SetExpiryTime(int64_t unix_seconds) { expiration_ = unix_seconds; }
    // An expired share-files job (either side) whose days to keep (setting
    // "keep_expired_transfer_days") have passed since it expired.
    bool IsExpired(int64_t now_unix) const;
    // The names of the job's top-level entries; none for the kinds that do
    // not share files by name.
    virtual std::vector<std::string> GetSharedFiles() const { return {}; }
    // The job link of the job (its display name, or the job's name when
    // empty); empty without a files controller or a folder secret. Takes the
    // core lock.
    static std::string CreateLink(TransferJob& job, const std::string& name);
    // The on-disk paths of the tree's top-level entries, less those the
    // job's pattern list matches (the system's own names, the service
    // entries, the usual junk files); none without a files controller.
    std::vector<std::string> GetFiles() const;
    // The job's path and the same entries' names below it (what a finished
    // download shows the user).
    struct DownloadedFiles {
        std::string path;
        std::vector<std::string> names;
    };
    virtual DownloadedFiles GetDownloadedFiles() const;
    int64_t GetExpiration() const { return expiration_; }
    int64_t GetFinishTime() const { return finish_time_; }
    // ---- TransferJobFacts ----
    bool IsJobCompleted() const override { return state_ == kCompleted; }
    int64_t GetJobFinishTime() const override { return finish_time_; }
    std::string GetRunningScriptName() const override {
        return GetJobType() == kScriptOnlyTransferJob ? std::string() : GetScriptName();
    }
    void SetScriptExecutionWindow(int32_t start, int32_t duration) {
        window_ = ScriptWindow{start, duration};
    }
    const ScriptWindow& GetScriptExecutionWindow() const { return window_; }
    void AddEnvironmentVariable(const std::string& name, const std::string& value) {
        environment_.push_back(EnvVar{name, value});
    }
    const std::vector<EnvVar>& GetEnvironment() const { return environment_; }

    // ---- scripts and the status file ----
    // The description of the command for this system; empty when none.
    ScriptInfo GetScriptForThisOS(const BencodedDict& command) const;
    // {"win"|"osx"|"linux": script text} of the command's non-empty scripts.
    static void CopyScriptTexts(const BencodedDict& command, BencodedDict& target);
    // The command of such texts, each with its system's shell; and the
    // command of one text for every system.
    static BencodedDict CommandFromTexts(const BencodedDict& texts);
    static BencodedDict CommandForEverySystem(const std::string& text);
    virtual std::string GetScriptName() const;
    void ExecuteScript(const ScriptInfo& script);
    // The result of a script (or of a step that had none: exit code 0).
    virtual void OnCommandExecuted(int32_t exit_code);
    std::string GetStatusFilePath() const;
    // One poll of the status file: true ends the polling.
    bool ReadStatus();
    void ScheduleReadStatus() { read_status_due_ = true; }

    // ---- the core's services ----
    void SetScriptLauncher(std::shared_ptr<ScriptLauncher> launcher) {
        script_launcher_ = std::move(launcher);
    }
    const std::shared_ptr<ScriptLauncher>& GetScriptLauncher() const { return script_launcher_; }
    void SetOutputSink(std::shared_ptr<JobScriptOutputSink> sink) {
        output_sink_ = sink ? std::move(sink) : std::make_shared<NullJobScriptOutputSink>();
    }
    // Where started scripts go instead of the launcher (tests watch them).
    using ScriptRunner = std::function<void(std::unique_ptr<ExecuteScriptJob>)>;
    void SetScriptRunner(ScriptRunner runner) { script_runner_ = std::move(runner); }
    // The wall clock and the local seconds of the day; the core's by default.
    void SetClock(std::function<int64_t()> wall, std::function<int64_t()> seconds_of_day);

    // ---- what the folder does for a job ----
    void SecondsTick() override;
    bool CanUnload() override;
    void Start(int32_t keep_state) override;
    std::string GetStatusName() const override;
    bool Serialize(SyncSerializer& out) const override;
    bool LoadFromDict(const BencodedDict& record) override;

protected:
    explicit TransferJob(std::shared_ptr<RunContext> context);
    // The object of the kind; null for a kind this build does not make.
    static std::unique_ptr<TransferJob> MakeKind(std::shared_ptr<RunContext> context, int64_t type);

    // The kind's set-up of a new job at `path`; false leaves an error in the
    // folder state.
    virtual bool Initialize(std::shared_ptr<FolderKey> key, const std::string& path) = 0;
    // What the kind adds to and reads from the stored record.
    virtual void SaveKindSettings(BencodedDict& record) const { (void)record; }
    virtual void LoadKindSettings(const BencodedDict& record) { (void)record; }
    // After the record and the folder are loaded.
    virtual void OnLoaded() {}
    // The window opened for the waiting script.
    virtual void RunScheduledScript() {}
    // The kind's own once-a-second work.
    virtual void KindTick() {}
    // The folder's controller: none once the job finished.
    bool KeepsFilesController() const override;
    // Hands the script job to the launcher (or the runner a test set).
    void LaunchScript(std::unique_ptr<ExecuteScriptJob> job);
    int64_t Now() const;
    std::string LogName() const;
    // The folder error of the scripts and operations.
    void SetScriptError(int32_t code, const std::string& text);
    // Starts a script, or reports success at once when it has no text.
    void RunCommand(const BencodedDict& command);

private:
    void OnScriptFinished(int32_t exit_code);
    void OnScriptOutput(const std::string& line, bool is_error);

    int64_t expiration_ = 0;
    int64_t finish_time_ = 0;
    BencodedDict command_;
    BencodedDict complete_command_;
    int32_t state_ = kInvalid;
    ScriptWindow window_;
    std::vector<EnvVar> environment_;
    std::shared_ptr<ScriptLauncher> script_launcher_;
    ScriptRunner script_runner_;
    std::shared_ptr<JobScriptOutputSink> output_sink_;
    std::vector<sigslot::scoped_connection> script_connections_;
    std::function<int64_t()> wall_clock_;
    std::function<int64_t()> seconds_of_day_;
    std::string script_name_;
    bool read_status_due_ = false;
    // The script whose Finished the job waits for; a second is not started.
    bool script_running_ = false;
};

// The tree's root hash, computed now when it never was.
ByteVector CurrentTreeHash(SyncFileEntryTree& tree);
// Whether a tree entry name is one of the jobs' service entries.
bool IsJobServiceEntryName(const std::string& name);
