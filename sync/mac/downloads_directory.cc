#include "sync/mac/downloads_directory.h"

#include <cstdlib>
#include <fstream>

#include "sync/core/storage_paths.h"

namespace {

constexpr char kDownloadKey[] = "XDG_DOWNLOAD_DIR=";

std::string UserDirsFile() {
    const char* config = getenv("XDG_CONFIG_HOME");
    std::string folder =
        (config && config[0] == '/') ? std::string(config) : GetHomeFolder() + "/.config";
    return folder + "/user-dirs.dirs";
}

// The value of one line: "$HOME/..." or an absolute path, in double quotes.
// Empty for anything else, which the desktop's own readers ignore too.
std::string FolderOfLine(const std::string& line, const std::string& home) {
    std::string value = line.substr(sizeof(kDownloadKey) - 1);
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string();
    value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) {
        std::string rest = value.substr(5);
        if (!rest.empty() && rest.front() != '/') return std::string();
        value = home + rest;
    }
    if (value.empty() || value.front() != '/') return std::string();
    // "$HOME/" alone means the desktop has no Downloads folder of its own.
    if (value == home || value == home + "/") return std::string();
    return value;
}

}  // namespace

std::string GetDownloadsDirectory() {
    std::string home = GetHomeFolder();
    std::ifstream dirs(UserDirsFile());
    std::string line;
    std::string found;
    while (std::getline(dirs, line)) {
        if (line.rfind(kDownloadKey, 0) != 0) continue;
        found = FolderOfLine(line, home);  // the last line counts
    }
    return found.empty() ? home + "/Downloads" : found;
}
