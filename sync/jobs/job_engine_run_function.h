// "runfunction": runs the server's script on this device with its arguments
// as environment variables and replies with what it printed (read as JSON
// where it can be), or with an error. Cancelling stops the script and sends
// no reply.
//
// The script is written to a private file and run from an argument vector
// under /bin/sh: no text of the request is ever parsed as a command line by
// a shell of ours.
//
// Threads: Run, Cancel and the finish on the core message thread; output and
// the control handle arrive on the script's worker, each delivery under the
// connector's mutex, which the destructor waits for.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sync/jobs/job_engine_request.h"

class IScriptControl;

namespace HalvernCpu {

class ScriptSignalListener {
public:
    virtual ~ScriptSignalListener() = default;
    virtual void OnScriptFinished(int result) = 0;
    virtual void OnScriptControl(IScriptControl* control) = 0;
    virtual void OnScriptOutput(const ByteVector& chunk, uint64_t length, bool from_stderr) = 0;
};

class NullSignalHandler : public ScriptSignalListener {
public:
    void OnScriptFinished(int) override {}
    void OnScriptControl(IScriptControl*) override {}
    void OnScriptOutput(const ByteVector&, uint64_t, bool) override {}
};

// Lets the script job's slots outlive the command: once disconnected they
// reach the null handler.
class SignalConnector {
public:
    explicit SignalConnector(ScriptSignalListener* handler) : handler_(handler) {}
    template <typename F>
    void Deliver(F&& call) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        call(*handler_);
    }
    void Disconnect() {
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            handler_ = &null_;
        }
    }

private:
    std::recursive_mutex mutex_;
    ScriptSignalListener* handler_;
    NullSignalHandler null_;
};

class RunFunction : public AbstractRequest, public ScriptSignalListener {
public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    RunFunction(const BencodedDict& request, ITaskCallback* callback);
    ~RunFunction() override;

    bool Run(RunningRequests& running) override;
    void Cancel(bool remove_folder) override;

    // The core's event of the same name is a transfer's, not this script's.
    using AbstractRequest::OnScriptFinished;
    void OnScriptFinished(int result) override;
    void OnScriptControl(IScriptControl* control) override;
    void OnScriptOutput(const ByteVector& chunk, uint64_t length, bool from_stderr) override;

    // The variables of the request's "args", then those of the path macros;
    // throws std::runtime_error for a malformed argument or an unknown
    // transform.
    static Environment BuildEnvironment(const BencodedList& args);
    // Environment names the script job can set: a letter or "_", then
    // letters, digits and "_".
    static bool IsValidName(const std::string& name);

private:
    ByteVector stderr_;
    ByteVector stdout_;
    std::atomic<IScriptControl*> control_{nullptr};
    std::atomic<bool> cancelled_{false};
    std::shared_ptr<SignalConnector> connector_;
};

}  // namespace HalvernCpu
