// The program's own crash handler. On a fatal signal it writes a report into
// the storage folder (the signal, the faulting address, the registers, the
// call chain and the key-values given at installation) and then lets the
// signal end the process as it would have. The next start sends the report
// (CrashReportUploader).
//
// The handler runs on an alternate signal stack, so a stack overflow is
// reported too, and does only async-signal-safe work: everything it writes
// is formatted by hand into buffers prepared at installation. Its state is
// the one process-wide object of this subsystem: a signal handler receives
// no context to find it through.
//
// Threads: Install and SetFolder from the program's start, before the core
// runs its threads, or under the core lock; the handler on the crashing
// thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

// "crash_<pid>.dmp": the reports the handler writes.
constexpr char kCrashReportPrefix[] = "crash_";
constexpr char kCrashReportSuffix[] = ".dmp";

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and
// SIGTRAP; `values` are written into every report. False when the alternate
// stack or a handler could not be set (nothing is installed then).
bool InstallCrashHandler(const std::vector<std::pair<std::string, std::string>>& values);
// Where reports go; until set (or with an empty or too long folder) a crash
// writes none.
void SetCrashReportFolder(const std::string& folder);
bool IsCrashHandlerInstalled();
// The key-values of the program's own reports: "PNVERSION" (the packed
// version), "PNARGS" (the arguments after the program's path, joined by
// blanks), "PNPATH" (the program's path), "PNNOGUI".
std::vector<std::pair<std::string, std::string>> CrashReportValues(int argc, char** argv,
                                                                   bool no_gui);
