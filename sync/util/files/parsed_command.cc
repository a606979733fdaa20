/*
 * Turns a command line into a program path and arguments and runs it without a shell. RunCommand
 * parses the text into a ParsedCommand, spawns the program with the argument vector built from it,
 * and hands the child's process id to a detached thread that waits for it. Parsing is a single
 * pass over the characters, and a non-empty reason text is what marks a malformed command. A blank
 * command also yields -1 but leaves the error empty, so it is not logged.
 */
#include "sync/util/files/parsed_command.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "sync/logging/pnlog.h"
#include "sync/util/posix/stop_signals.h"
#include "sync/util/posix/thread_signal_stack.h"

namespace {

// A backslash before any other character is kept as ordinary text, so \n stays two characters.
bool IsEscapable(char c) {
    return c == ' ' || c == '"' || c == '\'' || c == '\\';
}

// Splits the command; false with the reason when it cannot be parsed.
bool Split(const std::string& command, std::vector<std::string>* out, std::string* reason) {
    std::string current;
    bool in_argument = false;
    char quote = 0;
    const size_t n = command.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = command[i];
        if (quote != 0) {
            // Only the quote that opened the argument can be escaped here: between double quotes,
            // \" becomes " while \' keeps its backslash.
            if (c == '\\' && i + 1 < n && command[i + 1] == quote) {
                current += quote;
                ++i;
            } else if (c == quote) {
                // "a b" c gives two arguments, while "a b"c is refused.
                if (i + 1 < n && command[i + 1] != ' ') {
                    *reason =
                        "can't handle an ending quote not preceding end of command or a space";
                    return false;
                }
                // Stored even when empty, so "" passes an empty argument. Clearing in_argument
                // keeps the space that follows from storing it a second time.
                out->push_back(current);
                current.clear();
                quote = 0;
                in_argument = false;
            } else {
                current += c;
            }
        } else if (c == ' ') {
            // Runs of spaces, and spaces at either end, add no empty arguments.
            if (in_argument) out->push_back(current);
            current.clear();
            in_argument = false;
        } else if (!in_argument && (c == '"' || c == '\'')) {
            // Quotes count only at the start of an argument: a"b c" splits into a"b and c" with
            // the quotes kept.
            quote = c;
            in_argument = true;
        } else if (c == '\\' && i + 1 < n && IsEscapable(command[i + 1])) {
            current += command[++i];
            in_argument = true;
        } else {
            current += c;
            in_argument = true;
        }
    }
    if (quote != 0) {
        *reason = "mismatched quotes";
        return false;
    }
    // An unquoted last argument has no space after it to store it.
    if (in_argument) out->push_back(current);
    return true;
}

// Waits for the child so that it never stays a zombie, and tells a failed
// ending (127: the program could not be executed).
void Reap(pid_t pid, std::string command) {
    int status = 0;
    // A signal may interrupt the wait, which is then resumed; any other error leaves nothing to
    // report.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    // A death by signal is logged as 128 plus its number, so signal 9 shows as 137.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    LogMessage(LOG_FS, "Command %S ended with status %d", command.c_str(), code);
}

}  // namespace

int32_t ParsedCommand::Parse(ParsedCommand* record, const std::string& command) {
    // Reset first, so a reused record carries nothing over from an earlier command.
    record->argc = -1;
    record->path.clear();
    record->args.clear();
    record->error.clear();
    std::string reason;
    std::vector<std::string> words;
    if (command.size() > kMaxCommandLength) {
        reason = "can't support command with length " + std::to_string(command.size()) +
                 " (more than " + std::to_string(kMaxCommandLength) + ")";
    } else {
        // The result can be ignored because each failure sets the reason, and words split before
        // the failure are then left unused.
        Split(command, &words, &reason);
    }
    if (!reason.empty()) {
        record->error = "Can't parse command '" + command + "' - " + reason;
        return -1;
    }
    if (words.empty()) return -1;
    record->path = words.front();
    record->args.assign(words.begin() + 1, words.end());
    record->argc = static_cast<int32_t>(record->args.size());
    return record->argc;
}

// The pointers lead into this record's own strings: they hold only while the record lives and its
// path and arguments stay unchanged.
std::vector<char*> ParsedCommand::MakeArgv() {
    std::vector<char*> argv;
    argv.push_back(path.data());
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return argv;
}

pid_t RunCommand(const std::string& command) {
    ParsedCommand parsed;
    if (ParsedCommand::Parse(&parsed, command) < 0) {
        if (!parsed.error.empty()) LogMessage(LOG_FS, "%s", parsed.error.c_str());
        return -1;
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own, with no signal of ours blocked or ignored.
    SetChildSignalsToDefault(&attributes, POSIX_SPAWN_SETSID);
    std::vector<char*> argv = parsed.MakeArgv();
    // Only the terminating null, so the child inherits no variables. posix_spawn does not search
    // PATH either; the program path is used as written.
    char* environment[] = {nullptr};
    pid_t pid = -1;
    int error =
        posix_spawn(&pid, parsed.path.c_str(), nullptr, &attributes, argv.data(), environment);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        LogMessage(LOG_FS, "Can't execute command %S - %d %s", command.c_str(), error,
                   strerror(error));
        // posix_spawn returns its error instead of setting errno. It is stored after the logging,
        // which could otherwise overwrite it.
        errno = error;
        return -1;
    }
    try {
        // The program is already running, so a thread that cannot be started is only logged and
        // the process id is still returned.
        StartThreadWithSignalStack(Reap, pid, command).detach();
    } catch (const std::system_error&) {
        // Waiting here would stall the caller for as long as the program runs.
        LogMessage(LOG_FS, "Can't wait for command %S", command.c_str());
    }
    return pid;
}
