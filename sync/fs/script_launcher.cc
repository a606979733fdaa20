#include "sync/fs/script_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>

#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/fs/disk_io.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/util/files/temp_files.h"
#include "sync/util/posix/stop_signals.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

extern char** environ;

namespace {

constexpr const char kFilePrefix[] = "com.vantrel.Vudi";

// The child is started with posix_spawn: a vfork-like clone that shares the
// agent's memory until the exec, so its cost does not grow with the agent's
// size the way a fork's page-table copy does.
//
// The steps a forked child used to report itself (its working directory, an
// exec that failed) are told apart here and reported as such a child would:
// the message on standard output and the status its exit would have had.
struct SpawnFailure {
    std::string message;
    int32_t status = 0;
};

// The value of NAME in NAME=VALUE entries; null when absent.
const char* FindVariable(const std::vector<std::string>& environment, const char* name) {
    const size_t length = strlen(name);
    for (const std::string& entry : environment) {
        if (entry.size() > length && entry.compare(0, length, name) == 0 && entry[length] == '=')
            return entry.c_str() + length + 1;
    }
    return nullptr;
}

// A program name without '/' is looked up in the PATH the script gets, before
// the fork (the lookup allocates). Not found: the name as it is, which exec
// then refuses.
std::string ResolveProgram(const std::string& name, const std::vector<std::string>& environment) {
    if (name.empty() || name.find('/') != std::string::npos) return name;
    const char* path = FindVariable(environment, "PATH");
    if (!path) path = "/usr/bin:/bin";
    for (const std::string& dir : SplitString(path, ':', true)) {
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return name;
}

std::vector<char*> PointerArray(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

std::vector<std::string> SplitString(const std::string& text, char separator, bool keep_empty) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != separator) continue;
        if (i > start || keep_empty) parts.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    return parts;
}

// ---- control handle ------------------------------------------------------------

void ExecuteScriptJob::ControlCb::Terminate() {
    std::function<void()> previous;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        previous.swap(action_);
    }
    if (previous) previous();
}

void ExecuteScriptJob::ControlCb::Arm(pid_t group) {
    std::lock_guard<std::mutex> hold(mutex_);
    action_ = [group] { kill(-group, SIGTERM); };
}

void ExecuteScriptJob::ControlCb::Disarm() {
    // Once the child is reaped its group id may be reused: never signal it.
    std::lock_guard<std::mutex> hold(mutex_);
    action_ = nullptr;
}

// ---- the job -------------------------------------------------------------------

ExecuteScriptJob::ExecuteScriptJob(const ScriptInfo& script, std::string working_dir,
                                   bool build_working_dir, const char* name,
                                   Environment environment)
    : script_(script.script),
      shell_(script.shell),
      extension_(script.extension),
      working_dir_(std::move(working_dir)),
      name_(name ? name : ""),
      environment_(std::move(environment)),
      build_working_dir_(build_working_dir) {}

ExecuteScriptJob::~ExecuteScriptJob() = default;

ExecuteScriptJob& ExecuteScriptJob::SetScript(const ScriptInfo& script) {
    script_ = script.script;
    shell_ = script.shell;
    extension_ = script.extension;
    return *this;
}

ExecuteScriptJob& ExecuteScriptJob::SetWorkingDir(std::string dir) {
    working_dir_ = std::move(dir);
    return *this;
}

ExecuteScriptJob& ExecuteScriptJob::SetBuildWorkingDir(bool build) {
    build_working_dir_ = build;
    return *this;
}

ExecuteScriptJob& ExecuteScriptJob::SetName(const char* name) {
    name_ = name ? name : "";
    return *this;
}

ExecuteScriptJob& ExecuteScriptJob::SetEnvironment(Environment environment) {
    environment_ = std::move(environment);
    return *this;
}

std::string ExecuteScriptJob::GetDescription() const {
    if (start_time_ < 0) return std::string();
    return Strfmt_String("%s offset: %Ld", name_.c_str(),
                         static_cast<int64_t>(GetCachedSteadySeconds() - start_time_));
}

int32_t ExecuteScriptJob::CreateScriptFile(std::string* directory, std::string* path) {
    std::string root = temp_root_;
    if (root.empty()) {
        char buffer[1024];
        uint32_t length = GetTempPath(sizeof(buffer), buffer);
        if (length == 0) {
            int32_t code = errno ? errno : ENOENT;
            DebugLog(LOG_FS, "SCRIPT: Unable to create script file, GetTempPath failed, err = %u",
                     static_cast<uint32_t>(code));
            return code;
        }
        root.assign(buffer, length);
    }
    // A directory of our own (0700) keeps other users from reading the
    // script or planting a file or link under its name.
    std::string dir_template = root + "/" + kFilePrefix + ".XXXXXX";
    if (!mkdtemp(dir_template.data())) {
        int32_t code = errno;
        DebugLog(LOG_FS, "SCRIPT: Unable to create script file %s, err = %d", dir_template.c_str(),
                 code);
        return code;
    }
    *directory = dir_template;
    uint64_t random = 0;
    GetRandomBytes(&random, sizeof(random));
    std::string name =
        Strfmt_String("%s.%Lu.%Lu", kFilePrefix, static_cast<uint64_t>(drive_id_), random);
    if (!extension_.empty()) name.append(".").append(extension_);
    *path = *directory + "/" + name;

    // Executed itself: 0700; read by a shell: 0600.
    const mode_t mode = shell_.empty() ? 0700 : 0600;
    int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        int32_t code = errno;
        DebugLog(LOG_FS, "SCRIPT: Unable to create script file %s, err = %d", path->c_str(), code);
        path->clear();
        return code;
    }
    int32_t result = WriteAll(fd, script_.data(), static_cast<int32_t>(script_.size()));
    if (result != 0) {
        DebugLog(LOG_FS, "SCRIPT: Unable to create script file %s, err = %d", path->c_str(),
                 result);
    } else if (fchmod(fd, mode) != 0) {  // the umask must not take the bits away
        result = errno;
        DebugLog(LOG_FS, "SCRIPT: Unable to set executable script file permissions %s, err = %d",
                 path->c_str(), result);
    }
    close(fd);
    return result;
}

bool ExecuteScriptJob::Run() {
    std::string directory, path;
    result_ = CreateScriptFile(&directory, &path);
    if (result_ == 0 && build_working_dir_) {
        std::string target = working_dir_ + "/";
        if (!CreateDirectoriesForPath(target.c_str())) {
            result_ = errno ? errno : EIO;
            LogMessage(LOG_FS, "SCRIPT: Unable to build script working dir \"%s\", error = %d",
                       working_dir_.c_str(), result_);
        }
    }
    if (result_ == 0) {
        start_time_ = GetCachedSteadySeconds();
        result_ = ExecuteScript(path);
    }
    if (!path.empty()) unlink(path.c_str());
    if (!directory.empty()) rmdir(directory.c_str());
    return true;
}

std::vector<std::string> ExecuteScriptJob::BuildArguments(const std::string& shell,
                                                          const std::string& path) {
    if (shell.empty()) return {path};
    // Words of the shell text, then the path: nothing in either is ever
    // parsed by a shell.
    std::vector<std::string> arguments = SplitString(shell, ' ', false);
    if (arguments.empty()) return {path};
    arguments.push_back(path);
    return arguments;
}

std::vector<std::string> ExecuteScriptJob::BuildEnvironment(
    const char* const* process_environment) const {
    std::map<std::string, std::string> variables;
    for (const char* const* entry = process_environment; entry && *entry; ++entry) {
        const char* equals = strchr(*entry, '=');
        // An entry without '=' names nothing that could be passed on.
        if (!equals) continue;
        variables[std::string(*entry, static_cast<size_t>(equals - *entry))] = equals + 1;
    }
    for (const auto& [name, value] : environment_) variables[name] = value;
    std::vector<std::string> out;
    out.reserve(variables.size());
    for (const auto& [name, value] : variables) out.push_back(name + "=" + value);
    return out;
}

void ExecuteScriptJob::OnOutput(const uint8_t* data, size_t length, bool from_stderr) {
    ByteVector chunk(data, length);
    OutputData(chunk, static_cast<uint64_t>(length), from_stderr);
    ByteVector& line = from_stderr ? stderr_line_ : stdout_line_;
    std::string pending(reinterpret_cast<const char*>(line.data()), line.size());
    pending.append(reinterpret_cast<const char*>(data), length);
    size_t start = 0;
    for (size_t i = 0; i < pending.size(); ++i) {
        if (pending[i] != '\r' && pending[i] != '\n') continue;
        if (i > start) OutputLine(pending.substr(start, i - start), from_stderr);
        start = i + 1;
    }
    line = ByteVector(reinterpret_cast<const uint8_t*>(pending.data()) + start,
                      pending.size() - start);
}

int32_t ExecuteScriptJob::ExecuteScript(const std::string& path) {
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        DebugLog(LOG_FS, "SCRIPT: out pipe init failed, err = %d", errno);
        return -1;
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        DebugLog(LOG_FS, "SCRIPT: err pipe init failed, err = %d", errno);
        close(out_pipe[0]);
        close(out_pipe[1]);
        return -1;
    }

    std::vector<std::string> arguments = BuildArguments(shell_, path);
    std::vector<std::string> environment = BuildEnvironment(environ);
    const std::string program = ResolveProgram(arguments[0], environment);
    std::vector<char*> argv = PointerArray(arguments);
    std::vector<char*> envp = PointerArray(environment);

    SpawnFailure failure;
    pid_t pid = -1;
    int spawn_error = 0;
    // The directory is opened here so that the child's change to it cannot
    // fail in a way this side does not see: a path it cannot reach is the
    // child's chdir failure, with the code chdir would give.
    const int dir_fd = open(working_dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        const int code = errno;
        failure.message = Strfmt_String("chdir to '%s' failed %d", working_dir_.c_str(), code);
        failure.status = kChdirFailed;
    } else {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
        posix_spawn_file_actions_addfchdir_np(&actions, dir_fd);
        // Nothing of the agent's but the two streams reaches the script.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        // A group of its own, for Terminate; no signal blocked and none
        // ignored, so that the SIGTERM reaches it although every thread of
        // ours blocks the stop signals.
        posix_spawnattr_setpgroup(&attributes, 0);
        SetChildSignalsToDefault(&attributes, POSIX_SPAWN_SETPGROUP);
        spawn_error =
            posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        close(dir_fd);
        if (spawn_error == EAGAIN || spawn_error == ENOMEM) {
            // No child could be made at all: what a failed fork reported.
            close(out_pipe[1]);
            close(err_pipe[1]);
            close(out_pipe[0]);
            close(err_pipe[0]);
            DebugLog(LOG_FS, "SCRIPT: fork failed, err = %d", spawn_error);
            return spawn_error;
        }
        if (spawn_error != 0) {
            // The streams and the group were set up before the exec; what
            // fails here is the exec itself.
            pid = -1;
            failure.message = Strfmt_String("exec failed %d", spawn_error);
            failure.status = kExecFailed;
        }
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        // As of a child that started and ended at once: Started, then its
        // message as its output, then its status.
        close(out_pipe[0]);
        close(err_pipe[0]);
        Started(&control_);
        OnOutput(reinterpret_cast<const uint8_t*>(failure.message.data()), failure.message.size(),
                 false);
        const uint8_t newline = '\n';
        OnOutput(&newline, 1, false);
        OnOutput(&newline, 1, true);
        return failure.status;
    }
    control_.Arm(pid);
    Started(&control_);

    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    for (auto& entry : fds) fcntl(entry.fd, F_SETFL, fcntl(entry.fd, F_GETFL) | O_NONBLOCK);
    bool open_stream[2] = {true, true};
    uint8_t buffer[kReadChunk];
    while (open_stream[0] || open_stream[1]) {
        struct pollfd active[2];
        int index_of[2];
        nfds_t count = 0;
        for (int i = 0; i < 2; ++i) {
            if (!open_stream[i]) continue;
            active[count] = fds[i];
            active[count].revents = 0;
            index_of[count++] = i;
        }
        int ready = poll(active, count, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t k = 0; k < count; ++k) {
            const int i = index_of[k];
            const bool from_stderr = i == 1;
            bool finished = (active[k].revents & (POLLERR | POLLNVAL)) != 0;
            if (!finished && (active[k].revents & (POLLIN | POLLHUP))) {
                // Drain what is there without waiting, so that the other
                // stream is never starved.
                for (;;) {
                    ssize_t n = read(active[k].fd, buffer, sizeof(buffer));
                    if (n > 0) {
                        OnOutput(buffer, static_cast<size_t>(n), from_stderr);
                        continue;
                    }
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                    finished = true;  // end of the stream or an error
                    break;
                }
            }
            if (finished) {
                // Ends a last line without a line end.
                const uint8_t newline = '\n';
                OnOutput(&newline, 1, from_stderr);
                open_stream[i] = false;
            }
        }
    }
    close(out_pipe[0]);
    close(err_pipe[0]);

    int32_t status = 0;
    for (;;) {
        int wait_status = 0;
        pid_t waited = waitpid(pid, &wait_status, WUNTRACED | WCONTINUED);
        if (waited < 0) {
            if (errno == EINTR) {
                DebugLog(LOG_FS,
                         "SCRIPT: waitpid: caught EINTR, continue waiting for child process");
                continue;
            }
            status = errno;
            DebugLog(LOG_FS, "SCRIPT: waitpid failed, err = %d", status);
            break;
        }
        if (WIFSTOPPED(wait_status)) {
            DebugLog(LOG_FS, "SCRIPT: Post-command script was stopped - %d", WSTOPSIG(wait_status));
            continue;
        }
        if (WIFCONTINUED(wait_status)) {
            DebugLog(LOG_FS, "SCRIPT: Post-command script was continued");
            continue;
        }
        if (WIFEXITED(wait_status)) {
            status = WEXITSTATUS(wait_status);
        } else {
            DebugLog(LOG_FS, "SCRIPT: Uncaught signal %d in post-command script",
                     WTERMSIG(wait_status));
            status = 1;
        }
        break;
    }
    control_.Disarm();
    return status;
}

void ExecuteScriptJob::Complete() {
    Finished(result_);
    if (auto launcher = launcher_.lock()) launcher->OnScriptExecuted(*this);
}

void ExecuteScriptJob::ReportNotRun(int32_t error) {
    result_ = error;
    Finished(result_);
}

// ---- the launcher --------------------------------------------------------------

ScriptLauncher::ScriptLauncher(std::shared_ptr<RunContext> context, Hooks hooks)
    : context_(std::move(context)), hooks_(std::move(hooks)) {
    if (!hooks_.post) {
        std::shared_ptr<ZuveZoruzedOruruv> thread = context_ ? context_->message_thread : nullptr;
        hooks_.post = [thread](std::function<void()> call) {
            if (thread)
                thread->Post(std::move(call));
            else
                PostToMessageThread(std::move(call));
        };
    }
}

ScriptLauncher::~ScriptLauncher() = default;

void ScriptLauncher::Launch(std::unique_ptr<ExecuteScriptJob> job) {
    if (!job) return;
    job->SetCompletionQueue(hooks_.completion_queue ? hooks_.completion_queue() : -1);
    job->SetLauncher(weak_from_this());
    const int32_t limit = GeneralSettingsOf(context_.get()).max_running_scripts.load();
    if (limit != 0 && running_ >= limit) {
        pending_.push_back(std::move(job));
        return;
    }
    std::shared_ptr<DiskIO> disk = context_ ? context_->disk_io.lock() : nullptr;
    if (!disk || job->GetCompletionQueue() < 0) {
        // Late in shutdown: nothing can run it any more.
        LogMessage(LOG_FS, "SCRIPT: cannot run \"%s\": the disk pools are gone",
                   job->GetName().c_str());
        Refuse(std::move(job));
        return;
    }
    const int64_t drive = disk->AddVirtualDrive(1);
    if (drive == -1) {
        LogMessage(LOG_FS, "SCRIPT: cannot run \"%s\": no virtual drive could be made for it",
                   job->GetName().c_str());
        Refuse(std::move(job));
        return;
    }
    ++running_;
    job->SetDriveId(drive);
    disk->QueueJob(std::move(job), drive, true);
}

void ScriptLauncher::Refuse(std::unique_ptr<ExecuteScriptJob> job) {
    // Its caller learns the end on the core message thread, as of every job;
    // the job took no drive, so the launcher has nothing to hand on.
    std::shared_ptr<ExecuteScriptJob> refused(std::move(job));
    hooks_.post([refused] { refused->ReportNotRun(ESHUTDOWN); });
}

void ScriptLauncher::OnScriptExecuted(ExecuteScriptJob& job) {
    std::shared_ptr<DiskIO> disk = context_ ? context_->disk_io.lock() : nullptr;
    const int64_t drive = job.GetDriveId();
    if (!pending_.empty() && disk) {
        // The running count stays: the next job takes over the drive.
        std::unique_ptr<ExecuteScriptJob> next = std::move(pending_.front());
        pending_.pop_front();
        next->SetDriveId(drive);
        disk->QueueJob(std::move(next), drive, true);
        return;
    }
    --running_;
    if (!disk) return;
    // Not from inside the completion of a job of that very drive's worker
    // pass: the removal stops the worker.
    hooks_.post([disk, drive] { disk->RemoveDrive(drive); });
}
