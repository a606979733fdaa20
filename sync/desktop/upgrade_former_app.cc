#include "sync/desktop/upgrade_former_app.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sync/desktop/front_end.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/file_ops.h"
#include "sync/util/files/pid_file_lock.h"
#include "sync/util/posix/util_posix.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

namespace Upgrade {

namespace {

const char kFormerLoginItem[] = "Plenwarden Vudi.app";

// The last component of the program a process runs; empty when it cannot be
// read (no such process, or one of another user).
std::string ProgramName(const std::string& proc_exe) {
    char target[4096];
    const ssize_t n = readlink(proc_exe.c_str(), target, sizeof(target) - 1);
    if (n <= 0) return std::string();
    std::string path(target, static_cast<size_t>(n));
    // A program replaced on disk while it runs.
    const char kDeleted[] = " (deleted)";
    if (path.size() > strlen(kDeleted) &&
        path.compare(path.size() - strlen(kDeleted), std::string::npos, kDeleted) == 0)
        path.resize(path.size() - strlen(kDeleted));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the pid names a process that runs this program: the pid file may
// be stale, and its number may by now belong to any other process.
bool RunsThisProgram(uint32_t pid) {
    const std::string own = ProgramName("/proc/self/exe");
    return !own.empty() && ProgramName(Strfmt_String("/proc/%u/exe", pid)) == own;
}

}  // namespace

bool StopFormerApp(const std::string& former_storage, int64_t limit_seconds) {
    PidFile pid_file(Strfmt_String("%s/%s.pid", former_storage.c_str(), "sync"));
    std::string error;
    bool locked = pid_file.Lock(&error);
    if (!locked) {
        const uint32_t pid = PidFile::ReadPid(pid_file.GetPath());
        // 0 would signal our own process group, 1 is init; neither is ever the
        // former application.
        if (pid <= 1) {
            LogMessage(LOG_FS, "Former application holds %s, its pid is not known: %s",
                       pid_file.GetPath().c_str(), error.c_str());
        } else if (!RunsThisProgram(pid)) {
            LogMessage(LOG_FS, "Pid %u of %s is not the former application, not stopping it", pid,
                       pid_file.GetPath().c_str());
        } else if (kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
            LogMessage(LOG_FS, "Unable to stop former application (pid %u), error = %u", pid,
                       static_cast<uint32_t>(errno));
        } else {
            // Asked to end, it saves its state first; it is never killed, so
            // that its files are whole when they move.
            const int64_t start = GetSteadySeconds();
            while (!(locked = pid_file.Lock(nullptr)) && GetSteadySeconds() - start < limit_seconds)
                SleepMs(100);
            if (!locked)
                LogMessage(LOG_FS, "Former application (pid %u) did not stop within %lld seconds",
                           pid, static_cast<long long>(limit_seconds));
        }
    }
    pid_file.Close();
    return locked;
}

void MigrateFromFormerApp(const std::string& former_storage, const std::string& current_storage,
                          int64_t limit_seconds) {
    if (!StopFormerApp(former_storage, limit_seconds)) {
        LogMessage(LOG_FS, "Former application still runs, its storage %s stays where it is",
                   former_storage.c_str());
        return;
    }
    if (RemoveFromAutostart(kFormerLoginItem)) SetAutoStart(true);
    if (!MoveFile(former_storage, current_storage))
        LogMessage(LOG_FS, "Unable to move %s to %s, error = %u", former_storage.c_str(),
                   current_storage.c_str(), static_cast<uint32_t>(errno));
}

}  // namespace Upgrade
