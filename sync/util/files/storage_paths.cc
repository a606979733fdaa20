#include "sync/util/files/storage_paths.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "sync/logging/pnlog.h"
#include "sync/util/strfmt.h"
#include "sync/util/string/string_util.h"

const char kSettingsFileName[] = "settings.dat";
const char kSyncStateFileName[] = "sync.dat";

namespace {

constexpr char kApplicationName[] = "Vantrel Vudi";
// The folder holds keys and credentials: only its owner may enter it.
constexpr mode_t kStorageFolderMode = 0700;

std::mutex g_storage_mutex;
// A fixed buffer, so the text GetStoragePath hands out never moves.
char g_storage_path[kStoragePathCapacity];

bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string GetHomeFolder() {
    const char* home = getenv("HOME");
    if (home && *home) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir) {
        return found->pw_dir;
    }
    return "/tmp";
}

std::string GetDefaultStoragePath(bool with_name) {
    // A relative XDG_DATA_HOME is invalid and ignored, as the XDG rules say.
    const char* xdg = getenv("XDG_DATA_HOME");
    std::string parent =
        (xdg && xdg[0] == '/') ? std::string(xdg) : GetHomeFolder() + "/.local/share";
    if (!with_name) return parent;
    return parent + "/" + kApplicationName;
}

std::string CreateStoragePath(bool create) {
    std::string path = GetDefaultStoragePath(true);
    if (create) {
        int error = CreateStorageFolders(path);
        if (error != 0) LogAlways("Failed to create storage \"%s\" error: %d", path.c_str(), error);
    }
    return path;
}

int CreateStorageFolders(const std::string& path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        if (!prefix.empty() && !IsDirectory(prefix)) {
            int error = CreateOwnerOnlyFolder(prefix);
            if (error != 0 && error != EEXIST) return error;
        }
        if (slash == std::string::npos) return 0;
    }
}

int CreateOwnerOnlyFolder(const std::string& path) {
    if (mkdir(path.c_str(), kStorageFolderMode) != 0) return errno;
    // mkdir's mode is cut by the umask; the folder's must not be. Set through
    // the folder itself, never through a link put in its place.
    int error = 0;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        if (fchmod(fd, kStorageFolderMode) != 0) error = errno;
        close(fd);
    } else if (errno == EACCES) {
        // A umask that took the owner's own bits: the folder cannot be opened yet.
        if (fchmodat(AT_FDCWD, path.c_str(), kStorageFolderMode, AT_SYMLINK_NOFOLLOW) != 0)
            error = errno;
    } else {
        error = errno;
    }
    struct stat st;
    if (error == 0 && lstat(path.c_str(), &st) != 0) error = errno;
    if (error == 0 && (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) != kStorageFolderMode))
        error = EPERM;
    // A folder that is not as it must be is not left behind half made.
    if (error != 0) rmdir(path.c_str());
    return error;
}

std::string SecureStorageFolder(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        return Strfmt_String("Can't use storage folder \"%s\": %s", path.c_str(), strerror(error));
    }
    struct stat st;
    std::string refusal;
    if (fstat(fd, &st) != 0) {
        int error = errno;
        refusal =
            Strfmt_String("Can't use storage folder \"%s\": %s", path.c_str(), strerror(error));
    } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0) {
        // Owner-only already.
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        // Others may read it (a folder made by hand, 0755): the files in it
        // are owner-only, but their names and sizes are not. One of this
        // user's own is closed; another user's is theirs to change.
        if (st.st_uid != geteuid()) {
            // Left as it is.
        } else if (fchmod(fd, kStorageFolderMode) != 0) {
            int error = errno;
            LogAlways("Storage folder \"%s\" can be read by others (mode %04o): %s", path.c_str(),
                      static_cast<unsigned>(st.st_mode & 07777), strerror(error));
        } else {
            LogAlways(
                "Storage folder \"%s\" could be read by others (mode %04o): made owner-only "
                "(0700)",
                path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
        }
    } else if ((st.st_mode & S_ISVTX) != 0 || st.st_uid != geteuid()) {
        refusal = Strfmt_String(
            "Can't use storage folder \"%s\": others can write it (mode %04o), and it is %s",
            path.c_str(), static_cast<unsigned>(st.st_mode & 07777),
            (st.st_mode & S_ISVTX) != 0 ? "a shared folder" : "not this user's own");
    } else if (fchmod(fd, kStorageFolderMode) != 0) {
        int error = errno;
        refusal = Strfmt_String(
            "Can't use storage folder \"%s\": others can write it (mode %04o) and it can't be "
            "made owner-only: %s",
            path.c_str(), static_cast<unsigned>(st.st_mode & 07777), strerror(error));
    } else {
        LogAlways(
            "Storage folder \"%s\" could be written by others (mode %04o): made owner-only "
            "(0700)",
            path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
    }
    close(fd);
    return refusal;
}

const char* GetStoragePath() {
    return g_storage_path;
}

bool SetStoragePath(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    if (trimmed.size() >= kStoragePathCapacity || trimmed.find('\0') != std::string::npos) {
        LogAlways("Storage path refused: %d bytes, at most %d allowed", int(trimmed.size()),
                  int(kStoragePathCapacity - 1));
        return false;
    }
    std::lock_guard<std::mutex> lock(g_storage_mutex);
    memcpy(g_storage_path, trimmed.c_str(), trimmed.size() + 1);
    return true;
}

bool CreateStorageFolder() {
    std::string folder = GetStoragePath();
    if (folder.empty()) return false;
    return CreateOwnerOnlyFolder(folder) == 0 || IsDirectory(folder);
}

std::string MakeStoragePath(const char* name) {
    return JoinStoragePath(GetStoragePath(), name);
}

std::string JoinStoragePath(const std::string& folder, const char* name) {
    if (folder.empty() || name == nullptr) return std::string();
    return folder + "/" + name;
}

char* GetStorageFilePath(const char* name) {
    std::string folder = GetStoragePath();
    if (folder.empty() || name == nullptr) return nullptr;
    char resolved[PATH_MAX];
    if (realpath(folder.c_str(), resolved) != nullptr) folder = resolved;
    if (folder != "/") folder += "/";
    return StrDup((folder + name).c_str());
}
