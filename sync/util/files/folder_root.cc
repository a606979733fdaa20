/*
 * Reaches entries below a directory held open, so that each operation works on the folder the
 * descriptor refers to and not on a path looked up again. An entry operation splits its relative
 * path, opens the parent folder beneath the root without following links, then makes one system
 * call on the last name relative to that parent. The parent is opened by openat2 or, once the
 * kernel has answered ENOSYS, by a walk of single components; a process-wide flag remembers which.
 * The parent descriptor lives only as long as the operation, and errno from the failing step
 * reaches the caller.
 */
#include "sync/util/files/folder_root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "sync/util/files/env.h"
#include "sync/util/files/file_io.h"
#include "sync/util/files/native_path.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/files/path_vector.h"

namespace {

// Cleared once the kernel answers ENOSYS, or by tests.
std::atomic<bool> g_use_openat2{true};

// O_PATH gives a descriptor that serves as a starting point for the *at calls without needing read
// permission on the folder. O_NOFOLLOW is left out because FolderRoot::Open follows links in the
// root's own path; the walk below adds it for each component.
constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Splits a relative path into the parent's components and the entry's name.
bool SplitRelative(const std::string& relative, PathVector* parent, std::string* name) {
    PathVector components(ToNativePath(relative));
    if (components.IsAbsoluteFlag()) {
        errno = EXDEV;
        return false;
    }
    // An empty path would name the root itself, which has no parent beneath the root, so no entry
    // operation can act on it.
    if (components.empty()) {
        errno = EINVAL;
        return false;
    }
    for (const std::string& component : components) {
        if (IsDotOrDotDot(component.c_str())) {
            errno = EINVAL;
            return false;
        }
    }
    *name = components.back();
    *parent = components.GetParent();
    return true;
}

int OpenWithOpenat2(int root, const std::string& relative) {
    // Zeroed as a whole: openat2 rejects a nonzero mode when no file is being created.
    struct open_how how {};
    how.flags = kDirectoryFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how));
}

// One component at a time, never through a link.
int OpenByWalk(int root, const PathVector& components) {
    // The walk starts from a duplicate, so the loop can close each directory it leaves, the first
    // included, without closing the caller's root.
    int directory = fcntl(root, F_DUPFD_CLOEXEC, 0);
    for (const std::string& component : components) {
        if (directory < 0) return -1;
        int next = openat(directory, component.c_str(), kDirectoryFlags | O_NOFOLLOW);
        if (next < 0) {
            // Saved at once, because fstatat and close below may overwrite errno.
            int error = errno;
            struct stat st;
            if (error == ENOTDIR &&
                fstatat(directory, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode)) {
                // With O_DIRECTORY a link fails as ENOTDIR, just like a plain file. Reporting
                // ELOOP for links gives the same answer as openat2 with RESOLVE_NO_SYMLINKS.
                error = ELOOP;
            }
            close(directory);
            errno = error;
            return -1;
        }
        close(directory);
        directory = next;
    }
    return directory;
}

// Closes the parent descriptor of one operation and keeps errno.
struct ParentHolder {
    // Runs after the operation's return value has been computed, so the parent is still open
    // during the final system call. A descriptor of -1 means OpenParent failed and there is
    // nothing to close.
    ~ParentHolder() {
        if (fd >= 0) CloseFileDescriptor(fd);
    }
    int fd = -1;
    std::string name;
};

}  // namespace

std::unique_ptr<FolderRoot> FolderRoot::Open(const std::string& path) {
    int fd = OpenNative(path, kDirectoryFlags, 0);
    if (fd < 0) return nullptr;
    // The constructor is private, out of reach of std::make_unique. The object takes ownership of
    // the descriptor.
    return std::unique_ptr<FolderRoot>(new FolderRoot(fd, path));
}

FolderRoot::~FolderRoot() {
    CloseFileDescriptor(fd_);
}

bool FolderRoot::IsAtItsPath() const {
    struct stat held {};
    struct stat named {};
    if (fstat(fd_, &held) != 0) return false;
    if (stat(ToNativePath(path_).c_str(), &named) != 0) return false;
    // An inode number is unique only within one device, so both must match.
    if (held.st_dev == named.st_dev && held.st_ino == named.st_ino) return true;
    // Both calls succeeded but found different directories; a zero errno tells this apart from a
    // path that could not be examined.
    errno = 0;
    return false;
}

void FolderRoot::SetUseOpenat2ForTesting(bool use) {
    g_use_openat2 = use;
}

int OpenDirectoryBeneath(int directory_fd, const std::string& relative) {
    if (!relative.empty() && relative[0] == '/') {
        errno = EXDEV;
        return -1;
    }
    // Split by hand: the components are names on disk, never a "cloud:" path.
    std::vector<std::string> names;
    for (size_t at = 0; at < relative.size();) {
        size_t end = relative.find('/', at);
        if (end == std::string::npos) end = relative.size();
        if (end > at) names.push_back(relative.substr(at, end - at));
        at = end + 1;
    }
    // Checked before either way of opening, since RESOLVE_BENEATH alone would accept "a/../b",
    // which stays below the root.
    for (const std::string& name : names) {
        if (IsDotOrDotDot(name.c_str())) {
            errno = EINVAL;
            return -1;
        }
    }
    const PathVector components(names, '/');
    // A duplicate, so the caller owns and closes the result just as it does any other.
    if (components.empty()) return fcntl(directory_fd, F_DUPFD_CLOEXEC, 0);
    if (g_use_openat2) {
        int fd = OpenWithOpenat2(directory_fd, relative);
        // Any failure but ENOSYS is the real answer for this path and is returned; repeating it by
        // the walk is only for kernels that lack the call.
        if (fd >= 0 || errno != ENOSYS) return fd;
        g_use_openat2 = false;
    }
    return OpenByWalk(directory_fd, components);
}

int RenameWithoutReplacingAt(int from_directory, const char* from, int to_directory,
                             const char* to) {
    return RenameWithoutReplacingAt(from_directory, from, to_directory, to, Env::Default());
}

int RenameWithoutReplacingAt(int from_directory, const char* from, int to_directory, const char* to,
                             Env& env) {
    if (env.RenameAt(from_directory, from, to_directory, to, RENAME_NOREPLACE) == 0) return 0;
    // EINVAL can also mean an impossible move, such as a folder into itself; the plain rename
    // below then reports it again.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the no-replace flag.
    struct stat st;
    if (env.StatAt(to_directory, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return env.RenameAt(from_directory, from, to_directory, to, 0);
}

// For "a/b/c" the name is "c" and the descriptor is that of "a/b". The caller must close the
// descriptor.
int FolderRoot::OpenParent(const std::string& relative, std::string* name) const {
    PathVector parent;
    if (!SplitRelative(relative, &parent, name)) return -1;
    return OpenDirectoryBeneath(fd_, parent.ToString());
}

int FolderRoot::OpenFile(const std::string& relative, int flags, mode_t mode) const {
    ParentHolder parent;
    if ((parent.fd = OpenParent(relative, &parent.name)) < 0) return -1;
    // OpenParent keeps links out of the ancestors, O_NOFOLLOW out of the entry itself. Mode 0666
    // with a mask of 022 gives 0644.
    return OpenCreatingAt(parent.fd, parent.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC,
                          mode & ~GetPermissionMask());
}

int FolderRoot::Lstat(const std::string& relative, struct stat* status) const {
    ParentHolder parent;
    if ((parent.fd = OpenParent(relative, &parent.name)) < 0) return -1;
    return fstatat(parent.fd, parent.name.c_str(), status, AT_SYMLINK_NOFOLLOW);
}

int FolderRoot::MakeDirectory(const std::string& relative, mode_t mode) const {
    ParentHolder parent;
    if ((parent.fd = OpenParent(relative, &parent.name)) < 0) return -1;
    // The set-id and sticky bits are dropped first: 01777 with a mask of 022 gives 0755.
    return MakeDirectoryAt(parent.fd, parent.name.c_str(), (mode & 0777) & ~GetPermissionMask());
}

int FolderRoot::RemoveFile(const std::string& relative) const {
    ParentHolder parent;
    if ((parent.fd = OpenParent(relative, &parent.name)) < 0) return -1;
    // Without AT_REMOVEDIR a folder is refused, and a link is removed itself, not its target.
    return unlinkat(parent.fd, parent.name.c_str(), 0);
}

int FolderRoot::RemoveDirectory(const std::string& relative) const {
    ParentHolder parent;
    if ((parent.fd = OpenParent(relative, &parent.name)) < 0) return -1;
    return unlinkat(parent.fd, parent.name.c_str(), AT_REMOVEDIR);
}

int FolderRoot::Rename(const std::string& from, const std::string& to) const {
    ParentHolder source, target;
    if ((source.fd = OpenParent(from, &source.name)) < 0) return -1;
    // Both parents are held open before anything is renamed; if this one fails, the source's
    // holder still closes its descriptor.
    if ((target.fd = OpenParent(to, &target.name)) < 0) return -1;
    return RenameWithoutReplacingAt(source.fd, source.name.c_str(), target.fd, target.name.c_str());
}

int FolderRoot::CreateSymlink(const std::string& target, const std::string& relative) const {
    ParentHolder parent;
    if ((parent.fd = OpenParent(relative, &parent.name)) < 0) return -1;
    return symlinkat(target.c_str(), parent.fd, parent.name.c_str());
}

std::string FolderRoot::ReadSymlink(const std::string& relative, int* error) const {
    ParentHolder parent;
    if ((parent.fd = OpenParent(relative, &parent.name)) < 0) {
        if (error) *error = errno;
        return std::string();
    }
    return ReadSymlinkAt(parent.fd, parent.name, error);
}
