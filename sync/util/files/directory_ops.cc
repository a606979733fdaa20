#include "sync/util/files/directory_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sync/util/files/file_io.h"
#include "sync/util/files/file_ops.h"
#include "sync/util/files/folder_root.h"
#include "sync/util/files/native_path.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/posix/util_posix.h"

namespace {

constexpr char kVolumesPrefix[] = "/Volumes/";
constexpr size_t kVolumesPrefixLength = sizeof kVolumesPrefix - 1;

// A direct child of "/Volumes/" that is no directory: the mount point of a
// volume that is not mounted, which must not be made as a plain folder. The
// path is in canonical form.
bool IsMissingVolumeRootOf(const std::string& canonical) {
    return strncasecmp(canonical.c_str(), kVolumesPrefix, kVolumesPrefixLength) == 0 &&
           canonical.find('/', kVolumesPrefixLength) == std::string::npos &&
           !DirectoryExists(canonical);
}

bool IsMissingVolumeRoot(const std::string& path) {
    char* resolved = GetCanonicalPath(path.c_str());
    if (resolved == nullptr) return false;
    const std::string text = resolved;
    free(resolved);
    return IsMissingVolumeRootOf(text);
}

int MakeDirectoryUnlessVolumeRoot(const std::string& path, bool volume_root, mode_t permissions,
                                  bool accept_existing) {
    errno = 0;
    if (volume_root) {
        errno = ENOENT;
        return -1;
    }
    const mode_t wanted = (permissions & 0777) & ~GetPermissionMask();
    if (MakeDirectoryAt(AT_FDCWD, ToNativePath(path).c_str(), wanted) == 0) return 0;
    return errno == EEXIST && accept_existing ? 0 : -1;
}

// Descriptors a tree removal keeps open at once. Every level down to the
// bound holds one; deeper levels are reached by their path below the deepest
// level held, which takes two more at a time.
constexpr int kMaxTreeDescriptors = 64;
constexpr int kMaxHeldLevels = kMaxTreeDescriptors - 2;

bool RemoveTreeBelow(int anchor_fd, const std::string& relative);

// Removes the entry `name` of the open directory `directory_fd`, of which the
// walk holds `held` levels. Every level is reached from its parent's
// descriptor, so a folder that is swapped for a link meanwhile is not entered.
// The names are read first: removing entries while a listing runs may make it
// skip some. A folder that cannot be read goes only when it is empty.
bool RemoveTreeEntry(int directory_fd, const std::string& name, int held) {
    struct stat st;
    if (fstatat(directory_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return unlinkat(directory_fd, name.c_str(), 0) == 0;
    if (held >= kMaxHeldLevels) return RemoveTreeBelow(directory_fd, name);
    bool ok = true;
    int fd = openat(directory_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        std::vector<std::string> names;
        if (!ReadDirectoryNames(fd, &names)) ok = false;
        for (const std::string& child : names) {
            if (!RemoveTreeEntry(fd, child, held + 1)) ok = false;
        }
        close(fd);
    }
    if (unlinkat(directory_fd, name.c_str(), AT_REMOVEDIR) != 0) ok = false;
    return ok;
}

// The same for the entry at `relative` below the held directory `anchor_fd`:
// each step opens the entry's folder by its path from there, never through a
// link, and closes it again before going deeper.
bool RemoveTreeBelow(int anchor_fd, const std::string& relative) {
    const size_t slash = relative.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : relative.substr(0, slash);
    const std::string name = relative.substr(slash == std::string::npos ? 0 : slash + 1);
    int parent = OpenDirectoryBeneath(anchor_fd, folder);
    if (parent < 0) return false;
    struct stat st;
    const bool found = fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!found || !S_ISDIR(st.st_mode)) {
        const bool removed = found && unlinkat(parent, name.c_str(), 0) == 0;
        close(parent);
        return removed;
    }
    bool ok = true;
    std::vector<std::string> names;
    int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(parent);
    if (fd >= 0) {
        if (!ReadDirectoryNames(fd, &names)) ok = false;
        close(fd);
    }
    for (const std::string& child : names) {
        if (!RemoveTreeBelow(anchor_fd, relative + '/' + child)) ok = false;
    }
    parent = OpenDirectoryBeneath(anchor_fd, folder);
    if (parent < 0 || unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) ok = false;
    if (parent >= 0) close(parent);
    return ok;
}

}  // namespace

bool ReadDirectoryNames(int directory_fd, std::vector<std::string>* names) {
    int fd = fcntl(directory_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    DIR* directory = fdopendir(fd);
    if (directory == nullptr) {
        close(fd);
        return false;
    }
    bool ok = true;
    for (;;) {
        errno = 0;
        struct dirent* entry = readdir(directory);
        if (entry == nullptr) {
            ok = errno == 0;
            break;
        }
        if (!IsDotOrDotDot(entry->d_name)) names->emplace_back(entry->d_name);
    }
    closedir(directory);
    return ok;
}

int MakeDirectory(const std::string& path, mode_t permissions, bool accept_existing) {
    return MakeDirectoryUnlessVolumeRoot(path, IsMissingVolumeRoot(path), permissions,
                                         accept_existing);
}

int MakeResolvedDirectory(const std::string& resolved, mode_t permissions, bool accept_existing) {
    return MakeDirectoryUnlessVolumeRoot(resolved, IsMissingVolumeRootOf(resolved), permissions,
                                         accept_existing);
}

bool CreateDirectory(const std::string& path) {
    return MakeDirectory(path, 0777, false) == 0;
}

bool CreateDirectoryPath(const std::string& path) {
    if (!path.empty() && path.back() == '/') return CreateDirectoriesForPath(path.c_str());
    return CreateDirectoriesForPath((path + '/').c_str());
}

bool DeleteDirectory(const std::string& path) {
    return rmdir(ToNativePath(path).c_str()) == 0;
}

bool DeleteDirectoryTree(const std::string& path) {
    return DeleteDirectoryTreeAt(AT_FDCWD, ToNativePath(path));
}

bool DeleteDirectoryTreeAt(int directory_fd, const std::string& name) {
    return RemoveTreeEntry(directory_fd, name, 0);
}

int ListDirectory(std::vector<std::string>* names, const std::string& path, bool include_hidden) {
    DIR* directory = opendir(ToNativePath(path).c_str());
    if (directory == nullptr) return errno;
    int error = 0;
    for (;;) {
        errno = 0;
        struct dirent* entry = readdir(directory);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        if (IsDotOrDotDot(entry->d_name)) continue;
        if (entry->d_name[0] == '.' && !include_hidden) continue;
        names->push_back(FromNativePath(entry->d_name));
    }
    closedir(directory);
    return error;
}

bool FindFiles(std::vector<std::string>* names, const std::string& directory,
               const std::string& pattern) {
    std::vector<std::string> listed;
    if (ListDirectory(&listed, directory, true) != 0) return false;
    for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
        if (fnmatch(pattern.c_str(), it->c_str(), FNM_NOESCAPE) == 0) names->push_back(*it);
    }
    return true;
}

bool IsDirectoryEmpty(const std::string& path, int* error) {
    int ignored = 0;
    if (error == nullptr) error = &ignored;
    DIR* directory = opendir(ToNativePath(path).c_str());
    if (directory == nullptr) {
        *error = errno;
        return false;
    }
    bool empty = true;
    *error = 0;
    for (;;) {
        errno = 0;
        struct dirent* entry = readdir(directory);
        if (entry == nullptr) {
            // A listing cut short by an error proves nothing about the rest.
            *error = errno;
            if (*error != 0) empty = false;
            break;
        }
        if (entry->d_name[0] != '.') {
            empty = false;
            break;
        }
    }
    closedir(directory);
    return empty;
}

bool CopyDirectoryTree(const std::string& source, const std::string& destination) {
    if (!DirectoryExists(source) || destination.empty()) return false;
    const std::string from = source.back() == '/' ? source : source + '/';
    const std::string to = destination.back() == '/' ? destination : destination + '/';
    if (!CreateDirectoriesForPath(to.c_str())) return false;
    std::vector<std::string> names;
    FindFiles(&names, from, "*");
    bool result = true;
    for (const std::string& name : names) {
        SyncFileInfo info = SyncFileInfo::Create(from + name, SyncFileInfo::kResolveFinalPath);
        if (info.GetError() != 0) {
            result = false;
        } else if (info.IsDirectory()) {
            if (!CopyDirectoryTree(from + name, to + name) ||
                !SetFileAttributes(to + name, GetFileAccess(from + name))) {
                result = false;
            }
        } else if (info.IsFile()) {
            if (!CopyFile(from + name, to + name)) result = false;
        }
    }
    return result;
}

uint64_t GetDirectorySize(const std::string& path) {
    if (!DirectoryExists(path)) return 0;
    std::vector<std::string> names;
    FindFiles(&names, path, "*");
    uint64_t total = 0;
    for (const std::string& name : names) {
        const std::string child = JoinPath(path, name);
        SyncFileInfo info = SyncFileInfo::Create(child, SyncFileInfo::kResolveFinalPath);
        if (info.GetError() != 0) continue;
        if (info.IsFile()) {
            total += info.GetSize();
        } else if (info.IsDirectory()) {
            total += GetDirectorySize(child);
        }
    }
    return total;
}
