/*
 * Turns start at login on and off by writing or deleting one desktop entry file, and gives the
 * front end its answers. The file is the only state: nothing is cached, so a change made by
 * another program shows on the next call. Switching on builds the text, writes it to a temporary
 * file beside the entry and renames that into place. The front end class also keeps the update
 * switch in the shared general settings and passes messages to a sink under a mutex.
 */
#include "sync/desktop/autostart_entry.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"

namespace {

// Makes the folder and its missing parents, owner-only where it makes them.
bool MakeFolders(const std::string& folder) {
    // Creates each prefix that ends before a slash or at the full length: "/a/b" gives "/a", then
    // "/a/b". Starting at 1 skips the empty prefix before the leading slash.
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/') continue;
        const std::string part = folder.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    // EEXIST is also reported for a plain file, so the last check makes sure that a folder is
    // there.
    struct stat info {};
    return stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

AutostartEntry::AutostartEntry(std::string folder, std::string program)
    : folder_(std::move(folder)), program_(std::move(program)) {}

std::string AutostartEntry::DefaultFolder() {
    const char* config = getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') return std::string(config) + "/autostart";
    const char* home = getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/autostart";
    return std::string();
}

std::string AutostartEntry::ThisProgram() {
    char path[4096];
    // readlink writes no terminating null, so the string is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

std::string AutostartEntry::EntryText(const std::string& program) {
    // Inside double quotes a desktop entry's argument escapes these four.
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // The file's own escapes come on top: a backslash is written twice.
    std::string exec;
    // With both passes a path /opt/a$b is first quoted as "/opt/a\$b" and then stored as
    // "/opt/a\\$b".
    for (char c : quoted) {
        exec += c;
        if (c == '\\') exec += '\\';
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Vantrel Vudi\n"
           "Comment=Keeps your folders in step between your devices\n"
           "Exec=" +
           exec +
           " --desktop\n"
           "Icon=vudi\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool AutostartEntry::IsEnabled() const {
    if (folder_.empty()) return false;
    std::ifstream file(path());
    if (!file) return false;
    std::string line;
    while (std::getline(file, line)) {
        // An entry that exists counts as on unless a whole line equals one of these two.
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    }
    return true;
}

bool AutostartEntry::Set(bool on) {
    if (folder_.empty()) return false;
    // An entry that is already gone counts as removed.
    if (!on) return unlink(path().c_str()) == 0 || errno == ENOENT;
    // A line break in the path would end the Exec line and begin another key, so it is refused.
    if (program_.empty() || program_.find('\n') != std::string::npos || !MakeFolders(folder_))
        return false;
    const std::string text = EntryText(program_);
    const std::string temporary = path() + ".new";
    const int fd =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = close(fd) == 0;
    // The rename comes only after a full write and a good close, so a failure leaves the former
    // entry as it was.
    if (!written || !closed || rename(temporary.c_str(), path().c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool DesktopUiFrontEnd::IsAutoStartEnabled() {
    return autostart_.IsEnabled();
}

void DesktopUiFrontEnd::SetAutoStart(bool enabled) {
    if (autostart_.Set(enabled))
        LogMessage(LOG_JS, "UI: start at login %s", enabled ? "on" : "off");
    else
        LogMessage(LOG_JS, "UI: start at login could not be %s in \"%s\"",
                   enabled ? "set" : "removed", autostart_.path().c_str());
}

bool DesktopUiFrontEnd::IsCheckForUpdateEnabled() {
    return general_->check_update.load();
}

void DesktopUiFrontEnd::SetCheckForUpdate(bool enabled) {
    general_->check_update.store(enabled);
}

void DesktopUiFrontEnd::OnUIMessage(uint32_t message, uint64_t w_param, void* l_param) {
    // Held while the sink runs, so that a sink taken away is not running
    // any more; the sink only copies and hands over.
    std::lock_guard<std::mutex> lock(sink_mutex_);
    if (sink_) sink_(message, w_param, l_param);
}

// Waits for a message being delivered, since both take the same mutex; a sink that called this
// would block itself.
void DesktopUiFrontEnd::SetMessageSink(MessageSink sink) {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    sink_ = std::move(sink);
}
