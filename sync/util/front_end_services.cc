/*
 * Keeps the process-wide pointer to the installed front end, with a static null object answering
 * while none is set. It also finds the Downloads folder by scanning the desktop's user-dirs.dirs
 * file, which the null object uses for its own answer.
 */
#include "sync/util/front_end_services.h"

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "sync/logging/pnlog.h"
#include "sync/util/files/storage_paths.h"

namespace {

constexpr char kDownloadKey[] = "XDG_DOWNLOAD_DIR=";

std::string UserDirsFile() {
    const char* config = getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME counts as unset.
    std::string folder =
        (config && config[0] == '/') ? std::string(config) : GetHomeFolder() + "/.config";
    return folder + "/user-dirs.dirs";
}

// The value of one line: "$HOME/..." or an absolute path, in double quotes.
// Empty for anything else, which the desktop's own readers ignore too.
std::string FolderOfLine(const std::string& line, const std::string& home) {
    // The caller has already matched the key; sizeof counts its NUL, hence the - 1. With home
    // "/home/u", the value "$HOME/Files" in quotes ends as "/home/u/Files".
    std::string value = line.substr(sizeof(kDownloadKey) - 1);
    // The size test keeps a lone quote, which is both front and back, from making size() - 2 wrap
    // around.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string();
    value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) {
        std::string rest = value.substr(5);
        // Refuses "$HOMEwork", where the name goes on. A bare "$HOME" passes here and is dropped
        // by the comparison with home below.
        if (!rest.empty() && rest.front() != '/') return std::string();
        value = home + rest;
    }
    if (value.empty() || value.front() != '/') return std::string();
    // "$HOME/" alone means the desktop has no Downloads folder of its own.
    if (value == home || value == home + "/") return std::string();
    return value;
}

NullFrontEndServices g_null_front_end;
std::atomic<FrontEndServices*> g_front_end{nullptr};

}  // namespace

void NullFrontEndServices::ShowAlert(const std::string& title, const std::string& text) {
    LogAlways("Alert: %s: %s", title.c_str(), text.c_str());
}

std::string NullFrontEndServices::GetDownloadsFolder() {
    return GetXdgDownloadsFolder();
}

void NullFrontEndServices::TerminateApplication(int32_t exit_code, const std::string& reason) {
    LogMessage(LOG_CORE, "TerminateApplication: %d %s (no front end)", exit_code, reason.c_str());
}

FrontEndServices& GetFrontEnd() {
    // Loaded once, so the test and the dereference use the same pointer even if SetFrontEnd runs
    // in between.
    FrontEndServices* installed = g_front_end.load();
    return installed != nullptr ? *installed : g_null_front_end;
}

void SetFrontEnd(FrontEndServices* front_end) {
    g_front_end.store(front_end);
}

std::string GetXdgDownloadsFolder() {
    std::string home = GetHomeFolder();
    std::ifstream dirs(UserDirsFile());
    std::string line;
    std::string found;
    while (std::getline(dirs, line)) {
        if (line.rfind(kDownloadKey, 0) != 0) continue;
        // A last line that FolderOfLine refuses also clears an earlier good one, which leads to
        // the default folder.
        found = FolderOfLine(line, home);  // the last line counts
    }
    return found.empty() ? home + "/Downloads" : found;
}
