#include "sync/util/files/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sync/logging/pnlog.h"
#include "sync/posix/wincompat.h"
#include "sync/util/files/native_path.h"

namespace {

std::atomic<mode_t> g_permission_mask{0};

constexpr int kOpenFlags[] = {
    O_RDONLY,                     // kOpenRead
    O_RDWR | O_CREAT,             // kOpenReadWriteCreate
    O_RDWR | O_CREAT | O_TRUNC,   // kOpenNew
    O_RDONLY,                     // kOpenReadOnly
    O_RDWR | O_CREAT | O_APPEND,  // kOpenAppend
    O_RDWR,                       // kOpenReadWrite
    O_RDWR | O_CREAT | O_EXCL,    // kOpenCreateExclusive
};
constexpr int kModeCount = static_cast<int>(sizeof kOpenFlags / sizeof kOpenFlags[0]);

// The mode's flags; kOpenNew removes the path first, and a link that shows up
// at the path between the removal and the open is refused rather than
// followed.
int PrepareOpen(const std::string& path, int mode, Env& env) {
    int flags = GetOpenModeFlags(mode);
    if (flags < 0) return -1;
    if (mode == kOpenNew) {
        env.Unlink(ToNativePath(path).c_str());
        flags |= O_NOFOLLOW;
    }
    return flags;
}

// Attempts of an open that may create, against other processes making and
// removing the path meanwhile.
constexpr int kCreateAttempts = 4;

// Gives the item open as `fd` the owner bits of `permissions` that it lacks.
// An O_PATH descriptor is changed through its /proc entry, which names that
// very item and never another one put at its path. Best effort: a file system
// that keeps no modes leaves the item as it was made. errno is kept.
void RestoreOwnerBits(int fd, mode_t permissions, Env& env) {
    const int saved = errno;
    struct stat st {};
    if (env.Fstat(fd, &st) == 0) {
        const mode_t missing = permissions & S_IRWXU & ~st.st_mode;
        const mode_t mode = (st.st_mode & 07777) | missing;
        if (missing != 0 && fchmod(fd, mode) != 0 && errno == EBADF) {
            chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode);
        }
    }
    errno = saved;
}

// Reads or writes `size` bytes through `call(done, wanted, offset)`, one
// call at a time. A call that is interrupted is repeated, and so is a write
// that wrote nothing; a read that gives nothing is the end of the file.
template <typename Call>
bool Transfer(uint32_t size, uint32_t* count, const int64_t* offset, bool single, bool writing,
              Call call) {
    *count = 0;
    off_t at = offset ? static_cast<off_t>(*offset) : 0;
    while (*count < size) {
        ssize_t n = call(*count, size - *count, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            if (writing) continue;
            return true;
        }
        *count += static_cast<uint32_t>(n);
        at += n;
        if (single) return true;
    }
    return true;
}

bool WriteBytes(const char* path, const void* data, size_t length, Env& env) {
    if (path == nullptr || *path == 0 || (data == nullptr && length > 0)) {
        errno = EINVAL;
        return false;
    }
    int fd = OpenFileWithMode(path, kOpenNew, env);
    if (fd < 0) return false;
    bool ok = WriteWholeBuffer(fd, data, length, env);
    CloseFileDescriptor(fd);
    return ok;
}

// Reads an open file whose size fstat gave; grows the buffer when the file
// goes on beyond it (files under /proc report 0).
char* ReadOpenFile(int fd, size_t* out_size, size_t limit, Env& env) {
    struct stat st {};
    if (env.Fstat(fd, &st) != 0) return nullptr;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return nullptr;
    }
    if (limit && static_cast<uint64_t>(st.st_size) > limit) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t capacity = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 4096;
    if (limit && capacity > limit) capacity = limit;
    size_t size = 0;
    char* buffer = static_cast<char*>(malloc(capacity + 1));
    for (;;) {
        if (buffer == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        uint32_t got = 0;
        size_t want = capacity - size;
        if (want > UINT32_MAX) want = UINT32_MAX;
        if (!ReadFileDescriptor(fd, buffer + size, static_cast<uint32_t>(want), &got, nullptr,
                                false, env)) {
            free(buffer);
            return nullptr;
        }
        size += got;
        if (got < want) break;
        if (size < capacity) continue;
        // Full: see whether the file goes on.
        char probe;
        uint32_t more = 0;
        if (!ReadFileDescriptor(fd, &probe, 1, &more, nullptr, false, env)) {
            free(buffer);
            return nullptr;
        }
        if (more == 0) break;
        if (limit && size + 1 > limit) {
            free(buffer);
            errno = ENOMEM;
            return nullptr;
        }
        size_t grown = capacity * 2;
        if (limit && grown > limit) grown = limit;
        char* bigger = static_cast<char*>(realloc(buffer, grown + 1));
        if (bigger == nullptr) free(buffer);
        buffer = bigger;
        if (buffer) buffer[size++] = probe;
        capacity = grown;
    }
    buffer[size] = 0;
    *out_size = size;
    return buffer;
}

}  // namespace

int GetOpenModeFlags(int mode) {
    if (mode < 0 || mode >= kModeCount) {
        SOFT_ASSERT(false);
        errno = EINVAL;
        return -1;
    }
    return kOpenFlags[mode] | O_CLOEXEC;
}

void CaptureUmask() {
    mode_t mask = umask(0);
    umask(mask);
    g_permission_mask = mask & 077;
}

mode_t GetPermissionMask() {
    return g_permission_mask.load();
}

int OpenFileDescriptor(const std::string& path, int mode, bool no_cache, int extra_flags,
                       bool executable, Env& env) {
    int flags = PrepareOpen(path, mode, env);
    if (flags < 0) return -1;
    const mode_t permissions = (executable ? 0777 : 0666) & ~GetPermissionMask();
    int fd = OpenNative(path, flags | extra_flags, permissions, env);
    // No descriptor flag keeps data out of the page cache here; the advice
    // lets the kernel drop it early.
    if (fd >= 0 && no_cache) posix_fadvise(fd, 0, 0, POSIX_FADV_NOREUSE);
    return fd;
}

int OpenFileWithMode(const std::string& path, int mode, Env& env) {
    int flags = PrepareOpen(path, mode, env);
    if (flags < 0) return -1;
    int fd = OpenNative(path, flags, 0600 & ~GetPermissionMask(), env);
    if (fd < 0) {
        int error = errno;
        LogMessage(LOG_FS, "Can't open file %s with mode %d permissions %o - %d %S", path.c_str(),
                   flags, 0600, error, strerror(error));
        errno = error;
    }
    return fd;
}

int OpenNative(const std::string& path, int flags, mode_t permissions, Env& env) {
    return OpenCreatingAt(AT_FDCWD, ToNativePath(path).c_str(), flags, permissions, env);
}

int OpenCreatingAt(int directory_fd, const char* path, int flags, mode_t permissions, Env& env) {
    if ((flags & O_CREAT) == 0) return env.OpenAt(directory_fd, path, flags, permissions);
    if ((flags & O_EXCL) == 0) {
        // Exclusively first: only a file that this call made has its mode
        // changed, never one that was there.
        for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
            int fd = env.OpenAt(directory_fd, path, flags | O_EXCL, permissions);
            if (fd >= 0) {
                RestoreOwnerBits(fd, permissions, env);
                return fd;
            }
            if (errno != EEXIST) return -1;
            fd = env.OpenAt(directory_fd, path, flags & ~O_CREAT, permissions);
            if (fd >= 0 || errno != ENOENT) return fd;
        }
        // Still there and still missing: a link to a missing target, which the
        // caller's flags decide about.
        return env.OpenAt(directory_fd, path, flags, permissions);
    }
    const int fd = env.OpenAt(directory_fd, path, flags, permissions);
    if (fd >= 0) RestoreOwnerBits(fd, permissions, env);
    return fd;
}

int MakeDirectoryAt(int directory_fd, const char* path, mode_t permissions) {
    if (mkdirat(directory_fd, path, permissions) != 0) return -1;
    const int saved = errno;
    struct stat st {};
    // The common case costs one look: nothing was taken.
    if (fstatat(directory_fd, path, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (permissions & S_IRWXU & ~st.st_mode) != 0) {
        const int fd = openat(directory_fd, path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            RestoreOwnerBits(fd, permissions, Env::Default());
            CloseFileDescriptor(fd);
        }
    }
    errno = saved;
    return 0;
}

void CloseFileDescriptor(int fd) {
    int saved = errno;
    CloseHandle(FileDescriptor{fd});
    errno = saved;
}

bool ReadFileDescriptor(int fd, void* buffer, uint32_t size, uint32_t* count, const int64_t* offset,
                        bool single, Env& env) {
    char* out = static_cast<char*>(buffer);
    return Transfer(size, count, offset, single, false, [&](size_t done, size_t want, off_t at) {
        return offset ? env.ReadAt(fd, out + done, want, at) : env.Read(fd, out + done, want);
    });
}

bool WriteFileDescriptor(int fd, const void* data, uint32_t size, uint32_t* count,
                         const int64_t* offset, bool single, Env& env) {
    const char* in = static_cast<const char*>(data);
    return Transfer(size, count, offset, single, true, [&](size_t done, size_t want, off_t at) {
        return offset ? env.WriteAt(fd, in + done, want, at) : env.Write(fd, in + done, want);
    });
}

bool WriteWholeBuffer(int fd, const void* data, size_t length, Env& env) {
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        const uint32_t chunk = length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
        uint32_t written = 0;
        if (!WriteFileDescriptor(fd, bytes, chunk, &written, nullptr, false, env)) return false;
        bytes += written;
        length -= written;
    }
    return true;
}

int SeekFileDescriptor(int fd, int64_t offset) {
    return lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0 ? errno : 0;
}

uint32_t SetFilePosition(int fd, int32_t distance, int origin) {
    static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (origin < kSeekStart || origin > kSeekEnd) {
        errno = EINVAL;
        return kInvalidFilePosition;
    }
    off_t position = lseek(fd, distance, kWhence[origin]);
    return position < 0 ? kInvalidFilePosition : static_cast<uint32_t>(position);
}

int64_t GetFilePosition(int fd) {
    return lseek(fd, 0, SEEK_CUR);
}

int TruncateFileDescriptor(int fd, int64_t length) {
    return ftruncate(fd, static_cast<off_t>(length)) != 0 ? errno : 0;
}

bool TruncateAtPosition(int fd) {
    int64_t position = GetFilePosition(fd);
    return position >= 0 && TruncateFileDescriptor(fd, position) == 0;
}

uint64_t GetFileSizeByDescriptor(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : kInvalidFileSize;
}

char* ReadWholeFile(const char* path, size_t* out_size, size_t limit, Env& env) {
    size_t ignored = 0;
    if (out_size == nullptr) out_size = &ignored;
    *out_size = 0;
    if (path == nullptr || *path == 0) {
        errno = ENOENT;
        return nullptr;
    }
    int fd = OpenFileDescriptor(path, kOpenRead, false, 0, false, env);
    if (fd < 0) return nullptr;
    char* data = ReadOpenFile(fd, out_size, limit, env);
    CloseFileDescriptor(fd);
    return data;
}

bool WriteFileAll(const char* path, const void* data, int32_t length, Env& env) {
    if (length < 0) {
        errno = EINVAL;
        return false;
    }
    return WriteBytes(path, data, static_cast<size_t>(length), env);
}

bool WriteFileAll(const char* path, const ByteVector& data, Env& env) {
    return WriteBytes(path, data.data(), data.size(), env);
}
