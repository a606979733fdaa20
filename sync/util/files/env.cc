/*
 * Carries out the Env interface with direct system and C library calls: an override makes one
 * call, hands its arguments over and returns the result as it came. Nothing is looped or logged
 * here, so short transfers and interrupted calls reach the caller, where loops such as Transfer in
 * file_io.cc deal with them.
 */
#include "sync/util/files/env.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace {

class PosixEnv final : public Env {
public:
    int Open(const char* path, int flags, mode_t permissions) override {
        return open(path, flags, permissions);
    }
    int OpenAt(int directory_fd, const char* path, int flags, mode_t permissions) override {
        return openat(directory_fd, path, flags, permissions);
    }
    // Not to be repeated on EINTR: Linux has released the number by then, and another thread may
    // already hold it.
    int Close(int fd) override { return close(fd); }
    ssize_t Read(int fd, void* buffer, size_t size) override { return read(fd, buffer, size); }
    // Leaves the descriptor's own position alone, so threads can read one descriptor at different
    // offsets.
    ssize_t ReadAt(int fd, void* buffer, size_t size, off_t offset) override {
        return pread(fd, buffer, size, offset);
    }
    ssize_t Write(int fd, const void* data, size_t size) override { return write(fd, data, size); }
    // On a descriptor opened with O_APPEND, Linux ignores the offset and writes at the end.
    ssize_t WriteAt(int fd, const void* data, size_t size, off_t offset) override {
        return pwrite(fd, data, size, offset);
    }
    int Truncate(int fd, off_t length) override { return ftruncate(fd, length); }
    int Sync(int fd) override { return fsync(fd); }
    int SyncData(int fd) override { return fdatasync(fd); }
    // Flushes neither metadata nor the drive's write cache, so it can't stand in for Sync or
    // SyncData.
    int SyncFileRange(int fd, off_t offset, off_t size, unsigned flags) override {
        return sync_file_range(fd, offset, size, flags);
    }
    int Stat(const char* path, struct stat* status) override { return stat(path, status); }
    int Lstat(const char* path, struct stat* status) override { return lstat(path, status); }
    int Fstat(int fd, struct stat* status) override { return fstat(fd, status); }
    int StatAt(int directory_fd, const char* path, struct stat* status, int flags) override {
        return fstatat(directory_fd, path, status, flags);
    }
    int StatFs(const char* path, struct statfs* status) override { return statfs(path, status); }
    int Rename(const char* from, const char* to) override { return rename(from, to); }
    int RenameAt(int from_directory, const char* from, int to_directory, const char* to,
                 unsigned flags) override {
        // With 0 an existing target is replaced; with RENAME_NOREPLACE renameat2 fails with EEXIST
        // instead.
        return flags == 0 ? renameat(from_directory, from, to_directory, to)
                          : renameat2(from_directory, from, to_directory, to, flags);
    }
    int Unlink(const char* path) override { return unlink(path); }
    int UnlinkAt(int directory_fd, const char* path, int flags) override {
        return unlinkat(directory_fd, path, flags);
    }
    int MakeDirectory(const char* path, mode_t permissions) override {
        return mkdir(path, permissions);
    }
    DIR* OpenDirectory(const char* path) override { return opendir(path); }
    // The entry belongs to the stream: a later read may overwrite it and CloseDirectory ends it.
    // To tell the end from a failure, set errno to 0 before the call.
    struct dirent* ReadDirectory(DIR* directory) override {
        return readdir(directory);
    }
    int CloseDirectory(DIR* directory) override { return closedir(directory); }
};

}  // namespace

// Threads may race on the first call, as C++ initialises a local static once.
Env& Env::Default() {
    // Made on first use and never destroyed, so that callers running while
    // the process ends still find it.
    static PosixEnv* const env = new PosixEnv;
    return *env;
}
