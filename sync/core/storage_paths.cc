/*
 * Works out the default storage folder from the environment and keeps the chosen one in a string
 * guarded by a mutex, from which the path builders derive file paths.
 */
#include "sync/core/storage_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "sync/util/string/string_util.h"

namespace {

constexpr char kApplicationName[] = "Vantrel Vudi";

std::mutex g_storage_mutex;
std::string g_storage_path;

std::string HomeFolder() {
    const char* home = getenv("HOME");
    if (home && *home) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A user without an entry also yields 0, but leaves found null, so both are checked.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir) {
        // pw_dir points into buffer; the returned string copies it before buffer is destroyed.
        return found->pw_dir;
    }
    return "/tmp";
}

}  // namespace

std::string GetDefaultStoragePath(bool with_name) {
    // A relative XDG_DATA_HOME is invalid and ignored, as the XDG rules say.
    const char* xdg = getenv("XDG_DATA_HOME");
    std::string parent = (xdg && xdg[0] == '/') ? std::string(xdg) : HomeFolder() + "/.local/share";
    if (!with_name) return parent;
    return parent + "/" + kApplicationName;
}

const char* GetStoragePath() {
    std::lock_guard<std::mutex> lock(g_storage_mutex);
    // The lock ends on return, so the pointer holds only until the next SetStoragePath.
    return g_storage_path.c_str();
}

void SetStoragePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_storage_mutex);
    // Trailing slashes go, but a lone "/" stays: "/data//" becomes "/data".
    g_storage_path = path;
    while (g_storage_path.size() > 1 && g_storage_path.back() == '/') g_storage_path.pop_back();
}

std::string MakeStoragePath(const char* name) {
    std::string folder = GetStoragePath();
    if (folder.empty() || name == nullptr) return std::string();
    return folder + "/" + name;
}

char* GetStorageFilePath(const char* name) {
    std::string folder = GetStoragePath();
    if (folder.empty() || name == nullptr) return nullptr;
    char resolved[PATH_MAX];
    // When the folder cannot be resolved, its path is used as set.
    if (realpath(folder.c_str(), resolved) != nullptr) folder = resolved;
    // Only the root already ends in a slash here.
    if (folder != "/") folder += "/";
    return StrDup((folder + name).c_str());
}
