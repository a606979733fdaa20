/*
 * Guards against a second running instance with non-blocking flocks on pid files. PidFile opens,
 * locks and writes one file, and its open descriptor is the sign that the lock is held.
 * StorageInstanceLock combines two of them, the folder's file first, and remembers which one
 * refused so that TryLock can report the pid recorded there. Lock must succeed before Write does
 * anything.
 */
#include "sync/util/files/pid_file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sync/util/files/file_io.h"
#include "sync/util/files/storage_paths.h"

namespace {

constexpr size_t kMaxPidText = 128;

// Both paths name one file (the second may not exist yet).
bool SameFile(const std::string& a, const std::string& b) {
    if (a == b) return true;
    struct stat first, second;
    // Device and inode identify the file behind different spellings or links. If either stat
    // fails, the files count as different.
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Exclusive lock of the open file description, without waiting.
bool LockWholeFile(int fd) {
    int result;
    do {
        // A signal may interrupt the call, which is then repeated; errno of the final failure is
        // left for PidFile::Lock to examine.
        result = flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

}  // namespace

PidFile::PidFile(std::string configured_path, std::string app_name)
    : path_(std::move(configured_path)), app_name_(std::move(app_name)) {}

PidFile::~PidFile() {
    Close();
}

const std::string& PidFile::GetPath() {
    if (path_.empty()) {
        const char* storage = GetStoragePath();
        if (storage && *storage) path_ = std::string(storage) + "/sync.pid";
    }
    return path_;
}

bool PidFile::Lock(std::string* error, bool* held_by_other) {
    if (held_by_other) *held_by_other = false;
    if (fd_ >= 0) return true;
    const std::string& path = GetPath();
    std::string message;
    if (path.empty()) {
        message = "Can't open pid file . " + std::string(strerror(ENOENT));
    } else {
        // Opened without O_TRUNC: the lock isn't held yet, and a running owner's pid must stay
        // readable for the message below.
        int fd =
            OpenCreatingAt(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            message = "Can't open pid file " + path + ". " + strerror(errno);
        } else if (LockWholeFile(fd)) {
            fd_ = fd;
            return true;
        } else if (errno != EWOULDBLOCK) {
            // The message is built before close, which could overwrite errno.
            message = "Can't lock pid file " + path + ". " + strerror(errno);
            close(fd);
        } else {
            close(fd);
            if (held_by_other) *held_by_other = true;
            message = "Can't lock pid file. It seems " + app_name_ + " is already running";
            uint32_t pid = ReadPid(path);
            if (pid != 0) message += " with pid " + std::to_string(pid);
        }
    }
    if (error) *error = message;
    return false;
}

bool PidFile::Write() {
    if (fd_ < 0) return false;
    std::string text = std::to_string(static_cast<uint32_t>(getpid())) + "\n";
    // A shorter id must not leave digits of an older, longer one behind.
    if (ftruncate(fd_, 0) != 0) return false;
    // ftruncate doesn't move the file offset, so the start is given explicitly.
    const int64_t start = 0;
    uint32_t written = 0;
    return WriteFileDescriptor(fd_, text.data(), static_cast<uint32_t>(text.size()), &written,
                               &start, false);
}

void PidFile::Close() {
    // Makes repeated calls harmless, such as an explicit Close followed by the destructor's. The
    // file itself stays on disk.
    if (fd_ < 0) return;
    close(fd_);  // releases the lock with the description
    fd_ = -1;
}

uint64_t PidFile::TryLock() {
    const std::string& path = GetPath();
    return path.empty() ? 0 : ReadPid(path);
}

uint32_t PidFile::ReadPid(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buffer[kMaxPidText + 1];
    uint32_t n = 0;
    bool ok = ReadFileDescriptor(fd, buffer, kMaxPidText, &n, nullptr, true);
    close(fd);
    if (!ok || n == 0) return 0;
    buffer[n] = 0;
    char* end = nullptr;
    // strtoul reports overflow only through errno and doesn't clear it on success, so an older
    // error would reject a good number. Parsing stops at the newline: "1234\n" gives 1234.
    errno = 0;
    unsigned long value = strtoul(buffer, &end, 10);
    if (end == buffer || errno != 0 || value > UINT32_MAX) return 0;
    return static_cast<uint32_t>(value);
}

// With no configured path, configured_file_ would resolve to the storage folder's own file in
// GetPath; has_configured_ keeps Lock from reaching that.
StorageInstanceLock::StorageInstanceLock(const std::string& storage_folder,
                                         const std::string& configured_pid_file,
                                         const std::string& app_name)
    : folder_file_(storage_folder.empty() ? std::string() : storage_folder + "/sync.pid", app_name),
      configured_file_(configured_pid_file, app_name),
      has_configured_(!configured_pid_file.empty()) {}

bool StorageInstanceLock::Lock(std::string* error, bool* held_by_other) {
    refused_ = nullptr;
    if (!folder_file_.Lock(error, held_by_other)) {
        refused_ = &folder_file_;
        return false;
    }
    // Compared once the folder's file exists: a second lock of the same file
    // through another description would refuse this very process.
    if (!has_configured_ || configured_file_.IsLocked() ||
        SameFile(folder_file_.GetPath(), configured_file_.GetPath()))
        return true;
    if (configured_file_.Lock(error, held_by_other)) return true;
    refused_ = &configured_file_;
    // Gives back the folder's lock, so a failed call doesn't keep the folder blocked for others.
    folder_file_.Close();
    return false;
}

bool StorageInstanceLock::Write() {
    bool ok = folder_file_.Write();
    // Write stands before "&& ok" so that the second file is written even when the first one
    // failed.
    if (configured_file_.IsLocked()) ok = configured_file_.Write() && ok;
    return ok;
}

void StorageInstanceLock::Close() {
    configured_file_.Close();
    folder_file_.Close();
}

uint64_t StorageInstanceLock::TryLock() {
    return refused_ != nullptr ? refused_->TryLock() : folder_file_.TryLock();
}
