#include "sync/util/platform/open_url.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "sync/logging/pnlog.h"
#include "sync/util/files/env.h"
#include "sync/util/posix/stop_signals.h"
#include "sync/util/string/string_util.h"
#include "sync/util/util_helpers.h"

extern char** environ;

namespace {

constexpr char kOpener[] = "xdg-open";

void* ReapOpener(void* argument) {
    const auto pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(argument));
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
}

// The opener starts with default signal handling and nothing blocked, and
// reads nothing from our standard input.
bool SpawnOpener(const std::string& target) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    SetChildSignalsToDefault(&attributes);

    char* argv[] = {const_cast<char*>(kOpener), const_cast<char*>(target.c_str()), nullptr};
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, kOpener, &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        LogMessage(LOG_CORE, "Can't start %s: %s", kOpener, strerror(error));
        return false;
    }
    void* argument = reinterpret_cast<void*>(static_cast<intptr_t>(pid));
    if (StartDetachedThread(ReapOpener, argument) != 0) {
        // Without a thread the opener is left to finish first; xdg-open hands
        // the address on and ends.
        ReapOpener(argument);
    }
    return true;
}

}  // namespace

bool IsOpenableUrl(const std::string& url) {
    const char* rest = nullptr;
    if (StrStartsWithNoCase(url.c_str(), "http://")) {
        rest = url.c_str() + 7;
    } else if (StrStartsWithNoCase(url.c_str(), "https://")) {
        rest = url.c_str() + 8;
    } else {
        return false;
    }
    if (*rest == '\0' || *rest == '/') return false;
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

bool OpenUrl(const std::string& url) {
    if (!IsOpenableUrl(url)) {
        // The address itself is not logged: links can carry keys or tokens.
        LogMessage(LOG_CORE, "Refused to open an address that is not http or https");
        return false;
    }
    return SpawnOpener(url);
}

bool RevealInFinder(const std::string& path, const std::vector<std::string>& items) {
    struct stat info {};
    if (path.empty() || path[0] != '/' || Env::Default().Stat(path.c_str(), &info) != 0) {
        LogMessage(LOG_CORE, "Can't show \"%s\" in the file manager: no such folder", path.c_str());
        return false;
    }
    std::string folder = path;
    // A file is shown by its folder: opening it would start whatever program
    // handles its type.
    if (!S_ISDIR(info.st_mode)) folder = path.substr(0, std::max<size_t>(path.rfind('/'), 1));
    for (const std::string& item : items)
        DebugLog(LOG_CORE, "Showing \"%s\": select \"%s\"", folder.c_str(), item.c_str());
    return SpawnOpener(folder);
}
