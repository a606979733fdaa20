/*
 * Turns a request into a script job: it checks the fields, builds the environment, ties the job's
 * signals to the command through a shared connector and offers the job to the callback. Output
 * collects in two buffers while the script runs, and the finish signal picks the reply from them.
 * Cancel only sets a flag and asks the script to terminate; the request is dropped when the finish
 * arrives. The control pointer and the flag are atomics because cancelling and the script's
 * signals come from different threads.
 */
#include "sync/jobs/job_engine_run_function.h"

#include <algorithm>
#include <cstring>

#include "sync/fs/script_launcher.h"
#include "sync/settings/global_settings.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/path_macros.h"
#include "sync/util/strfmt.h"

namespace HalvernCpu {

namespace {

// Gives the bytes up to their first zero, or all of them when there is none. The empty test keeps
// strnlen from being called on a null pointer.
std::string TextOf(const ByteVector& bytes) {
    const char* text = reinterpret_cast<const char*>(bytes.data());
    return std::string(text != nullptr ? text : "",
                       bytes.empty() ? 0 : strnlen(text, bytes.size()));
}

// The folders location; without one, where the agent says new folders go
// (the Downloads folder), or the home folder when that does not exist, so
// that a script without "cwd" still runs.
std::string DefaultWorkingDirectory(const GeneralSettings& general) {
    const std::string storage = general.folders_storage_path.Copy();
    if (!storage.empty()) return storage;
    const std::string downloads = ExpandPathMacros(kDownloadsMacro, PathMacroMap());
    if (DirectoryExists(downloads)) return downloads;
    return ExpandPathMacros(kHomeMacro, PathMacroMap());
}

}  // namespace

RunFunction::RunFunction(const BencodedDict& request, ITaskCallback* callback)
    : AbstractRequest(request, callback), connector_(std::make_shared<SignalConnector>(this)) {}

RunFunction::~RunFunction() {
    // A delivery in progress ends before the buffers go; later ones reach
    // the connector's null handler.
    connector_->Disconnect();
}

bool RunFunction::IsValidName(const std::string& name) {
    if (name.empty()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        // A digit is accepted only after the first place: "_1" passes, "1a" does not. Bytes above
        // 0x7F match none of the ranges and are refused.
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

RunFunction::Environment RunFunction::BuildEnvironment(const BencodedList& args) {
    Environment environment;
    const PathMacroMap macros = GetPathMacros(PathMacroMap());
    for (size_t i = 0; i < args.GetCount(); ++i) {
        const BencodedDict* arg = args.GetDictAt(i);
        const BencEntity* value = arg != nullptr ? arg->Find("value") : nullptr;
        if (value == nullptr) throw std::runtime_error("runfunction is incorrectly formatted");
        std::string name = arg->GetText("name");
        // The number is the argument's place counted from 1, with named arguments counted too: an
        // unnamed argument that follows one named argument becomes "_2".
        if (name.empty()) name = Strfmt_String("_%d", static_cast<int>(i + 1));
        // What is no environment name would be read by the child as
        // something else (or refused by the system): the request is refused.
        if (!IsValidName(name)) throw std::runtime_error("runfunction is incorrectly formatted");
        std::string text;
        if (value->IsString()) {
            size_t length = 0;
            // The text is copied by its length, so this step does not cut it at a zero byte
            // inside.
            const char* bytes = value->GetStringBytes(&length);
            text.assign(bytes != nullptr ? bytes : "", length);
        } else {
            text = BencEntity::ToJsonString(*value);
        }
        if (const BencodedList* transforms = arg->GetList("transforms")) {
            // Transforms run in list order, each on the result of the one before, so "expandVars"
            // ahead of "normalizePath" normalizes the expanded path. An item that is not text
            // becomes an empty name and is refused as unsupported.
            for (size_t t = 0; t < transforms->GetCount(); ++t) {
                const BencEntity* item = transforms->GetAt(t);
                const std::string transform =
                    item != nullptr && item->IsString() ? item->GetText() : std::string();
                if (transform == "expandVars")
                    text = ExpandPathMacros(text, PathMacroMap());
                else if (transform == "normalizePath")
                    text = NormalizePath(text);
                else
                    throw std::runtime_error("Unsupported transformation function: " + transform);
            }
        }
        environment.emplace_back(std::move(name), std::move(text));
    }
    for (const auto& [macro, value] : macros) {
        // Only names written between percent signs are passed on, without the signs: "%ABC%" has 5
        // characters, and the 3 from index 1 give "ABC".
        if (macro.size() < 2 || macro.front() != '%' || macro.back() != '%') continue;
        environment.emplace_back(macro.substr(1, macro.size() - 2), value);
    }
    return environment;
}

bool RunFunction::Run(RunningRequests&) {
    const BencodedDict& request = GetRequest();
    const std::string lang = request.GetText("lang");
    const std::string name = request.GetText("name");
    const std::string text = request.GetText("text");
    const BencodedList* args = request.GetList("args");
    // An empty "args" list is accepted; an absent one is not.
    if (lang.empty() || name.empty() || text.empty() || args == nullptr)
        throw std::runtime_error("runfunction is incorrectly formatted");
    const std::string shell = request.GetText("shell");
    std::string cwd = request.GetText("cwd");
    // A missing shell is answered with an error reply from here, while the malformed requests
    // above leave by exception.
    if (shell.empty()) {
        CompleteWithError(Strfmt_String("This agent does not support scripts in %s, shell=%s",
                                        lang.c_str(), shell.c_str()));
        return false;
    }
    // This may throw for a bad argument, and it does so before a job exists, so a refused request
    // starts nothing.
    Environment environment = BuildEnvironment(*args);
    const ScriptInfo info(text, shell, lang);
    if (cwd.empty()) cwd = DefaultWorkingDirectory(GetCallback()->GetGeneralSettings());
    // Both the request's own "cwd" and the default pass through the expansion.
    cwd = ExpandPathMacros(cwd, PathMacroMap());
    auto job =
        std::make_unique<ExecuteScriptJob>(info, cwd, false, name.c_str(), std::move(environment));
    std::shared_ptr<SignalConnector> connector = connector_;
    // The slots are connected before LaunchScript gets the job, so the first output or a quick
    // finish already finds them in place.
    job->Finished
        .connect([connector](int32_t result) {
            connector->Deliver([result](ScriptSignalListener& l) { l.OnScriptFinished(result); });
        })
        .release();
    job->OutputData
        .connect([connector](const ByteVector& chunk, uint64_t length, bool from_stderr) {
            // The inner lambda may refer to chunk by reference because Deliver runs it before
            // returning, while the signal's arguments are still alive.
            connector->Deliver(
                [&](ScriptSignalListener& l) { l.OnScriptOutput(chunk, length, from_stderr); });
        })
        .release();
    job->Started
        .connect([connector](IScriptControl* control) {
            connector->Deliver([control](ScriptSignalListener& l) { l.OnScriptControl(control); });
        })
        .release();
    GetCallback()->LaunchScript(job);
    if (job) {
        // Nobody took the script: it is not run, and the request fails now.
        job.reset();
        CompleteWithError("Failed to execute script, err=-1\n");
        return false;
    }
    // The request stays running; OnScriptFinished later replies or drops it.
    return true;
}

void RunFunction::OnScriptOutput(const ByteVector& chunk, uint64_t length, bool from_stderr) {
    ByteVector& target = from_stderr ? stderr_ : stdout_;
    // The smaller of the stated length and the chunk's real size is taken: a 4096-byte chunk with
    // length 100 adds 100 bytes, and a length beyond the chunk cannot read past its end.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(length, chunk.size()));
    target.insert(target.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(take));
}

void RunFunction::OnScriptControl(IScriptControl* control) {
    control_.store(control);
    // The pointer is stored before the flag is read, and Cancel sets the flag before it reads the
    // pointer. Whichever side comes second sees the other's write, so a cancel that arrives while
    // the script is starting is not lost. Keep this order in both places.
    if (cancelled_.load() && control != nullptr) control->Terminate();
}

void RunFunction::Cancel(bool) {
    // exchange returns the earlier value, so a repeated Cancel does not call Terminate again. The
    // request is not removed here, because the finish signal still has to arrive.
    const bool was = cancelled_.exchange(true);
    IScriptControl* control = control_.load();
    if (!was && control != nullptr) control->Terminate();
}

void RunFunction::OnScriptFinished(int result) {
    // Cleared first, so that a Cancel from here on finds no control of a script that has ended.
    control_.store(nullptr);
    // The reply may drop the job's hold on this request.
    std::shared_ptr<AbstractRequest> self = shared_from_this();
    // A cancelled script's output and result are ignored: the request is dropped without a reply.
    if (cancelled_.load()) {
        GetCallback()->RemoveRequest(self);
        return;
    }
    // Error output decides before the result does: two bytes or more fail the request even when
    // the script returned 0. A single byte, such as a lone newline, does not count.
    if (stderr_.size() >= 2) {
        CompleteWithError(TextOf(stderr_));
    } else if (result == 0) {
        CompleteWithOutput(stdout_);
    } else {
        // Normal output is added after the code, so a script that printed "abc" and returned 3
        // gives "Failed to execute script, err=3\nabc".
        CompleteWithError(Strfmt_String("Failed to execute script, err=%d\n", result) +
                          TextOf(stdout_));
    }
}

}  // namespace HalvernCpu
