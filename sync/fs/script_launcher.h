// User scripts: the pre-, post- and completion scripts of transfer jobs and
// the scripts of the job commands. Each script is one ExecuteScriptJob: it
// writes the script text to a private temporary file, runs it as a child
// process with its own environment and working directory, reports its output
// line by line and its start and end through signals, offers a handle that
// terminates it, and ends with its exit status. The one ScriptLauncher of the
// core runs at most "max_running_scripts" of them at once, each on a
// one-worker virtual drive of the disk pools; the others wait in order.
//
// The child is started with an argument vector, never through a command line
// that a shell would parse: the shell text of a job names a program and its
// fixed arguments, and the script path is one more argument.
//
// Threads: Launch and OnScriptExecuted run under the core lock (the core
// message thread or a thread holding the lock); the running count and the
// queue have no lock of their own. A job runs on its virtual drive's worker,
// which emits Started, OutputData and OutputLine; Finished is emitted on the
// core message thread. Terminate may be called from any one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/work/worker.h"
#include "sync/util/byte_vector.h"
#include "sync/util/sigslot.h"

class ScriptLauncher;
struct RunContext;

// A text split at each separator; empty parts are kept only on request. An
// empty text gives one empty part with keep_empty, none without.
std::vector<std::string> SplitString(const std::string& text, char separator, bool keep_empty);

struct ScriptInfo {
    ScriptInfo(std::string script, std::string shell, std::string extension)
        : script(std::move(script)), shell(std::move(shell)), extension(std::move(extension)) {}
    explicit ScriptInfo(std::string script) : script(std::move(script)) {}

    std::string script;
    // The interpreter and its fixed arguments, separated by spaces; empty:
    // the script file is executed itself.
    std::string shell;
    // Without the dot; appended to the file name when not empty.
    std::string extension;
};

class IScriptControl {
public:
    virtual ~IScriptControl() = default;
    // Sends the script's process group one SIGTERM; later calls, and calls
    // before the script started or after it ended, do nothing.
    virtual void Terminate() = 0;
};

class ExecuteScriptJob : public Worker::Job {
public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    // Child-side failures, as the statuses a script's end reports. The
    // spawn tells a working directory it cannot reach (253) and a program
    // it cannot start (250) apart; streams or a group it cannot set up show
    // as the start's failure.
    static constexpr int32_t kStdoutFailed = 255;
    static constexpr int32_t kStderrFailed = 254;
    static constexpr int32_t kChdirFailed = 253;
    static constexpr int32_t kRlimitFailed = 252;
    static constexpr int32_t kSetpgidFailed = 251;
    static constexpr int32_t kExecFailed = 250;
    static constexpr size_t kReadChunk = 4096;

    ExecuteScriptJob(const ScriptInfo& script, std::string working_dir, bool build_working_dir,
                     const char* name, Environment environment);
    ~ExecuteScriptJob() override;

    ExecuteScriptJob& SetScript(const ScriptInfo& script);
    ExecuteScriptJob& SetWorkingDir(std::string dir);
    ExecuteScriptJob& SetBuildWorkingDir(bool build);
    ExecuteScriptJob& SetName(const char* name);
    ExecuteScriptJob& SetEnvironment(Environment environment);

    bool Run() override;
    void Complete() override;
    // The job could not be started: Finished with the error, on the caller's
    // thread (the launcher posts it to the core message thread).
    void ReportNotRun(int32_t error);
    // Empty before the script started.
    std::string GetDescription() const override;
    const std::string& GetName() const override { return name_; }

    // Runs the script file and blocks until the child has ended; the status.
    virtual int32_t ExecuteScript(const std::string& path);

    int32_t GetResult() const { return result_; }
    int64_t GetDriveId() const { return drive_id_; }
    void SetDriveId(int64_t id) { drive_id_ = id; }
    void SetLauncher(std::weak_ptr<ScriptLauncher> launcher) { launcher_ = std::move(launcher); }
    // Where the script file is made (GetTempPath when empty); tests set it.
    void SetTempRoot(std::string root) { temp_root_ = std::move(root); }

    // The child's argument vector for a shell and a script path.
    static std::vector<std::string> BuildArguments(const std::string& shell,
                                                   const std::string& path);
    // The process environment (NAME=VALUE entries) with the additions over
    // it, sorted by name.
    std::vector<std::string> BuildEnvironment(const char* const* process_environment) const;
    // One chunk read from a pipe: OutputData, then a line per CR or LF.
    void OnOutput(const uint8_t* data, size_t length, bool from_stderr);

    sigslot::signal<int32_t> Finished;
    sigslot::signal<const std::string&, bool> OutputLine;
    sigslot::signal<const ByteVector&, uint64_t, bool> OutputData;
    sigslot::signal<IScriptControl*> Started;

private:
    // The current control action behind the job's IScriptControl.
    class ControlCb : public IScriptControl {
    public:
        void Terminate() override;
        void Arm(pid_t group);
        void Disarm();

    private:
        std::mutex mutex_;
        std::function<void()> action_;
    };

    // 0 with the file made (the private directory and the path), else the
    // error code.
    int32_t CreateScriptFile(std::string* directory, std::string* path);

    ControlCb control_;
    int32_t result_ = 0;
    std::string script_;
    std::string shell_;
    std::string extension_;
    std::string working_dir_;
    std::string name_;
    Environment environment_;
    std::weak_ptr<ScriptLauncher> launcher_;
    int64_t drive_id_ = -1;
    ByteVector stdout_line_;
    ByteVector stderr_line_;
    bool build_working_dir_ = false;
    int64_t start_time_ = -1;
    std::string temp_root_;
};

class ScriptLauncher : public std::enable_shared_from_this<ScriptLauncher> {
public:
    struct Hooks {
        // The core message thread's completion queue of the disk pools.
        std::function<int32_t()> completion_queue;
        // Runs the callable on the core message thread.
        std::function<void(std::function<void()>)> post;
    };

    // Made through std::make_shared: jobs reach it through a weak reference.
    ScriptLauncher(std::shared_ptr<RunContext> context, Hooks hooks);
    ScriptLauncher(const ScriptLauncher&) = delete;
    ScriptLauncher& operator=(const ScriptLauncher&) = delete;
    // Jobs still waiting are destroyed unrun; their Finished never comes.
    ~ScriptLauncher();

    // Takes the job: runs it on a new virtual drive, or queues it while
    // "max_running_scripts" (0: no limit) scripts run. When no drive can be
    // made (the disk pools stopped or gone) the failure is logged and the
    // job's Finished reports ESHUTDOWN.
    void Launch(std::unique_ptr<ExecuteScriptJob> job);
    // A job completed: the oldest waiting one takes over its drive, or the
    // drive goes.
    void OnScriptExecuted(ExecuteScriptJob& job);

    int32_t GetRunningCount() const { return running_; }
    size_t GetPendingCount() const { return pending_.size(); }

private:
    // A job that cannot be given a drive ends unrun, with ESHUTDOWN.
    void Refuse(std::unique_ptr<ExecuteScriptJob> job);

    std::shared_ptr<RunContext> context_;
    Hooks hooks_;
    int32_t running_ = 0;
    std::deque<std::unique_ptr<ExecuteScriptJob>> pending_;
};
