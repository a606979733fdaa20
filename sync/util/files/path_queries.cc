/*
 * Answers questions about paths from a fresh look at the file system, keeping no state between
 * calls. Existence, kind, size, time and access bits come from one lstat, whose failure each
 * function folds into its own result value. The spelling functions instead open the item without
 * following a final link and read back the path the kernel holds for that descriptor.
 * NormalizePath builds on this as its last step, after making the path canonical.
 */
#include "sync/util/files/path_queries.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sync/util/files/cloud_path.h"
#include "sync/util/files/file_io.h"
#include "sync/util/files/native_path.h"
#include "sync/util/files/path_vector.h"
#include "sync/util/posix/util_posix.h"

namespace {

// The path of an open descriptor as the kernel keeps it.
bool ReadDescriptorPath(int fd, std::string* out) {
    // The link's text is the path by which the kernel knows the open item, with links among its
    // ancestors already resolved.
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    int error = 0;
    std::string target = ReadSymlink(link, &error);
    if (target.empty()) return false;
    *out = FromNativePath(target);
    return !out->empty();
}

// The item itself (a final link is not followed), for asking its path.
int OpenForPath(const std::string& path) {
    // O_PATH together with O_NOFOLLOW opens a symbolic link itself, so even a link with a missing
    // target can be asked, and no read permission on the item is needed.
    return OpenNative(path, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
}

std::string LastComponent(const std::string& path) {
    PathVector components(path);
    return components.empty() ? std::string() : components.back();
}

}  // namespace

int LstatPath(const std::string& path, struct stat* status, Env& env) {
    return env.Lstat(ToNativePath(path).c_str(), status);
}

bool FileExists(const std::string& path, Env& env) {
    struct stat st;
    return LstatPath(path, &st, env) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    if (IsCloudPath(path.c_str())) return true;
    struct stat st;
    return LstatPath(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsPathMissing(const std::string& path) {
    struct stat st;
    if (LstatPath(path, &st) == 0) return false;
    // ENOTDIR means an ancestor is not a folder, so nothing can exist below it. After an error
    // such as EACCES the item may well be there.
    return errno == ENOENT || errno == ENOTDIR;
}

bool IsSymlink(const std::string& path) {
    struct stat st;
    return LstatPath(path, &st) == 0 && S_ISLNK(st.st_mode);
}

int64_t GetFileSizeOfPath(const std::string& path) {
    struct stat st;
    // Zero is a valid size, hence -1 for failure. The kind is not checked: for a symbolic link
    // this is the length of its target text.
    return LstatPath(path, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

int64_t GetFileSizeInDirectory(const std::string& directory, const std::string& name) {
    struct stat st;
    if (LstatPath(JoinPath(directory, name), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

int64_t GetPathModificationTime(const std::string& path) {
    struct stat st;
    // A failure looks the same as a time of exactly 0, the start of 1970.
    return LstatPath(path, &st) == 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : 0;
}

int64_t GetPathChangeTime(const std::string& path) {
    struct stat st;
    return LstatPath(path, &st) == 0 ? static_cast<int64_t>(st.st_ctim.tv_sec) : 0;
}

// The permission classes that apply to the caller are added together. For mode 0754 and a caller
// in the file's group who is not the owner, others give read and the group gives read and execute:
// kAccessReadOnly, kAccessExecutable and kAccessOthersRead, 0x8009.
uint32_t GetFileAccess(const std::string& path) {
    struct stat st;
    // Compare with this value before testing single bits, since each of them appears set.
    if (LstatPath(path, &st) != 0) return 0xFFFFFFFF;
    uint32_t bits = 0;
    if (S_ISDIR(st.st_mode)) bits |= kAccessDirectory;
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ||
        S_ISSOCK(st.st_mode)) {
        bits |= kAccessDevice;
    }
    if (S_ISLNK(st.st_mode)) bits |= kAccessSymlink;
    const uid_t user = geteuid();
    const gid_t group = getegid();
    mode_t read = st.st_mode & S_IROTH, write = st.st_mode & S_IWOTH, exec = st.st_mode & S_IXOTH;
    if (user == st.st_uid || user == 0) {
        read |= st.st_mode & S_IRUSR;
        write |= st.st_mode & S_IWUSR;
        exec |= st.st_mode & S_IXUSR;
    }
    if (group == st.st_gid || group == 0) {
        read |= st.st_mode & S_IRGRP;
        write |= st.st_mode & S_IWGRP;
        exec |= st.st_mode & S_IXGRP;
    }
    if (read && write) {
        bits |= kAccessReadWrite;
    } else if (read) {
        bits |= kAccessReadOnly;
    } else if (write) {
        bits |= kAccessWriteOnly;
    }
    if (exec) bits |= kAccessExecutable;
    // Tells whether others may read, whoever the caller is.
    if (st.st_mode & S_IROTH) bits |= kAccessOthersRead;
    return bits;
}

bool IsPathAccessible(const std::string& path, int mode) {
    // Unlike the lstat queries, access follows a final link, and it judges by the real user and
    // group, where GetFileAccess uses the effective ones.
    return access(ToNativePath(path).c_str(), mode) == 0;
}

bool IsOnOtherDevice(const std::string& a, const std::string& b) {
    struct stat first, second;
    // False therefore does not prove that both paths are on one device.
    if (LstatPath(a, &first) != 0 || LstatPath(b, &second) != 0) return false;
    return first.st_dev != second.st_dev;
}

std::string ReadSymlink(const std::string& path, int* error) {
    return ReadSymlinkAt(AT_FDCWD, ToNativePath(path), error);
}

std::string ReadSymlinkAt(int directory_fd, const std::string& name, int* error) {
    // Only a starting size: a target of exactly 1024 bytes fills it and is read again with 2048.
    std::string buffer(1024, '\0');
    for (;;) {
        ssize_t n = readlinkat(directory_fd, name.c_str(), &buffer[0], buffer.size());
        if (n < 0) {
            if (error) *error = errno;
            return std::string();
        }
        // A target that fills the buffer may have been cut.
        if (static_cast<size_t>(n) < buffer.size()) {
            // readlinkat writes no terminating null; the returned count alone gives the length.
            buffer.resize(static_cast<size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string NormalizePath(const std::string& path) {
    // Returned before any collapsing or lookup, since a cloud location has no canonical form on
    // the local file system.
    if (IsCloudPath(path.c_str())) return rtrim(path, "/");
    std::string collapsed = path;
    // Searches from the start after each removal, so longer runs shrink fully: "a///b" becomes
    // "a//b", then "a/b".
    for (size_t at; (at = collapsed.find("//")) != std::string::npos;) collapsed.erase(at, 1);
    char* canonical = GetCanonicalPath(collapsed.c_str());
    // Hands back the caller's text, not the collapsed copy.
    if (canonical == nullptr) return path;
    std::string result = canonical;
    // The canonical path arrives in a malloc buffer that this function must release.
    free(canonical);
    while (result.size() > 1 && result.back() == '/') result.pop_back();
    return GetFileSystemSpelling(result);
}

std::string GetFileSystemSpelling(const std::string& path) {
    int fd = OpenForPath(path);
    if (fd < 0) return path;
    std::string spelled;
    bool ok = ReadDescriptorPath(fd, &spelled);
    CloseFileDescriptor(fd);
    return ok ? spelled : path;
}

bool PathExistsWithExactName(const std::string& path, std::string* on_disk) {
    int fd = OpenForPath(path);
    // Only a definite absence answers false; an item that merely cannot be opened must not be
    // taken for a missing one.
    if (fd < 0) return errno != ENOENT && errno != ENOTDIR;
    std::string spelled;
    bool ok = ReadDescriptorPath(fd, &spelled);
    CloseFileDescriptor(fd);
    if (!ok) return true;
    if (on_disk) *on_disk = spelled;
    // On a volume that ignores case, asking for "Doc.txt" where "doc.txt" is stored opens the file
    // but answers false, with the stored path in *on_disk.
    return LastComponent(spelled) == LastComponent(path);
}

std::string GetPathByFileID(const SyncFileInfo::FileID& id) {
    if (id.IsValid()) errno = ENOTSUP;
    return std::string();
}

std::string GetPathDirectory(const std::string& path) {
    size_t slash = path.rfind('/');
    // "/a/b" gives "/a", but "/a" gives an empty text, not "/".
    return slash == std::string::npos ? path : path.substr(0, slash);
}

std::string JoinStrings(const std::vector<std::string>& texts, char separator) {
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (texts[i].empty()) continue;
        joined += texts[i];
        // Tested by position, not by what follows: {"a", "", "b"} gives "a/b", {"", "b"} gives "b"
        // and {"a", ""} gives "a/".
        if (i + 1 < texts.size()) joined += separator;
    }
    return joined;
}

std::string JoinPath(const std::string& directory, const std::string& name) {
    return JoinStrings({directory, name}, '/');
}

bool IsSeparatorAt(const std::string& text, size_t index) {
    return index < text.size() && text[index] == '/';
}

bool IsDotOrDotDot(const char* name) {
    // Each test runs only if the character before it was a dot, so a short name is not read past
    // its end. "..." and ".a" do not match.
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}
