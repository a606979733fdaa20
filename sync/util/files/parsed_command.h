// Command lines for external programs: the text is split into a program path
// and its arguments (quotes and backslash escapes, no shell), and the program
// is started with that argument vector in a session of its own.
//
// Threads: a ParsedCommand belongs to one thread; RunCommand is safe on any.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct ParsedCommand {
    static constexpr size_t kMaxCommandLength = 10000;

    // Arguments after the program path; -1 when nothing was parsed.
    int32_t argc = -1;
    std::string path;
    std::vector<std::string> args;
    // "Can't parse command '<command>' - <reason>", empty when parsing worked
    // or the command was blank.
    std::string error;

    // Spaces separate arguments; a quote (" or ') at the start of an argument
    // runs to the matching quote, which must end the command or precede a
    // space. Outside quotes a backslash escapes a space, a quote or a
    // backslash; inside, the opening quote. The argument count, or -1.
    static int32_t Parse(ParsedCommand* record, const std::string& command);

    // The program path, the arguments and a null entry, for execve.
    std::vector<char*> MakeArgv();
};

// Parses the command and starts the program (empty environment, a session of
// its own). Returns at once with the child's process id; a thread of its own
// reaps the child and logs a failed ending. -1 (logged) when the command
// cannot be parsed or started.
pid_t RunCommand(const std::string& command);
