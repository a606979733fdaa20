/*
 * Reads and writes whole files and handles the directories around them. ReadWholeFile opens the
 * path and leaves the work to ReadOpenFile, which sizes a buffer from fstat and grows it while
 * data keeps coming. Failures of the reading and writing functions are reported through errno,
 * which is therefore saved across the closing of the descriptor. NormalizePath and DirectoryExists
 * let cloud paths through without touching the disk.
 */
#include "sync/fs/util/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sync/cloud/util/cloud_path.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/posix/util_posix.h"

namespace {

// Reads until the buffer is full or the file ends; -1 on error.
ssize_t ReadFully(int fd, char* buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = read(fd, buffer + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// The descriptor stays open for the caller to close, and *out_size is set only on success.
char* ReadOpenFile(int fd, size_t* out_size, size_t limit) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return nullptr;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return nullptr;
    }
    // Files such as those under /proc report size 0: grow the buffer as data
    // arrives instead of trusting the size.
    size_t capacity = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 4096;
    // A reported size above the limit is refused before anything is read. When the size is
    // unknown, only the first buffer shrinks to the limit.
    if (limit && capacity > limit) {
        if (st.st_size > 0) {
            errno = EFBIG;
            return nullptr;
        }
        capacity = limit;
    }
    size_t size = 0;
    char* buffer = static_cast<char*>(malloc(capacity + 1));
    for (;;) {
        if (buffer == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        ssize_t n = ReadFully(fd, buffer + size, capacity - size);
        if (n < 0) {
            free(buffer);
            return nullptr;
        }
        size += static_cast<size_t>(n);
        // ReadFully stops short only at the end of the file, so a buffer with room left means
        // everything was read.
        if (size < capacity) break;
        // Full: see whether the file goes on (it may have grown since fstat).
        char probe;
        ssize_t more = ReadFully(fd, &probe, 1);
        if (more < 0) {
            free(buffer);
            return nullptr;
        }
        if (more == 0) break;
        if (limit && size + 1 > limit) {
            free(buffer);
            errno = EFBIG;
            return nullptr;
        }
        // For a file that reports size 0 but holds 5000 bytes, the first 4096 fill the buffer and
        // the probe takes one more. The buffer grows to 8192, the probed byte lands at index 4096,
        // and the next round reads the other 903.
        size_t grown = capacity * 2;
        if (limit && grown > limit) grown = limit;
        char* bigger = static_cast<char*>(realloc(buffer, grown + 1));
        if (bigger == nullptr) free(buffer);
        // A failed realloc leaves null here, which the test at the top of the loop turns into
        // ENOMEM.
        buffer = bigger;
        if (buffer) buffer[size++] = probe;
        capacity = grown;
    }
    buffer[size] = 0;
    *out_size = size;
    return buffer;
}

}  // namespace

char* ReadWholeFile(const char* path, size_t* out_size, size_t limit) {
    size_t ignored = 0;
    if (out_size == nullptr) out_size = &ignored;
    *out_size = 0;
    if (path == nullptr || *path == 0) {
        errno = ENOENT;
        return nullptr;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    char* data = ReadOpenFile(fd, out_size, limit);
    // close may change errno, and the caller needs the one from the read.
    int saved = errno;
    close(fd);
    errno = saved;
    return data;
}

bool WriteFileAll(const char* path, const void* data, int32_t length) {
    if (path == nullptr || *path == 0 || length < 0 || (data == nullptr && length > 0)) {
        errno = EINVAL;
        return false;
    }
    // Nothing to remove is fine; any other failure ends the call before a file is opened.
    if (unlink(path) != 0 && errno != ENOENT) return false;
    // O_NOFOLLOW: a link planted between the unlink and the open is not followed.
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, data, length) == 0;
    int saved = errno;
    // A failed close after a good write counts as a failed write and keeps the errno of close.
    if (close(fd) != 0 && ok) return false;
    errno = saved;
    return ok;
}

// Without a canonical form the text is used as passed, less its trailing slashes. The size test
// lets a lone "/" survive.
std::string NormalizePath(const std::string& path) {
    if (IsCloudPath(path.c_str())) return path;
    char* canonical = GetCanonicalPath(path.c_str());
    std::string result = canonical ? canonical : path;
    free(canonical);
    while (result.size() > 1 && result.back() == '/') result.pop_back();
    return result;
}

bool DirectoryExists(const std::string& path) {
    if (IsCloudPath(path.c_str())) return true;
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Best effort: an entry that cannot be examined or removed is skipped, the closing rmdir then
// fails because the directory is not empty, and the caller is not told.
void DeleteDirectoryTree(const std::string& path) {
    if (DIR* dir = opendir(path.c_str())) {
        while (struct dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string child = path + "/" + name;
            struct stat info;
            // lstat reports a link as a link, so a link to a directory is unlinked below instead
            // of being descended into.
            if (lstat(child.c_str(), &info) != 0) continue;
            if (S_ISDIR(info.st_mode)) {
                DeleteDirectoryTree(child);
            } else {
                unlink(child.c_str());
            }
        }
        closedir(dir);
    }
    rmdir(path.c_str());
}
