// The one door to the operating system's file calls for everything outside
// the file layer: opening, looking at, renaming, removing and listing files,
// making folders, flushing and asking a volume for its space. Code is handed
// an Env (a core's run context carries one; the save helpers take one) and
// tests hand in one that fails on purpose, so that a full disk or a failing
// drive can be tried without real conditions.
//
// Every call answers as the system call of the same name does: the same
// result, errno set by the failing call, no retry on EINTR (callers that
// retry interrupted calls go on doing so). A path is used as given.
//
// Threads: an Env is safe for concurrent use; the default one keeps no state.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstddef>

class Env {
public:
    Env() = default;
    virtual ~Env() = default;
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;

    // The real calls. One object serves every caller in the process: it keeps
    // nothing between calls, so sharing it shares no state, and two cores in
    // one process each given it behave as if each had its own.
    static Env& Default();

    // open and openat; `permissions` counts only when the flags create.
    virtual int Open(const char* path, int flags, mode_t permissions = 0) = 0;
    virtual int OpenAt(int directory_fd, const char* path, int flags, mode_t permissions = 0) = 0;
    virtual int Close(int fd) = 0;
    virtual ssize_t Read(int fd, void* buffer, size_t size) = 0;
    virtual ssize_t ReadAt(int fd, void* buffer, size_t size, off_t offset) = 0;
    virtual ssize_t Write(int fd, const void* data, size_t size) = 0;
    virtual ssize_t WriteAt(int fd, const void* data, size_t size, off_t offset) = 0;
    virtual int Truncate(int fd, off_t length) = 0;
    virtual int Sync(int fd) = 0;      // fsync
    virtual int SyncData(int fd) = 0;  // fdatasync
    // sync_file_range with its flags (SYNC_FILE_RANGE_WRITE); a size of 0
    // reaches to the end of the file.
    virtual int SyncFileRange(int fd, off_t offset, off_t size, unsigned flags) = 0;

    virtual int Stat(const char* path, struct stat* status) = 0;
    virtual int Lstat(const char* path, struct stat* status) = 0;
    virtual int Fstat(int fd, struct stat* status) = 0;
    // fstatat with its flags (AT_SYMLINK_NOFOLLOW).
    virtual int StatAt(int directory_fd, const char* path, struct stat* status, int flags) = 0;
    virtual int StatFs(const char* path, struct statfs* status) = 0;

    virtual int Rename(const char* from, const char* to) = 0;
    // renameat2 with its flags (RENAME_NOREPLACE); 0: renameat.
    virtual int RenameAt(int from_directory, const char* from, int to_directory, const char* to,
                         unsigned flags) = 0;
    virtual int Unlink(const char* path) = 0;
    // unlinkat with its flags (AT_REMOVEDIR).
    virtual int UnlinkAt(int directory_fd, const char* path, int flags) = 0;
    virtual int MakeDirectory(const char* path, mode_t permissions) = 0;

    // opendir, readdir and closedir: ReadDirectory answers null at the end
    // (errno untouched) or on failure (errno set).
    virtual DIR* OpenDirectory(const char* path) = 0;
    virtual struct dirent* ReadDirectory(DIR* directory) = 0;
    virtual int CloseDirectory(DIR* directory) = 0;
};

// Passes every call on to another Env; tests derive from it and override the
// calls they change.
class ForwardingEnv : public Env {
public:
    explicit ForwardingEnv(Env& target) : target_(target) {}

    int Open(const char* path, int flags, mode_t permissions = 0) override {
        return target_.Open(path, flags, permissions);
    }
    int OpenAt(int directory_fd, const char* path, int flags, mode_t permissions = 0) override {
        return target_.OpenAt(directory_fd, path, flags, permissions);
    }
    int Close(int fd) override { return target_.Close(fd); }
    ssize_t Read(int fd, void* buffer, size_t size) override {
        return target_.Read(fd, buffer, size);
    }
    ssize_t ReadAt(int fd, void* buffer, size_t size, off_t offset) override {
        return target_.ReadAt(fd, buffer, size, offset);
    }
    ssize_t Write(int fd, const void* data, size_t size) override {
        return target_.Write(fd, data, size);
    }
    ssize_t WriteAt(int fd, const void* data, size_t size, off_t offset) override {
        return target_.WriteAt(fd, data, size, offset);
    }
    int Truncate(int fd, off_t length) override { return target_.Truncate(fd, length); }
    int Sync(int fd) override { return target_.Sync(fd); }
    int SyncData(int fd) override { return target_.SyncData(fd); }
    int SyncFileRange(int fd, off_t offset, off_t size, unsigned flags) override {
        return target_.SyncFileRange(fd, offset, size, flags);
    }
    int Stat(const char* path, struct stat* status) override { return target_.Stat(path, status); }
    int Lstat(const char* path, struct stat* status) override {
        return target_.Lstat(path, status);
    }
    int Fstat(int fd, struct stat* status) override { return target_.Fstat(fd, status); }
    int StatAt(int directory_fd, const char* path, struct stat* status, int flags) override {
        return target_.StatAt(directory_fd, path, status, flags);
    }
    int StatFs(const char* path, struct statfs* status) override {
        return target_.StatFs(path, status);
    }
    int Rename(const char* from, const char* to) override { return target_.Rename(from, to); }
    int RenameAt(int from_directory, const char* from, int to_directory, const char* to,
                 unsigned flags) override {
        return target_.RenameAt(from_directory, from, to_directory, to, flags);
    }
    int Unlink(const char* path) override { return target_.Unlink(path); }
    int UnlinkAt(int directory_fd, const char* path, int flags) override {
        return target_.UnlinkAt(directory_fd, path, flags);
    }
    int MakeDirectory(const char* path, mode_t permissions) override {
        return target_.MakeDirectory(path, permissions);
    }
    DIR* OpenDirectory(const char* path) override { return target_.OpenDirectory(path); }
    struct dirent* ReadDirectory(DIR* directory) override {
        return target_.ReadDirectory(directory);
    }
    int CloseDirectory(DIR* directory) override { return target_.CloseDirectory(directory); }

protected:
    Env& target() { return target_; }

private:
    Env& target_;
};
