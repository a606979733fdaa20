/*
 * Finds a user folder by reading the desktop's settings file into memory and scanning its lines
 * for the key. The file is read again on each call, so a changed setting takes effect without a
 * restart.
 */
#include "sync/util/platform/user_dirs.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sync/util/files/storage_paths.h"

namespace {

constexpr size_t kMaxUserDirsBytes = 1 << 20;

std::string UserDirsFile() {
    const char* config = getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored like an unset one.
    const std::string folder =
        config != nullptr && config[0] == '/' ? std::string(config) : GetHomeFolder() + "/.config";
    return folder + "/user-dirs.dirs";
}

}  // namespace

std::string UserDirFromText(const std::string& user_dirs, const std::string& home,
                            const std::string& key, const std::string& fallback_name) {
    const std::string prefix = key + "=";
    std::string found;
    std::istringstream in(user_dirs);
    for (std::string line; std::getline(in, line);) {
        // The key must start the line, so commented or indented entries do not count.
        if (line.rfind(prefix, 0) != 0) continue;
        std::string value = line.substr(prefix.size());
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
        value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0) {
            const std::string rest = value.substr(5);
            // Refuses names that merely begin alike, such as "$HOMEWORK/x"; "$HOME/Files" with
            // home "/home/u" becomes "/home/u/Files".
            if (!rest.empty() && rest.front() != '/') continue;
            value = home + rest;
        }
        // A skipped line leaves an earlier valid one in force.
        if (value.empty() || value.front() != '/' || value == home || value == home + "/") continue;
        found = value;
    }
    return found.empty() ? home + "/" + fallback_name : found;
}

std::string GetUserDir(const std::string& key, const std::string& fallback_name) {
    std::ifstream in(UserDirsFile(), std::ios::binary);
    std::string text(kMaxUserDirsBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A missing file reads 0 bytes, and the empty text then leads to the fallback name.
    text.resize(static_cast<size_t>(in.gcount()));
    return UserDirFromText(text, GetHomeFolder(), key, fallback_name);
}

std::string GetUserDownloadsFolder() {
    return GetUserDir("XDG_DOWNLOAD_DIR", "Downloads");
}
