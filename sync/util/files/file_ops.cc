/*
 * Deletes, renames, copies and replaces files, and sets their permission bits and times, by path
 * or by open descriptor. Paths are turned into native form just before the system call, and
 * failure comes back in the result, with errno kept through logging where a caller may read it.
 * Replacing tries a rename first and falls back to copy and delete only across volumes; the copy
 * opens both files, then moves data and extended attributes between the descriptors. Permission
 * changes use the mask that CaptureUmask stores, so that must have run before them.
 */
#include "sync/util/files/file_ops.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sync/logging/pnlog.h"
#include "sync/util/files/file_io.h"
#include "sync/util/files/native_path.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/posix/util_posix.h"
#include "sync/util/string/utf8.h"

namespace {

constexpr size_t kCopyChunk = 16384;

// An inode number is unique only within its device, so both must match.
bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Logs with the errno text and leaves errno as it was.
template <typename... Args>
void LogFailure(StrfmtLiteral<std::type_identity_t<Args>...> format, Args... args) {
    // LogMessage may change errno, which callers still report after logging.
    int saved = errno;
    LogMessage(LOG_FS, format, args...);
    errno = saved;
}

// 0, -1, or EEXIST when the destination showed up: the kernel refuses to
// replace it.
int RenameNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, ToNativePath(from).c_str(), AT_FDCWD, ToNativePath(to).c_str(),
                  RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno == EEXIST) return EEXIST;
    // EINVAL can also mean an impossible move, such as a directory into itself; the plain rename
    // below then fails in the same way.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the no-replace flag: the check above is all there is.
    return rename(ToNativePath(from).c_str(), ToNativePath(to).c_str()) == 0 ? 0 : -1;
}

// Copies the source's extended attributes to the destination; failures of
// single attributes are not the copy's.
void CopyStreams(int in, int out) {
    // The first call only asks for the size; the second one's length counts, since the list may
    // have changed in between.
    ssize_t length = ListXattrsOfDescriptor(in, nullptr, 0);
    if (length <= 0) return;
    std::vector<char> names(static_cast<size_t>(length));
    length = ListXattrsOfDescriptor(in, names.data(), names.size());
    if (length <= 0) return;
    std::vector<char> value;
    for (size_t at = 0; at < static_cast<size_t>(length);) {
        const char* name = names.data() + at;
        // The list is a run of NUL-terminated names: "user.a" and "user.bc" take 7 and 8 bytes, so
        // the offset goes 0, 7, 15. It moves on before the calls that may fail, otherwise a
        // skipped attribute would be tried forever.
        at += strnlen(name, static_cast<size_t>(length) - at) + 1;
        ssize_t size = GetXattrOfDescriptor(in, name, nullptr, 0);
        if (size < 0) continue;
        value.resize(static_cast<size_t>(size));
        ssize_t n = GetXattrOfDescriptor(in, name, value.data(), value.size());
        if (n < 0) continue;
        SetXattrOfDescriptor(out, name, value.data(), static_cast<size_t>(n));
    }
}

// Reads and writes until the source ends; false after a read or write error.
bool CopyData(int in, int out, const std::string& source, const std::string& destination,
              bool* write_failed) {
    char buffer[kCopyChunk];
    for (;;) {
        uint32_t got = 0;
        // A single read may deliver less than the buffer holds, so only a count of 0 means the
        // end. The write below is not single and continues until the whole chunk is out.
        if (!ReadFileDescriptor(in, buffer, sizeof buffer, &got, nullptr, true)) {
            LogFailure("Can't read from file %S - %d %s", source.c_str(), errno, strerror(errno));
            return false;
        }
        if (got == 0) return true;
        uint32_t written = 0;
        if (!WriteFileDescriptor(out, buffer, got, &written, nullptr, false)) {
            LogFailure("Can't write %d bytes to file %S - %d %s", static_cast<int>(got - written),
                       destination.c_str(), errno, strerror(errno));
            *write_failed = true;
            return false;
        }
    }
}

// Read-write wins over read-only, and execute is added to either: read-only plus executable gives
// 0555. With none of the three bits the result is 0, which callers refuse.
mode_t PermissionFromBits(uint32_t bits) {
    mode_t permission = 0;
    if (bits & kAccessReadWrite) {
        permission = 0666;
    } else if (bits & kAccessReadOnly) {
        permission = 0444;
    }
    if (bits & kAccessExecutable) permission |= 0111;
    return permission;
}

bool RefuseNoPermission(const std::string& path, uint32_t bits) {
    LogFailure("Can't set attributes of file %s to %d", path.c_str(), static_cast<int>(bits));
    SOFT_ASSERT(false);
    // Set last, so that neither the logging nor the assertion can replace it.
    errno = EINVAL;
    return false;
}

struct timespec Seconds(int64_t seconds) {
    return timespec{static_cast<time_t>(seconds), 0};
}
// UTIME_OMIT in the nanoseconds field leaves that timestamp unchanged.
constexpr struct timespec kOmit = {0, UTIME_OMIT};

bool SetTimesAt(const std::string& path, struct timespec access, struct timespec modification,
                int flags) {
    // The order is fixed by the system call: access time first, then modification time.
    const struct timespec times[2] = {access, modification};
    return utimensat(AT_FDCWD, ToNativePath(path).c_str(), times, flags) == 0;
}

bool SetTimesOf(int fd, struct timespec access, struct timespec modification) {
    const struct timespec times[2] = {access, modification};
    return futimens(fd, times) == 0;
}

}  // namespace

bool DeleteFile(const std::string& path) {
    return RemoveFile(path) == 0;
}

// True only when the immutable or append-only flag was actually read. A path that cannot be opened
// gives false, as does a symbolic link, because of O_NOFOLLOW; O_NONBLOCK keeps a FIFO from
// blocking the open.
bool IsPathLocked(const std::string& path) {
    int fd = OpenNative(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return false;
    int flags = 0;
    bool locked =
        ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
    CloseFileDescriptor(fd);
    return locked;
}

// A locked file is only logged: its flags stay and the call fails.
bool ForceDeleteFile(const std::string& path) {
    if (DeleteFile(path)) return true;
    if (errno != EPERM) return false;
    if (IsPathLocked(path)) LogMessage(LOG_FS, "Can't delete locked file %s", path.c_str());
    // The lock check and the logging may have changed errno since the delete failed.
    errno = EPERM;
    return false;
}

// Removes a symbolic link itself, not its target.
int RemoveFile(const std::string& path) {
    return unlink(ToNativePath(path).c_str());
}

// Returns 0, -1 with errno set, or EEXIST with the caller's errno restored.
int RenamePath(const std::string& from, const std::string& to) {
    const int saved = errno;
    struct stat target;
    if (LstatPath(to, &target) != 0) {
        // Any other error leaves open whether the destination exists, so it counts as taken.
        if (errno != ENOENT && errno != ENOTDIR) {
            errno = saved;
            return EEXIST;
        }
        int result = RenameNoReplace(from, to);
        if (result == EEXIST) errno = saved;
        return result;
    }
    // An existing destination is only taken when it is the source itself under
    // another letter case; a distinct file that differs in case stays.
    struct stat source;
    if (CompareUtf8NoCase(from.c_str(), to.c_str()) == 0 && LstatPath(from, &source) == 0 &&
        SameFile(source, target)) {
        // Plain rename, since the no-replace form would refuse the existing destination.
        return rename(ToNativePath(from).c_str(), ToNativePath(to).c_str()) == 0 ? 0 : -1;
    }
    errno = saved;
    return EEXIST;
}

// Merges EEXIST and -1 into false; callers that must tell them apart need RenamePath.
bool MoveFile(const std::string& from, const std::string& to) {
    return RenamePath(from, to) == 0;
}

bool ReplaceFile(const std::string& from, const std::string& to, Env& env) {
    if (from == to) {
        SOFT_ASSERT(false);
        return true;
    }
    // A change of letter case only: one file under two spellings.
    struct stat source, target;
    if (CompareUtf8NoCase(from.c_str(), to.c_str()) == 0 && LstatPath(from, &source, env) == 0 &&
        LstatPath(to, &target, env) == 0 && SameFile(source, target)) {
        return RenamePath(from, to) == 0;
    }
    // With no source, the destination stays untouched.
    if (!FileExists(from, env)) return false;
    if (env.Rename(ToNativePath(from).c_str(), ToNativePath(to).c_str()) == 0) return true;
    // Only another volume calls for a copy. After any other failure a copy
    // would remove the destination first and, on a full or failing disk,
    // leave it cut short.
    if (errno != EXDEV) return false;
    if (!CopyFile(from, to)) return false;
    // If this delete fails the result is false, though the destination is already complete.
    return DeleteFile(from);
}

bool CopyFile(const std::string& source, const std::string& destination) {
    if (DirectoryExists(source)) return false;
    int in = OpenFileDescriptor(source, kOpenRead, false, 0, false);
    if (in < 0) {
        LogFailure("Can't copy file %S - %d %s", source.c_str(), errno, strerror(errno));
        return false;
    }
    struct stat st;
    // Taken from the descriptor, so the mode belongs to the very file being read.
    if (fstat(in, &st) != 0) {
        LogFailure("Can't stat file %S - %d %s", source.c_str(), errno, strerror(errno));
        CloseFileDescriptor(in);
        return false;
    }
    // Unlinking first gives the copy a new inode, so other hard links to the old destination keep
    // their content. A missing destination is normal, hence the ignored result.
    RemoveFile(destination);
    // Masking with 0777 drops the set-id and sticky bits: 04755 becomes 0755.
    int out = OpenNative(destination, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                         st.st_mode & 0777);
    if (out < 0) {
        LogFailure("Can't copy file %S to %S - %d %s", source.c_str(), destination.c_str(), errno,
                   strerror(errno));
        CloseFileDescriptor(in);
        return false;
    }
    bool ok = CopyOpenFile(in, out, source, destination);
    CloseFileDescriptor(in);
    CloseFileDescriptor(out);
    return ok;
}

// Works from the descriptors' current positions and leaves both open for the caller; the paths
// serve only for log messages. A failed write skips the attributes.
bool CopyOpenFile(int in, int out, const std::string& source, const std::string& destination) {
    bool write_failed = false;
    bool ok = CopyData(in, out, source, destination, &write_failed);
    if (!write_failed) CopyStreams(in, out);
    return ok;
}

bool SetFileAttributes(const std::string& path, uint32_t bits) {
    const mode_t permission = PermissionFromBits(bits);
    if (permission == 0) return RefuseNoPermission(path, bits);
    // chmod ignores the process umask, so the mask is applied here: 0666 with mask 027 gives 0640.
    return chmod(ToNativePath(path).c_str(), permission & ~GetPermissionMask()) == 0;
}

bool SetFileAttributesByDescriptor(int fd, const std::string& path, uint32_t bits) {
    const mode_t permission = PermissionFromBits(bits);
    if (permission == 0) return RefuseNoPermission(path, bits);
    return fchmod(fd, permission & ~GetPermissionMask()) == 0;
}

bool SetPathTimes(const std::string& path, int64_t seconds) {
    return SetTimesAt(path, Seconds(seconds), Seconds(seconds), 0);
}

bool SetDescriptorTimes(int fd, int64_t seconds) {
    return SetTimesOf(fd, Seconds(seconds), Seconds(seconds));
}

// Changes the link itself, where SetPathTimes follows it.
bool SetLinkTimes(const std::string& path, int64_t seconds) {
    return SetTimesAt(path, Seconds(seconds), Seconds(seconds), AT_SYMLINK_NOFOLLOW);
}

// A creation of -1 sets both access and modification time and follows links. Any other value only
// selects the second case, which keeps the access time and does not follow links; it is not
// stored.
bool SetFileTimesByPath(const std::string& path, int64_t modification, int64_t creation) {
    if (creation == -1) return SetPathTimes(path, modification);
    return SetTimesAt(path, kOmit, Seconds(modification), AT_SYMLINK_NOFOLLOW);
}

// The same choice as by path, but the descriptor already fixes the file, so links play no part.
bool SetFileTimesByDescriptor(int fd, const std::string& /*path*/, int64_t modification,
                              int64_t creation) {
    if (creation == -1) return SetDescriptorTimes(fd, modification);
    return SetTimesOf(fd, kOmit, Seconds(modification));
}
