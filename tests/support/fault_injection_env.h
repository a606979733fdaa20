// A file-system seam for tests that turns a working disk into a failing one:
// it passes calls on to another Env, counts the calls of the kinds it
// watches, and from the (N+1)-th watched call on answers -1 (null for the
// directory calls) with the chosen errno without doing the call. Calls of
// other kinds always pass. Closing and the directory's closing always pass
// too, so that nothing leaks while the disk is "full".
//
//   FaultInjectionEnv env(Env::Default());
//   env.FailAfter(3, ENOSPC, FaultInjectionEnv::kWrites);
//
// Threads: safe for concurrent use (the counters are atomic).
#pragma once

#include <errno.h>

#include <atomic>
#include <cstdint>

#include "sync/util/files/env.h"

class FaultInjectionEnv : public ForwardingEnv {
public:
    // Kinds of calls, to choose which ones count and may fail.
    enum Kind : uint32_t {
        kOpens = 1u << 0,        // Open, OpenAt
        kReads = 1u << 1,        // Read, ReadAt
        kWrites = 1u << 2,       // Write, WriteAt, Truncate
        kSyncs = 1u << 3,        // Sync, SyncData
        kLooks = 1u << 4,        // Stat, Lstat, Fstat, StatAt, StatFs
        kRenames = 1u << 5,      // Rename
        kRemovals = 1u << 6,     // Unlink, UnlinkAt
        kDirectories = 1u << 7,  // MakeDirectory, OpenDirectory, ReadDirectory
        // The calls that change what is on disk.
        kChanges = kOpens | kWrites | kSyncs | kRenames | kRemovals | kDirectories,
        kAll = 0xFFFFFFFFu,
    };

    explicit FaultInjectionEnv(Env& target) : ForwardingEnv(target) {}

    // From now on, the watched calls after the first `passing` ones fail with
    // `error`; the count starts again at 0.
    void FailAfter(int64_t passing, int error, uint32_t kinds = kAll) {
        kinds_ = kinds;
        error_ = error;
        count_ = 0;
        limit_ = passing;
    }
    // Every call passes again; the count goes on.
    void Heal() { limit_ = -1; }
    // Only counts the watched calls, failing none.
    void Watch(uint32_t kinds) {
        kinds_ = kinds;
        count_ = 0;
        limit_ = -1;
    }
    // Watched calls made since FailAfter or Watch, failed ones included.
    int64_t GetCount() const { return count_.load(); }
    int64_t GetFailures() const { return failures_.load(); }

    int Open(const char* path, int flags, mode_t permissions = 0) override {
        return Fails(kOpens) ? Fail() : ForwardingEnv::Open(path, flags, permissions);
    }
    int OpenAt(int directory_fd, const char* path, int flags, mode_t permissions = 0) override {
        return Fails(kOpens) ? Fail()
                             : ForwardingEnv::OpenAt(directory_fd, path, flags, permissions);
    }
    ssize_t Read(int fd, void* buffer, size_t size) override {
        return Fails(kReads) ? Fail() : ForwardingEnv::Read(fd, buffer, size);
    }
    ssize_t ReadAt(int fd, void* buffer, size_t size, off_t offset) override {
        return Fails(kReads) ? Fail() : ForwardingEnv::ReadAt(fd, buffer, size, offset);
    }
    ssize_t Write(int fd, const void* data, size_t size) override {
        return Fails(kWrites) ? Fail() : ForwardingEnv::Write(fd, data, size);
    }
    ssize_t WriteAt(int fd, const void* data, size_t size, off_t offset) override {
        return Fails(kWrites) ? Fail() : ForwardingEnv::WriteAt(fd, data, size, offset);
    }
    int Truncate(int fd, off_t length) override {
        return Fails(kWrites) ? Fail() : ForwardingEnv::Truncate(fd, length);
    }
    int Sync(int fd) override { return Fails(kSyncs) ? Fail() : ForwardingEnv::Sync(fd); }
    int SyncData(int fd) override { return Fails(kSyncs) ? Fail() : ForwardingEnv::SyncData(fd); }
    int Stat(const char* path, struct stat* status) override {
        return Fails(kLooks) ? Fail() : ForwardingEnv::Stat(path, status);
    }
    int Lstat(const char* path, struct stat* status) override {
        return Fails(kLooks) ? Fail() : ForwardingEnv::Lstat(path, status);
    }
    int Fstat(int fd, struct stat* status) override {
        return Fails(kLooks) ? Fail() : ForwardingEnv::Fstat(fd, status);
    }
    int StatAt(int directory_fd, const char* path, struct stat* status, int flags) override {
        return Fails(kLooks) ? Fail() : ForwardingEnv::StatAt(directory_fd, path, status, flags);
    }
    int StatFs(const char* path, struct statfs* status) override {
        return Fails(kLooks) ? Fail() : ForwardingEnv::StatFs(path, status);
    }
    int Rename(const char* from, const char* to) override {
        return Fails(kRenames) ? Fail() : ForwardingEnv::Rename(from, to);
    }
    int Unlink(const char* path) override {
        return Fails(kRemovals) ? Fail() : ForwardingEnv::Unlink(path);
    }
    int UnlinkAt(int directory_fd, const char* path, int flags) override {
        return Fails(kRemovals) ? Fail() : ForwardingEnv::UnlinkAt(directory_fd, path, flags);
    }
    int MakeDirectory(const char* path, mode_t permissions) override {
        return Fails(kDirectories) ? Fail() : ForwardingEnv::MakeDirectory(path, permissions);
    }
    DIR* OpenDirectory(const char* path) override {
        if (Fails(kDirectories)) return FailNull<DIR>();
        return ForwardingEnv::OpenDirectory(path);
    }
    struct dirent* ReadDirectory(DIR* directory) override {
        if (Fails(kDirectories)) return FailNull<struct dirent>();
        return ForwardingEnv::ReadDirectory(directory);
    }

private:
    // Counts a watched call; true when it is to fail.
    bool Fails(Kind kind) {
        if ((kinds_.load() & kind) == 0) return false;
        const int64_t made = ++count_;
        const int64_t limit = limit_.load();
        return limit >= 0 && made > limit;
    }
    int Fail() {
        ++failures_;
        errno = error_.load();
        return -1;
    }
    template <typename T>
    T* FailNull() {
        Fail();
        return nullptr;
    }

    std::atomic<uint32_t> kinds_{0};
    std::atomic<int> error_{0};
    std::atomic<int64_t> count_{0};
    std::atomic<int64_t> limit_{-1};
    std::atomic<int64_t> failures_{0};
};
